# llama.cpp and ggml, built from the verified source tree that
# cmake/fetch_llama.sh leaves in .deps/llama.cpp (setup.sh runs it). Only the
# targets we link are built by default; VK_LLAMA_EXAMPLES adds llama.cpp's
# own examples and tools (the benchmark's llama-simple and llama-server, the
# server without its web page, which would be fetched from outside).
set(VK_LLAMA_DIR ${PROJECT_SOURCE_DIR}/.deps/llama.cpp CACHE PATH "llama.cpp source tree")
option(VELTRIMAK_VULKAN "Build ggml's Vulkan backend" OFF)
option(VK_LLAMA_EXAMPLES "Also build llama.cpp's examples" OFF)

if(NOT EXISTS ${VK_LLAMA_DIR}/.veltrimak-verified)
  message(FATAL_ERROR
    "llama.cpp's source is not in ${VK_LLAMA_DIR}: run cmake/fetch_llama.sh "
    "(setup.sh does), which fetches and verifies it.")
endif()

set(BUILD_SHARED_LIBS ON)
set(GGML_NATIVE ON CACHE BOOL "" FORCE)
set(GGML_OPENMP ON CACHE BOOL "" FORCE)
set(GGML_VULKAN ${VELTRIMAK_VULKAN} CACHE BOOL "" FORCE)
set(LLAMA_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_TOOLS ${VK_LLAMA_EXAMPLES} CACHE BOOL "" FORCE)
set(LLAMA_BUILD_SERVER ${VK_LLAMA_EXAMPLES} CACHE BOOL "" FORCE)
set(LLAMA_BUILD_UI OFF CACHE BOOL "" FORCE)
set(LLAMA_USE_PREBUILT_UI OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_APP OFF CACHE BOOL "" FORCE)
set(LLAMA_OPENSSL OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_COMMON ${VK_LLAMA_EXAMPLES} CACHE BOOL "" FORCE)
set(LLAMA_BUILD_EXAMPLES ${VK_LLAMA_EXAMPLES} CACHE BOOL "" FORCE)
add_subdirectory(${VK_LLAMA_DIR} ${PROJECT_BINARY_DIR}/llama.cpp EXCLUDE_FROM_ALL SYSTEM)
unset(BUILD_SHARED_LIBS)
