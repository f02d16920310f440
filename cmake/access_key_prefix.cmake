# The access keys' prefix as one generated header, access_key_prefix.h
# (keytrailer::kAccessKeyPrefix), for everything that takes the prefix: the
# program, the copy maker and the workshop page. A build makes it for its
# setting KUNDE_ACCESS_KEY_PREFIX; the tests also build programs for a network
# with another prefix, and each prefix gets a header of its own.

# The folder that holds the header for prefix, in out_dir.
function(kunde_access_key_prefix_dir prefix out_dir)
  string(MAKE_C_IDENTIFIER "${prefix}" id)
  set(dir ${CMAKE_BINARY_DIR}/key-prefix/${id})
  configure_file(${CMAKE_SOURCE_DIR}/internal/keytrailer/access_key_prefix.h.in ${dir}/access_key_prefix.h @ONLY)
  set(${out_dir} ${dir} PARENT_SCOPE)
endfunction()

# target includes the header for prefix.
function(kunde_access_key_prefix target prefix)
  kunde_access_key_prefix_dir("${prefix}" dir)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
