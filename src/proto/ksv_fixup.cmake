# Adjusts the code rpcgen generated from ksv_common.x (see CMakeLists.txt).
# Inputs: RAW (rpcgen's output folder), OUT (the build folder of proto/);
# included by ksv_generate.cmake.
# Rewrites a file only when its text changes, so that a new configure does
# not recompile what includes it.
function(qz_write_if_changed out text)
  file(WRITE ${out}.tmp "${text}")
  file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.tmp)
endfunction()

function(qz_fix in out)
  file(READ ${in} s)
  foreach(pair IN LISTS ARGN)
    string(REPLACE "=>" ";" p "${pair}")
    list(GET p 0 from)
    list(GET p 1 to)
    string(FIND "${s}" "${from}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "ksv_fixup: '${from}' not found in ${in}")
    endif()
    string(REPLACE "${from}" "${to}" s "${s}")
  endforeach()
  qz_write_if_changed(${out} "${s}")
endfunction()

qz_fix(${RAW}/ksv_common.h ${OUT}/ksv_common.h
  "#include <rpc/rpc.h>\n=>#include <rpc/rpc.h>\n#include \"proto/ksv_xdr_pre.h\"\n"
  "#endif /* !_KSV_COMMON_H_RPCGEN */=>#include \"proto/ksv_xdr_post.h\"\n#endif /* !_KSV_COMMON_H_RPCGEN */"
  "qz_kw_version=>version")
qz_fix(${RAW}/ksv_common_xdr.cpp ${OUT}/ksv_common_xdr.cpp
  "xdr_string (=>qz_xdr_string ("
  "xdr_bytes (=>qz_xdr_bytes ("
  "xdr_array (=>qz_xdr_array ("
  "qz_kw_version=>version")
qz_fix(${RAW}/ksv_common_clnt.cpp ${OUT}/ksv_common_clnt.cpp)

# The record table of the tests and the fuzzer: every argument and result
# record that a client stub codes, from the stubs' prototypes.
file(READ ${OUT}/ksv_common.h hdr)
string(REGEX MATCHALL "enum clnt_stat [a-z0-9_]+\\([A-Za-z0-9_]+ \\*, [A-Za-z0-9_]+ \\*, CLIENT \\*\\)"
       protos "${hdr}")
set(args QZP_LOG3args QZP_CLIENT_INFO3args QZP_SEND_FISL_LOG3args)
set(results)
foreach(p IN LISTS protos)
  string(REGEX REPLACE ".*\\(([A-Za-z0-9_]+) \\*, ([A-Za-z0-9_]+) \\*, CLIENT.*" "\\1;\\2" ar "${p}")
  list(GET ar 0 a)
  list(GET ar 1 r)
  if(NOT a STREQUAL "void")
    list(APPEND args ${a})
  endif()
  list(APPEND results ${r})
endforeach()
list(REMOVE_DUPLICATES args)
list(REMOVE_DUPLICATES results)
list(SORT args)
list(SORT results)
set(inc "// Generated from the client stubs of ksv_common.x: one line per record.\n")
foreach(r IN LISTS results)
  string(APPEND inc "QZ_KSV_RESULT(${r})\n")
endforeach()
foreach(a IN LISTS args)
  string(APPEND inc "QZ_KSV_ARGS(${a})\n")
endforeach()
qz_write_if_changed(${OUT}/ksv_record_table.inc "${inc}")

# The procedure constants of the NFS program as the definition names them
# (rpcgen writes each twice, for C and for old C): the procedure-table test
# holds the table's names against them.
string(REGEX MATCHALL "#define NFS(PROC3|3PROC)_[A-Z0-9_]+ [0-9]+\n" procs "${hdr}")
list(REMOVE_DUPLICATES procs)
set(inc "// Generated from ksv_common.x: one line per procedure constant.\n")
foreach(p IN LISTS procs)
  string(REGEX REPLACE "#define ([A-Z0-9_]+) .*" "\\1" name "${p}")
  string(APPEND inc "QZ_KSV_PROC(${name})\n")
endforeach()
qz_write_if_changed(${OUT}/ksv_proc_names.inc "${inc}")

# Every array of the protocol with its bound and element type, from the
# adjusted routines: the bounds test decodes each at its bound.
file(READ ${OUT}/ksv_common_xdr.cpp xdr)
string(REGEX MATCHALL "qz_xdr_array \\(xdrs, \\(char \\*\\*\\)&objp->[A-Za-z0-9_.]+_val, [^,]+, [A-Z0-9_]+,[ \t\n]*sizeof \\([A-Za-z0-9_ ]+\\)"
       arrays "${xdr}")
set(lines)
foreach(a IN LISTS arrays)
  string(REGEX REPLACE ".*&objp->([A-Za-z0-9_.]+)_val, [^,]+, ([A-Z0-9_]+),[ \t\n]*sizeof \\(([A-Za-z0-9_ ]+)\\)" "\\1;\\2;\\3" f "${a}")
  list(GET f 0 field)
  list(GET f 1 bound)
  list(GET f 2 type)
  string(STRIP "${type}" type)
  string(REGEX REPLACE "^.*\\." "" field "${field}")
  list(APPEND lines "QZ_KSV_LIST(${field}, ${bound}, ${type})")
endforeach()
list(REMOVE_DUPLICATES lines)
set(inc "// Generated from ksv_common.x: one line per array field and element type.\n")
foreach(l IN LISTS lines)
  string(APPEND inc "${l}\n")
endforeach()
qz_write_if_changed(${OUT}/ksv_list_bounds.inc "${inc}")
