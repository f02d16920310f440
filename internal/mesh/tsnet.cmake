# The tsnet node: the Go bridge built as a C archive and linked into mesh.
# Included by internal/mesh/CMakeLists.txt.

find_program(KUNDE_GO go REQUIRED)

set(tsnetbridge_src ${CMAKE_CURRENT_SOURCE_DIR}/tsnetbridge)
set(tsnetbridge_out ${CMAKE_CURRENT_BINARY_DIR}/tsnetbridge)
set(tsnetbridge_lib ${tsnetbridge_out}/libtsnetbridge.a)
file(GLOB_RECURSE tsnetbridge_go CONFIGURE_DEPENDS ${tsnetbridge_src}/*.go)
list(FILTER tsnetbridge_go EXCLUDE REGEX "_test\\.go$")

# cgo compiles the bridge's bits of C with its own flags, never with the
# project's sanitizer flags: the Go runtime is not instrumented either.
# GOTOOLCHAIN=local: build with the installed Go, never fetch another one.
add_custom_command(
  OUTPUT ${tsnetbridge_lib} ${tsnetbridge_out}/libtsnetbridge.h
  COMMAND ${CMAKE_COMMAND} -E env GOTOOLCHAIN=local CGO_ENABLED=1 CC=${CMAKE_C_COMPILER}
          ${KUNDE_GO} build -buildmode=c-archive -trimpath -buildvcs=false
          -o ${tsnetbridge_lib} ./internal/mesh/tsnetbridge
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  DEPENDS ${tsnetbridge_go} ${tsnetbridge_src}/tsnetbridge.h
          ${CMAKE_SOURCE_DIR}/go.mod ${CMAKE_SOURCE_DIR}/go.sum
  COMMENT "Building the mesh bridge (Go c-archive)"
  VERBATIM)
add_custom_target(tsnetbridge_archive DEPENDS ${tsnetbridge_lib})

add_library(tsnetbridge INTERFACE)
add_dependencies(tsnetbridge tsnetbridge_archive)
target_include_directories(tsnetbridge INTERFACE ${tsnetbridge_src})
# What a Go archive needs from the system: threads, and the resolver and
# dynamic loader that the cgo parts of Go's runtime and net package call.
find_library(KUNDE_RESOLV resolv)
target_link_libraries(tsnetbridge INTERFACE ${tsnetbridge_lib} Threads::Threads ${CMAKE_DL_LIBS}
                      $<$<BOOL:${KUNDE_RESOLV}>:${KUNDE_RESOLV}>)

target_sources(mesh PRIVATE tsnet_node.cpp)
target_link_libraries(mesh PUBLIC tsnetbridge)
add_dependencies(mesh tsnetbridge_archive)

kunde_test(tsnet_node_test tsnet_node_test.cpp)
if(TARGET tsnet_node_test)
  target_link_libraries(tsnet_node_test PRIVATE mesh)
endif()

# The bridge's own tests: two nodes on a test control server on 127.0.0.1.
if(KUNDE_TESTS AND NOT KUNDE_FUZZ)
  add_test(NAME tsnetbridge_go
           COMMAND ${CMAKE_COMMAND} -E env GOTOOLCHAIN=local CGO_ENABLED=1
                   ${KUNDE_GO} test -count=1 -timeout 120s ./internal/mesh/tsnetbridge/...
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(tsnetbridge_go PROPERTIES LABELS unit TIMEOUT 300)
endif()
