# Writes the workshop page IN to OUT with the access keys' prefix in place of
# the mesh vendor's "tskey-" (label, placeholder, check, message). The build
# gives its header PREFIX_HEADER (access_key_prefix.h), which holds the
# prefix; a stand-in for the build may give the prefix itself as PREFIX.
#   cmake -DIN=… -DOUT=… -DPREFIX_HEADER=…/access_key_prefix.h -P key_prefix.cmake
#   cmake -DIN=… -DOUT=… -DPREFIX=hskey- -P key_prefix.cmake
if(NOT DEFINED PREFIX)
  file(STRINGS "${PREFIX_HEADER}" line REGEX "kAccessKeyPrefix\\[\\] = \"[^\"]*\"")
  if(NOT line MATCHES "kAccessKeyPrefix\\[\\] = \"([^\"]*)\"")
    message(FATAL_ERROR "${PREFIX_HEADER}: no kAccessKeyPrefix")
  endif()
  set(PREFIX "${CMAKE_MATCH_1}")
endif()
file(READ "${IN}" page)
if(NOT page MATCHES "const KEY_PREFIX = \"tskey-\";")
  message(FATAL_ERROR "${IN}: no KEY_PREFIX \"tskey-\" to replace")
endif()
string(REPLACE "tskey-" "${PREFIX}" page "${page}")
file(WRITE "${OUT}.tmp" "${page}")
file(RENAME "${OUT}.tmp" "${OUT}")
