# zorvel_version_script(<target> <version script>)
# The target's shared library exports what the version script says. The script reaches
# the linker as an input file, a linker script that holds it in VERSION { } and lives in
# the build folder, rather than through -Wl,--version-script=PATH: CMake 3.25 passes a
# link option's "$" to the shell unescaped, and the link failed in a folder whose path
# holds one. A change of the version script configures the tree again.
function(zorvel_version_script target map)
  file(READ ${map} content)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.version.ld)
  # Written only when its content changes, so that a configure relinks nothing.
  file(CONFIGURE OUTPUT ${script} CONTENT "VERSION {\n${content}}\n" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${map})
  target_link_libraries(${target} PRIVATE ${script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
