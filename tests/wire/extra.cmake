# libFuzzer target decoding arbitrary bytes as every record of the protocol,
# and a CTest test that fuzzes it for a bounded time.  libFuzzer needs clang;
# the tree is built with g++, whose sanitizer runtimes do not mix with
# clang's, so clang builds the target itself from the wire sources and the
# runtime and platform sources they reach (ksv_fuzz_build.cmake).  A clang
# without the fuzzer runtime skips the target.
find_program(QZ_CLANGXX NAMES clang++-14 clang++)
set(fz_dir ${CMAKE_CURRENT_BINARY_DIR}/ksv_fuzz)
set(fz_flags -std=c++20 -O1 -g -w -DQZ_BUILDING_LIBRARY=1
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
    -fno-sanitize-recover=all)
set(fz_ok FALSE)
if(QZ_CLANGXX)
  file(MAKE_DIRECTORY ${fz_dir}/obj ${fz_dir}/corpus)
  file(WRITE ${fz_dir}/probe.cpp
       "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t *, std::size_t) { return 0; }\n")
  execute_process(COMMAND ${QZ_CLANGXX} ${fz_flags} -fsanitize=fuzzer ${fz_dir}/probe.cpp -o ${fz_dir}/probe
                  RESULT_VARIABLE fz_probe OUTPUT_QUIET ERROR_QUIET)
  if(fz_probe EQUAL 0)
    set(fz_ok TRUE)
  endif()
endif()

if(fz_ok)
  list(APPEND fz_flags
       -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_BINARY_DIR}/src
       -I${CMAKE_CURRENT_SOURCE_DIR} -isystem /usr/include/tirpc)
  file(GLOB fz_lib_srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/src/wire/ksv_*.cpp
       ${CMAKE_SOURCE_DIR}/src/runtime/*.cpp ${CMAKE_SOURCE_DIR}/src/platform/*.cpp)
  file(GLOB fz_hdrs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/src/wire/*.h ${CMAKE_SOURCE_DIR}/src/runtime/*.h
       ${CMAKE_SOURCE_DIR}/src/platform/*.h ${CMAKE_SOURCE_DIR}/src/dedup/*.h)
  list(APPEND fz_lib_srcs ${CMAKE_BINARY_DIR}/src/wire/ksv_common_xdr.cpp)
  set(fz_main ${CMAKE_CURRENT_SOURCE_DIR}/wire/ksv_decode_fuzzer.cpp)
  set(fz_bin ${fz_dir}/ksv_decode_fuzzer)
  add_custom_command(OUTPUT ${fz_bin}
    COMMAND ${CMAKE_COMMAND} -DCXX=${QZ_CLANGXX} "-DFLAGS=${fz_flags}" "-DSRCS=${fz_lib_srcs}"
            -DMAIN=${fz_main} "-DLIBS=-ltirpc;-lssl;-lcrypto;-lz;-lpthread" -DDIR=${fz_dir}
            -DOUT=${fz_bin} -P ${CMAKE_CURRENT_SOURCE_DIR}/wire/ksv_fuzz_build.cmake
    DEPENDS ${fz_lib_srcs} ${fz_hdrs} ${fz_main} ${CMAKE_CURRENT_SOURCE_DIR}/wire/ksv_decode_harness.h
            ${CMAKE_CURRENT_SOURCE_DIR}/wire/ksv_fuzz_build.cmake qz_wire
    COMMENT "clang++ (libFuzzer) ksv_decode_fuzzer" VERBATIM)
  add_custom_target(ksv_decode_fuzzer ALL DEPENDS ${fz_bin})

  # Bounded: 20 s, no allocation above 64 MiB, no input slower than 10 s.
  add_test(NAME ksv_decode_fuzz
    COMMAND ${fz_bin} -max_total_time=20 -malloc_limit_mb=64 -rss_limit_mb=1024
            -timeout=10 -max_len=8192 -seed=1 -print_final_stats=1
            -artifact_prefix=${fz_dir}/ ${fz_dir}/corpus
    WORKING_DIRECTORY ${fz_dir})
  set_tests_properties(ksv_decode_fuzz PROPERTIES LABELS "wire" TIMEOUT 120)
else()
  message(STATUS "clang++ with libFuzzer not found: the protocol fuzzer is not built")
endif()
