# Makes the Go build overlay for Windows: a copy of the installed Go's
# net/fd_windows.go in which a UDP socket's SIO_UDP_NETRESET ioctl may fail
# with WSAEOPNOTSUPP (10045) without failing the socket. Every Windows 10/11
# has that ioctl, so the change does nothing there; systems without it (Wine
# 8, where the tests run) could otherwise open no UDP socket at all.
#
# Usage: cmake -DGO=<go> -DOUT=<dir> -P go_overlay_windows.cmake
# Writes OUT/fd_windows.go and OUT/overlay.json. Fails loudly when the Go
# source does not contain exactly the expected text, so that a Go update can
# never build without the change unnoticed.
execute_process(COMMAND ${GO} env GOROOT OUTPUT_VARIABLE goroot OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR goroot STREQUAL "")
  message(FATAL_ERROR "overlay: `go env GOROOT` failed")
endif()
set(src "${goroot}/src/net/fd_windows.go")
file(READ "${src}" text)

set(expected "windows.SIO_UDP_NETRESET, (*byte)(unsafe.Pointer(&flag)), size, nil, 0, &ret, nil, 0)\n\t\tif err != nil {\n")
set(patched "windows.SIO_UDP_NETRESET, (*byte)(unsafe.Pointer(&flag)), size, nil, 0, &ret, nil, 0)\n\t\tif err != nil && err != syscall.Errno(10045) { // WSAEOPNOTSUPP: no such reports, nothing to switch off\n")

string(LENGTH "${text}" total)
string(REPLACE "${expected}" "" without "${text}")
string(LENGTH "${without}" rest)
string(LENGTH "${expected}" one)
math(EXPR count "(${total} - ${rest}) / ${one}")
if(NOT count EQUAL 1)
  message(FATAL_ERROR "overlay: ${src} holds the SIO_UDP_NETRESET check ${count} times, expected once; "
                      "this Go's net package changed, update internal/mesh/go_overlay_windows.cmake")
endif()
string(REPLACE "${expected}" "${patched}" text "${text}")

file(MAKE_DIRECTORY "${OUT}")
file(WRITE "${OUT}/fd_windows.go.new" "${text}")
file(COPY_FILE "${OUT}/fd_windows.go.new" "${OUT}/fd_windows.go" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}/fd_windows.go.new")
# JSON strings: the paths have forward slashes here, only quotes and
# backslashes would need escaping.
foreach(p src OUT)
  string(REPLACE "\\" "\\\\" ${p}_json "${${p}}")
  string(REPLACE "\"" "\\\"" ${p}_json "${${p}_json}")
endforeach()
file(WRITE "${OUT}/overlay.json.new"
     "{\"Replace\": {\"${src_json}\": \"${OUT_json}/fd_windows.go\"}}\n")
file(COPY_FILE "${OUT}/overlay.json.new" "${OUT}/overlay.json" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}/overlay.json.new")
