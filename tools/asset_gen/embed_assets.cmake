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
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/assets_${E_NAME})
  # One generator run per table and folder of the build; several targets may compile its index.
  get_property(_done DIRECTORY PROPERTY CORVANELLE_EMBEDDED_${E_NAME})
  if(_done AND NOT _done STREQUAL E_DIR)
    message(FATAL_ERROR "asset table ${E_NAME} is embedded from two folders: ${_done} and ${E_DIR}")
  endif()
  if(NOT _done)
    set_property(DIRECTORY PROPERTY CORVANELLE_EMBEDDED_${E_NAME} ${E_DIR})
    file(GLOB_RECURSE _files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${E_DIR}/*")
    # The file list as a dependency of its own: removing a file changes no remaining file's time, but it
    # changes this list (rewritten only when its content changes), which re-runs the generator.
    string(JOIN "\n" _list ${_files})
    set(_old "")
    if(EXISTS ${_out}.files)
      file(READ ${_out}.files _old)
    endif()
    if(NOT _old STREQUAL _list)
      file(WRITE ${_out}.files "${_list}")
    endif()
    add_custom_command(
      OUTPUT ${_out}.cpp ${_out}.bin
      COMMAND corvanelle_asset_gen --dir ${E_DIR} --name ${E_NAME} --out ${_out}
      DEPENDS corvanelle_asset_gen ${_out}.files ${_files}
      COMMENT "Embedding front-end assets of ${E_DIR}"
      VERBATIM)
  endif()
  target_sources(${target} PRIVATE ${_out}.cpp)
  set_source_files_properties(${_out}.cpp PROPERTIES OBJECT_DEPENDS ${_out}.bin)
endfunction()
