// The procedure table of the NFS program: name, redirection type and flags
// of every procedure number 0 to NFSPROC3_LAST (171).
#ifndef QZ_PROTO_KSV_PROC_TABLE_H
#define QZ_PROTO_KSV_PROC_TABLE_H

#include "proto/ksv_common.h"

typedef struct nfs3_proc {
	const char *name;
	qz_uint32_t type;  // 0 or 3 no redirection, 1 first location, 2 second location
	qz_uint32_t flags; // 0x1 redirectable, 0x8 never redirected (refused on scale-out)
} nfs3_proc_t;

extern const nfs3_proc_t nfs3_proc_table[NFSPROC3_LAST + 1];

// The name of procedure n, or "NFSPROC3_UNKNOWN" for a number outside the table.
const char *nfs3_proc_name(qz_uint32_t n);

#endif
