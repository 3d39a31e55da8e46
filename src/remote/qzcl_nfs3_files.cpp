// Files and directories: lookup, create, make and remove directories,
// remove, rename, link, symbolic links, listings and sync.  In vendor mode
// the appliance's twin of each procedure goes on the wire (some from a
// protocol version on); the engine is handed the standard number.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "remote/qzcl_nfs3_files_call.h"
#include "runtime/qz_alloc.h"

using namespace qzcl_nfs_wrap;

namespace {

// Wraps the NFS version 3 calls that look up, create, change and list names in a directory, so
// that callers deal in handles, names and error pointers rather than XDR records. A wrapper checks
// its arguments, fills the request, sends it through call() with a typed reply holder, and turns
// first a transport error and then the reply's status into a qz_err_t, null meaning success. Calls
// that change the namespace also note the connection's reconnect_gen before sending, which lets
// changed() accept a repeat that finds the work done. The listing calls share copy_entries() and
// pass a cookie and verifier back and forth, so a caller can resume where the last reply stopped.
constexpr qz_uint32_t VENDOR_DIR_OPS = 17;
constexpr qz_uint32_t KSVREADDIRPLUS_MIN = 33;
constexpr qz_uint32_t SYMLINK_MIN = 32;
constexpr qz_uint32_t ENHANCED_CREATE_ATTR_MIN = 34;
// As a mode argument this means "send no mode". It cannot be 0, because 0 is a mode a caller may
// really ask for.
constexpr qz_uint32_t NO_MODE = 0xFFFFFFFFu;
constexpr qz_uint32_t OF_GUARDED = 0x400;
constexpr qz_uint32_t OF_CREATE_KIND1 = 0x2000000;
constexpr qz_uint32_t OF_CREATE_KIND2 = 0x4000000;
// Longest name copied into a listing entry, without the terminator, so the destination needs 1021
// bytes.
constexpr qz_uint32_t DIR_NAME_MAX = 1020;
// Reply bytes asked for per entry of the caller's array. These figures only size the request;
// copy_entries() still enforces the capacity itself.
constexpr qz_uint32_t READDIR_ENTRY_BYTES = 288;
constexpr qz_uint32_t READDIRPLUS_ENTRY_BYTES = 1672;
constexpr qz_uint32_t READDIRPLUS_DIR_BYTES = 32;
constexpr qz_uint32_t READDIR_HEAD_BYTES = 120;

bool vendor(const qzcl_nfs_conn_t *nc) { return nc->nfs_protocol == 1; }
// Both conditions must hold: a high version on a connection that is not in vendor mode still gets
// the standard procedure.
bool vendor_from(const qzcl_nfs_conn_t *nc, qz_uint32_t v) { return vendor(nc) && nc->qzr_max_version >= v; }

// The caller's ids go into every object made.
void owner_attrs(const qzcl_nfs_conn_t *nc, qz_uint32_t mode, sattr3 *s)
{
    // With NO_MODE the set_it flag is left as the caller had it, so the record must arrive zeroed
    // for the mode to be really absent from the request.
    if (mode != NO_MODE) {
        s->mode.set_it = 1;
        s->mode.set_mode3_u.mode = mode;
    }
    qz_uint32_t uid, gid;
    qzcl_nfs_get_credentials(nc, &uid, &gid);
    s->uid.set_it = 1;
    s->uid.set_uid3_u.uid = uid;
    s->gid.set_it = 1;
    s->gid.set_gid3_u.gid = gid;
}

diropargs3 where(const qzcl_fh_t *dir, const char *name)
{
    diropargs3 w{};
    w.dir = fh_in(dir);
    w.name = text_in(name);
    return w;
}

// An answer saying the request was carried out already counts only after
// a reconnect during the call.
bool already(const qzcl_nfs_conn_t *nc, qz_uint64_t gen_before, qz_uint32_t status, qz_uint32_t expect)
{
    // Both halves matter. Without a reconnect, "exists" or "not found" is a true answer about
    // somebody else's object and has to reach the caller as an error.
    return status == expect && nc->reconnect_gen > gen_before;
}

// The answer of a namespace change: done; done already by the attempt a
// reconnect cut off (the repeat meets it done: the line is logged); or the
// status's error.
qz_err_t *changed(const qzcl_nfs_conn_t *nc, qz_uint64_t gen_before, qz_uint32_t status, qz_uint32_t done_status,
                  const char *failed, const char *fmt, ...) QZ_PRINTF_FMT(6, 7);
// Example for mkdir: the generation is 4 before the call, the connection drops after the server
// made the directory, and the repeat gets NFS3ERR_EXIST with the generation now 5. As 5 > 4 this
// returns null, a success. With the generation still 4, the same status becomes an error carrying
// the text in failed. The format and its arguments serve only the log line of the first case.
qz_err_t *changed(const qzcl_nfs_conn_t *nc, qz_uint64_t gen_before, qz_uint32_t status, qz_uint32_t done_status,
                  const char *failed, const char *fmt, ...)
{
    if (status == NFS3_OK)
        return nullptr;
    if (!already(nc, gen_before, status, done_status))
        return qzcl_nfs_err_fmt(status, "%s", failed);
    // A longer line is cut to 511 characters by vsnprintf, which still terminates it.
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // The finished line goes through "%s" because it holds file names, and a percent sign in one
    // must not be read as a format.
    qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s", line);
    return nullptr;
}

void put_name(char *dst, const char *src)
{
    // The bounded length means a longer name is cut to 1020 bytes, and a null name gives an empty
    // string.
    size_t n = src != nullptr ? qz_strnlen(src, DIR_NAME_MAX) : 0;
    if (n != 0)
        std::memcpy(dst, src, n);
    dst[n] = '\0';
}

void put_verf(qz_uint64_t *verf, const cookieverf3 v)
{
    // The verifier is opaque to the client, so its bytes are copied as they are, with no change of
    // byte order. A caller that passes null does not get it back.
    if (verf != nullptr)
        std::memcpy(verf, v, sizeof *verf);
}

void get_verf(cookieverf3 out, const qz_uint64_t *verf)
{
    // With a null verf the output keeps what it held, which is zeros in the callers' fresh
    // arguments. The size is taken from the type because the array parameter out is really a
    // pointer here.
    if (verf != nullptr)
        std::memcpy(out, verf, sizeof(cookieverf3));
}

}  // namespace

qz_err_t *qzcl_nfs_wrap::version_refused(const char *op, qz_uint32_t have, qz_uint32_t min, const char *text,
                                         qz_errno_t code)
{
    // The log line carries both version numbers, while the returned error holds only the caller's
    // text and code.
    qz_log(QZ_MOD, QZ_LOG_ERR, nullptr,
           "%s: Incompatible Version. QZOS Stravo RPC Version [Min: %d, Max %d],Minimum Version Supported [%d]", op, 1,
           static_cast<int>(have), static_cast<int>(min));
    return qz_err_fmt(code, "%s", text);
}

qz_err_t *qzcl_nfs_wrap::no_conn(const char *func)
{
    // Callers use this for any missing argument, not just a missing connection. They pass their
    // own __func__, since here it would name this helper.
    return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: Invalid qzcl_nfs_conn_t args", func);
}

// fh is both input and output: it holds the directory on entry and the found object on success. On
// any error it is left unchanged, so a caller that still needs the directory's handle afterwards
// must keep a copy.
qz_err_t *qzcl_nfs_lookup(qzcl_conn **conn, qzcl_fh_t *fh, const char *name)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh == nullptr || name == nullptr)
        return no_conn(__func__);
    diropargs3 args = where(fh, name);
    reply<LOOKUP3res> r(cat_xdrproc(xdr_LOOKUP3res));
    qz_err_t *e = call(conn, vendor(nc) ? nfsproc3_qzp_lookup_3 : nfsproc3_lookup_3, &args, &r, "LOOKUP",
                       NFSPROC3_LOOKUP);
    if (e != nullptr)
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "nfs lookup failed");
    qzcl_copy_nfs_file_handle(fh, &r.res.LOOKUP3res_u.resok.object);
    return nullptr;
}

// Takes one of two routes: the plain CREATE, or the enhanced procedure when a create-kind flag is
// set or usable attributes are given. Both must produce a handle in out. Unlike mkdir, an "exists"
// status after a reconnect remains an error here, as that answer brings no handle to return.
qz_err_t *qzcl_nfs_create_ext(qzcl_conn **conn, const qzcl_fh_t *dir, const char *name, qz_uint32_t flags,
                              qz_uint32_t mode, const qzcl_create_attr_t *attr, qzcl_fh_t *out)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || dir == nullptr || name == nullptr || out == nullptr)
        return no_conn(__func__);
    // Attributes of another record version, or on a connection below version 34, are left out
    // without an error, and the file is created without them.
    const bool with_attr = attr != nullptr && attr->version == 1 && nc->qzr_max_version >= ENHANCED_CREATE_ATTR_MIN;
    const bool enhanced = (flags & (OF_CREATE_KIND1 | OF_CREATE_KIND2)) != 0 || with_attr;
    createhow3 how{};
    // GUARDED makes the server refuse an existing name, while UNCHECKED accepts it. Both modes
    // carry attributes in obj_attributes, which is why the next call can fill that union arm in
    // either case.
    how.mode = (flags & OF_GUARDED) != 0 ? GUARDED : UNCHECKED;
    owner_attrs(nc, mode, &how.createhow3_u.obj_attributes);

    if (!enhanced) {
        CREATE3args args{};
        args.where = where(dir, name);
        args.how = how;
        reply<CREATE3res> r(cat_xdrproc(xdr_CREATE3res));
        qz_err_t *e = call(conn, vendor(nc) ? nfsproc3_qzp_create_3 : nfsproc3_create_3, &args, &r, "CREATE",
                           NFSPROC3_CREATE);
        if (e != nullptr)
            return e;
        if (r.res.status != NFS3_OK)
            return qzcl_nfs_err_fmt(word(r.res.status), "nfs create failed");
        const post_op_fh3 &obj = r.res.CREATE3res_u.resok.obj;
        // The protocol lets a server leave the handle out of a successful reply. The caller cannot
        // go on without it, so this is an error even though the create itself succeeded.
        if (obj.handle_follows != 1)
            return qz_err_fmt(QZ_ERR_SYSTEM, "nfs create failed (no handle returned)");
        qzcl_copy_nfs_file_handle(out, &obj.post_op_fh3_u.handle);
        return nullptr;
    }

    QZP_ENHANCED_CREATE3args args{};
    args.where = where(dir, name);
    args.how = how;
    // KIND1 wins when both flags are set. The value is 0 when only the attributes led to this
    // route.
    args.create_flags = (flags & OF_CREATE_KIND1) != 0 ? 1 : (flags & OF_CREATE_KIND2) != 0 ? 2 : 0;
    // Declared outside the block below because args keeps a pointer to it until the call has been
    // made.
    qz_uint32_t tag_words[2];
    if (with_attr) {
        // The tag travels as two words, high half first: 0x0000000500000007 is sent as 5, then 7.
        tag_words[0] = static_cast<qz_uint32_t>(attr->location_tag >> 32);
        tag_words[1] = static_cast<qz_uint32_t>(attr->location_tag);
        args.ext_words.ext_words_len = 2;
        args.ext_words.ext_words_val = tag_words;
        // This bit tells a given tag from none, as the tag words are sent in both cases. It does
        // not overlap the DOS flags, which use bits 28 to 31.
        qz_uint32_t bits = attr->tag_given != 0 ? 0x1000000u : 0;
        if ((attr->file_attr_flag & 1) != 0 && attr->dos_mode_flag_mask != 0) {
            // Mask bits 1, 2, 4, 8 pair with the DOS flags 30, 29, 28, 31.
            static const qz_uint32_t pairs[4][2] = {
                {1, 0x40000000u}, {2, 0x20000000u}, {4, 0x10000000u}, {8, 0x80000000u}};
            // A flag is sent only if its mask bit selects it and the flag itself is set. With mask
            // 3 and flags 0x50000000, only 0x40000000 is added: 0x20000000 is selected but clear,
            // and 0x10000000 is set but not selected. With a given tag the result is 0x41000000.
            for (const auto &p : pairs)
                if ((attr->dos_mode_flag_mask & p[0]) != 0 && (attr->dos_mode_flag & p[1]) != 0)
                    bits |= p[1];
        }
        args.create_attr_bits = bits;
    }
    reply<QZP_ENHANCED_CREATE3res> r(cat_xdrproc(xdr_QZP_ENHANCED_CREATE3res));
    qz_err_t *e = call(conn, nfsproc3_qzp_enhanced_create_3, &args, &r, "QZP_ENHANCED_CREATE",
                       NFSPROC3_QZP_ENHANCED_CREATE);
    if (e != nullptr)
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "nfs enhanced create failed");
    const nfs_fh3 *h = qzp_enhanced_create_fh(&r.res);
    if (h == nullptr)
        return qz_err_fmt(QZ_ERR_SYSTEM, "nfs enhanced create failed (no handle returned)");
    qzcl_copy_nfs_file_handle(out, h);
    return nullptr;
}

// Returns no handle, so a caller that wants to work in the new directory has to look it up.
qz_err_t *qzcl_nfs_mkdir(qzcl_conn **conn, const qzcl_fh_t *dir, const char *name, qz_uint32_t mode)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || dir == nullptr || name == nullptr)
        return no_conn(__func__);
    MKDIR3args args{};
    args.where = where(dir, name);
    owner_attrs(nc, mode, &args.attributes);
    // Must be read before the call: read afterwards, it would already include a reconnect made
    // during the call, and changed() could never see the difference.
    const qz_uint64_t gen = nc->reconnect_gen;
    reply<CREATE3res> r(cat_xdrproc(xdr_CREATE3res));
    qz_err_t *e = call(conn, vendor_from(nc, VENDOR_DIR_OPS) ? nfsproc3_qzp_mkdir_3 : nfsproc3_mkdir_3, &args, &r,
                       "MKDIR", NFSPROC3_MKDIR);
    if (e != nullptr)
        return e;
    return changed(nc, gen, word(r.res.status), NFS3ERR_EXIST, "nfs mkdir failed", "%s: %s already created",
                   __func__, name);
}

namespace {

// REMOVE and RMDIR: the same arguments, "not found" after a reconnect.
qz_err_t *remove_like(qzcl_conn **conn, const qzcl_fh_t *dir, const char *name, bool rmdir, const char *func)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || dir == nullptr || name == nullptr)
        return no_conn(func);
    diropargs3 args = where(dir, name);
    const qz_uint64_t gen = nc->reconnect_gen;
    reply<SETATTR3res> r(cat_xdrproc(xdr_SETATTR3res));
    // The two operations switch to the vendor twin under different rules: RMDIR from version 17,
    // REMOVE at any version in vendor mode.
    qz_err_t *e = rmdir ? call(conn, vendor_from(nc, VENDOR_DIR_OPS) ? nfsproc3_qzp_rmdir_3 : nfsproc3_rmdir_3,
                               &args, &r, "RMDIR", NFSPROC3_RMDIR)
                        : call(conn, vendor(nc) ? nfsproc3_qzp_remove_3 : nfsproc3_remove_3, &args, &r, "REMOVE",
                               NFSPROC3_REMOVE);
    if (e != nullptr)
        return e;
    return changed(nc, gen, word(r.res.status), NFS3ERR_NOENT, rmdir ? "nfs rmdir failed" : "nfs remove failed",
                   rmdir ? "%s: %s already deleted" : "%s: %s already removed", func, name);
}

}  // namespace

qz_err_t *qzcl_nfs_remove(qzcl_conn **conn, const qzcl_fh_t *dir, const char *name)
{
    return remove_like(conn, dir, name, false, __func__);
}

qz_err_t *qzcl_nfs_rmdir(qzcl_conn **conn, const qzcl_fh_t *dir, const char *name)
{
    return remove_like(conn, dir, name, true, __func__);
}

qz_err_t *qzcl_nfs_rename(qzcl_conn **conn, const qzcl_fh_t *from_dir, const char *from, const qzcl_fh_t *to_dir,
                          const char *to)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || from_dir == nullptr || from == nullptr || to_dir == nullptr || to == nullptr)
        return no_conn(__func__);
    RENAME3args args{};
    args.from = where(from_dir, from);
    args.to = where(to_dir, to);
    const qz_uint64_t gen = nc->reconnect_gen;
    reply<RENAME3res> r(cat_xdrproc(xdr_RENAME3res));
    qz_err_t *e = call(conn, vendor_from(nc, VENDOR_DIR_OPS) ? nfsproc3_qzp_rename_3 : nfsproc3_rename_3, &args,
                       &r, "RENAME", NFSPROC3_RENAME);
    if (e != nullptr)
        return e;
    // After a reconnect, NFS3ERR_NOENT cannot show whether the first attempt moved the name or it
    // was missing all along. Both count as success, and the log line names both possibilities.
    return changed(nc, gen, word(r.res.status), NFS3ERR_NOENT, "nfs rename failed",
                   "%s: %s already renamed to %s or no longer exists", __func__, from, to);
}

// fh is the existing file, while dir and name say where its additional name goes.
qz_err_t *qzcl_nfs_link(qzcl_conn **conn, const qzcl_fh_t *fh, const qzcl_fh_t *dir, const char *name)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh == nullptr || dir == nullptr || name == nullptr)
        return no_conn(__func__);
    LINK3args args{};
    args.file = fh_in(fh);
    args.link = where(dir, name);
    const qz_uint64_t gen = nc->reconnect_gen;
    reply<LINK3res> r(cat_xdrproc(xdr_LINK3res));
    qz_err_t *e = call(conn, vendor_from(nc, VENDOR_DIR_OPS) ? nfsproc3_qzp_link_3 : nfsproc3_link_3, &args, &r,
                       "LINK", NFSPROC3_LINK);
    if (e != nullptr)
        return e;
    return changed(nc, gen, word(r.res.status), NFS3ERR_EXIST, "nfs link failed", "%s: %s already created",
                   __func__, name);
}

qz_err_t *qzcl_nfs_symlink(qzcl_conn **conn, const qzcl_fh_t *dir, const char *name, const char *target)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || dir == nullptr || name == nullptr || target == nullptr)
        return no_conn(__func__);
    // There is no standard procedure to fall back on here, so an older connection is refused
    // before anything is sent.
    if (nc->qzr_max_version < SYMLINK_MIN)
        return version_refused(__func__, nc->qzr_max_version, SYMLINK_MIN, "Incompatible Version");
    QZP_SYMLINK3args args{};
    args.rpc_version = static_cast<nfsstat3>(1);
    args.where = where(dir, name);
    // The link gets a fixed mode of 0777, so the caller has no mode to pass; the owner is set as
    // for other objects.
    owner_attrs(nc, 0777, &args.symlink_attributes);
    args.symlink_data = text_in(target);
    const qz_uint64_t gen = nc->reconnect_gen;
    reply<QZP_SYMLINK3res> r(cat_xdrproc(xdr_QZP_SYMLINK3res));
    qz_err_t *e = call(conn, nfsproc3_qzp_symlink_3, &args, &r, "QZP_SYMLINK", NFSPROC3_QZP_SYMLINK);
    if (e != nullptr)
        return e;
    return changed(nc, gen, word(r.res.reply.status), NFS3ERR_EXIST, "qzcl_nfs_symlink failed",
                   "%s: %s already created", __func__, name);
}

// On entry *len is the size of buf; on success it becomes the number of bytes copied. The target
// is not terminated, so callers must go by *len.
qz_err_t *qzcl_nfs_readlink(qzcl_conn **conn, const qzcl_fh_t *fh, char *buf, qz_uint64_t *len, qzcl_stat64_t *st,
                            qz_uint32_t follow)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh == nullptr)
        return no_conn(__func__);
    if (nc->qzr_max_version < SYMLINK_MIN)
        return version_refused(__func__, nc->qzr_max_version, SYMLINK_MIN, "Incompatible Version");
    if (buf == nullptr || len == nullptr || st == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "null arg");
    QZP_READLINK3args args{};
    args.rpc_version = static_cast<nfsstat3>(1);
    args.file = fh_in(fh);
    reply<QZP_READLINK3res> r(cat_xdrproc(xdr_QZP_READLINK3res));
    qz_err_t *e = call(conn, nfsproc3_qzp_readlink_3, &args, &r, "QZP_READLINK", NFSPROC3_QZP_READLINK);
    if (e != nullptr)
        return e;
    const qz_uint32_t status = word(r.res.res.status);
    // NFS3ERR_INVAL is the protocol's answer for an object that is not a symbolic link. With
    // follow set to 1 the caller gets that object's attributes instead, and buf and *len stay
    // untouched, so *len does not show a target length in this case.
    if (status == NFS3ERR_INVAL && follow == 1) {
        r.release();
        return qzcl_nfs_getattr64(conn, fh, st);
    }
    if (status != NFS3_OK)
        return qzcl_nfs_err_fmt(status, "qzcl_nfs_readlink failed");
    const READLINK3resok &ok = r.res.res.READLINK3res_u.resok;
    // Zeroed attributes stand in when the server sent none, so that st is still filled from
    // defined values.
    fattr3 none{};
    qz_err_t *conv = qzcl_attr_to_stat64(
        ok.symlink_attributes.attributes_follow == 1 ? &ok.symlink_attributes.post_op_attr_u.attributes : &none, st);
    // The copy is limited by the caller's room, the size in the attributes and the text received.
    // With room for 8 bytes and a 12-byte target, 8 bytes are copied and *len becomes 8, with no
    // error for the cut.
    qz_uint64_t n = std::min<qz_uint64_t>(*len, st->size);
    qz_uint64_t have = ok.data != nullptr ? std::strlen(ok.data) : 0;
    n = std::min(n, have);
    if (n != 0)
        std::memcpy(buf, ok.data, n);
    *len = n;
    return conv;
}

namespace {

// Copies the reply's linked list into the caller's array and works out whether the listing is
// finished. The fill routine runs last for each entry, to add what only one kind of listing
// carries.
template <typename Entry, typename Fill>
void copy_entries(Entry *head, bool reply_eof, qz_uint32_t capacity, qzcl_dir_entry_t *entries, qz_uint32_t *count,
                  qz_uint32_t *eof, Fill fill)
{
    qz_uint32_t n = 0;
    Entry *e = head;
    for (; e != nullptr && n < capacity; e = e->nextentry, n++) {
        qzcl_dir_entry_t &d = entries[n];
        // Clears the fields that fill may leave alone, so a plain READDIR entry has zeros for its
        // attributes.
        std::memset(&d, 0, sizeof d);
        d.cookie = e->cookie;
        d.fileid = e->fileid;
        put_name(d.name, e->name);
        fill(*e, d);
    }
    *count = n;
    // The server's end mark counts only if the whole list fitted. With capacity 2 and three
    // entries in a final reply, count is 2 and eof is 0, so the caller asks again from the second
    // entry's cookie and does not lose the third.
    if (eof != nullptr)
        *eof = e != nullptr ? 0 : (reply_eof ? 1 : 0);
}

}  // namespace

qz_err_t *qzcl_nfs_readdir(qzcl_conn **conn, const qzcl_fh_t *dir, qz_uint64_t cookie, qz_uint64_t *verf,
                           qzcl_dir_entry_t *entries, qz_uint32_t *count, qz_uint32_t *eof)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    // A null array is accepted only with a capacity of 0, when no entry is written.
    if (nc == nullptr || dir == nullptr || count == nullptr || (entries == nullptr && *count != 0))
        return no_conn(__func__);
    // The capacity is saved before *count is cleared, so that a failed call reports no entries
    // rather than the size passed in.
    const qz_uint32_t capacity = *count;
    *count = 0;
    READDIR3args args{};
    args.dir = fh_in(dir);
    args.cookie = cookie;
    // A cookie has meaning only with the verifier that came with it, so a resumed listing must
    // pass back both.
    get_verf(args.cookieverf, verf);
    // For 10 entries this asks for 10 * 288 + 120 = 3000 bytes.
    args.count = capacity * READDIR_ENTRY_BYTES + READDIR_HEAD_BYTES;
    reply<READDIR3res> r(cat_xdrproc(xdr_READDIR3res));
    qz_err_t *e = call(conn, vendor(nc) ? nfsproc3_qzp_readdir_3 : nfsproc3_readdir_3, &args, &r, "READDIR",
                       NFSPROC3_READDIR);
    if (e != nullptr)
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "nfs readdir failed");
    const READDIR3resok &ok = r.res.READDIR3res_u.resok;
    copy_entries(ok.reply.entries, ok.reply.eof != 0, capacity, entries, count, eof,
                 [](const entry3 &, qzcl_dir_entry_t &) {});
    // Stored only on success; after an error the caller's verifier is still the one it sent.
    put_verf(verf, ok.cookieverf);
    return nullptr;
}

// Lists entries with their attributes. Unlike in qzcl_nfs_readdir, the capacity is an argument of
// its own and *count is output only.
qz_err_t *qzcl_nfs_readdirplus(qzcl_conn **conn, const qzcl_fh_t *dir, qz_uint64_t cookie, qz_uint64_t *verf,
                               qz_uint32_t capacity, qzcl_dir_entry_t *entries, qz_uint32_t *count,
                               qz_uint32_t *eof)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || dir == nullptr || count == nullptr || (entries == nullptr && capacity != 0))
        return no_conn(__func__);
    *count = 0;
    READDIRPLUS3args plain{};
    plain.dir = fh_in(dir);
    plain.cookie = cookie;
    get_verf(plain.cookieverf, verf);
    // dircount limits the names and cookies, maxcount the whole reply with attributes and handles.
    // For 10 entries they are 320 and 16840 bytes.
    plain.dircount = capacity * READDIRPLUS_DIR_BYTES;
    plain.maxcount = capacity * READDIRPLUS_ENTRY_BYTES + READDIR_HEAD_BYTES;

    qz_err_t *conv = nullptr;
    auto fill = [&conv](const entryplus3 &e, qzcl_dir_entry_t &d) {
        // Attributes are optional for each entry; one without them keeps the zeros from
        // copy_entries(), so zeros here do not describe the file.
        if (e.name_attributes.attributes_follow != 1)
            return;
        conv = qzcl_attr_to_stat(&e.name_attributes.post_op_attr_u.attributes, &d.attr);
    };
    // The newer procedure wraps the same arguments and nests its reply one level deeper, hence the
    // separate branches. Below version 33 the standard READDIRPLUS goes out even in vendor mode.
    if (vendor_from(nc, KSVREADDIRPLUS_MIN)) {
        KSVREADDIRPLUS3args args{};
        args.args = plain;
        reply<KSVREADDIRPLUS3res> r(cat_xdrproc(xdr_KSVREADDIRPLUS3res));
        qz_err_t *e = call(conn, nfsproc3_ksvreaddirplus_3, &args, &r, "KSVREADDIRPLUS", NFSPROC3_KSVREADDIRPLUS);
        if (e != nullptr)
            return e;
        if (r.res.reply.status != NFS3_OK)
            return qzcl_nfs_err_fmt(word(r.res.reply.status), "nfs readdirplus failed");
        const READDIRPLUS3resok &ok = r.res.reply.qzp_ksvreaddirplus_reply_u.resok;
        copy_entries(ok.reply.entries, ok.reply.eof != 0, capacity, entries, count, eof, fill);
        put_verf(verf, ok.cookieverf);
        return conv;
    }
    reply<READDIRPLUS3res> r(cat_xdrproc(xdr_READDIRPLUS3res));
    qz_err_t *e = call(conn, nfsproc3_readdirplus_3, &plain, &r, "READDIRPLUS", NFSPROC3_READDIRPLUS);
    if (e != nullptr)
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "nfs readdirplus failed");
    const READDIRPLUS3resok &ok = r.res.READDIRPLUS3res_u.resok;
    copy_entries(ok.reply.entries, ok.reply.eof != 0, capacity, entries, count, eof, fill);
    put_verf(verf, ok.cookieverf);
    return conv;
}

qz_err_t *qzcl_nfs_choose_readdir(qzcl_conn **conn, const qzcl_fh_t *dir, qz_uint64_t cookie, qz_uint64_t *verf,
                                  qzcl_dir_entry_t *entries, qz_uint32_t *count, qz_uint32_t *eof)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || count == nullptr)
        return no_conn(__func__);
    // Passing *count by value hands over the capacity before the callee clears it through the
    // pointer. Callers must not rely on attributes in the entries, since the READDIR route leaves
    // them zero.
    if ((nc->server_flags & SCALE_OUT) == 0 && nc->qzr_max_version >= KSVREADDIRPLUS_MIN)
        return qzcl_nfs_readdirplus(conn, dir, cookie, verf, *count, entries, count, eof);
    return qzcl_nfs_readdir(conn, dir, cookie, verf, entries, count, eof);
}

qz_err_t *qzcl_nfs_sync(qzcl_conn **conn, const qzcl_fh_t *fh)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh == nullptr)
        return no_conn(__func__);
    nfs_fh3 args = fh_in(fh);
    // The reply is a bare status with no record around it, so r.res itself is compared below.
    reply<nfsstat3> r(cat_xdrproc(xdr_nfsstat3));
    qz_err_t *e = call(conn, vendor_from(nc, VENDOR_DIR_OPS) ? nfsproc3_qzp_sync_3 : nfsproc3_sync_3, &args, &r,
                       "SYNC", NFSPROC3_SYNC);
    if (e != nullptr)
        return e;
    if (r.res != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res), "nfs sync failed");
    return nullptr;
}
