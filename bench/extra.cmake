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
# of the tests; `make bench` builds without the test tree, so the appliance
# and the few doubles are built here then (the appliance's fuzzers are the
# tests' own).
if(NOT TARGET qzsim)
  if(NOT COMMAND qz_add_fuzzer)
    function(qz_add_fuzzer)
    endfunction()
  endif()
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/appliance ${CMAKE_CURRENT_BINARY_DIR}/appliance)
endif()
add_library(qz_bench_sim_support STATIC
    ${CMAKE_SOURCE_DIR}/tests/support/qzcl_remote_core_fake.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/qz_resolver_fake.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/qz_time_fake.cpp)
target_include_directories(qz_bench_sim_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(qz_bench_sim_support PUBLIC stravo_internal GTest::gtest)
foreach(b qzcl_nfs_engine_bench qzcl_nfs_io_bench qzcl_login_bench)
  set(QZ_BENCH_EXTRA_LIBS_${b} qz_bench_sim_support qzsim_lib)
  set(QZ_BENCH_EXTRA_DEFS_${b} "QZ_BENCH_QZSIM=\"$<TARGET_FILE:qzsim>\"")
  set(QZ_BENCH_EXTRA_DEPS_${b} qzsim)
endforeach()
