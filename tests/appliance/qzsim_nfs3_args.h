// Arguments of the NFS and MOUNT procedures: the attributes a call sets,
// checked whole before anything changes, and the decoding of the argument
// records that carry names and paths.
#pragma once

#include "qzsim_fs.h"
#include "qzsim_wire.h"

namespace qzsim {

// Checks sattr3 against a node: S_OK, or the status that refuses it.
int check_sattr(fs &f, const node &n, const sattr3 &s, const caller &c);
// check_sattr for an object of this type the caller is about to make.
int check_new_sattr(fs &f, std::uint32_t type, const sattr3 &s, const caller &c);
// Applies a checked sattr3: S_OK, or S_NOSPC with nothing changed.
int apply_sattr(fs &f, node *n, const sattr3 &s);

// The protocol's routines decode a string up to its first NUL, so a name
// with an embedded NUL would be taken for a shorter one than the client
// sent. The procedures' registration lines name these routines (inside
// this namespace they hide the protocol's own of the same names): they
// decode the same records and refuse such a name or path as garbage, as
// Linux's NFS server does.
bool_t xdr_dirpath(XDR *x, dirpath *p);
bool_t xdr_diropargs3(XDR *x, diropargs3 *a);
bool_t xdr_CREATE3args(XDR *x, CREATE3args *a);
bool_t xdr_MKDIR3args(XDR *x, MKDIR3args *a);
bool_t xdr_SYMLINK3args(XDR *x, SYMLINK3args *a);
bool_t xdr_MKNOD3args(XDR *x, MKNOD3args *a);
bool_t xdr_RENAME3args(XDR *x, RENAME3args *a);
bool_t xdr_LINK3args(XDR *x, LINK3args *a);

}  // namespace qzsim
