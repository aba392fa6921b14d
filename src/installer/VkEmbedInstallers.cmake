# vk_embed_installers(target): carries the driver installer programs inside
# `target`. Windows builds link the resources "ISAPP" 129 (the x86 installer)
# and 130 (the x64 installer); the native build registers its own installer's
# bytes under the id of its bitness. May be called from any directory, before
# or after src/installer is processed.
function(vk_embed_installers target)
  set(dir "${CMAKE_BINARY_DIR}/src/installer")
  if(WIN32)
    set(obj "${dir}/installers_res.o")
    set_source_files_properties("${obj}" PROPERTIES GENERATED TRUE EXTERNAL_OBJECT TRUE)
    target_sources(${target} PRIVATE "${obj}")
  else()
    set(src "${dir}/embedded_installer.cpp")
    set_source_files_properties("${src}" PROPERTIES GENERATED TRUE OBJECT_DEPENDS "${dir}/varnok-installer")
    target_sources(${target} PRIVATE "${src}")
    target_link_libraries(${target} PRIVATE vk_platform)
  endif()
  add_dependencies(${target} vk_installers_embedded)
endfunction()
