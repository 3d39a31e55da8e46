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
# The remote operations' benchmarks run against the simulated appliance
# (the qzsim program, in its own process) through the client core's double
# of the tests; without the test tree they are not built.  The double's
# library comes first so that the library's objects it calls are linked
# after it.
set(qz_sim_benches qzcl_nfs_engine_bench qzcl_nfs_io_bench qzcl_login_bench)
if(TARGET qzsim AND TARGET qz_test_support)
  foreach(b IN LISTS qz_sim_benches)
    set(QZ_BENCH_EXTRA_LIBS_${b} qz_test_support qzsim_lib stravo_internal)
    set(QZ_BENCH_EXTRA_DEFS_${b} "QZ_BENCH_QZSIM=\"$<TARGET_FILE:qzsim>\"")
    set(QZ_BENCH_EXTRA_DEPS_${b} qzsim)
  endforeach()
else()
  list(APPEND QZ_BENCH_SKIP ${qz_sim_benches})
endif()
