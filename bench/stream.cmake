# The deduplicating stream's and the end-to-end benchmarks: the whole
# library against the simulated appliance (forked from the program for the
# stream's; the qzsim program started as the demo starts it, with the
# demo's data generator, for the end-to-end one, which also runs libnfs's
# nfs-cp).
foreach(b qzcl_qzcp_bench stravo_e2e_bench)
  set(QZ_BENCH_EXTRA_LIBS_${b} qzsim_lib qz_bench_sim_support)
  set(QZ_BENCH_EXTRA_DEFS_${b} "QZ_BENCH_QZSIM=\"$<TARGET_FILE:qzsim>\"")
  set(QZ_BENCH_EXTRA_DEPS_${b} qzsim)
endforeach()
function(qz_bench_stream_targets)
  foreach(b qzcl_qzcp_bench stravo_e2e_bench)
    if(TARGET ${b})
      target_link_options(${b} PRIVATE "LINKER:--whole-archive" "$<TARGET_FILE:stravo_internal>"
                          "LINKER:--no-whole-archive")
    endif()
  endforeach()
  # The demo's sources themselves, not copies.
  if(TARGET stravo_e2e_bench)
    target_sources(stravo_e2e_bench PRIVATE ${CMAKE_SOURCE_DIR}/examples/demo_data.cpp
                   ${CMAKE_SOURCE_DIR}/examples/demo_appliance.cpp)
    target_include_directories(stravo_e2e_bench PRIVATE ${CMAKE_SOURCE_DIR}/include)
    target_link_libraries(stravo_e2e_bench PRIVATE OpenSSL::Crypto)
  endif()
endfunction()
cmake_language(DEFER CALL qz_bench_stream_targets)
