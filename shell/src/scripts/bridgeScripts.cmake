# Compiles the bridge's page scripts into TARGET (the shell's core library). The generated source
# is rewritten only when it changes; the stamp tells the build the step has run.
function(quillmere_embed_bridge_scripts target)
  set(dir "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
  set(names bridgeTransport hostApi dialogApi fsApi openerApi dialogPlugin openerPlugin)
  set(scripts "")
  foreach(name IN LISTS names)
    list(APPEND scripts "${dir}/${name}.js")
  endforeach()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/bridgeScripts.generated.cpp")
  add_custom_command(
    OUTPUT "${out}.stamp"
    BYPRODUCTS "${out}"
    COMMAND ${CMAKE_COMMAND} "-DOUT=${out}" "-DSCRIPTS=${scripts}" -P "${dir}/embedScripts.cmake"
    COMMAND ${CMAKE_COMMAND} -E touch "${out}.stamp"
    DEPENDS ${scripts} "${dir}/embedScripts.cmake"
    COMMENT "Embedding the bridge page scripts"
    VERBATIM)
  add_custom_target(${target}_scripts DEPENDS "${out}.stamp")
  target_sources(${target} PRIVATE "${out}")
  add_dependencies(${target} ${target}_scripts)
endfunction()
