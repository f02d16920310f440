# The tsnet node: the Go bridge built as a C archive and linked into mesh.
# Included by internal/mesh/CMakeLists.txt.

# The Go on PATH, else the one scripts/setup puts in /usr/local/go.
find_program(KUNDE_GO go PATHS /usr/local/go/bin REQUIRED)

set(tsnetbridge_src ${CMAKE_CURRENT_SOURCE_DIR}/tsnetbridge)
set(tsnetbridge_out ${CMAKE_CURRENT_BINARY_DIR}/tsnetbridge)
set(tsnetbridge_lib ${tsnetbridge_out}/libtsnetbridge.a)
file(GLOB_RECURSE tsnetbridge_go CONFIGURE_DEPENDS ${tsnetbridge_src}/*.go)
set(tsnetbridge_go_tests ${tsnetbridge_go})
list(FILTER tsnetbridge_go EXCLUDE REGEX "_test\\.go$")

# cgo compiles the bridge's bits of C with its own flags, never with the
# project's sanitizer flags: the Go runtime is not instrumented either.
# GOTOOLCHAIN=local: build with the installed Go, never fetch another one.
set(tsnetbridge_env GOTOOLCHAIN=local CGO_ENABLED=1 CC=${CMAKE_C_COMPILER})
set(tsnetbridge_flags)
set(tsnetbridge_deps)
if(WIN32)
  # Cross-built for 64-bit Windows with the toolchain's mingw C compiler, and
  # with the standard library's net/fd_windows.go replaced by the copy that
  # go_overlay_windows.cmake makes from the installed Go at build time (the
  # shipped archive is the tested one). A changed Go source makes it again.
  execute_process(COMMAND ${KUNDE_GO} env GOROOT OUTPUT_VARIABLE tsnetbridge_goroot
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(tsnetbridge_overlay ${tsnetbridge_out}/overlay)
  add_custom_command(
    OUTPUT ${tsnetbridge_overlay}/overlay.json ${tsnetbridge_overlay}/fd_windows.go
    COMMAND ${CMAKE_COMMAND} -DGO=${KUNDE_GO} -DOUT=${tsnetbridge_overlay}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/go_overlay_windows.cmake
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/go_overlay_windows.cmake
            ${tsnetbridge_goroot}/src/net/fd_windows.go
    COMMENT "Go build overlay for Windows (net/fd_windows.go)"
    VERBATIM)
  list(APPEND tsnetbridge_env GOOS=windows GOARCH=amd64)
  list(APPEND tsnetbridge_flags -overlay=${tsnetbridge_overlay}/overlay.json)
  list(APPEND tsnetbridge_deps ${tsnetbridge_overlay}/overlay.json ${tsnetbridge_overlay}/fd_windows.go)
endif()
add_custom_command(
  OUTPUT ${tsnetbridge_lib} ${tsnetbridge_out}/libtsnetbridge.h
  COMMAND ${CMAKE_COMMAND} -E env ${tsnetbridge_env}
          ${KUNDE_GO} build -buildmode=c-archive -trimpath -buildvcs=false ${tsnetbridge_flags}
          -o ${tsnetbridge_lib} ./internal/mesh/tsnetbridge
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  DEPENDS ${tsnetbridge_go} ${tsnetbridge_src}/tsnetbridge.h
          ${CMAKE_SOURCE_DIR}/go.mod ${CMAKE_SOURCE_DIR}/go.sum ${tsnetbridge_deps}
  COMMENT "Building the mesh bridge (Go c-archive)"
  VERBATIM)
add_custom_target(tsnetbridge_archive DEPENDS ${tsnetbridge_lib})

add_library(tsnetbridge INTERFACE)
add_dependencies(tsnetbridge tsnetbridge_archive)
target_include_directories(tsnetbridge INTERFACE ${tsnetbridge_src})
if(WIN32)
  # What the Go runtime and the mesh library link against on Windows; the
  # rest they load at run time from system DLLs.
  target_link_libraries(tsnetbridge INTERFACE ${tsnetbridge_lib} ws2_32 iphlpapi ntdll winmm bcrypt
                        userenv)
else()
  # What a Go archive needs from the system: threads, and the resolver and
  # dynamic loader that the cgo parts of Go's runtime and net package call.
  find_library(KUNDE_RESOLV resolv)
  target_link_libraries(tsnetbridge INTERFACE ${tsnetbridge_lib} Threads::Threads ${CMAKE_DL_LIBS}
                        $<$<BOOL:${KUNDE_RESOLV}>:${KUNDE_RESOLV}>)
endif()

# The node itself; how a handed-over connection becomes a socket differs.
if(WIN32)
  target_sources(mesh PRIVATE tsnet_node.cpp tsnet_node_windows.cpp)
else()
  target_sources(mesh PRIVATE tsnet_node.cpp tsnet_node_linux.cpp)
endif()
target_link_libraries(mesh PUBLIC tsnetbridge)
add_dependencies(mesh tsnetbridge_archive)

if(WIN32)
  # The bridge package's own tests for Windows, which test/wine/mesh runs
  # under Wine (the hand-over and the Windows data path), built as the
  # archive is: the same packages, mostly from go's cache.
  add_custom_command(
    OUTPUT ${tsnetbridge_out}/bridge_test.exe
    COMMAND ${CMAKE_COMMAND} -E env ${tsnetbridge_env}
            ${KUNDE_GO} test -c -buildmode=pie -trimpath ${tsnetbridge_flags}
            -o ${tsnetbridge_out}/bridge_test.exe ./internal/mesh/tsnetbridge/bridge
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DEPENDS ${tsnetbridge_go_tests} ${CMAKE_SOURCE_DIR}/go.mod ${CMAKE_SOURCE_DIR}/go.sum ${tsnetbridge_lib}
            ${tsnetbridge_deps}
    COMMENT "Building the mesh bridge's tests for Windows"
    VERBATIM)
  add_custom_target(tsnetbridge_wintest ALL DEPENDS ${tsnetbridge_out}/bridge_test.exe)
else()  # the Windows node is tested under Wine (test/wine/mesh)
  kunde_test(tsnet_node_test tsnet_node_test.cpp)
  if(TARGET tsnet_node_test)
    target_link_libraries(tsnet_node_test PRIVATE mesh)
  endif()
endif()

# The bridge's own tests: two nodes on a test control server on 127.0.0.1,
# and the loopback hand-over that Windows uses (it runs here too). The test
# programs are built with the others of the tests (test/CMakeLists.txt).
if(KUNDE_TESTS AND KUNDE_GO_TESTS AND NOT KUNDE_FUZZ AND NOT WIN32)
  add_test(NAME tsnetbridge_go
           COMMAND ${CMAKE_BINARY_DIR}/go/bridge.test -test.count=1 -test.timeout=120s
           WORKING_DIRECTORY ${tsnetbridge_src}/bridge)
  # Several mesh nodes and real-time waits: one such test at a time (the
  # lock "heavy" is shared by the tests that run several programs at once).
  set_tests_properties(tsnetbridge_go PROPERTIES LABELS unit TIMEOUT 300 RESOURCE_LOCK heavy)

  # The Windows build's node, bridge and program under Wine against a mesh on
  # this machine (test/wine/mesh). Needs the Windows build (preset windows).
  set(KUNDE_WINDOWS_BUILD ${CMAKE_SOURCE_DIR}/build/windows CACHE PATH
      "The Windows build folder whose programs the Wine tests run")
  add_test(NAME wine_mesh
           COMMAND ${CMAKE_COMMAND} -E env KUNDE_WINDOWS_BUILD=${KUNDE_WINDOWS_BUILD}
                   ${CMAKE_BINARY_DIR}/go/mesh.test -test.count=1 -test.timeout=9m
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/test/wine/mesh)
  set_tests_properties(wine_mesh PROPERTIES LABELS wine TIMEOUT 600 RESOURCE_LOCK heavy)
endif()
