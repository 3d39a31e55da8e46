# lz4 is only a reference for the codec benchmark.
find_library(QZ_LZ4_LIBRARY lz4)
if(QZ_LZ4_LIBRARY)
  set(QZ_BENCH_EXTRA_LIBS_qz_comp_bench ${QZ_LZ4_LIBRARY})
endif()
