# Arbitrary bytes decoded as every record of the protocol; the protocol's
# own and generated routines are built instrumented. No allocation above
# 64 MiB.
file(GLOB fz_proto_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/proto/ksv_*.cpp)
qz_add_fuzzer(ksv_decode_fuzz
  SOURCES ${fz_proto_srcs} ${CMAKE_BINARY_DIR}/src/proto/ksv_common_xdr.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/proto/ksv_decode_fuzzer.cpp
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/proto
  DEPENDS qz_proto ${CMAKE_CURRENT_SOURCE_DIR}/proto/ksv_decode_harness.h
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/proto/corpus
  ARGS -malloc_limit_mb=64 -rss_limit_mb=1024 -max_len=8192
  LABEL proto)
