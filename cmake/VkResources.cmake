# The tool's resource script (resources/varnok_burn.rc): dialogs 102 and 131,
# icon 128 and the manifest.
#
# It is compiled by a custom command, as the installers are, rather than as an
# RC source: windres then never sees the project's C/C++ compile options.
#
#   vk_add_tool_resources(target)  Windows builds: links the compiled script
#                                  into `target`. Other builds: nothing.
#   VK_TOOL_RES_FILE               the script compiled to a .res file (every
#                                  build, for the test that checks it), made by
#                                  the target vk_tool_resources_res; empty when
#                                  no resource compiler was found.

set(VK_RESOURCES_DIR "${CMAKE_CURRENT_LIST_DIR}/../resources")
cmake_path(NORMAL_PATH VK_RESOURCES_DIR)
set(VK_TOOL_RC "${VK_RESOURCES_DIR}/varnok_burn.rc")
set(VK_TOOL_RC_INPUTS
    "${VK_TOOL_RC}"
    "${VK_RESOURCES_DIR}/varnok_burn.ico"
    "${VK_RESOURCES_DIR}/varnok_burn.manifest")

# The cross builds have the toolchain's own windres; the native builds use the
# MinGW one for the .res that the test reads.
if(WIN32 AND CMAKE_RC_COMPILER)
  set(VK_WINDRES "${CMAKE_RC_COMPILER}")
else()
  find_program(VK_WINDRES NAMES x86_64-w64-mingw32-windres i686-w64-mingw32-windres windres)
endif()

set(_vk_res_dir "${CMAKE_BINARY_DIR}/resources")
set(VK_TOOL_RES_FILE "")
if(VK_WINDRES)
  file(MAKE_DIRECTORY "${_vk_res_dir}")
  # -I: windres looks for the icon and the manifest there too.
  set(_vk_windres_args --include-dir "${VK_RESOURCES_DIR}" -i "${VK_TOOL_RC}")

  set(VK_TOOL_RES_FILE "${_vk_res_dir}/varnok_burn.res")
  add_custom_command(OUTPUT "${VK_TOOL_RES_FILE}"
    COMMAND "${VK_WINDRES}" ${_vk_windres_args} -O res -o "${VK_TOOL_RES_FILE}"
    DEPENDS ${VK_TOOL_RC_INPUTS}
    WORKING_DIRECTORY "${VK_RESOURCES_DIR}"
    COMMENT "Compiling the tool's resource script to varnok_burn.res"
    VERBATIM)
  add_custom_target(vk_tool_resources_res DEPENDS "${VK_TOOL_RES_FILE}")

  if(WIN32)
    set(VK_TOOL_RES_OBJECT "${_vk_res_dir}/varnok_burn_res.o")
    add_custom_command(OUTPUT "${VK_TOOL_RES_OBJECT}"
      COMMAND "${VK_WINDRES}" ${_vk_windres_args} -O coff -o "${VK_TOOL_RES_OBJECT}"
      DEPENDS ${VK_TOOL_RC_INPUTS}
      WORKING_DIRECTORY "${VK_RESOURCES_DIR}"
      COMMENT "Compiling the tool's resource script"
      VERBATIM)
    add_custom_target(vk_tool_resources DEPENDS "${VK_TOOL_RES_OBJECT}")
  endif()
elseif(WIN32)
  message(FATAL_ERROR "No resource compiler: the Windows build needs windres")
else()
  message(WARNING "x86_64-w64-mingw32-windres not found: the resource script test will fail (scripts/setup.sh installs it)")
endif()

function(vk_add_tool_resources target)
  if(NOT WIN32)
    return()
  endif()
  set_source_files_properties("${VK_TOOL_RES_OBJECT}" PROPERTIES GENERATED TRUE EXTERNAL_OBJECT TRUE)
  target_sources(${target} PRIVATE "${VK_TOOL_RES_OBJECT}")
  add_dependencies(${target} vk_tool_resources)
endfunction()
