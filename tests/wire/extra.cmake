# libFuzzer target decoding arbitrary bytes as every record of the protocol,
# and a CTest test that fuzzes it for a bounded time.  libFuzzer needs clang;
# the tree is built with g++, whose sanitizer runtimes do not mix with
# clang's, so the target is built by clang itself from the wire sources and
# the runtime and platform sources they need (an archive: only the objects
# the decoders reach are linked).
find_program(QZ_CLANGXX NAMES clang++-14 clang++)
if(QZ_CLANGXX)
  set(fz_dir ${CMAKE_CURRENT_BINARY_DIR}/ksv_fuzz)
  file(MAKE_DIRECTORY ${fz_dir}/obj ${fz_dir}/corpus)
  set(fz_flags -std=c++20 -O1 -g -w -DQZ_BUILDING_LIBRARY=1
      -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
      -fno-sanitize-recover=all
      -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_BINARY_DIR}/src
      -I${CMAKE_CURRENT_SOURCE_DIR} -isystem /usr/include/tirpc)
  file(GLOB fz_lib_srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/src/wire/ksv_*.cpp
       ${CMAKE_SOURCE_DIR}/src/runtime/*.cpp ${CMAKE_SOURCE_DIR}/src/platform/*.cpp)
  list(APPEND fz_lib_srcs ${CMAKE_BINARY_DIR}/src/wire/ksv_common_xdr.cpp)
  set(fz_objs)
  foreach(src IN LISTS fz_lib_srcs)
    get_filename_component(n ${src} NAME_WE)
    set(obj ${fz_dir}/obj/${n}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${QZ_CLANGXX} ${fz_flags} -c ${src} -o ${obj}
      DEPENDS ${src} qz_wire
      IMPLICIT_DEPENDS CXX ${src}
      COMMENT "clang++ (fuzz) ${n}" VERBATIM)
    list(APPEND fz_objs ${obj})
  endforeach()
  set(fz_lib ${fz_dir}/libksv_fuzz.a)
  add_custom_command(OUTPUT ${fz_lib}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${fz_lib}
    COMMAND ${CMAKE_AR} rcs ${fz_lib} ${fz_objs}
    DEPENDS ${fz_objs} VERBATIM)
  set(fz_main ${CMAKE_CURRENT_SOURCE_DIR}/wire/ksv_decode_fuzzer.cpp)
  set(fz_bin ${fz_dir}/ksv_decode_fuzzer)
  add_custom_command(OUTPUT ${fz_bin}
    COMMAND ${QZ_CLANGXX} ${fz_flags} -fsanitize=fuzzer ${fz_main} ${fz_lib}
            -ltirpc -lssl -lcrypto -lz -lpthread -o ${fz_bin}
    DEPENDS ${fz_main} ${CMAKE_CURRENT_SOURCE_DIR}/wire/ksv_decode_harness.h ${fz_lib}
    COMMENT "clang++ (fuzz) ksv_decode_fuzzer" VERBATIM)
  add_custom_target(ksv_decode_fuzzer ALL DEPENDS ${fz_bin})

  # Bounded: 20 s, no allocation above 64 MiB, no input slower than 10 s.
  add_test(NAME ksv_decode_fuzz
    COMMAND ${fz_bin} -max_total_time=20 -malloc_limit_mb=64 -rss_limit_mb=1024
            -timeout=10 -max_len=8192 -seed=1 -print_final_stats=1
            -artifact_prefix=${fz_dir}/ ${fz_dir}/corpus
    WORKING_DIRECTORY ${fz_dir})
  set_tests_properties(ksv_decode_fuzz PROPERTIES LABELS "wire" TIMEOUT 120)
else()
  message(STATUS "clang++ not found: the protocol fuzzer is not built")
endif()
