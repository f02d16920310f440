# The header-only libraries for the Windows build. They come from the build
# machine's packages (the same versions as the Linux build); only their own
# folders are put on the include path, never the machine's whole
# /usr/include, whose system headers belong to another C library.
set(host_include /usr/include CACHE PATH "Where the header-only libraries are installed on the build machine")
set(staged ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${staged})
foreach(item nlohmann asio asio.hpp fmt)
  if(NOT EXISTS ${host_include}/${item})
    message(FATAL_ERROR "${host_include}/${item} is missing; run scripts/setup")
  endif()
  file(CREATE_LINK ${host_include}/${item} ${staged}/${item} SYMBOLIC)
endforeach()
# cpp-httplib as one whole header (the package's own is split for its shared
# library); scripts/setup takes it from the same Debian source package.
set(httplib_whole /usr/local/share/kunde-deps/cpp-httplib CACHE PATH "Folder of cpp-httplib's whole header")
if(NOT EXISTS ${httplib_whole}/httplib.h)
  message(FATAL_ERROR "${httplib_whole}/httplib.h is missing; run scripts/setup")
endif()
file(STRINGS ${httplib_whole}/httplib.h whole_ver REGEX "define CPPHTTPLIB_VERSION")
file(STRINGS ${host_include}/httplib.h host_ver REGEX "define CPPHTTPLIB_VERSION")
if(NOT whole_ver STREQUAL host_ver)
  message(FATAL_ERROR "cpp-httplib in ${httplib_whole} (${whole_ver}) differs from the installed one (${host_ver}); run scripts/setup")
endif()
file(CREATE_LINK ${httplib_whole}/httplib.h ${staged}/httplib.h SYMBOLIC)

add_library(host_headers INTERFACE)
target_include_directories(host_headers SYSTEM INTERFACE ${staged})

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE host_headers)
add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE host_headers)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_link_libraries(PkgConfig::HTTPLIB INTERFACE host_headers ws2_32 crypt32)

# Asio is used everywhere; so are Winsock and the Windows 10 API level.
include_directories(SYSTEM ${staged})
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)
link_libraries(ws2_32 mswsock)
