#include "qzsim_nfs3_args.h"

#include <cstdlib>
#include <cstring>

namespace qzsim {

namespace {

// Whether a time_how sets a time the client gives (the appliance's own
// values 3 and 4 carry one too).
bool client_time(std::uint32_t how) { return how >= SET_TO_CLIENT_TIME && how <= 4; }

// A string that must not hold a NUL.
bool_t xdr_text(XDR *x, char **p, u_int max)
{
    // The length word, read ahead (a freeing stream has no position).
    u_int len = 0;
    if (x->x_op == XDR_DECODE) {
        u_int at = xdr_getpos(x);
        if (!xdr_u_int(x, &len) || !xdr_setpos(x, at))
            return FALSE;
    }
    if (!qz_xdr_string(x, p, max))
        return FALSE;
    if (x->x_op == XDR_DECODE && std::strlen(*p) != len) {
        std::free(*p);
        *p = nullptr;
        return FALSE;
    }
    return TRUE;
}

bool_t dirop_args(XDR *x, diropargs3 *a)
{
    return ::xdr_nfs_fh3(x, &a->dir) && xdr_text(x, &a->name, QZ_XDR_PATH_MAX);
}

}  // namespace

// Checks sattr3 against a node (for one about to be made, a record with
// its type and the caller as owner): S_OK, or the status that refuses it.
// As on Linux: only the owner changes the mode or sets times of its own
// choosing; only root gives a file away, the owner may change the group to
// one of its own; a size, or the server's time, needs the owner or write
// permission (the owner may, as NFS servers let the owner write a file it
// made read-only).
int check_sattr(fs &f, const node &n, const sattr3 &s, const caller &c)
{
    if (s.size.set_it == 1) {
        if (n.type == T_DIR)
            return S_ISDIR;
        if (n.type != T_REG)
            return S_INVAL;
        if (s.size.set_size3_u.size > f.max_file_size)
            return S_FBIG;
    }
    if ((client_time(s.atime.set_it) && s.atime.set_atime_u.atime.nseconds >= 1000000000u) ||
        (client_time(s.mtime.set_it) && s.mtime.set_mtime_u.mtime.nseconds >= 1000000000u))
        return S_INVAL;
    if (c.root())
        return S_OK;
    bool owner = c.uid == n.uid;
    if (!owner && (s.mode.set_it == 1 || client_time(s.atime.set_it) || client_time(s.mtime.set_it)))
        return S_PERM;
    if (s.uid.set_it == 1 && (!owner || s.uid.set_uid3_u.uid != n.uid))
        return S_PERM;
    if (s.gid.set_it == 1 && (!owner || (s.gid.set_gid3_u.gid != n.gid && !c.in_group(s.gid.set_gid3_u.gid))))
        return S_PERM;
    bool needs_write = s.size.set_it == 1 || s.atime.set_it == SET_TO_SERVER_TIME || s.mtime.set_it == SET_TO_SERVER_TIME;
    if (needs_write && !owner)
        return may(n, c, MAY_W);
    return S_OK;
}

// Applies a checked sattr3: S_OK, or S_NOSPC with nothing changed. A size
// is set even when it is the size already (the times change, as a
// truncate's do); symbolic links keep mode 0777, as on Linux.
int apply_sattr(fs &f, node *n, const sattr3 &s)
{
    if (s.size.set_it == 1) {
        if (int st = f.truncate(n, s.size.set_size3_u.size); st != S_OK)
            return st;
    }
    if (s.mode.set_it == 1 && n->type != T_LNK)
        n->mode = s.mode.set_mode3_u.mode & 07777;
    if (s.uid.set_it == 1)
        n->uid = s.uid.set_uid3_u.uid;
    if (s.gid.set_it == 1)
        n->gid = s.gid.set_gid3_u.gid;
    ntime t = fs::now();
    auto set_time = [&](std::uint32_t how, const nfstime3 &given, ntime *dst) {
        if (how == SET_TO_SERVER_TIME)
            *dst = t;
        else if (client_time(how))
            *dst = {given.seconds, given.nseconds};
    };
    set_time(s.atime.set_it, s.atime.set_atime_u.atime, &n->atime);
    set_time(s.mtime.set_it, s.mtime.set_mtime_u.mtime, &n->mtime);
    n->ctime = t;
    n->create_verf.reset();
    return S_OK;
}

// check_sattr for an object of this type the caller is about to make.
int check_new_sattr(fs &f, std::uint32_t type, const sattr3 &s, const caller &c)
{
    node n;
    n.type = type;
    n.uid = c.uid;
    n.gid = c.gid;
    return check_sattr(f, n, s, c);
}

bool_t xdr_dirpath(XDR *x, dirpath *p) { return xdr_text(x, p, QZ_XDR_MNTPATHLEN); }
bool_t xdr_diropargs3(XDR *x, diropargs3 *a) { return dirop_args(x, a); }
bool_t xdr_CREATE3args(XDR *x, CREATE3args *a) { return dirop_args(x, &a->where) && ::xdr_createhow3(x, &a->how); }
bool_t xdr_MKDIR3args(XDR *x, MKDIR3args *a) { return dirop_args(x, &a->where) && ::xdr_sattr3(x, &a->attributes); }
bool_t xdr_SYMLINK3args(XDR *x, SYMLINK3args *a)
{
    return dirop_args(x, &a->where) && ::xdr_sattr3(x, &a->symlink.symlink_attributes) &&
           xdr_text(x, &a->symlink.symlink_data, QZ_XDR_PATH_MAX);
}
bool_t xdr_MKNOD3args(XDR *x, MKNOD3args *a) { return dirop_args(x, &a->where) && ::xdr_mknoddata3(x, &a->what); }
bool_t xdr_RENAME3args(XDR *x, RENAME3args *a) { return dirop_args(x, &a->from) && dirop_args(x, &a->to); }
bool_t xdr_LINK3args(XDR *x, LINK3args *a) { return ::xdr_nfs_fh3(x, &a->file) && dirop_args(x, &a->link); }

}  // namespace qzsim
