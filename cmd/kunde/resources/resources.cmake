# The Windows program file's resources: icon group 1 with five PNG images
# drawn from the page's icon, the manifest and the version information.
# Included by cmd/kunde/CMakeLists.txt for the Windows build.
enable_language(RC)
find_program(ICOTOOL icotool REQUIRED)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)

set(res_out ${CMAKE_CURRENT_BINARY_DIR}/resources)
file(MAKE_DIRECTORY ${res_out})
set(icon_svg ${CMAKE_SOURCE_DIR}/internal/ui/assets/icon.svg)

set(icon_pngs)
foreach(px 256 64 48 32 16)
  add_custom_command(OUTPUT ${res_out}/icon-${px}.png
    COMMAND ${RSVG_CONVERT} -w ${px} -h ${px} -f png -o ${res_out}/icon-${px}.png ${icon_svg}
    DEPENDS ${icon_svg} VERBATIM)
  list(APPEND icon_pngs ${res_out}/icon-${px}.png)
endforeach()
# --raw keeps each image as PNG inside the icon file.
list(TRANSFORM icon_pngs PREPEND "--raw=" OUTPUT_VARIABLE icotool_args)
add_custom_command(OUTPUT ${res_out}/kunde.ico
  COMMAND ${ICOTOOL} -c -o ${res_out}/kunde.ico ${icotool_args}
  DEPENDS ${icon_pngs} COMMENT "Program icon" VERBATIM)

set(KUNDE_DESCRIPTION "Quazeno® Remote – Fernverbindung zum Auto")
set(KUNDE_VERSION4 "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(KUNDE_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(KUNDE_ICO ${res_out}/kunde.ico)
set(KUNDE_MANIFEST ${res_out}/kunde.manifest)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/resources/kunde.manifest.in ${res_out}/kunde.manifest @ONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/resources/kunde.rc.in ${res_out}/kunde.rc @ONLY)
set_source_files_properties(${res_out}/kunde.rc PROPERTIES OBJECT_DEPENDS "${res_out}/kunde.ico;${res_out}/kunde.manifest")
target_sources(kunde PRIVATE ${res_out}/kunde.rc)
