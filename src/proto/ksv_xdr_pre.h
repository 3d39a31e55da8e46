// Hand-written part of the protocol definition that the generated header
// needs before its own records: scalar routines, the enum word, the file
// handle with its inline buffer, the segment reference, the fixed texts that
// are terminated after decoding, the server error record and the bounded
// primitives that every variable-length field goes through.
//
// The build inserts this header into <build>/src/proto/ksv_common.h right
// after <rpc/rpc.h>; include "proto/ksv_common.h", not this file.
#ifndef QZ_PROTO_KSV_XDR_PRE_H
#define QZ_PROTO_KSV_XDR_PRE_H

#include <rpc/rpc.h>

#include "proto/ksv_seg_ref.h"
#include "runtime/qz_error.h"
#include "runtime/qz_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Every enum of the protocol travels as a signed 32-bit word.  It is held
// as an integer, not a C enum, so that any value a peer sends is a valid
// value in memory.
typedef qz_int32_t nfsstat3;

// The protocol's file handle: at most 64 bytes, decoded into its own
// buffer (data.data_val points at data_mem) and never on the heap.
#define QZ_NFS_FH3_MAX 64
typedef struct nfs_fh3 {
	struct {
		u_int data_len;
		char *data_val;
		char data_mem[QZ_NFS_FH3_MAX];
	} data;
} nfs_fh3;

// A segment reference (seg_ref_t, proto/ksv_seg_ref.h): 28 bytes in memory,
// 36 on the wire, where the digest travels as five 32-bit words read in
// host order, then the checksum.
#define QZ_SEG_REF_WIRE_BYTES 36

// Fixed character fields of replies.  On the wire each is a vector of
// characters, one per 4-byte unit; after decoding the last byte is always
// NUL, so that the field can be read as a string whatever the peer sent.
typedef char qz_text64_t[64];
typedef char qz_text256_t[256];

// Scalar routines (one runtime primitive each).
bool_t xdr_nfsstat3(XDR *xdrs, nfsstat3 *objp);
bool_t xdr_qz_uint8_t(XDR *xdrs, qz_uint8_t *objp);
bool_t xdr_qz_uint16_t(XDR *xdrs, qz_uint16_t *objp);
bool_t xdr_qz_uint32_t(XDR *xdrs, qz_uint32_t *objp);
bool_t xdr_qz_int32_t(XDR *xdrs, qz_int32_t *objp);
bool_t xdr_qz_uint64_t(XDR *xdrs, qz_uint64_t *objp);
bool_t xdr_qz_int64_t(XDR *xdrs, qz_int64_t *objp);

bool_t xdr_nfs_fh3(XDR *xdrs, nfs_fh3 *objp);
bool_t xdr_seg_ref_t(XDR *xdrs, seg_ref_t *objp);
bool_t xdr_qz_text64_t(XDR *xdrs, qz_text64_t *objp);
bool_t xdr_qz_text256_t(XDR *xdrs, qz_text256_t *objp);

// The server error record (2,568 bytes on the wire) through the runtime's
// qz_err_xdr, which terminates its texts after decoding.
bool_t xdr_qz_err_t(XDR *xdrs, qz_err_t *objp);

// The same record in its optional form: a pointer, null when the peer sends
// none, allocated by decoding and released by freeing.  A record of the
// calling thread's error stack (qz_err) belongs to the runtime: freeing lets
// go of it (the pointer becomes null) without releasing it.  A record of
// another thread's stack must not be put in a record at all; copy it.
typedef qz_err_t *qz_err_opt_t;
bool_t xdr_qz_err_opt_t(XDR *xdrs, qz_err_opt_t *objp);

// The result routine of one-way procedures: codes nothing.  The RPC client
// recognises a one-way call by this routine.
bool_t xdr_qz_oneway(XDR *xdrs, void *objp);

// Bounded primitives (the generated routines call these in place of
// xdr_string, xdr_bytes and xdr_array):
// - a length or count above maxsize fails before anything is allocated, and
//   so does one that the bytes left in a memory stream cannot hold;
// - an array whose allocation would exceed QZ_XDR_ALLOC_MAX fails;
// - decoding into a byte string or array that the caller pointed at its own
//   buffer takes the length word the caller preset as the buffer's
//   capacity, and a longer field fails;
// - a decoded string is always freshly allocated.
bool_t qz_xdr_string(XDR *xdrs, char **cpp, u_int maxsize);
bool_t qz_xdr_bytes(XDR *xdrs, char **cpp, u_int *sizep, u_int maxsize);
bool_t qz_xdr_array(XDR *xdrs, char **addrp, u_int *sizep, u_int maxsize,
		    u_int elsize, xdrproc_t elproc);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(nfsstat3) == sizeof(enum_t), "enum word width");
#endif

#endif
