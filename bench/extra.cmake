# lz4 is only a reference for the codec benchmark.
find_library(QZ_LZ4_LIBRARY lz4)
if(QZ_LZ4_LIBRARY)
  set(QZ_BENCH_EXTRA_LIBS_qz_comp_bench ${QZ_LZ4_LIBRARY})
endif()
# The NFSv3 benchmarks start rpcbind and nfs-ganesha with the tests' fixture.
find_package(GTest REQUIRED)
add_library(qz_bench_peers STATIC ${CMAKE_SOURCE_DIR}/tests/support/qz_peers.cpp)
target_include_directories(qz_bench_peers PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(qz_bench_peers PUBLIC stravo_internal GTest::gtest)
set(QZ_BENCH_EXTRA_LIBS_clnt_async_bench qz_bench_peers)
