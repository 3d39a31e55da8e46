// Metadata the appliance keeps beside a file's data: extended attributes
// (of a file, of the connection, by path), security descriptors and the
// metadata tags of a storage unit or a path under it.
#include <cstdlib>
#include <cstring>

#include "remote/qzcl_nfs3_meta_call.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

using namespace qzcl_meta;

namespace {

// Lowest qzr_max_version each group of calls accepts. Only the client halves test these; the
// procedure halves send whatever they are given. XATTR_MIN also covers the by-path calls, and
// SD_MIN also covers qzcl_ext_setattr.
constexpr qz_uint32_t XATTR_MIN = 25, XATTR_CONN_MIN = 35, XATTR_GEN_MIN = 30, SD_MIN = 34, MDTAG_MIN = 34;
// Wire numbers for xattr_op. OP_GET_CONN is picked by qzcl_nfs_get_file_xattr when it gets no file
// handle.
constexpr qz_uint32_t OP_GET = 0, OP_SET = 1, OP_DELETE = 2, OP_GENERATE = 3, OP_GET_CONN = 4;
constexpr qz_uint32_t ST_ALREADY_GONE = 5002;
constexpr int MTYPE_XATTR = 29;
// Longest path in characters, terminator not counted: by_path and qzcl_ext_setattr accept 1024 and
// refuse 1025.
constexpr size_t PATH_MAX_LEN = 1024;

// One sub-operation of procedure 132.
qz_err_t *xattr_call(qzcl_conn *conn, const qzcl_fh_t *fh, qz_uint32_t op, const char *name, const void *value,
                     qz_uint32_t len, qz_uint32_t flags, const char *log_name, reply<FM_OPS_XATTR3res> *r)
{
    // Value-initialised, so a call without a file handle sends an empty file field rather than
    // stack contents.
    FM_OPS_XATTR3args a{};
    if (fh != nullptr)
        a.file = fh_in(fh);
    // The field is declared with the status type but carries the operation number, hence the cast.
    a.xattr_op = static_cast<nfsstat3>(op);
    a.xattr_name = text_in(name);
    // A null value forces the length to 0, so the encoder has no bytes to read through a null
    // pointer.
    a.xattr_value.xattr_value_len = value != nullptr ? len : 0;
    // The argument struct has no const pointer; encoding only reads the bytes, so dropping const
    // here changes nothing for the caller.
    a.xattr_value.xattr_value_val = static_cast<char *>(const_cast<void *>(value));
    a.xattr_flags = flags;
    // call takes the connection by address. Giving it a local copy means the caller's pointer
    // stays as it was, whatever call does with it.
    qzcl_conn *c = conn;
    return call(&c, nfsproc3_fm_ops_xattr_3, &a, r, log_name, NFSPROC3_FM_OPS_XATTR);
}

// The answer's value as a new allocation; limit 0: none.
qz_err_t *copy_value(const FM_OPS_XATTR3res &res, qz_uint32_t limit, void **value, qz_uint32_t *len)
{
    // The length comes from the peer, so it is tested against the limit before anything is
    // allocated. A value of exactly limit bytes passes.
    const qz_uint32_t n = res.value.value_len;
    if (limit != 0 && n > limit)
        return qz_err_fmt(QZ_ERR_OVERFLOW, "Attribute size is too large (>%d)", static_cast<int>(limit));
    // An empty value still gets a one-byte block, so success gives a non-null pointer with length
    // 0.
    void *out = qz_malloc(n != 0 ? n : 1, MTYPE_XATTR);
    if (out == nullptr)
        return qz_err_fmt(QZ_ERR_NOMEM, "Unable to malloc enough memory for the attribute");
    // With length 0 the source pointer may be null, which memcpy must not be given.
    if (n != 0)
        std::memcpy(out, res.value.value_val, n);
    *value = out;
    *len = n;
    // The outputs are written only on success; after an error they hold what the caller had there.
    // The caller owns the block and must go by the length, as no terminator is added.
    return nullptr;
}

}  // namespace

// ---- Extended attributes: procedure halves ----

qz_err_t *qzcl_nfs_get_file_xattr(qzcl_conn *conn, const qzcl_fh_t *fh, const char *name, void **value,
                                  qz_uint32_t *len)
{
    // A null fh is not refused: it asks for the connection's own attribute.
    if (conn == nullptr || name == nullptr || value == nullptr || len == nullptr)
        return no_conn(__func__);
    // The reply owns the decoded answer and releases it at the end of the function, which is why
    // copy_value has to duplicate the value.
    reply<FM_OPS_XATTR3res> r(cat_xdrproc(xdr_FM_OPS_XATTR3res));
    if (qz_err_t *e = xattr_call(conn, fh, fh != nullptr ? OP_GET : OP_GET_CONN, name, nullptr, 0, 0,
                                 "GET_FILE_XATTR", &r))
        return e;
    // The status means something only once call has succeeded, so the call's own error is returned
    // first.
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "nfs get_file_xattr failed");
    // Only a file's attribute has a size limit; for the connection's attribute the 0 switches the
    // test off.
    return copy_value(r.res, fh != nullptr ? QZCL_XATTR_FILE_MAX : 0, value, len);
}

// An empty value may be given as null with len 0; null with any other length is refused. The flags
// go to the appliance unchanged.
qz_err_t *qzcl_nfs_set_file_xattr(qzcl_conn *conn, const qzcl_fh_t *fh, const char *name, const void *value,
                                  qz_uint32_t len, qz_uint32_t flags)
{
    if (conn == nullptr || fh == nullptr || name == nullptr || (value == nullptr && len != 0))
        return no_conn(__func__);
    reply<FM_OPS_XATTR3res> r(cat_xdrproc(xdr_FM_OPS_XATTR3res));
    if (qz_err_t *e = xattr_call(conn, fh, OP_SET, name, value, len, flags, "SET_FILE_XATTR", &r))
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "nfs set_file_xattr failed");
    return nullptr;
}

qz_err_t *qzcl_nfs_delete_file_xattr(qzcl_conn *conn, const qzcl_fh_t *fh, const char *name)
{
    if (conn == nullptr || fh == nullptr || name == nullptr)
        return no_conn(__func__);
    reply<FM_OPS_XATTR3res> r(cat_xdrproc(xdr_FM_OPS_XATTR3res));
    // Read before the call, so that a reconnect during the call shows as a higher number
    // afterwards.
    const qz_uint64_t gen = qzcl_nfs_of(conn)->reconnect_gen;
    if (qz_err_t *e = xattr_call(conn, fh, OP_DELETE, name, nullptr, 0, 0, "DELETE_FILE_XATTR", &r))
        return e;
    const qz_uint32_t st = word(r.res.status);
    if (st == 0)
        return nullptr;
    // A reconnect within the call can mean the request was sent twice, the first one having
    // removed the attribute. So 5002 counts as success only if the generation grew: 7 before and 8
    // after returns null, while 7 and 7 means the name was not there to begin with and is reported
    // as an error.
    if (st == ST_ALREADY_GONE && qzcl_nfs_of(conn)->reconnect_gen > gen) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: %s already removed", __func__, name);
        return nullptr;
    }
    return qzcl_nfs_err_fmt(st, "nfs delete_file_xattr failed");
}

qz_err_t *qzcl_nfs_generate_xattr_value(qzcl_conn *conn, const char *name, void **value, qz_uint32_t *len)
{
    if (conn == nullptr || name == nullptr || value == nullptr || len == nullptr)
        return no_conn(__func__);
    reply<FM_OPS_XATTR3res> r(cat_xdrproc(xdr_FM_OPS_XATTR3res));
    // No file handle goes out, only the name: the value asked for belongs to no particular file.
    if (qz_err_t *e = xattr_call(conn, nullptr, OP_GENERATE, name, nullptr, 0, 0, "GENERATE_XATTR_VALUE", &r))
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "qzcl_nfs_generate_xattr_value failed");
    // The limit for a file's attribute applies here too, although no file is involved.
    return copy_value(r.res, QZCL_XATTR_FILE_MAX, value, len);
}

// ---- Extended attributes: client halves ----

namespace {

// A call on an open file: the slot pinned and gated at min, then the file
// pinned for the call.
template <typename F>
qz_err_t *on_file(qz_int32_t cd, qz_int32_t fd, const char *func, qz_uint32_t min, F call)
{
    // The pin must outlive everything below that uses p.c. Locals are destroyed in reverse order,
    // so the file pin goes first and the slot last.
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    // p.nc() is used only after the pin's error has been ruled out.
    const qz_uint32_t v = p.nc()->qzr_max_version;
    if (v < min)
        return gate(func, v, min);
    // Pinned after the version gate, so an appliance that is too old is reported as such even when
    // fd is bad as well.
    file_pin f(fd);
    if (f.err != nullptr)
        return f.err;
    // The handle passed on lies inside f, so the callback may use it only until it returns.
    return call(p.c, f);
}

}  // namespace

qz_err_t *qzcl_get_file_xattr(qz_int32_t cd, qz_int32_t fd, const char *name, void **value, qz_uint32_t *len)
{
    // An fd of -1 stands for the connection itself, which has no file to pin and so cannot go
    // through on_file.
    if (fd != -1)
        return on_file(cd, fd, __func__, XATTR_MIN, [&](qzcl_conn *c, const file_pin &f) {
            return qzcl_nfs_get_file_xattr(c, &f.v.fh, name, value, len);
        });
    // The connection's own attribute.
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    const qz_uint32_t v = p.nc()->qzr_max_version;
    // The connection's attribute needs a later version than a file's: at version 30 a call with a
    // real fd passes its gate of 25, while one with -1 is refused here.
    if (v < XATTR_CONN_MIN)
        return gate(__func__, v, XATTR_CONN_MIN);
    // The null handle makes the procedure half send OP_GET_CONN and drop the size limit.
    return qzcl_nfs_get_file_xattr(p.c, nullptr, name, value, len);
}

qz_err_t *qzcl_set_file_xattr(qz_int32_t cd, qz_int32_t fd, const char *name, const void *value, qz_uint32_t size,
                              qz_uint32_t flags)
{
    // name and value are checked in the procedure half, so a bad slot, an old version or a bad fd
    // is reported before a null name.
    return on_file(cd, fd, __func__, XATTR_MIN, [&](qzcl_conn *c, const file_pin &f) {
        return qzcl_nfs_set_file_xattr(c, &f.v.fh, name, value, size, flags);
    });
}

qz_err_t *qzcl_delete_file_xattr(qz_int32_t cd, qz_int32_t fd, const char *name)
{
    // The reconnect handling is in the procedure half; a delete repeated across a reconnect can
    // therefore still return null here.
    return on_file(cd, fd, __func__, XATTR_MIN,
                   [&](qzcl_conn *c, const file_pin &f) { return qzcl_nfs_delete_file_xattr(c, &f.v.fh, name); });
}

qz_err_t *qzcl_generate_xattr_value(qz_int32_t cd, const char *name, void **value, qz_uint32_t *len)
{
    // Pins the slot alone, as there is no fd, and has its own gate of 30 between those for files
    // and for the connection.
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    const qz_uint32_t v = p.nc()->qzr_max_version;
    if (v < XATTR_GEN_MIN)
        return gate(__func__, v, XATTR_GEN_MIN);
    return qzcl_nfs_generate_xattr_value(p.c, name, value, len);
}

namespace {

// The by-path loop: resolve, then at most two passes; a stale handle
// flushes the cache under its mutex and resolves again.
template <typename F>
qz_err_t *by_path(const char *func, qz_int32_t cd, const char *path, F &&fn)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    const qz_uint32_t v = p.nc()->qzr_max_version;
    if (v < XATTR_MIN)
        return gate(func, v, XATTR_MIN);
    if (path == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "received NULL ptr input");
    // Exactly 1024 characters still pass.
    if (std::strlen(path) > PATH_MAX_LEN)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "file_path too long");
    // Tested on the path as given, before any lookup, so a path that fails this check costs no
    // resolve.
    if (qz_err_t *e = qzcl_nfs_check_su_of_path(p.c, path, "Extended attribute access"))
        return e;
    qzcl_fh_t fh{};
    // resolve_follow gets the address of p.c, so if it moves to another connection, fn below runs
    // on that one together with the handle that belongs to it.
    if (qz_err_t *e = resolve_follow(cd, &p.c, path, &fh))
        return e;
    qz_err_t *err = nullptr;
    // Pass 0 uses the handle resolved above. If fn reports QZ_ERR_STALE, the cache is flushed and
    // pass 1 resolves the path afresh and calls fn once more. fn can thus run twice and must be
    // repeatable with the same arguments.
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1) {
            // A failed second lookup ends the call with its own error, which replaces the stale
            // one.
            if (qz_err_t *e = resolve_follow(cd, &p.c, path, &fh)) {
                qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s: Lookup err(%d)", func, static_cast<int>(qz_errno(e)));
                return e;
            }
        }
        // No cache mutex across the call: a redirection inside it resolves
        // paths again and a bounce runs recovery, both taking it.
        err = fn(p.c, &fh);
        // The second pass leaves with whatever it got, even another stale error, so the loop
        // cannot go on for ever. Success and errors other than stale leave on the first pass.
        if (pass == 1 || err == nullptr || qz_errno(err) != QZ_ERR_STALE)
            break;
        // Must come before the next resolve, which could otherwise find the same stale handle in
        // the cache.
        flush_handle_cache();
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s: Received estale. Flushing cache and retrying.\n", func);
    }
    return err;
}

}  // namespace

qz_err_t *qzcl_get_file_xattr_by_filepath(qz_int32_t cd, const char *path, const char *name, void **value,
                                          qz_uint32_t *len)
{
    // The handle is the address of by_path's local and so not null: this route reads a file's
    // attribute, with the file size limit, and not the connection's.
    return by_path(__func__, cd, path, [&](qzcl_conn *c, const qzcl_fh_t *fh) {
        return qzcl_nfs_get_file_xattr(c, fh, name, value, len);
    });
}

qz_err_t *qzcl_set_file_xattr_by_filepath(qz_int32_t cd, const char *path, const char *name, const void *value,
                                          qz_uint32_t len, qz_uint32_t flags)
{
    // After a stale handle the same value and flags are sent again, so value must stay valid until
    // by_path returns.
    return by_path(__func__, cd, path, [&](qzcl_conn *c, const qzcl_fh_t *fh) {
        return qzcl_nfs_set_file_xattr(c, fh, name, value, len, flags);
    });
}

qz_err_t *qzcl_ext_setattr(qz_int32_t cd, const qzcl_attr_config_t *config, const char *path)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    if (config == nullptr || path == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "received NULL ptr input");
    const size_t len = std::strlen(path);
    // The same limit as in by_path, written the other way round: 1024 passes, 1025 is refused.
    if (len >= PATH_MAX_LEN + 1)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "file pathname of length %d > max pathname length of %d",
                          static_cast<int>(len), static_cast<int>(PATH_MAX_LEN));
    const qz_uint32_t v = p.nc()->qzr_max_version;
    // Shares its minimum version with the security descriptor calls, not with the extended
    // attributes.
    if (v < SD_MIN)
        return gate(__func__, v, SD_MIN, "incompatible version");
    qzcl_fh_t fh{};
    // Resolved once: there is no second pass as in by_path, so a stale handle's error goes back to
    // the caller.
    if (qz_err_t *e = resolve_follow(cd, &p.c, path, &fh))
        return e;
    // Takes the connection by address, after resolve_follow may have changed it, so handle and
    // connection still match.
    return qzcl_nfs_ext_setattr(&p.c, config, &fh);
}

// ---- Security descriptors ----

namespace {

// The common part of qzcl_qzp_get_sd and qzcl_qzp_set_sd, which differ in proc and in sync_flag (0
// for get, 1 for set). A file's pending data is synced first, and proc then runs on the pinned
// handle.
qz_err_t *sd_client(const char *func, qz_int32_t cd, qz_int32_t fd, qzcl_sd_t *sd, int sync_flag,
                    qz_err_t *(*proc)(qzcl_conn *, const qzcl_fh_t *, qz_uint32_t, qzcl_sd_t *),
                    qz_uint32_t security_information)
{
    if (sd == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Security descriptor pointer is NULL");
    return on_file(cd, fd, func, SD_MIN, [&](qzcl_conn *c, const file_pin &f) -> qz_err_t * {
        // Directories skip the sync and go straight to proc.
        if (!f.is_dir()) {
            // The sync function is looked up in a table of operations and may be absent. The call
            // is then refused rather than made without the sync.
            auto sync = qzcl_remote_op(&qzcl_remote_core_ops_t::sync_file);
            if (sync == nullptr)
                return qz_err_absent("qzcl_do_sync_write_and_commit");
            // If the sync fails, the descriptor is neither read nor changed.
            if (qz_err_t *e = sync(f.f, sync_flag))
                return e;
        }
        return proc(c, &f.v.fh, security_information, sd);
    });
}

}  // namespace

qz_err_t *qzcl_nfs_get_sd(qzcl_conn *conn, const qzcl_fh_t *fh, qz_uint32_t security_information, qzcl_sd_t *sd)
{
    if (conn == nullptr || fh == nullptr || sd == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Input connection, NFS file handle or sd null");
    QZPGETSD3args a{};
    a.file = fh_in(fh);
    a.sec_info = security_information;
    reply<QZPGETSD3res> r(cat_xdrproc(xdr_QZPGETSD3res));
    qzcl_conn *c = conn;
    if (qz_err_t *e = call(&c, nfsproc3_qzpgetsd_3, &a, &r, "GET_SD", NFSPROC3_QZPGETSD))
        return e;
    // The status's text is the one the appliance's logs have always shown.
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "nfs set_sd failed");
    // The variable parts go to the caller: cleared in the answer first, so
    // that the frame's release frees nothing the caller now holds.
    *sd = r.res.QZPGETSD3res_u.sd;
    std::memset(&r.res.QZPGETSD3res_u.sd, 0, sizeof r.res.QZPGETSD3res_u.sd);
    // *sd is written only on this path, and what it held before is overwritten without being
    // released. From here the caller owns the variable parts.
    return nullptr;
}

qz_err_t *qzcl_nfs_set_sd(qzcl_conn *conn, const qzcl_fh_t *fh, qz_uint32_t security_information, qzcl_sd_t *sd)
{
    if (conn == nullptr || fh == nullptr || sd == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Input connection, NFS file handle or sd null");
    QZPSETSD3args a{};
    a.file = fh_in(fh);
    a.sec_info = security_information;
    a.sd = *sd;  // encoded only: the caller's parts stay the caller's
    // The answer is a bare status, so r.res itself is compared rather than a member of it.
    reply<nfsstat3> r(cat_xdrproc(xdr_nfsstat3));
    qzcl_conn *c = conn;
    if (qz_err_t *e = call(&c, nfsproc3_qzpsetsd_3, &a, &r, "SET_SD", NFSPROC3_QZPSETSD))
        return e;
    if (r.res != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res), "nfs set_sd failed");
    return nullptr;
}

qz_err_t *qzcl_qzp_get_sd(qz_int32_t cd, qz_int32_t fd, qz_uint32_t security_information, qzcl_sd_t *sd)
{
    return sd_client(__func__, cd, fd, sd, 0, qzcl_nfs_get_sd, security_information);
}

qz_err_t *qzcl_qzp_set_sd(qz_int32_t cd, qz_int32_t fd, qz_uint32_t security_information, qzcl_sd_t *sd)
{
    return sd_client(__func__, cd, fd, sd, 1, qzcl_nfs_set_sd, security_information);
}

// ---- Metadata tags ----

namespace {

// Version of the request itself, sent out and expected back. It is separate from the tag set's own
// version, which must be 1.
constexpr qz_uint32_t MDTAG_RPC_VERSION = 2;
// Wire codes; qzcl_nfs_mdtag_operation maps the public QZCL_MDTAG_OP_ values to them.
constexpr qz_uint32_t CODE_GET = 1, CODE_SET = 2, CODE_LIST = 3, CODE_REMOVE = 4;
// Counted into the size of a request on top of its tags; build_result_tagset does not count it for
// an answer.
constexpr qz_uint64_t ARGS_EXTRA = 72;
constexpr int MTYPE_TAGS = 29;

// Returns its argument, so a return statement can be wrapped in it. Null passes through without a
// log line.
qz_err_t *logged(const char *func, qz_err_t *e)
{
    if (e != nullptr)
        qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s: [error=%d-%s] ", func, static_cast<int>(qz_errno(e)),
               qz_errstr(e));
    return e;
}

// Frees only the array. The strings and blobs its entries point to still belong to the caller's
// tag set. std::free matches the std::calloc in build_args_tagset, and the cleared fields make a
// second call do nothing.
void free_args_tagset(qzp_mdtag_tagset *t)
{
    std::free(t->tags.tags_val);
    t->tags.tags_val = nullptr;
    t->tags.tags_len = 0;
    t->num_tags = 0;
}

// What a request carries per code and cmd: 0 no tags, 1 names, 2 names and
// values.
int args_content(qz_uint32_t code, qz_uint32_t cmd)
{
    // cmd matters for every code but set: get with cmd 8 sends names and values, with 4 names
    // alone, and otherwise no tags. List and remove send names at most, and cmd 2 sends them for
    // remove but not for list.
    switch (code) {
    case CODE_SET:
        return 2;
    case CODE_GET:
        return cmd == 8 ? 2 : cmd == 4 ? 1 : 0;
    case CODE_LIST:
        return cmd == 4 || cmd == 8 ? 1 : 0;
    case CODE_REMOVE:
        return cmd == 2 || cmd == 4 || cmd == 8 ? 1 : 0;
    default:
        return 0;
    }
}

// A tag string of len characters (and its terminator) counted into the
// tag set's size: refused when it or the set grows past its limit.
qz_err_t *count_tag_string(size_t len, int ix, qz_uint64_t *size)
{
    // Callers scan at most a bounded number of bytes, so an outgoing string with no terminator
    // within QZCL_MDTAG_STRING_MAX arrives here as exactly that length and is refused.
    if (len >= QZCL_MDTAG_STRING_MAX)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Tag string length (index=%d) is longer than max of %d", ix,
                          static_cast<int>(QZCL_MDTAG_STRING_MAX - 1));
    *size += len + 1;
    // The total already includes this string when it is tested. A refused set is dropped by the
    // caller, so the sum is not rolled back.
    if (*size > QZCL_MDTAG_MAX_BYTES)
        return qz_err_fmt(QZ_ERR_OVERFLOW, "Tagset too large (index=%d), actual = %d, expected = %d", ix,
                          static_cast<int>(*size), static_cast<int>(QZCL_MDTAG_MAX_BYTES));
    return nullptr;
}

// Builds the request's view of the caller's tags. Names are copied, but strings and blobs are
// borrowed, so the caller's set must stay unchanged until the call is over; free_args_tagset then
// drops the array. On failure the array is already gone.
qz_err_t *build_args_tagset(qzp_mdtag_tagset *out, const qzp_tagset_t *in, qz_uint32_t code, qz_uint32_t cmd)
{
    *out = qzp_mdtag_tagset{};
    out->tagset_version = static_cast<nfsstat3>(in->version);
    const int content = args_content(code, cmd);
    // The request then carries just the version, and in->tags is not looked at.
    if (content == 0 || in->num_tags == 0)
        return nullptr;
    const qz_uint32_t n = in->num_tags;
    if (n > QZCL_MDTAG_MAX_TAGS)
        return logged(__func__, qz_err_fmt(QZ_ERR_INVALID_ARG, "Too many tags, actual = %d, max = %d",
                                           static_cast<int>(n), static_cast<int>(QZCL_MDTAG_MAX_TAGS)));
    // Fixed cost of the set, computed in 64 bits; strings and blobs add to it in the loop. Three
    // tags start at 3 * QZCL_MDTAG_TAG_BYTES + 72, and a string "abc" adds 4.
    qz_uint64_t size = static_cast<qz_uint64_t>(n) * QZCL_MDTAG_TAG_BYTES + ARGS_EXTRA;
    if (size > QZCL_MDTAG_MAX_BYTES)
        return logged(__func__, qz_err_fmt(QZ_ERR_OVERFLOW, "Tagset too large, actual = %d, max = %d",
                                           static_cast<int>(size), static_cast<int>(QZCL_MDTAG_MAX_BYTES)));
    if (in->tags == nullptr)
        return logged(__func__, qz_err_fmt(QZ_ERR_INVALID_ARG, "received NULL ptr input"));
    // Zeroed, so a names-only request sends type and values as zero.
    auto *tags = static_cast<qzp_mdtag *>(std::calloc(n, sizeof(qzp_mdtag)));
    if (tags == nullptr)
        return logged(__func__, qz_err_fmt(QZ_ERR_NOMEM, "could not allocate memory for mdtag tagset"));
    // Attached before the loop, so that free_args_tagset finds the array whichever entry fails.
    out->tags.tags_val = tags;
    out->tags.tags_len = n;
    out->num_tags = n;
    qz_err_t *err = nullptr;
    // A break inside the switch below leaves only the switch; it is the test of err here that ends
    // the loop after a bad value.
    for (qz_uint32_t i = 0; i < n && err == nullptr; i++) {
        const qzp_mdtag_t &t = in->tags[i];
        const int ix = static_cast<int>(i);
        // A result equal to the array's size means there is no terminator in it. Such a name is
        // refused instead of being sent unterminated.
        if (qz_strnlen(t.name, sizeof t.name) >= sizeof t.name) {
            err = qz_err_fmt(QZ_ERR_INVALID_ARG, "Tag name length (index=%d) is longer than max of %d", ix, 255);
            break;
        }
        std::memcpy(tags[i].tag_name, t.name, sizeof t.name);
        if (content == 1)
            continue;
        tags[i].tag_type = static_cast<nfsstat3>(t.type);
        switch (t.type) {
        case QZP_MDTAG_TYPE_INT:
            tags[i].tag_int = t.int_value;
            break;
        case QZP_MDTAG_TYPE_STRING: {
            if (t.str_value == nullptr) {
                err = qz_err_fmt(QZ_ERR_INVALID_ARG, "Missing tag string (index=%d)", ix);
                break;
            }
            // The scan stops at the limit, so a string lacking its terminator is not read beyond
            // it.
            const size_t len = qz_strnlen(t.str_value, QZCL_MDTAG_STRING_MAX);
            if ((err = count_tag_string(len, ix, &size)) != nullptr)
                break;
            tags[i].tag_string.tag_string_val = t.str_value;
            // The terminator is sent as well: "abc" goes out as 4 bytes.
            tags[i].tag_string.tag_string_len = static_cast<u_int>(len + 1);
            break;
        }
        case QZP_MDTAG_TYPE_BLOB:
            if (t.blob_value == nullptr) {
                err = qz_err_fmt(QZ_ERR_INVALID_ARG, "Missing blob data (index=%d)", ix);
                break;
            }
            if (t.blob_len == 0) {
                err = qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid blob length (index=%d) is 0", ix);
                break;
            }
            // Tested before the length is added, so one oversized blob is reported as such and not
            // as a tag set that is too large.
            if (t.blob_len > QZCL_MDTAG_BLOB_MAX) {
                err = qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid blob length (index=%d), actual = %d, max = %d", ix,
                                 static_cast<int>(t.blob_len), static_cast<int>(QZCL_MDTAG_BLOB_MAX));
                break;
            }
            size += t.blob_len;
            if (size > QZCL_MDTAG_MAX_BYTES) {
                err = qz_err_fmt(QZ_ERR_OVERFLOW, "Tagset too large (index=%d), actual = %d, max = %d", ix,
                                 static_cast<int>(size), static_cast<int>(QZCL_MDTAG_MAX_BYTES));
                break;
            }
            // Borrowed like the strings: the request points into the caller's blob.
            tags[i].tag_blob.tag_blob_val = static_cast<qz_uint8_t *>(t.blob_value);
            tags[i].tag_blob.tag_blob_len = t.blob_len;
            break;
        default:
            err = qz_err_fmt(QZ_ERR_INVALID_ARG, "invalid mdtag type (index=%d)", ix);
            break;
        }
    }
    if (err != nullptr)
        free_args_tagset(out);
    return logged(__func__, err);
}

// Turns the decoded answer into a tag set the caller owns. Everything is copied, since the answer
// is released with its reply. *out is overwritten unread, so its former contents must have been
// freed before.
qz_err_t *build_result_tagset(const qzp_mdtag_tagset &in, qz_uint32_t echoed_op, qzp_tagset_t *out)
{
    *out = qzp_tagset_t{};
    const qz_uint32_t version = word(in.tagset_version);
    // On this refusal *out stays all zero, its version included, so the caller must set version 1
    // again before using the set for another operation.
    if (version != 1)
        return logged(__func__, qz_err_fmt(QZ_ERR_INVALID_ARG, "Wrong MDTAG version, actual = %d, expected = %d",
                                           static_cast<int>(version), 1));
    out->version = 1;
    // The count the peer sent beside the array may not exceed the array.
    const qz_uint32_t n = in.num_tags < in.tags.tags_len ? in.num_tags : in.tags.tags_len;
    // Leaves tags null and num_tags 0, the empty form qzcl_mdtag_free_tagset accepts.
    if (n == 0)
        return nullptr;
    if (n > QZCL_MDTAG_MAX_TAGS)
        return logged(__func__, qz_err_fmt(QZ_ERR_INVALID_ARG, "Too many tags returned, actual = %d, max = %d",
                                           static_cast<int>(n), static_cast<int>(QZCL_MDTAG_MAX_TAGS)));
    qz_uint64_t size = static_cast<qz_uint64_t>(n) * QZCL_MDTAG_TAG_BYTES;
    if (size > QZCL_MDTAG_MAX_BYTES)
        return logged(__func__, qz_err_fmt(QZ_ERR_OVERFLOW, "Tagset too large, actual = %d, max = %d",
                                           static_cast<int>(size), static_cast<int>(QZCL_MDTAG_MAX_BYTES)));
    // Comes from the qz_ allocator because qzcl_mdtag_free_tagset releases it with qz_free.
    // Zeroed, so entries not yet filled hold no stray pointers.
    auto *tags = static_cast<qzp_mdtag_t *>(qz_calloc(n, sizeof(qzp_mdtag_t), MTYPE_TAGS));
    if (tags == nullptr)
        return logged(__func__, qz_err_fmt(QZ_ERR_NOMEM, "could not allocate %d memory for mdtag tagset",
                                           static_cast<int>(size)));
    // Attached with the full count before the loop, so a failure halfway can release the set
    // through the ordinary free function.
    out->tags = tags;
    out->num_tags = n;
    // Answers to list and remove are read for names only; type and values stay zero even if the
    // peer sent some.
    const bool names_only = echoed_op == CODE_LIST || echoed_op == CODE_REMOVE;
    qz_err_t *err = nullptr;
    for (qz_uint32_t i = 0; i < n && err == nullptr; i++) {
        const qzp_mdtag &t = in.tags.tags_val[i];
        const int ix = static_cast<int>(i);
        if (qz_strnlen(t.tag_name, sizeof t.tag_name) >= sizeof t.tag_name) {
            err = qz_err_fmt(QZ_ERR_INVALID_ARG, "Tag name length (index=%d) is longer than max of %d", ix, 255);
            break;
        }
        std::memcpy(tags[i].name, t.tag_name, sizeof t.tag_name);
        if (names_only)
            continue;
        const qz_uint32_t type = word(t.tag_type);
        // Set before the value is copied. If the copy then fails, the release sees the type with a
        // pointer that is still null.
        tags[i].type = type;
        if (type == QZP_MDTAG_TYPE_INT) {
            tags[i].int_value = t.tag_int;
        } else if (type == QZP_MDTAG_TYPE_STRING) {
            const u_int bytes = t.tag_string.tag_string_len;
            const char *s = t.tag_string.tag_string_val;
            if (s == nullptr) {
                err = qz_err_fmt(QZ_ERR_INVALID_ARG, "Missing tag string (index=%d)", ix);
                break;
            }
            if (bytes == 0) {
                err = qz_err_fmt(QZ_ERR_INVALID_ARG, "String length is 0 but string is not null (index=%d)", ix);
                break;
            }
            // The bytes sent may lack their terminator: the text ends at the
            // first NUL within them, or at their end.
            const size_t len = qz_strnlen(s, bytes);
            // The length counted is that of the text, not of the bytes sent: "abc" sent as 3 bytes
            // or as 4 with its terminator gives len 3 and adds 4 to the size.
            if ((err = count_tag_string(len, ix, &size)) != nullptr)
                break;
            // One byte more than the text, for the terminator written below, so the caller gets a
            // terminated string even if the peer sent none.
            char *copy = static_cast<char *>(qz_malloc(len + 1, MTYPE_TAGS));
            if (copy == nullptr) {
                err = qz_err_fmt(QZ_ERR_NOMEM, "could not allocate %d memory for mdtag string (index=%d)",
                                 static_cast<int>(len + 1), ix);
                break;
            }
            std::memcpy(copy, s, len);
            copy[len] = '\0';
            tags[i].str_value = copy;
        } else if (type == QZP_MDTAG_TYPE_BLOB) {
            const u_int bytes = t.tag_blob.tag_blob_len;
            if (t.tag_blob.tag_blob_val == nullptr) {
                err = qz_err_fmt(QZ_ERR_INVALID_ARG, "Missing blob data (index=%d)", ix);
                break;
            }
            if (bytes == 0) {
                err = qz_err_fmt(QZ_ERR_INVALID_ARG, "blob length is 0 but blob is not null (index=%d)", ix);
                break;
            }
            // The peer's length is checked against both limits before it is used to allocate and
            // copy.
            if (bytes > QZCL_MDTAG_BLOB_MAX) {
                err = qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid blob length (index=%d), actual = %d, max = %d", ix,
                                 static_cast<int>(bytes), static_cast<int>(QZCL_MDTAG_BLOB_MAX));
                break;
            }
            size += bytes;
            if (size > QZCL_MDTAG_MAX_BYTES) {
                err = qz_err_fmt(QZ_ERR_OVERFLOW, "Tagset too large (index=%d), actual = %d, expected = %d", ix,
                                 static_cast<int>(size), static_cast<int>(QZCL_MDTAG_MAX_BYTES));
                break;
            }
            void *copy = qz_malloc(bytes, MTYPE_TAGS);
            if (copy == nullptr) {
                err = qz_err_fmt(QZ_ERR_NOMEM, "could not allocate %d memory for mdtag blob value (index=%d)",
                                 static_cast<int>(bytes), ix);
                break;
            }
            std::memcpy(copy, t.tag_blob.tag_blob_val, bytes);
            tags[i].blob_value = copy;
            tags[i].blob_len = bytes;
        } else {
            err = qz_err_fmt(QZ_ERR_INVALID_ARG, "invalid mdtag type (index=%d)", ix);
        }
    }
    // Whatever was copied so far is released, leaving tags null and num_tags 0, so the caller may
    // free the set again without harm.
    if (err != nullptr) {
        // The record outlives the release of the half-built set.
        qz_err_t saved = *err;
        (void)qzcl_mdtag_free_tagset(out);
        err = qz_err_raise_saved(&saved);
    }
    return logged(__func__, err);
}

}  // namespace

// Releases the tags, their strings and their blobs, all of which must come from the qz_ allocator.
// The type decides which pointer is freed, so it must not be changed once a value is in place. A
// null set is accepted.
qz_err_t *qzcl_mdtag_free_tagset(qzp_tagset_t *ts)
{
    if (ts == nullptr)
        return nullptr;
    // An array with a count of 0 is refused: without the count there is no telling which values it
    // holds.
    if (ts->num_tags == 0) {
        if (ts->tags != nullptr)
            return qz_err_fmt(QZ_ERR_INVALID_ARG, "num_tags is 0 but tags is not null");
        return nullptr;
    }
    for (qz_uint32_t i = 0; ts->tags != nullptr && i < ts->num_tags; i++) {
        qzp_mdtag_t &t = ts->tags[i];
        if (t.type == QZP_MDTAG_TYPE_STRING) {
            qz_free(t.str_value);
            t.str_value = nullptr;
        } else if (t.type == QZP_MDTAG_TYPE_BLOB) {
            qz_free(t.blob_value);
            t.blob_value = nullptr;
            t.blob_len = 0;
        }
    }
    qz_free(ts->tags);
    // Cleared so that a second call returns at the count test above. The version is kept.
    ts->tags = nullptr;
    ts->num_tags = 0;
    return nullptr;
}

// Sends one tag operation and, on success, replaces the caller's tag set with the answer's. The
// set is thus both input and output, and its values must be ones qzcl_mdtag_free_tagset can
// release. If the arguments, the call or the answer's checks fail, the set is left as it was.
qz_err_t *qzcl_nfs_mdtag_operation(qzcl_conn *conn, const char *path, qz_uint32_t cmd, qzp_tagset_t *tagset,
                                   qz_uint64_t *more_data, qz_uint32_t op)
{
    auto refuse = [](qz_err_t *e) {
        // The name is spelled out because __func__ inside a lambda names the lambda's own
        // operator. Nothing has been sent yet, so the status is 0.
        qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s: status=%d [error=%d-%s] ", "qzcl_nfs_mdtag_operation", 0,
               static_cast<int>(qz_errno(e)), qz_errstr(e));
        return e;
    };
    if (tagset == nullptr || path == nullptr || conn == nullptr)
        return refuse(qz_err_fmt(QZ_ERR_INVALID_ARG, "received NULL ptr input"));
    if (tagset->version != 1)
        return refuse(qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid mdtag version, actual = %d, expected = %d",
                                 static_cast<int>(tagset->version), 1));
    qz_uint32_t code = 0;
    switch (op) {
    case QZCL_MDTAG_OP_SET:
    case QZCL_MDTAG_OP_REMOVE:
        // Set and remove finish in one call and take no cookie, whereas get and list need one to
        // report where to go on.
        if (more_data != nullptr)
            return refuse(qz_err_fmt(QZ_ERR_INVALID_ARG, "mdtag more_data should be null."));
        code = op == QZCL_MDTAG_OP_SET ? CODE_SET : CODE_REMOVE;
        break;
    case QZCL_MDTAG_OP_GET:
    case QZCL_MDTAG_OP_LIST:
        if (more_data == nullptr)
            return refuse(qz_err_fmt(QZ_ERR_INVALID_ARG, "mdtag more_data is null."));
        code = op == QZCL_MDTAG_OP_GET ? CODE_GET : CODE_LIST;
        break;
    default:
        return refuse(qz_err_fmt(QZ_ERR_INVALID_ARG, "received invalid mdtag operation: %d", static_cast<int>(op)));
    }
    QZP_MDTAG_OPS3args a{};
    // The cookie from the previous answer goes back to the appliance; set and remove send 0.
    a.tag_key = more_data != nullptr ? *more_data : 0;
    a.mdtag_version = static_cast<nfsstat3>(MDTAG_RPC_VERSION);
    a.mdtag_op = static_cast<nfsstat3>(code);
    a.tag_path = text_in(path);
    a.tag_word = cmd;
    // On failure the array is already freed and the error logged, so this returns directly.
    if (qz_err_t *e = build_args_tagset(&a.tagset, tagset, code, cmd))
        return e;
    reply<QZP_MDTAG_OPS3res> r(cat_xdrproc(xdr_QZP_MDTAG_OPS3res));
    qzcl_conn *c = conn;
    qz_err_t *err = call(&c, nfsproc3_qzp_mdtag_ops_3, &a, &r, "QZP_MDTAG_OPERATION", NFSPROC3_QZP_MDTAG_OPS);
    // Freed before the outcome is looked at, so no path below has to do it. It must also precede
    // the release of the caller's set, whose strings and blobs the request pointed to.
    free_args_tagset(&a.tagset);
    qz_uint32_t status = 0;
    if (err == nullptr) {
        const QZP_MDTAG_OPS3res &res = r.res;
        status = word(res.status);
        // Version, command and operation must match the request before the status is considered,
        // so an answer with a wrong version is reported as that even if it also carries an error
        // status.
        if (word(res.mdtag_version) != MDTAG_RPC_VERSION)
            err = qz_err_fmt(QZ_ERR_INVALID_ARG, "RPC version doesn't match, actual = %d, expected = %d",
                             static_cast<int>(word(res.mdtag_version)), static_cast<int>(MDTAG_RPC_VERSION));
        else if (res.tag_word != cmd)
            err = qz_err_fmt(QZ_ERR_INVALID_ARG, "received invalid mdtag command: actual = %d, expected = %d",
                             static_cast<int>(res.tag_word), static_cast<int>(cmd));
        else if (word(res.mdtag_op) != code)
            err = qz_err_fmt(QZ_ERR_INVALID_ARG, "received invalid mdtag operation: actual = %d, expected = %d",
                             static_cast<int>(word(res.mdtag_op)), static_cast<int>(code));
        else if (status != 0) {
            // The appliance's own error record, terminated before use.
            qz_err_t saved = res.err;
            // The texts come from the peer and may fill their arrays to the last byte; they are
            // printed as strings later.
            saved.file[sizeof saved.file - 1] = '\0';
            saved.func[sizeof saved.func - 1] = '\0';
            saved.msg[sizeof saved.msg - 1] = '\0';
            saved.protect = 0;
            // A record with code 0 says nothing about the failure, so the status is turned into an
            // error instead.
            err = saved.code != 0 ? qz_err_raise_saved(&saved)
                                  : qzcl_nfs_err_fmt(status, "QZP_MDTAG_OPERATION failed");
        } else {
            // The old tags go first, because build_result_tagset overwrites the set without
            // freeing it. After a successful set operation the caller's own strings and blobs are
            // therefore gone.
            if ((err = qzcl_mdtag_free_tagset(tagset)) == nullptr)
                err = build_result_tagset(res.tagset, word(res.mdtag_op), tagset);
            // The cookie moves on only when the tags were built, so after a failure the caller can
            // repeat the call from the same place.
            if (err == nullptr && more_data != nullptr)
                *more_data = res.more_data;
        }
    }
    if (err != nullptr)
        qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s: status=%d [error=%d-%s] ", __func__, static_cast<int>(status),
               static_cast<int>(qz_errno(err)), qz_errstr(err));
    return err;
}

qz_err_t *qzcl_mdtag_operation(qz_int32_t cd, const char *target, qz_uint32_t cmd, qzp_tagset_t *tagset,
                               qz_uint64_t *more_data, qz_uint32_t op)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    const qz_uint32_t v = p.nc()->qzr_max_version;
    if (v < MDTAG_MIN)
        return gate(__func__, v, MDTAG_MIN, "incompatible version");
    // The lookup may yield no function, and the function no information; both end as "not
    // supported".
    auto info = qzcl_remote_op(&qzcl_remote_core_ops_t::server_info);
    qzcl_server_info_t **si = info != nullptr ? info(p.c) : nullptr;
    // The version alone is not enough: the appliance must also report the capability bit. The null
    // tests come first, as the bit is read through both pointers.
    if (si == nullptr || *si == nullptr || ((*si)->w[QZCL_SERVER_INFO_CAP_WORD] & QZCL_MDTAG_CAP_BIT) == 0)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "MDTAG not supported");
    if (target == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "received NULL ptr input");
    // Stricter than the other path limits: 1012 characters pass (1012 + 11 = 1023), 1013 are
    // refused.
    if (std::strlen(target) + 11 >= PATH_MAX_LEN)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "pathname too long");
    if (qz_err_t *e = qzcl_nfs_check_su_of_path(p.c, target, "Metadata tag operation"))
        return e;
    // Kept in a local so that the pointer from c_str() stays valid for the whole call.
    const std::string path = appliance_path(target);
    return qzcl_nfs_mdtag_operation(p.c, path.c_str(), cmd, tagset, more_data, op);
}

// Returns nothing: bad arguments, lack of memory and a failed operation show only in the debug
// log.
void qzcl_mdtag_set_placement_tag_string(qz_int32_t cd, const char *path, const char *text)
{
    if (path == nullptr || text == nullptr) {
        qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s: Null args", __func__);
        return;
    }
    // The set is the library's own: a successful operation frees its values.
    const size_t len = std::strlen(text);
    auto *tag = static_cast<qzp_mdtag_t *>(qz_calloc(1, sizeof(qzp_mdtag_t), MTYPE_TAGS));
    auto *value = static_cast<char *>(qz_malloc(len + 1, MTYPE_TAGS));
    // Both allocations are made before this test, so either may have succeeded and both are handed
    // back.
    if (tag == nullptr || value == nullptr) {
        qz_free(tag);
        qz_free(value);
        qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s: No memory.", __func__);
        return;
    }
    // Copies the terminator too, which the string type needs when the request is built.
    std::memcpy(value, text, len + 1);
    qz_safe_strncpy(tag->name, "qz-placement-tag-string", sizeof tag->name);
    tag->type = QZP_MDTAG_TYPE_STRING;
    tag->str_value = value;
    // One tag, version 1. After a successful operation the set holds the answer's tags; after an
    // early failure it still holds tag and value. The release at the end covers both.
    qzp_tagset_t set{1, 1, tag};
    // A set carries no cookie (the operation refuses one).
    if (qz_err_t *err = qzcl_mdtag_operation(cd, path, 2, &set, nullptr, QZCL_MDTAG_OP_SET))
        qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s: Setting placement tag string (%s) on %s failed = %d [%s].",
               __func__, text, path, static_cast<int>(qz_errno(err)), qz_errstr(err));
    (void)qzcl_mdtag_free_tagset(&set);
}
