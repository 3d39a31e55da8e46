# libFuzzer targets of the decoders. The tree is built with g++, so these are
# built with clang++ straight from the codec sources and linked with the
# rest of the library. Not in sanitizer passes: the two compilers'
# sanitizer runtimes do not mix.
find_program(QZ_CLANGXX NAMES clang++ clang++-14)
if(QZ_CLANGXX AND NOT QZ_SANITIZE)
  set(qz_fuzz_srcs
      ${CMAKE_SOURCE_DIR}/src/dedup/qz_comp.cpp
      ${CMAKE_SOURCE_DIR}/src/dedup/qz_lzcomp.cpp
      ${CMAKE_SOURCE_DIR}/src/dedup/qz_nocomp.cpp
      ${CMAKE_SOURCE_DIR}/src/dedup/qz_gzcomp.cpp
      ${CMAKE_SOURCE_DIR}/src/dedup/qz_smkcomp.cpp
      ${CMAKE_SOURCE_DIR}/src/dedup/qz_smkcomp_core.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/dedup/qz_comp_fuzz.cpp)
  set(qz_fuzz_incs "")
  foreach(d IN LISTS QZ_INCLUDE_DIRS TIRPC_INCLUDE_DIRS)
    list(APPEND qz_fuzz_incs -I${d})
  endforeach()
  list(APPEND qz_fuzz_incs -I${CMAKE_CURRENT_SOURCE_DIR})
  foreach(codec lz:1 none:2 gz:3 smk:4)
    string(REPLACE ":" ";" pair ${codec})
    list(GET pair 0 name)
    list(GET pair 1 lctype)
    set(bin ${CMAKE_CURRENT_BINARY_DIR}/qz_comp_fuzz_${name})
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/qz_comp_fuzz_${name}.corpus)
    add_custom_command(
      OUTPUT ${bin}
      COMMAND ${QZ_CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
              -fno-sanitize-recover=all -DQZ_FUZZ_LCTYPE=${lctype} ${qz_fuzz_incs}
              ${qz_fuzz_srcs} $<TARGET_FILE:stravo_internal>
              -lssl -lcrypto -lz -ltirpc -lpthread -o ${bin}
      DEPENDS ${qz_fuzz_srcs} stravo_internal
      COMMENT "Building decoder fuzzer qz_comp_fuzz_${name} with clang++"
      VERBATIM)
    add_custom_target(qz_comp_fuzz_${name}_build ALL DEPENDS ${bin})
    file(MAKE_DIRECTORY ${corpus})
    add_test(NAME qz_comp_fuzz_${name}
             COMMAND ${bin} -max_total_time=20 -timeout=10 -rss_limit_mb=2048 -max_len=8192 ${corpus})
    set_tests_properties(qz_comp_fuzz_${name} PROPERTIES LABELS "dedup;fuzz" TIMEOUT 180)
  endforeach()
endif()
