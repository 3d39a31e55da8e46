# One libFuzzer target over the whole marker layer: fuzzer-chosen marker
# information, page shapes and range ends, segmentation and every parser.
# corpus/all/ holds its seeds (48 bytes of settings, then stream bytes
# carrying the formats' headers).
qz_add_fuzzer(qz_marker_fuzz
  SOURCES
    ${CMAKE_SOURCE_DIR}/src/dedup/marker/qz_marker_ctx.cpp
    ${CMAKE_SOURCE_DIR}/src/dedup/marker/qz_marker_formats.cpp
    ${CMAKE_SOURCE_DIR}/src/dedup/marker/qz_marker_oracle.cpp
    ${CMAKE_SOURCE_DIR}/src/dedup/marker/qz_marker_anchor.cpp
    ${CMAKE_SOURCE_DIR}/src/dedup/marker/qz_marker_auto.cpp
    ${CMAKE_SOURCE_DIR}/src/dedup/marker/qz_marker_pages.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/dedup/marker/qz_marker_fuzz.cpp
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/dedup/marker/corpus/all
  ARGS -rss_limit_mb=2048 -max_len=20000 -timeout=10
  LABEL dedup)
