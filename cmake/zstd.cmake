# zstd, built from the sources of Debian's libzstd source package, which
# scripts/deps fetches (it runs here when they are missing):
#   kestrova_zstd_decoder  lib/common and lib/decompress, what the launcher
#                          links on every platform; no compressor
#   kestrova_zstd_encoder  lib/compress on top of it, for the tests only
# Both builds use the same C code path: the x86-64 assembly of the Huffman
# decoder exists for ELF only, so it is left out natively as well.
if(DEFINED ENV{KESTROVA_BUILD_ROOT})
  set(kestrova_zstd_default $ENV{KESTROVA_BUILD_ROOT}/deps/zstd)
else()
  set(kestrova_zstd_default ${PROJECT_SOURCE_DIR}/build/deps/zstd)
endif()
set(KESTROVA_ZSTD_SOURCE ${kestrova_zstd_default} CACHE PATH "Unpacked libzstd source package (scripts/deps)")
if(NOT EXISTS ${KESTROVA_ZSTD_SOURCE}/lib/zstd.h)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/deps --zstd-source ${KESTROVA_ZSTD_SOURCE}
                  RESULT_VARIABLE kestrova_zstd_fetched)
  if(NOT kestrova_zstd_fetched EQUAL 0 OR NOT EXISTS ${KESTROVA_ZSTD_SOURCE}/lib/zstd.h)
    message(FATAL_ERROR "zstd's sources are missing in ${KESTROVA_ZSTD_SOURCE}: run scripts/deps")
  endif()
endif()

set(kestrova_zstd_lib ${KESTROVA_ZSTD_SOURCE}/lib)
add_library(kestrova_zstd_decoder STATIC
  ${kestrova_zstd_lib}/common/debug.c
  ${kestrova_zstd_lib}/common/entropy_common.c
  ${kestrova_zstd_lib}/common/error_private.c
  ${kestrova_zstd_lib}/common/fse_decompress.c
  ${kestrova_zstd_lib}/common/xxhash.c
  ${kestrova_zstd_lib}/common/zstd_common.c
  ${kestrova_zstd_lib}/decompress/huf_decompress.c
  ${kestrova_zstd_lib}/decompress/zstd_ddict.c
  ${kestrova_zstd_lib}/decompress/zstd_decompress.c
  ${kestrova_zstd_lib}/decompress/zstd_decompress_block.c)
# Found before any zstd.h of the system's (natively /usr/include has one).
target_include_directories(kestrova_zstd_decoder SYSTEM BEFORE PUBLIC ${kestrova_zstd_lib})
target_compile_definitions(kestrova_zstd_decoder PRIVATE XXH_NAMESPACE=ZSTD_ ZSTD_LEGACY_SUPPORT=0 ZSTD_DISABLE_ASM)
# Upstream's own build settings for the library; its warnings are its own.
target_compile_options(kestrova_zstd_decoder PRIVATE -O3 -w)
set_target_properties(kestrova_zstd_decoder PROPERTIES POSITION_INDEPENDENT_CODE ON)

file(GLOB kestrova_zstd_compress ${kestrova_zstd_lib}/compress/*.c)
add_library(kestrova_zstd_encoder STATIC EXCLUDE_FROM_ALL ${kestrova_zstd_compress}
  ${kestrova_zstd_lib}/common/pool.c ${kestrova_zstd_lib}/common/threading.c)
target_compile_definitions(kestrova_zstd_encoder PRIVATE XXH_NAMESPACE=ZSTD_ ZSTD_DISABLE_ASM)
target_compile_options(kestrova_zstd_encoder PRIVATE -O3 -w)
target_link_libraries(kestrova_zstd_encoder PUBLIC kestrova_zstd_decoder)
