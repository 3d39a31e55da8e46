# One libFuzzer target per decoder; the codec sources are built instrumented.
# corpus/<codec>/ holds its committed seeds (first byte: the fuzzer's page
# shape and mode; then data): valid blocks of the codec fed to the decoder
# as they are, and plain data that is compressed and damaged in one byte.
# Inputs that find faults are added there, so every run starts from them.
foreach(codec lz:1 none:2 gz:3 smk:4)
  string(REPLACE ":" ";" pair ${codec})
  list(GET pair 0 name)
  list(GET pair 1 lctype)
  qz_add_fuzzer(qz_comp_fuzz_${name}
    SOURCES
      ${CMAKE_SOURCE_DIR}/src/dedup/codec/qz_comp.cpp
      ${CMAKE_SOURCE_DIR}/src/dedup/codec/qz_lzcomp.cpp
      ${CMAKE_SOURCE_DIR}/src/dedup/codec/qz_nocomp.cpp
      ${CMAKE_SOURCE_DIR}/src/dedup/codec/qz_gzcomp.cpp
      ${CMAKE_SOURCE_DIR}/src/dedup/codec/qz_smkcomp.cpp
      ${CMAKE_SOURCE_DIR}/src/dedup/codec/qz_smkcomp_core.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/dedup/codec/qz_comp_fuzz.cpp
    DEFINES QZ_FUZZ_LCTYPE=${lctype}
    INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/dedup/codec/corpus/${name}
    ARGS -rss_limit_mb=2048 -max_len=8192
    LABEL dedup)
endforeach()
