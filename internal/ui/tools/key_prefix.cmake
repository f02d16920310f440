# Writes the workshop page IN to OUT with the access keys' prefix PREFIX in
# place of the mesh vendor's "tskey-" (label, placeholder, check, message).
#   cmake -DIN=… -DOUT=… -DPREFIX=hskey- -P key_prefix.cmake
file(READ "${IN}" page)
if(NOT page MATCHES "const KEY_PREFIX = \"tskey-\";")
  message(FATAL_ERROR "${IN}: no KEY_PREFIX \"tskey-\" to replace")
endif()
string(REPLACE "tskey-" "${PREFIX}" page "${page}")
file(WRITE "${OUT}.tmp" "${page}")
file(RENAME "${OUT}.tmp" "${OUT}")
