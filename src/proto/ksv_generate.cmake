# Runs rpcgen over ksv_common.x and adjusts its output (ksv_fixup.cmake).
# Inputs: RPCGEN, X (the definition), OUT (the build folder of proto/).
# Used at configure time, so that every module finds the header before its
# first compile, and by the build whenever the definition changes.
set(raw ${OUT}/raw)
file(MAKE_DIRECTORY ${raw})
file(REMOVE ${raw}/ksv_common.h ${raw}/ksv_common_xdr.cpp ${raw}/ksv_common_clnt.cpp)
file(COPY_FILE ${X} ${raw}/ksv_common.x)
foreach(pair "-h;ksv_common.h" "-c;ksv_common_xdr.cpp" "-l;ksv_common_clnt.cpp")
  list(GET pair 0 mode)
  list(GET pair 1 file)
  execute_process(COMMAND ${RPCGEN} -M -i 0 ${mode} -o ${file} ksv_common.x
                  WORKING_DIRECTORY ${raw} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "rpcgen ${mode} failed:\n${err}")
  endif()
endforeach()
set(RAW ${raw})
include(${CMAKE_CURRENT_LIST_DIR}/ksv_fixup.cmake)
