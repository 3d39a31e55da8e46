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
foreach(b qzcl_nfs_engine_bench qzcl_nfs_io_bench qzcl_login_bench qzcl_fisl_bench)
  set(QZ_BENCH_EXTRA_LIBS_${b} qz_bench_sim_support qzsim_lib)
  set(QZ_BENCH_EXTRA_DEFS_${b} "QZ_BENCH_QZSIM=\"$<TARGET_FILE:qzsim>\"")
  set(QZ_BENCH_EXTRA_DEPS_${b} qzsim)
endforeach()
# The Fibre-Channel transport's benchmark: the appliance and its simulated
# target devices in-process.
set(QZ_BENCH_EXTRA_LIBS_qz_qfc_sio_bench qzsim_lib)
# The client core's write and read benchmarks run on the whole library,
# every object linked as the simulated-appliance tests link it (a call left
# weak must not bind to nothing), with the appliance forked from the program.
# The whole archive goes before the program's objects (link options), where
# the plain one that follows finds nothing left to add.
function(qz_bench_whole_library)
  foreach(b qzcl_write_bench qzcl_read_bench)
    if(TARGET ${b})
      target_link_options(${b} PRIVATE "LINKER:--whole-archive" "$<TARGET_FILE:stravo_internal>"
                          "LINKER:--no-whole-archive")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL qz_bench_whole_library)
foreach(b qzcl_write_bench qzcl_read_bench)
  set(QZ_BENCH_EXTRA_LIBS_${b} qzsim_lib qz_bench_sim_support)
  set(QZ_BENCH_EXTRA_DEFS_${b} "QZ_BENCH_QZSIM=\"$<TARGET_FILE:qzsim>\"")
  set(QZ_BENCH_EXTRA_DEPS_${b} qzsim)
endforeach()
# The path benchmark runs the whole library, every object linked (as the
# *_sim_test programs link it, so that no optional call between the layers
# stays absent), with the appliance in its own threads; the call-frame
# benchmark stands the API on its tests' client-core double.
add_library(qz_bench_path_support STATIC
    ${CMAKE_SOURCE_DIR}/tests/support/qz_resolver_fake.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/qz_time_fake.cpp)
target_include_directories(qz_bench_path_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(qz_bench_path_support PUBLIC stravo_internal)
set(QZ_BENCH_EXTRA_LIBS_qzcl_path_bench ${QZ_OBJECT_TARGETS} qzsim_lib qz_bench_path_support)
add_library(qz_bench_qzp_core_fake OBJECT ${CMAKE_SOURCE_DIR}/tests/support/qzp_core_fake.cpp)
target_include_directories(qz_bench_qzp_core_fake PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(qz_bench_qzp_core_fake PRIVATE stravo_internal)
set(QZ_BENCH_EXTRA_LIBS_qzp_frame_bench qz_bench_qzp_core_fake)
set(QZ_BENCH_EXTRA_LIBS_qzp_io_bench qz_bench_qzp_core_fake)
