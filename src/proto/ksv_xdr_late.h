// Hand-written standard records that the generated header needs in the
// middle of its own: the directory-listing entries, whose chains are coded
// iteratively (a hostile listing must not recurse the stack away), and
// PATHCONF3resok with its inline fast path.  Included by ksv_common.h inside
// its C block; include "proto/ksv_common.h", not this file.
#ifndef QZ_PROTO_KSV_XDR_LATE_H
#define QZ_PROTO_KSV_XDR_LATE_H

typedef struct entry3 {
	fileid3 fileid;
	filename3 name;
	cookie3 cookie;
	struct entry3 *nextentry;
} entry3;

typedef struct entryplus3 {
	fileid3 fileid;
	filename3 name;
	cookie3 cookie;
	post_op_attr name_attributes;
	post_op_fh3 name_handle;
	struct entryplus3 *nextentry;
} entryplus3;

typedef struct PATHCONF3resok {
	post_op_attr obj_attributes;
	uint32 linkmax;
	uint32 name_max;
	bool_t no_trunc;
	bool_t chown_restricted;
	bool_t case_insensitive;
	bool_t case_preserving;
} PATHCONF3resok;

// Each codes one entry and, without recursing, the rest of its chain (at
// most QZ_XDR_DIR_ENTRIES_MAX entries in all).
bool_t xdr_entry3(XDR *xdrs, entry3 *objp);
bool_t xdr_entryplus3(XDR *xdrs, entryplus3 *objp);
bool_t xdr_PATHCONF3resok(XDR *xdrs, PATHCONF3resok *objp);

#endif
