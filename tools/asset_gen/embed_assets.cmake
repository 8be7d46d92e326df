# corvanelle_embed_assets(<target> DIR <folder> NAME <function name>)
#   Runs the asset generator over <folder> at build time and adds the generated index (which carries the
#   compressed blob through .incbin) to <target>. The index defines
#   `const corvanelle::config::AssetTable& corvanelle::config::<function name>()`.
#   Adding, removing or editing a file of <folder> re-runs the generator.
function(corvanelle_embed_assets target)
  cmake_parse_arguments(E "" "DIR;NAME" "" ${ARGN})
  if(NOT EXISTS "${E_DIR}/index.html")
    message(FATAL_ERROR "front-end folder ${E_DIR} has no index.html")
  endif()
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${E_DIR}/*")
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/assets_${E_NAME})
  add_custom_command(
    OUTPUT ${_out}.cpp ${_out}.bin
    COMMAND corvanelle_asset_gen --dir ${E_DIR} --name ${E_NAME} --out ${_out}
    DEPENDS corvanelle_asset_gen ${_files}
    COMMENT "Embedding front-end assets of ${E_DIR}"
    VERBATIM)
  add_custom_target(${target}_assets_${E_NAME} DEPENDS ${_out}.cpp ${_out}.bin)
  target_sources(${target} PRIVATE ${_out}.cpp)
  set_source_files_properties(${_out}.cpp PROPERTIES OBJECT_DEPENDS ${_out}.bin)
endfunction()
