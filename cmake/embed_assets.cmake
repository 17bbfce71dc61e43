# Embedding a folder of web assets in the program.
#
# vk_embed_assets(<target> FUNCTION <name> DIR <folder>) compresses every file
# under <folder> with the `brotli` tool when the target is built and adds a
# generated source to <target> that defines
#   std::span<const vk::EmbeddedAsset> vk::<name>();
# (declared in platform/assets.h): request path ("/" + the file's path in the
# folder), content type, compressed bytes and original size per file.
# Files and folders whose name starts with "." are left out.

find_program(VK_BROTLI_TOOL brotli REQUIRED)

function(vk_embed_assets target)
  cmake_parse_arguments(E "" "FUNCTION;DIR" "" ${ARGN})
  if(NOT E_FUNCTION OR NOT E_DIR)
    message(FATAL_ERROR "vk_embed_assets: FUNCTION and DIR are required")
  endif()
  if(NOT IS_DIRECTORY "${E_DIR}")
    message(FATAL_ERROR "vk_embed_assets: asset folder ${E_DIR} does not exist")
  endif()
  # Re-globbed on every build, so an added or renamed file (hashed bundle
  # names change with every web build) re-runs the configuration.
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${E_DIR}/*")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${E_FUNCTION}.cpp)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_assets_script.cmake)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${E_DIR} -DOUTPUT=${out} -DFUNCTION=${E_FUNCTION}
            -DBROTLI=${VK_BROTLI_TOOL} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/${E_FUNCTION}.br
            -P ${script}
    DEPENDS ${files} ${script}
    COMMENT "Compressing the assets of ${E_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
