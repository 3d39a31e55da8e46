// Attributes: the conversions from the protocol's attributes to the client
// core's stat records, the plain, 64-bit, extended and located reads, the
// plain and configured changes, relocation, access checks, file-system and
// compression figures and a storage unit's figures.
#include <cstring>

#include "remote/qzcl_nfs3_files_call.h"
#include "remote/qzcl_remote_ops.h"

using namespace qzcl_nfs_wrap;

namespace {

// The first four constants are levels compared with the connection's qzr_max_version. The calls
// gated at 34 and 36 have no fallback and are refused below their level, while 17 only chooses
// between the vendor and the standard form of a call.
constexpr qz_uint32_t VENDOR_ATTR_OPS = 17;
constexpr qz_uint32_t EXTGETATTR_MIN = 34;
constexpr qz_uint32_t GETATTR_V2_MIN = 36;
constexpr qz_uint32_t SU_SIZE7_MIN = 34;
// Means "leave alone" both for a configured time and for a configured uid or gid, so none of those
// can be set to 0xFFFFFFFF itself.
constexpr qz_uint32_t UNSET32 = 0xFFFFFFFFu;
// Bits of file_attr_flag. The word goes to the server as given, and each bit also decides which
// parts of the request the client fills.
constexpr qz_uint32_t FILE_ATTR_DOS = 1, FILE_ATTR_TIMES = 2, FILE_ATTR_MODE = 4, FILE_ATTR_SIZE = 8,
                      FILE_ATTR_OWNER = 16, FILE_ATTR_RELOCATE = 32;
// The protocol's SET_TO_CLIENT_TIME: the server stores the time carried in the request. A zero in
// the same place means don't change.
constexpr qz_uint32_t TIME_HOW_CLIENT = 2;

bool vendor(const qzcl_nfs_conn_t *nc) { return nc->nfs_protocol == 1; }
// The level counts only on a vendor connection; with any other protocol value this is false
// however high qzr_max_version is.
bool vendor_from(const qzcl_nfs_conn_t *nc, qz_uint32_t v) { return vendor(nc) && nc->qzr_max_version >= v; }

// Maps the protocol's file type, 1 to 7, to the file-type bits of a Unix mode. Slot 0 is a filler
// so the type can index directly. No valid type maps to 0, which lets fill_common treat 0 as
// "unknown type".
qz_uint32_t type_bits(qz_uint32_t type)
{
    static const qz_uint32_t bits[] = {0, 0x8000, 0x4000, 0x6000, 0x2000, 0xA000, 0xC000, 0x1000};
    return type >= 1 && type <= 7 ? bits[type] : 0;
}

// The fields both stat forms share; the type decides the result.
template <typename S>
qz_err_t *fill_common(const fattr3 *a, S *st)
{
    // Members that the conversions don't assign read as zero, so callers need not clear the record
    // first.
    std::memset(st, 0, sizeof *st);
    const qz_uint32_t type = word(a->type);
    // Only the low 32 bits of the file-system id are kept, so ids that differ only in the high
    // half give the same dev.
    st->dev = static_cast<qz_uint32_t>(a->fsid);
    st->ino = a->fileid;
    st->nlink = a->nlink;
    // The protocol sends type and permissions apart, and stat wants them in one word: type 2 with
    // mode 0755 gives 0x4000 | 0x1ED = 0x41ED.
    st->mode = a->mode | type_bits(type);
    st->uid = a->uid;
    st->gid = a->gid;
    st->rdev = a->rdev.specdata1;
    st->size = a->size;
    st->blksize = 512;
    // Space used in 512-byte units, rounded down: 4096 bytes give 8 blocks, 1000 bytes give 1.
    st->blocks = a->used >> 9;
    // Checked last, so on an unknown type the record is already filled, with no type bits in its
    // mode, when the error is returned.
    if (type_bits(type) == 0)
        return qz_err_fmt(QZ_ERR_SYSTEM, "invalid mode bits");
    return nullptr;
}

qzcl_time64_t t64(const nfstime3 &t) { return qzcl_time64_t{t.seconds, t.nseconds}; }

// The result points into the reply it was given and must not be used after that reply is gone.
// Null means the server sent no attributes.
const fattr3 *post_attrs(const post_op_attr &p) { return p.attributes_follow == 1 ? &p.post_op_attr_u.attributes : nullptr; }

// Windows rights by generic right (read, write, execute, all).
constexpr qz_uint32_t FILE_RIGHTS[4] = {0x120089, 0x120116, 0x120020, 0x1F01FF};
constexpr qz_uint32_t DIR_RIGHTS[4] = {0x120089, 0x120116, 0x120020, 0x1F01FF};

}  // namespace

// Keeps whole seconds only; the nanoseconds are dropped. The times are filled even when
// fill_common reports a bad type, and its error is handed on unchanged.
qz_err_t *qzcl_attr_to_stat(const fattr3 *a, qzcl_stat_t *st)
{
    qz_err_t *e = fill_common(a, st);
    st->atime = a->atime.seconds;
    st->mtime = a->mtime.seconds;
    st->ctime = a->ctime.seconds;
    return e;
}

// Same as the plain form, but each time keeps its nanoseconds.
qz_err_t *qzcl_attr_to_stat64(const fattr3 *a, qzcl_stat64_t *st)
{
    qz_err_t *e = fill_common(a, st);
    st->atime = t64(a->atime);
    st->mtime = t64(a->mtime);
    st->ctime = t64(a->ctime);
    return e;
}

// Fills only the parts whose bit is in the mask and leaves the rest zero. A bad file type under
// bit 1 returns at once, so the parts for bits 4 and 8 then stay zero even if they were asked for.
qz_err_t *qzcl_attr_to_ext_stat(qz_uint32_t mask, const qzp_ext_attr_v1 *a, qzcl_ext_stat_t *st)
{
    std::memset(st, 0, sizeof *st);
    if ((mask & 1) != 0)
        if (qz_err_t *e = qzcl_attr_to_stat64(&a->attr, &st->st))
            return e;
    if ((mask & 4) != 0)
        st->ext_time = t64(a->ext_time);
    if ((mask & 8) != 0)
        st->ext_word = a->ext_word;
    return nullptr;
}

// Replaces each generic right, held in the top four bits, with the specific rights it stands for;
// other bits pass through. Read plus execute, 0xA0000000, first becomes 0x20120089 and then
// 0x1200A9.
qz_uint32_t qzcl_ext_access_mask(qz_uint32_t mode, qz_uint32_t mask)
{
    const qz_uint32_t *table = (mode & 0xF000) == 0x4000 ? DIR_RIGHTS : FILE_RIGHTS;
    for (int i = 0; i < 4; i++) {
        const qz_uint32_t bit = 0x80000000u >> i;
        // No table entry has one of the top four bits set, so rights added in one round can't
        // trigger a later one.
        if ((mask & bit) != 0)
            mask = (mask & ~bit) | table[i];
    }
    return mask;
}

namespace {

// Shared body of the plain and 64-bit reads; conv decides the record's form. The vendor stub is
// used on every vendor connection, but the vendor procedure number is passed along only when
// same_number is set. The plain read passes false and the 64-bit read true, so the two differ in
// more than the record.
template <typename S, typename Conv>
qz_err_t *getattr_into(qzcl_conn **conn, const qzcl_fh_t *fh, S *st, const char *fail, bool same_number, Conv conv)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh == nullptr || st == nullptr)
        return no_conn(__func__);
    nfs_fh3 args = fh_in(fh);
    reply<GETATTR3res> r(cat_xdrproc(xdr_GETATTR3res));
    const bool v = vendor(nc);
    qz_err_t *e = call(conn, v ? nfsproc3_qzp_getattr_3 : nfsproc3_getattr_3, &args, &r, "GETATTR",
                       same_number && v ? NFSPROC3_QZP_GETATTR : NFSPROC3_GETATTR);
    if (e != nullptr)
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "%s", fail);
    // The conversion copies values out of the reply while r still holds it, and its error, such as
    // an unknown file type, becomes the result of the read.
    return conv(&r.res.GETATTR3res_u.resok.obj_attributes, st);
}

}  // namespace

qz_err_t *qzcl_nfs_getattr(qzcl_conn **conn, const qzcl_fh_t *fh, qzcl_stat_t *st)
{
    return getattr_into(conn, fh, st, "nfs getattr failed", false, qzcl_attr_to_stat);
}

qz_err_t *qzcl_nfs_getattr64(qzcl_conn **conn, const qzcl_fh_t *fh, qzcl_stat64_t *st)
{
    return getattr_into(conn, fh, st, "nfs getattr64 failed", true, qzcl_attr_to_stat64);
}

// Reads attributes and, on scale-out servers, two locations in one call. Either location pointer
// may be null when the caller doesn't want it.
qz_err_t *qzcl_nfs_getattr_v2(qzcl_conn *conn, const qzcl_fh_t *fh, qzcl_stat_t *attr, qzcl_location_t *md_node,
                              qzcl_location_t *data_node)
{
    // The call wants the address of a connection pointer and gets that of this local copy. The
    // server flags are therefore looked up again through c afterwards.
    qzcl_conn *c = conn;
    qzcl_nfs_conn_t *nc = nc_of(&c);
    if (nc == nullptr || fh == nullptr || attr == nullptr)
        return no_conn(__func__);
    if (nc->qzr_max_version < GETATTR_V2_MIN)
        return version_refused(__func__, nc->qzr_max_version, GETATTR_V2_MIN,
                               "Unsupported QZOS version. Requires QZOS Version  6.3.0 or higher.");
    QZP_GETATTR_V23args args{};
    // These request fields have an enum type but carry plain numbers, hence the casts. The 3 in
    // rpc_version asks for the reply form that is checked below.
    args.rpc_version = static_cast<nfsstat3>(3);
    args.attr_mask = static_cast<nfsstat3>(3);
    args.file = fh_in(fh);
    reply<QZP_GETATTR_V23res> r(cat_xdrproc(xdr_QZP_GETATTR_V23res));
    qz_err_t *e = call(&c, nfsproc3_qzp_getattr_v2_3, &args, &r, "GETATTR_V2", NFSPROC3_QZP_GETATTR_V2);
    if (e != nullptr)
        return e;
    // Only the kind asked for is read.
    const qz_uint32_t kind = word(r.res.rpc_version);
    if (kind != 3)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "RPC version doesn't match, actual = %d, expected = %d",
                          static_cast<int>(kind), 3);
    const qzp_getattr_v2_reply_v3 &v3 = r.res.QZP_GETATTR_V23res_u.v3;
    if (v3.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(v3.status), "nfs getattr3_v2 RPC failed");
    qz_err_t *result = nullptr;
    // Error 5545 still comes with usable attributes, so they are converted, and the next step then
    // returns the error as well. A caller seeing 5545 has a filled record; with another error
    // record attr is left untouched.
    if (v3.err == nullptr || qz_errno(v3.err) == 5545)
        result = qzcl_attr_to_stat(&v3.attrs.attr, attr);
    if (v3.err != nullptr)
        result = qz_err_fmt(qz_errno(v3.err), "%s", qz_errstr(v3.err));
    // Without the scale-out flag the caller's location records are not written, so they keep what
    // they held. With it they are copied even when an error is about to be returned.
    if ((nc_of(&c)->server_flags & SCALE_OUT) != 0) {
        // The records are copied as raw bytes; a size change on either side stops the build
        // instead of overrunning or cutting short the copy.
        static_assert(sizeof(qzcl_location_t) == sizeof(qzp_object_location), "location records");
        if (md_node != nullptr)
            std::memcpy(md_node, &v3.attrs.location, sizeof *md_node);
        if (data_node != nullptr)
            std::memcpy(data_node, &v3.attrs.alt_location, sizeof *data_node);
    }
    return result;
}

// Uses the same procedure as the v2 read but asks for reply form 2, in which the mask chooses the
// parts. That form needs level 34 where the other needs 36.
qz_err_t *qzcl_nfs_extgetattr(qzcl_conn **conn, qz_uint32_t mask, const qzcl_fh_t *fh, qzcl_ext_stat_t *st)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh == nullptr || st == nullptr)
        return no_conn(__func__);
    if (nc->qzr_max_version < EXTGETATTR_MIN)
        return version_refused(__func__, nc->qzr_max_version, EXTGETATTR_MIN, "Incompatible Version");
    QZP_GETATTR_V23args args{};
    args.rpc_version = static_cast<nfsstat3>(2);
    args.attr_mask = static_cast<nfsstat3>(mask & QZCL_EXT_STAT_MASK);
    args.file = fh_in(fh);
    reply<QZP_GETATTR_V23res> r(cat_xdrproc(xdr_QZP_GETATTR_V23res));
    qz_err_t *e = call(conn, nfsproc3_qzp_getattr_v2_3, &args, &r, "GETATTR_V2", NFSPROC3_QZP_GETATTR_V2);
    if (e != nullptr)
        return e;
    // The kind first: nothing of another kind's arm is read.
    const qz_uint32_t kind = word(r.res.rpc_version);
    if (kind != 2)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "RPC version doesn't match, actual = %d, expected = %d",
                          static_cast<int>(kind), 2);
    const qzp_getattr_v2_reply_v1 &v = r.res.QZP_GETATTR_V23res_u.v1;
    const qz_uint32_t status = word(v.status);
    // A server error record speaks for itself: its code (5040 when it has
    // none) and its text; nothing is converted.
    if (v.err != nullptr) {
        if (qz_errno(v.err) == 0)
            return qz_err_fmt(QZ_ERR_SYSTEM, "nfs getattr3_v2 RPC failed");
        return qz_err_fmt(qz_errno(v.err), "%s", v.err->msg);
    }
    // Reached only without an error record, so the bare status is all there is to report.
    if (status != NFS3_OK)
        return qzcl_nfs_err_fmt(status, "nfs getattr3_v2 RPC failed");
    return qzcl_attr_to_ext_stat(mask, &v.attrs, st);
}

qz_err_t *qzcl_nfs_setattr(qzcl_conn **conn, const qzcl_fh_t *fh, const sattr3 *attr)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh == nullptr || attr == nullptr)
        return no_conn(__func__);
    // Zeroing the arguments leaves the protocol's ctime guard off, so the change is made whatever
    // the file's current change time is.
    SETATTR3args args{};
    args.object = fh_in(fh);
    args.new_attributes = *attr;
    reply<SETATTR3res> r(cat_xdrproc(xdr_SETATTR3res));
    // Stub and procedure number are chosen by the same test and have to stay paired.
    const bool v = vendor_from(nc, VENDOR_ATTR_OPS);
    qz_err_t *e = call(conn, v ? nfsproc3_qzp_setattr_3 : nfsproc3_setattr_3, &args, &r, "SETATTR",
                       v ? NFSPROC3_QZP_SETATTR : NFSPROC3_SETATTR);
    if (e != nullptr)
        return e;
    if (r.res.status != 0)
        return qzcl_nfs_err_fmt(word(r.res.status), "nfs setattr failed");
    return nullptr;
}

namespace {

// A configured time: seconds that fit 32 bits, or unset (0xFFFFFFFF).
qz_err_t *config_time(qz_uint64_t value, bool *set, nfstime3 *t)
{
    *set = false;
    if (value == UNSET32)
        return nullptr;
    if (value > UNSET32)
        return qz_err_fmt(QZ_ERR_OVERFLOW, "file time %llu does not fit the protocol's 32-bit seconds",
                          static_cast<unsigned long long>(value));
    *set = true;
    t->seconds = static_cast<qz_uint32_t>(value);
    t->nseconds = 0;
    return nullptr;
}

// Sends a prepared request for both the configured change and relocation; fail is the text used
// when the server answers with an error status.
qz_err_t *ext_setattr_call(qzcl_conn **conn, QZP_EXT_SETATTR3args *args, const char *fail)
{
    reply<QZP_EXT_SETATTR3res> r(cat_xdrproc(xdr_QZP_EXT_SETATTR3res));
    qz_err_t *e = call(conn, nfsproc3_qzp_ext_setattr_3, args, &r, "EXT_SETATTR", NFSPROC3_QZP_EXT_SETATTR);
    if (e != nullptr)
        return e;
    if (r.res.ext_status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.ext_status), "%s", fail);
    return nullptr;
}

}  // namespace

// Builds one request from the configuration. It starts out zeroed, which means "don't change" for
// each attribute, so only flagged parts are switched on. An overflowing time returns before
// anything is sent, so no part of the change is applied.
qz_err_t *qzcl_nfs_ext_setattr(qzcl_conn **conn, const qzcl_attr_config_t *cfg, const qzcl_fh_t *fh)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh == nullptr || cfg == nullptr)
        return no_conn(__func__);
    if (cfg->attr_version != 1) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Invalid file attribute config version 0x0%x\n", cfg->attr_version);
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid file attribute config version");
    }
    QZP_EXT_SETATTR3args args{};
    args.sattr.object = fh_in(fh);
    args.file_attr_flag = static_cast<nfsstat3>(cfg->file_attr_flag);
    sattr3 &s = args.sattr.new_attributes;
    if ((cfg->file_attr_flag & FILE_ATTR_DOS) != 0) {
        args.dos_mode_flag = static_cast<nfsstat3>(cfg->dos_mode_flag);
        args.dos_mode_mask = static_cast<nfsstat3>(cfg->dos_mode_flag_mask);
    }
    if ((cfg->file_attr_flag & FILE_ATTR_TIMES) != 0) {
        bool set;
        // The mask bits don't follow the array order: bit 2 goes with file_time[0], bit 1 with
        // file_time[1] and bit 4 with file_time[2]. A mask of 3 therefore covers access and
        // modification time.
        if ((cfg->file_time_mask & 2) != 0) {
            if (qz_err_t *e = config_time(cfg->file_time[0], &set, &s.atime.set_atime_u.atime))
                return e;
            // A slot holding 0xFFFFFFFF is sent as "don't change" even though its mask bit is set.
            s.atime.set_it = static_cast<time_how>(set ? TIME_HOW_CLIENT : 0);
        }
        if ((cfg->file_time_mask & 1) != 0) {
            if (qz_err_t *e = config_time(cfg->file_time[1], &set, &s.mtime.set_mtime_u.mtime))
                return e;
            s.mtime.set_it = static_cast<time_how>(set ? TIME_HOW_CLIENT : 0);
        }
        if ((cfg->file_time_mask & 4) != 0) {
            if (qz_err_t *e = config_time(cfg->file_time[2], &set, &args.time3.qzp_set_time3_u.time3))
                return e;
            args.time3.time3_how = static_cast<time_how>(set ? TIME_HOW_CLIENT : 0);
        }
    }
    if ((cfg->file_attr_flag & FILE_ATTR_MODE) != 0) {
        s.mode.set_it = 1;
        s.mode.set_mode3_u.mode = cfg->file_mode;
    }
    if ((cfg->file_attr_flag & FILE_ATTR_SIZE) != 0) {
        s.size.set_it = 1;
        s.size.set_size3_u.size = cfg->size;
    }
    if ((cfg->file_attr_flag & FILE_ATTR_OWNER) != 0) {
        // Owner and group are tested separately: uid 1000 with gid 0xFFFFFFFF changes the owner
        // and keeps the group.
        if (cfg->uid != UNSET32) {
            s.uid.set_it = 1;
            s.uid.set_uid3_u.uid = cfg->uid;
        }
        if (cfg->gid != UNSET32) {
            s.gid.set_it = 1;
            s.gid.set_gid3_u.gid = cfg->gid;
        }
    }
    return ext_setattr_call(conn, &args, "EXT_SETATTR failed");
}

// The change is addressed to target; base travels as the extra data of the request.
qz_err_t *qzcl_nfs_relocate_file(qzcl_conn **conn, const qzcl_fh_t *base, const qzcl_fh_t *target)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || base == nullptr || target == nullptr)
        return no_conn(__func__);
    QZP_EXT_SETATTR3args args{};
    args.sattr.object = fh_in(target);
    args.file_attr_flag = static_cast<nfsstat3>(FILE_ATTR_RELOCATE);
    // The length is capped at QZCL_FH_MAX, so a bad length in the handle can't make the encoder
    // read beyond that many bytes.
    args.ext_data.ext_data_len = base->len <= QZCL_FH_MAX ? base->len : QZCL_FH_MAX;
    // Not a copy: the request points at the caller's handle, which must stay alive until the call
    // returns. The const_cast is there because the protocol's type has no const pointer.
    args.ext_data.ext_data_val = reinterpret_cast<char *>(const_cast<qz_uint8_t *>(base->data));
    return ext_setattr_call(conn, &args, "EXT_SETATTR with FILE_ATTR_RELOCATE failed");
}

qz_err_t *qzcl_nfs_access(qzcl_conn **conn, const qzcl_fh_t *fh, qz_uint32_t bits)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh == nullptr)
        return no_conn(__func__);
    ACCESS3args args{};
    args.object = fh_in(fh);
    args.access = bits;
    reply<ACCESS3res> r(cat_xdrproc(xdr_ACCESS3res));
    qz_err_t *e = call(conn, vendor(nc) ? nfsproc3_qzp_access_3 : nfsproc3_access_3, &args, &r, "ACCESS",
                       NFSPROC3_ACCESS);
    if (e != nullptr)
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "nfs access failed");
    // Every requested bit must be granted: asking for 3 and getting 1 is a denial. With bits 0 a
    // successful call is enough.
    if ((r.res.ACCESS3res_u.resok.access & bits) != bits)
        return qz_err_fmt(QZ_ERR_PRIVILEGE, "access denied");
    return nullptr;
}

// Access check with Windows-style rights. It has no standard counterpart to fall back on, so the
// vendor procedure is called on every connection.
qz_err_t *qzcl_nfs_access_ext(qzcl_conn **conn, const qzcl_fh_t *fh, qz_uint32_t mask)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh == nullptr)
        return no_conn(__func__);
    QZP_ACCESSEXT3args args{};
    args.file = fh_in(fh);
    args.access_mask = static_cast<nfsstat3>(mask);
    reply<QZP_ACCESSEXT3res> r(cat_xdrproc(xdr_QZP_ACCESSEXT3res));
    qz_err_t *e = call(conn, nfsproc3_qzp_accessext_3, &args, &r, "ACCESSEXT", NFSPROC3_QZP_ACCESSEXT);
    if (e != nullptr)
        return e;
    const qzp_accessext_reply &rep = r.res.reply;
    if (rep.status != NFS3_OK) {
        // On failure the union holds an error record, on success the granted rights, so the status
        // has to be tested before either is read.
        const qz_err_t *se = rep.qzp_accessext_reply_u.err;
        return qzcl_nfs_err_fmt(word(rep.status), "ACCESSEXT failed: %s", se != nullptr ? se->msg : "");
    }
    const fattr3 *a = post_attrs(r.res.obj_attributes);
    // Without attributes in the reply the mode counts as 0, which selects the file table.
    const qz_uint32_t expected = qzcl_ext_access_mask(a != nullptr ? a->mode : 0, mask);
    const qz_uint32_t granted = word(rep.qzp_accessext_reply_u.granted);
    // The answer may be in specific or in generic rights. For a request of 0x80000000, a grant of
    // 0x120089 passes the first test and a grant of 0x80000000 the second.
    if ((granted & expected) == expected || (granted & mask) == mask)
        return nullptr;
    return qz_err_fmt(QZ_ERR_PRIVILEGE, "access denied: expected mode = 0x%x, compare = 0x%x, got 0x%x", mask,
                      expected, granted);
}

// Asks about the connection's root handle, so that handle must be set beforehand. name_max is
// written only on success.
qz_err_t *qzcl_get_fs_pathconf(qzcl_conn **conn, qz_uint32_t *name_max)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || name_max == nullptr || nc->root_fh == nullptr)
        return no_conn(__func__);
    nfs_fh3 args = fh_in(nc->root_fh);
    reply<PATHCONF3res> r(cat_xdrproc(xdr_PATHCONF3res));
    qz_err_t *e = call(conn, vendor_from(nc, VENDOR_ATTR_OPS) ? nfsproc3_qzp_pathconf_3 : nfsproc3_pathconf_3,
                       &args, &r, "PATHCONF", NFSPROC3_PATHCONF);
    if (e != nullptr)
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "nfs pathconf failed");
    *name_max = r.res.PATHCONF3res_u.resok.name_max;
    return nullptr;
}

// Takes the handle in protocol form and makes two calls, FSSTAT for the figures and PATHCONF for
// the name length. If the second fails its error is returned, with the figures already in out and
// namelen still 0.
qz_err_t *qzcl_nfs_statfs(qzcl_conn **conn, const nfs_fh3 *fh, qzcl_statfs_t *out)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh == nullptr || out == nullptr)
        return no_conn(__func__);
    std::memset(out, 0, sizeof *out);
    nfs_fh3 args = *fh;
    reply<FSSTAT3res> r(cat_xdrproc(xdr_FSSTAT3res));
    qz_err_t *e = call(conn, vendor(nc) ? nfsproc3_qzp_fsstat_3 : nfsproc3_fsstat_3, &args, &r, "FSSTAT",
                       NFSPROC3_FSSTAT);
    if (e != nullptr)
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "nfs fsstat failed");
    const FSSTAT3resok &ok = r.res.FSSTAT3res_u.resok;
    // The server reports bytes, and these are given in 512-byte blocks to match bsize: 1048576
    // bytes become 2048 blocks. File counts are passed on as they are.
    out->bsize = 512;
    out->blocks = ok.tbytes >> 9;
    out->bfree = ok.fbytes >> 9;
    out->bavail = ok.abytes >> 9;
    out->files = ok.tfiles;
    out->ffree = ok.ffiles;
    // Attributes are optional in the reply; without them fsid stays 0 from the clearing above.
    if (const fattr3 *a = post_attrs(ok.obj_attributes))
        out->fsid = static_cast<qz_uint32_t>(a->fsid);
    // ok and the attributes refer into this reply, so everything needed from it must be copied out
    // before this point.
    r.release();
    qz_uint32_t name_max = 0;
    if (qz_err_t *pe = qzcl_get_fs_pathconf(conn, &name_max))
        return pe;
    out->namelen = name_max;
    return nullptr;
}

// Copies five 64-bit counters in the server's order; out must have room for all of them and is
// left alone on failure.
qz_err_t *qzcl_nfs_compstats(qzcl_conn **conn, const qzcl_fh_t *fh, qz_uint64_t out[5])
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh == nullptr || out == nullptr)
        return no_conn(__func__);
    nfs_fh3 args = fh_in(fh);
    reply<COMPSTATS3res> r(cat_xdrproc(xdr_COMPSTATS3res));
    qz_err_t *e = call(conn, vendor_from(nc, VENDOR_ATTR_OPS) ? nfsproc3_qzp_compstats_3 : nfsproc3_compstats_3,
                       &args, &r, "COMPSTATS", NFSPROC3_COMPSTATS);
    if (e != nullptr)
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "nfs compstats failed");
    std::memcpy(out, r.res.COMPSTATS3res_u.resok.comp_stat, 5 * sizeof(qz_uint64_t));
    return nullptr;
}

// Turns the reply into an array of 32-bit words whose positions are fixed by the indexes below.
// The array is cleared first, so after a failed call it reads as zeros.
qz_err_t *qzcl_nfs_ksv2_getlsuinfo(qzcl_conn **conn, const char *su_name, qzcl_su_info_t *out)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || su_name == nullptr || out == nullptr)
        return no_conn(__func__);
    std::memset(out, 0, sizeof *out);
    filename3 args = text_in(su_name);
    reply<QZP_STU_INFO3res> r(cat_xdrproc(xdr_QZP_STU_INFO3res));
    qz_err_t *e = call(conn, nfsproc3_qzp_stu_info_3, &args, &r, "KSVGETLSUINFO", NFSPROC3_QZP_STU_INFO);
    if (e != nullptr)
        return e;
    const QZP_STU_INFO3res &s = r.res;
    if (s.status != NFS3_OK) {
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s(): rpc qzp get su info for %s failed", __func__, su_name);
        return qzcl_nfs_err_fmt(word(s.status), "rpc qzp get su info for %s failed", su_name);
    }
    // Splits a 64-bit value into two words, low half first: 0x100000002 at position 0 gives w[0] =
    // 2 and w[1] = 1.
    auto put64 = [out](int w, qz_uint64_t v) {
        out->w[w] = static_cast<qz_uint32_t>(v);
        out->w[w + 1] = static_cast<qz_uint32_t>(v >> 32);
    };
    put64(0, s.su_size1);
    put64(2, s.su_size2);
    put64(4, s.su_size3);
    put64(6, s.su_size4);
    // Position 8 is skipped, so words 8 and 9 stay zero. Below level 34 su_size7 is not used and
    // the value is worked out instead: su_size2 of 1000 and su_size4 of 300 give 700.
    put64(10, nc->qzr_max_version >= SU_SIZE7_MIN ? s.su_size7 : s.su_size2 - s.su_size4);
    // The first two words of each group of four change places.
    const qz_int32_t *st = s.su_streams.streams;
    const qzp_stream_limits &l1 = s.su_streams.limits1, &l2 = s.su_streams.limits2;
    // Streams of 10, 20, 30, 40 are stored as 20, 10, 30, 40, and both limit groups are reordered
    // the same way. The twelve values fill words 12 to 23.
    const qz_int32_t words[12] = {st[1],     st[0],     st[2],     st[3],     l1.limit2, l1.limit1,
                                  l1.limit3, l1.limit4, l2.limit2, l2.limit1, l2.limit3, l2.limit4};
    for (int i = 0; i < 12; i++)
        out->w[12 + i] = static_cast<qz_uint32_t>(words[i]);
    return nullptr;
}

// The first argument is not read and no server is asked: a non-null flag gets 1.
qz_err_t *qzcl_qzos_compatible(qz_int32_t, qz_uint32_t *flag)
{
    if (flag == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid argument.");
    *flag = 1;
    return nullptr;
}
