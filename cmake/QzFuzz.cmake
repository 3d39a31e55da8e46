# libFuzzer targets. The tree is built with g++, whose sanitizer runtimes do
# not mix with clang's, so clang++ builds each fuzzer from the sources it
# fuzzes, linked with the library the tree built. Where no clang++ with the
# fuzzer runtime exists, or in sanitizer builds, no fuzzer is built.
#
# qz_add_fuzzer(<name> SOURCES <file>... [DEFINES <d>...] [INCLUDES <dir>...]
#               [DEPENDS <target>...] [ARGS <fuzzer args>...] [SECONDS n]
#               [LABEL <label>] [CORPUS <dir in the source tree>])
# adds the build of <name> and a test running it for SECONDS (default 20)
# with a fixed seed, so two runs fuzz the same inputs. The target
# <name>_long (all of them: fuzz_long, `make fuzz-long`) runs it for ten
# minutes with random seeds, outside CTest.
find_program(QZ_CLANGXX NAMES clang++-14 clang++)
set(QZ_FUZZ_OK FALSE)
if(QZ_CLANGXX AND NOT QZ_SANITIZE)
  set(probe_dir ${CMAKE_BINARY_DIR}/fuzz_probe)
  file(MAKE_DIRECTORY ${probe_dir})
  file(WRITE ${probe_dir}/probe.cpp
       "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t *, std::size_t) { return 0; }\n")
  execute_process(COMMAND ${QZ_CLANGXX} -fsanitize=fuzzer ${probe_dir}/probe.cpp -o ${probe_dir}/probe
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(QZ_FUZZ_OK TRUE)
  endif()
endif()
if(NOT QZ_FUZZ_OK)
  message(STATUS "clang++ with libFuzzer not usable here: no fuzzer is built")
endif()

function(qz_add_fuzzer name)
  if(NOT QZ_FUZZ_OK)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS;LABEL;CORPUS" "SOURCES;DEFINES;INCLUDES;DEPENDS;ARGS;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  set(incs "")
  foreach(d IN LISTS QZ_INCLUDE_DIRS TIRPC_INCLUDE_DIRS F_INCLUDES)
    list(APPEND incs -I${d})
  endforeach()
  set(defs "")
  foreach(d IN LISTS F_DEFINES)
    list(APPEND defs -D${d})
  endforeach()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.d)
  file(MAKE_DIRECTORY ${dir}/corpus)
  set(bin ${dir}/${name})
  add_custom_command(
    OUTPUT ${bin}
    COMMAND ${QZ_CLANGXX} -std=c++20 -O1 -g -w -fsanitize=fuzzer,address,undefined
            -fno-sanitize=function -fno-sanitize-recover=all ${defs} ${incs}
            ${F_SOURCES} $<TARGET_FILE:stravo_internal>
            ${F_LIBS} -lssl -lcrypto -lz -ltirpc -lpthread -o ${bin}
    DEPENDS ${F_SOURCES} stravo_internal ${F_DEPENDS}
    COMMENT "clang++ (libFuzzer) ${name}"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name}_build ALL DEPENDS ${bin})
  # The committed seeds (inputs that once found faults) come first; the
  # corpus the run grows stays in the build tree.
  set(corpora ${dir}/corpus)
  if(F_CORPUS AND EXISTS ${F_CORPUS})
    list(APPEND corpora ${F_CORPUS})
  endif()
  set(common -timeout=10 -print_final_stats=1 -artifact_prefix=${dir}/ ${F_ARGS})
  add_test(NAME ${name}
           COMMAND ${bin} -max_total_time=${F_SECONDS} -seed=1 ${common} ${corpora}
           WORKING_DIRECTORY ${dir})
  set(label fuzz)
  if(F_LABEL)
    set(label "${F_LABEL};fuzz")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${label}" TIMEOUT 180)
  if(NOT TARGET fuzz_long)
    add_custom_target(fuzz_long)
  endif()
  add_custom_target(${name}_long
    COMMAND ${bin} -max_total_time=600 ${common} ${corpora}
    DEPENDS ${name}_build WORKING_DIRECTORY ${dir} USES_TERMINAL VERBATIM)
  add_dependencies(fuzz_long ${name}_long)
endfunction()
