// Retention (a file locked against change for a time, set through the
// access time of a SETATTR, and the appliance's retention information) and
// storage tiers (a file's tier, marking it for movement, and a move to
// another tier followed by its path).
#include <cstring>

#include "remote/qzcl_nfs3_meta_call.h"
#include "runtime/qz_log.h"

using namespace qzcl_meta;

namespace {

// These are compared with the connection's qzr_max_version. EXT_BROKEN is a hole, not a bound:
// ext_gate lets 39 and 41 through but refuses 40, so a plain "at least" test cannot replace it.
constexpr qz_uint32_t SET_HOW_V3_MIN = 37, EXT_MIN = 39, EXT_BROKEN = 40, INFO_MIN = 36, INFO_V3_MIN = 50;
constexpr qz_uint32_t TIER_MIN = 29;
// ST_EXIST and ST_HA_FAILOVER in the start call, and ST_EIO in the stop call, count as "already
// done" when the connection was re-established during that call.
constexpr qz_uint32_t ST_NOENT = 2, ST_EIO = 5, ST_EXIST = 17, ST_HA_FAILOVER = 10010;
// The largest value that fits the unsigned 32-bit seconds of an NFSv3 time. Both setters check
// against it through time_range, which is what makes their later casts to qz_uint32_t lossless.
constexpr qz_int64_t RETENTION_MAX = 0xFFFFFFFFll;
constexpr size_t PATH_MAX_LEN = 1024;

const char kEstale[] = "%s: Received estale. Flushing cache and retrying.\n";

// The path loop of the retention operations: resolve following links, then
// at most two passes; a stale handle flushes the cache under its mutex and
// resolves again.
template <typename F>
qz_err_t *retention_passes(const char *func, qz_int32_t cd, qzcl_conn **conn, const char *path, bool log_resolve,
                           F &&fn)
{
    // Checked once, on the path as the caller gave it and before links are followed; a refusal
    // ends the operation without a handle being resolved.
    if (qz_err_t *e = qzcl_nfs_check_su_of_path(*conn, path, "Retention operation"))
        return e;
    qzcl_fh_t fh{};
    // The handle found here serves the first pass. conn goes in by address, so later steps must
    // use *conn again rather than a copy taken before this call.
    if (qz_err_t *e = resolve_follow(cd, conn, path, &fh)) {
        if (log_resolve)
            qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s()%d: Failed to resolve symlinks for %s. Error: %s[%d]", func,
                   __LINE__, path, qz_errstr(e), static_cast<int>(qz_errno(e)));
        return e;
    }
    qz_err_t *err = nullptr;
    // Pass 0 uses the handle resolved above, pass 1 a fresh one. For example, a stale answer in
    // pass 0 flushes the cache, pass 1 resolves and calls again, and its result is final even if
    // it is stale once more. If resolving fails in pass 1, that error is returned in place of the
    // stale one.
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1) {
            if (qz_err_t *e = resolve_follow(cd, conn, path, &fh)) {
                qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s: Lookup err(%d)", func, static_cast<int>(qz_errno(e)));
                return e;
            }
        }
        // No cache mutex across the call: a redirection inside it resolves
        // paths again and a bounce runs recovery, both taking it.
        err = fn(conn, &fh);
        // Success and errors other than stale end the loop at once, so an operation is repeated
        // only when its handle was rejected. fn must therefore tolerate being run twice.
        if (pass == 1 || err == nullptr || qz_errno(err) != QZ_ERR_STALE)
            break;
        // Without the flush the next resolve_follow could find the same dead handle in the cache,
        // and the second pass would fail like the first.
        flush_handle_cache();
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, kEstale, func);
    }
    return err;
}

// The retention time rides in the access time with a vendor set-how word.
qz_err_t *set_retention(qzcl_conn **conn, const qzcl_fh_t *fh, qz_uint32_t how, qz_uint32_t seconds)
{
    // Zeroing leaves the other attributes marked as not to be changed, so the SETATTR touches the
    // access time alone.
    sattr3 attr{};
    // In NFSv3, 2 is the standard "use the client's time". The callers also pass 3 and 4, which
    // lie outside the standard time_how, hence the plain number and the cast.
    attr.atime.set_it = static_cast<time_how>(how);
    attr.atime.set_atime_u.atime.seconds = seconds;
    attr.atime.set_atime_u.atime.nseconds = 0;
    return qzcl_nfs_setattr(conn, fh, &attr);
}

qz_err_t *time_range(qz_int64_t seconds)
{
    // Both ends are allowed: 0 and 4294967295 pass, -1 and 4294967296 give QZ_ERR_OVERFLOW. The
    // parameter is signed and 64 bits wide so that such values can be seen here instead of
    // wrapping.
    if (seconds < 0 || seconds > RETENTION_MAX)
        return qz_err_fmt(QZ_ERR_OVERFLOW, "retention time %lld outside 0 to %lld", static_cast<long long>(seconds),
                          static_cast<long long>(RETENTION_MAX));
    return nullptr;
}

// Gate of the two ext entry points. It needs version 39 or later with 40 left out, and returns
// QZ_ERR_NOT_SUPPORTED otherwise.
qz_err_t *ext_gate(const char *func, qz_uint32_t v)
{
    if (v >= EXT_MIN && v != EXT_BROKEN)
        return nullptr;
    qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr,
           "%s(): Incompatible Version. QZOS Stravo RPC Version [%d]Minimum Version Supported [%d] and more than [%d]",
           func, static_cast<int>(v), static_cast<int>(EXT_MIN), static_cast<int>(EXT_BROKEN));
    return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Incompatible Version");
}

// One call of procedure 164; the RPC version asked for is the caller's.
qz_err_t *retention_call(qzcl_conn **conn, const char *func, qz_uint32_t rpc_version, const char *path,
                         reply<QZP_GET_RETENTION_INFO3res> *r)
{
    qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s: Calling RPC version [%d] of get retention info server method", func,
           static_cast<int>(rpc_version));
    QZP_GET_RETENTION_INFO3args a{};
    // The request field has the type nfsstat3 but carries a bare version number, so it is cast in
    // here and taken out of the reply with word().
    a.rpc_version = static_cast<nfsstat3>(rpc_version);
    // A null path travels as empty text, which is why qzcl_nfs_get_retention_info need not reject
    // one.
    a.path = text_in(path != nullptr ? path : "");
    if (qz_err_t *e = call(conn, nfsproc3_qzp_get_retention_info_3, &a, r, "QZP_GET_RETENTION_INFO",
                           NFSPROC3_QZP_GET_RETENTION_INFO)) {
        qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s: Failed to send RPC request. [ERRNO=%d] [ERRSTR=%s]", func,
               static_cast<int>(qz_errno(e)), qz_errstr(e));
        return e;
    }
    // A second check, apart from the error of call(): the RPC status kept in the reply must be
    // good too. Callers look into r->res only after both have passed, since otherwise it need not
    // hold a decoded answer.
    if (r->stat != RPC_SUCCESS) {
        qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s: Error reported by RPC. [RETVAL=%d] [ERRNO=%d] [ERRSTR=%s]", func,
               static_cast<int>(r->stat), static_cast<int>(QZ_ERR_RPC), "Failed to send RPC request.");
        return qz_err_fmt(QZ_ERR_RPC, "Failed to send RPC request.");
    }
    return nullptr;
}

// The basic information of an answer (both forms begin with it); none for
// a version without an arm.
const qzp_retention_info *basic_of(const QZP_GET_RETENTION_INFO3res &res)
{
    // The version in the answer, not the one asked for, selects the union arm, because that is
    // what the reply was decoded by. Versions 1 and 2 hold the basic form alone; 3 and 4 hold it
    // as a member of the extended form. A value such as 0 or 5 gives null, which callers must
    // test.
    switch (word(res.rpc_version)) {
    case 1:
    case 2:
        return &res.QZP_GET_RETENTION_INFO3res_u.info;
    case 3:
    case 4:
        return &res.QZP_GET_RETENTION_INFO3res_u.info_ext.info;
    default:
        return nullptr;
    }
}

// Turns a status inside an otherwise good answer into an error. The appliance's own code and
// message go to the debug log, while the returned error is built from the status word.
qz_err_t *answer_status(const char *func, const qzp_retention_info &b)
{
    if (b.status == NFS3_OK)
        return nullptr;
    // The precision limits printing to the size of the msg array, so the text does not have to end
    // in a zero byte.
    qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr,
           "%s: Error encountered while querying retention lock information. [ERRNO=%d] [ERRSTR=%.*s]", func,
           static_cast<int>(b.err.code), static_cast<int>(sizeof b.err.msg), b.err.msg);
    return qzcl_nfs_err_fmt(word(b.status), "Failed to retrieve retention info.");
}

}  // namespace

// ---- Setting a retention time ----

qz_err_t *qzcl_set_retention_time(qz_int32_t cd, const char *path, qz_int64_t seconds)
{
    // The address of p.c is handed down to the passes and the SETATTR, so p has to live until they
    // have returned.
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    if (path == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid arguments received.");
    if (qz_err_t *e = time_range(seconds))
        return e;
    // Version 36 sends set-how 2, version 37 and later send 3.
    const qz_uint32_t how = p.nc()->qzr_max_version < SET_HOW_V3_MIN ? 2 : 3;
    return retention_passes(__func__, cd, &p.c, path, false, [&](qzcl_conn **c, const qzcl_fh_t *fh) {
        return set_retention(c, fh, how, static_cast<qz_uint32_t>(seconds));
    });
}

// The version is tested before the arguments, so a null path on an unsupported appliance reports
// QZ_ERR_NOT_SUPPORTED and not QZ_ERR_INVALID_ARG.
qz_err_t *qzcl_set_retention_time_ext(qz_int32_t cd, qz_uint32_t flags, const char *path, qz_int64_t seconds)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    const qz_uint32_t v = p.nc()->qzr_max_version;
    if (qz_err_t *e = ext_gate(__func__, v))
        return e;
    if (path == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid arguments received.");
    if (qz_err_t *e = time_range(seconds))
        return e;
    qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s(): conn->nfs_conn.qzr_max_version [%d]", __func__,
           static_cast<int>(v));
    // The flag selects 4 instead of 3. The older value 2 is not needed here, as ext_gate has
    // already ruled out versions below 39.
    const qz_uint32_t how = (flags & QZCL_RETENTION_EXT_FLAG) != 0 ? 4 : 3;
    return retention_passes(__func__, cd, &p.c, path, false, [&](qzcl_conn **c, const qzcl_fh_t *fh) {
        return set_retention(c, fh, how, static_cast<qz_uint32_t>(seconds));
    });
}

// ---- Retention information ----

qz_err_t *qzcl_nfs_get_retention_info(qzcl_conn **conn, const char *path, qzcl_retention_info_t *info)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || info == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid arguments received.");
    // info is input as well as output: the caller's file_flags says whether the extended kind is
    // wanted. It has to be read before *info is cleared further down.
    const bool ext = (info->file_flags & QZCL_RETENTION_EXT_FLAG) != 0;
    // The four request versions come from two choices. At version 49 a plain query asks for 1 and
    // an extended one for 2; at version 50 they ask for 3 and 4.
    const qz_uint32_t rpc_version = nc->qzr_max_version < INFO_V3_MIN ? (ext ? 2 : 1) : (ext ? 4 : 3);
    reply<QZP_GET_RETENTION_INFO3res> r(cat_xdrproc(xdr_QZP_GET_RETENTION_INFO3res));
    if (qz_err_t *e = retention_call(conn, __func__, rpc_version, path, &r))
        return e;
    // The status is looked at before the version comparison, so a refusal is reported as such even
    // if it comes in another form. Asked for 3, an answer of version 1 with an error status
    // returns that error; the same answer with a good status is a version mismatch.
    const qz_uint32_t got = word(r.res.rpc_version);
    const qzp_retention_info *b = basic_of(r.res);
    if (b != nullptr)
        if (qz_err_t *e = answer_status(__func__, *b))
            return e;
    if (got != rpc_version || b == nullptr) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s(): %s (Actual rpc version:%d Expected rpc version:%d)", __func__,
               "RPC version mismatch", static_cast<int>(got), static_cast<int>(rpc_version));
        return qz_err_fmt(QZ_ERR_SYSTEM, "RPC version mismatch");
    }
    const qz_uint32_t a = word(b->sys_state), bw = word(b->su_state), c = word(b->file_state);
    *info = qzcl_retention_info_t{};
    // Only the named bits reach the caller; others set in the answer are masked off here, and a
    // few more are let in below for the extended form.
    info->file_flags = c & (0x1u | 0x2u | QZCL_RETENTION_EXT_FLAG);
    info->su_flags = bw & 0x3u;
    info->sys_flags = a & 0x3u;
    info->value[0] = b->ret_value1;
    info->value[1] = b->ret_value2;
    info->retention_time = b->retention_time.seconds;
    // got equals rpc_version here, so this means 3 or 4, the versions whose union arm is info_ext.
    // For 1 and 2 that arm must not be read, and the ext_ fields stay zero from the reset above.
    if (got >= 3) {
        const qzp_retention_info_ext &x = r.res.QZP_GET_RETENTION_INFO3res_u.info_ext;
        info->su_flags |= bw & (0x100000u | 0x80000u);
        info->file_flags |= c & 0x100000u;
        info->ext_state1 = word(x.ext_state1);
        info->ext_value1 = x.ext_value1;
        info->ext_value2 = x.ext_value2;
        info->ext_state2 = word(x.ext_state2);
        info->ext_value3 = x.ext_value3;
    }
    return nullptr;
}

// Returns the retention time alone. *seconds becomes 0 when neither of the two low bits of
// file_state is set, whatever time the answer carries, and it is left unwritten on failure.
qz_err_t *qzcl_nfs_get_retention_time_ext(qzcl_conn **conn, qz_uint32_t flags, const char *path,
                                          qz_uint64_t *seconds)
{
    if (nc_of(conn) == nullptr || path == nullptr || seconds == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid input arguments received.");
    // This query asks for version 1 or 2 whatever the connection supports, since the basic form
    // already holds the time. The answer is taken in any version basic_of knows.
    const qz_uint32_t rpc_version = (flags & QZCL_RETENTION_EXT_FLAG) != 0 ? 2 : 1;
    reply<QZP_GET_RETENTION_INFO3res> r(cat_xdrproc(xdr_QZP_GET_RETENTION_INFO3res));
    if (qz_err_t *e = retention_call(conn, __func__, rpc_version, path, &r))
        return e;
    const qzp_retention_info *b = basic_of(r.res);
    if (b == nullptr)
        return qz_err_fmt(QZ_ERR_SYSTEM, "RPC version mismatch");
    if (qz_err_t *e = answer_status(__func__, *b))
        return e;
    *seconds = (word(b->file_state) & 0x3u) != 0 ? b->retention_time.seconds : 0;
    return nullptr;
}

qz_err_t *qzcl_get_retention_info(qz_int32_t cd, const char *path, qzcl_retention_info_t *info)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    const qz_uint32_t v = p.nc()->qzr_max_version;
    if (v < INFO_MIN)
        return gate(__func__, v, INFO_MIN);
    if (info == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid arguments received.");
    // Without a path there is nothing to resolve, so the query goes straight out with empty text
    // and skips the restriction check and the stale retry.
    if (path == nullptr || path[0] == '\0')
        return qzcl_nfs_get_retention_info(&p.c, "", info);
    // The request carries the path, so the handle is ignored; the passes are used for their check,
    // link resolving and retry. A pass that fails returns before *info is cleared, so the wish in
    // file_flags is still there for the second pass.
    return retention_passes(__func__, cd, &p.c, path, false, [&](qzcl_conn **c, const qzcl_fh_t *) {
        return qzcl_nfs_get_retention_info(c, path, info);
    });
}

qz_err_t *qzcl_get_retention_time_ext(qz_int32_t cd, qz_uint32_t flags, const char *path, qz_uint64_t *seconds)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr) {
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s()%d: Call to qzcl_get_conn for conn failed %d[%s]", __func__,
               __LINE__, static_cast<int>(qz_errno(p.err)), qz_errstr(p.err));
        return p.err;
    }
    if (qz_err_t *e = ext_gate(__func__, p.nc()->qzr_max_version))
        return e;
    if (path == nullptr || seconds == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid input arguments received.");
    return retention_passes(__func__, cd, &p.c, path, true, [&](qzcl_conn **c, const qzcl_fh_t *) {
        return qzcl_nfs_get_retention_time_ext(c, flags, path, seconds);
    });
}

// ---- Tiers ----

namespace {

// Takes the function name, the path and the status, in that order; the start, status and stop
// calls all pass them so.
const char kMoveFailed[] = "%s: data-movement of file %s failed (status %d)";

// src changes the wording of the messages and nothing else.
qz_err_t *tier_path_check(const char *path, bool src)
{
    if (path == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s", src ? "missing src pathname" : "missing pathname");
    // A path of exactly 1024 characters is accepted and one of 1025 is refused, the terminating
    // zero not being counted.
    if (std::strlen(path) >= PATH_MAX_LEN + 1)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s", src ? "src pathname too long" : "pathname too long");
    return nullptr;
}

// The client half of a tier operation: pin, checks, gate, restriction and
// (scale-out) the referral, then the procedure half with the appliance path.
template <typename F>
qz_err_t *tier_client(const char *func, qz_int32_t cd, const char *path, bool src, F &&fn)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    if (qz_err_t *e = tier_path_check(path, src))
        return e;
    const qz_uint32_t v = p.nc()->qzr_max_version;
    if (v < TIER_MIN)
        return gate(func, v, TIER_MIN, "incompatible version");
    if (qz_err_t *e = qzcl_nfs_check_su_of_path(p.c, path, "Tier operation"))
        return e;
    // The handle is not used afterwards. The lookup runs for the referral, through the address of
    // p.c, and fn then receives that same address. It has to come before fn, or the request would
    // go out on the connection as first pinned.
    if ((p.nc()->server_flags & SCALE_OUT) != 0) {
        qzcl_fh_t fh{};
        if (qz_err_t *e = resolve_flags(&p.c, path, 2, &fh)) {
            qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s()%d: err: %s[%d]", func, __LINE__, qz_errstr(e),
                   static_cast<int>(qz_errno(e)));
            return e;
        }
    }
    // The string lives in this frame, so the pointer given to fn is good only until fn returns.
    // Unlike the retention passes, this path makes one attempt and has no stale retry of its own.
    const std::string ap = appliance_path(path);
    return fn(&p.c, ap.c_str());
}

}  // namespace

qz_err_t *qzcl_nfs_get_file_tier(qzcl_conn **conn, const char *path, qzcl_storage_info_t *info)
{
    if (nc_of(conn) == nullptr || path == nullptr || info == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "received NULL ptr input");
    // Cleared first, so a failed call or a short list leaves zeros and not old values. info->flags
    // is input and stays as it is.
    info->word[0] = info->word[1] = 0;
    GET_FILE_TIER3args a{};
    a.tier_version = static_cast<nfsstat3>(1);
    a.path = text_in(path);
    // The request points at this local copy, so it has to stay in scope until call() has returned.
    qz_uint32_t flags = info->flags;
    a.ext_words.ext_words_len = 1;
    a.ext_words.ext_words_val = &flags;
    reply<GET_FILE_TIER3res> r(cat_xdrproc(xdr_GET_FILE_TIER3res));
    if (qz_err_t *e = call(conn, nfsproc3_get_file_tier_3, &a, &r, "GET_FILE_TIER", NFSPROC3_GET_FILE_TIER))
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "%s failed", "qzcl_get_file_tier");
    // An empty list falls back to the single tier value, stored in word[1] whatever the flags.
    // Otherwise flag 0x2 takes w[3] into word[1] and flag 0x1 takes w[2] into word[0]. With flags
    // 3 and a list of three words, word[0] is filled and word[1] stays 0.
    const u_int n = r.res.ext_words.ext_words_len;
    const qz_uint32_t *w = r.res.ext_words.ext_words_val;
    if (n == 0 || w == nullptr) {
        info->word[1] = r.res.tier;
        return nullptr;
    }
    // A list shorter than four words gives only the words it has.
    if ((info->flags & 0x2u) != 0 && n >= 4)
        info->word[1] = w[3];
    if ((info->flags & 0x1u) != 0 && n >= 3)
        info->word[0] = w[2];
    return nullptr;
}

qz_err_t *qzcl_nfs_mark_for_movement(qzcl_conn **conn, const char *path, qz_uint32_t flags)
{
    if (nc_of(conn) == nullptr || path == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "received NULL ptr input");
    MARK_FOR_MOVEMENT3args a{};
    a.tier_version = static_cast<nfsstat3>(1);
    a.path = text_in(path);
    a.move_flags = flags;
    reply<MARK_FOR_MOVEMENT3res> r(cat_xdrproc(xdr_MARK_FOR_MOVEMENT3res));
    if (qz_err_t *e = call(conn, nfsproc3_mark_for_movement_3, &a, &r, "MARK_FOR_MOVEMENT", NFSPROC3_MARK_FOR_MOVEMENT))
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "%s failed", "qzcl_mark_for_movement");
    return nullptr;
}

namespace {

// The single request behind all three move operations: the callers pass op 1 to start, 2 to ask
// for the status and 3 to stop. Judging the answer is left to move_status.
qz_err_t *move_call(qzcl_conn **conn, qz_uint32_t op, const char *path, qz_uint32_t value,
                    reply<MOVE_TO_TIER3res> *r)
{
    MOVE_TO_TIER3args a{};
    a.move_op = static_cast<nfsstat3>(op);
    a.tier_version = static_cast<nfsstat3>(1);
    a.path = text_in(path);
    a.move_value = value;
    return call(conn, nfsproc3_move_to_tier_3, &a, r, "MOVE_TO_TIER", NFSPROC3_MOVE_TO_TIER);
}

// The status of an answer to operation op; an answer of another kind is
// not one.
qz_err_t *move_status(const MOVE_TO_TIER3res &res, qz_uint32_t op, const char *func, const char *path,
                      qz_uint32_t *status)
{
    // The operation number selects the union arm, so it has to match before a status is read:
    // operation 2 answers in status_reply, 1 and 3 in reply. Reading the wrong arm would take
    // unrelated bytes for a status.
    const qz_uint32_t got = word(res.move_op);
    if (got != op)
        return qz_err_fmt(QZ_ERR_SYSTEM, "%s: data-movement of file %s: answer of operation %d to %d", func, path,
                          static_cast<int>(got), static_cast<int>(op));
    *status = op == 2 ? word(res.MOVE_TO_TIER3res_u.status_reply.status) : word(res.MOVE_TO_TIER3res_u.reply.status);
    return nullptr;
}

}  // namespace

qz_err_t *qzcl_nfs_move_to_tier_start(qzcl_conn **conn, const char *path, qz_uint32_t value)
{
    if (nc_of(conn) == nullptr || path == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "received NULL ptr input");
    // Sampled before the call so that a reconnect during it can be noticed afterwards.
    const qz_uint64_t gen = nc_of(conn)->reconnect_gen;
    reply<MOVE_TO_TIER3res> r(cat_xdrproc(xdr_MOVE_TO_TIER3res));
    if (qz_err_t *e = move_call(conn, 1, path, value, &r))
        return e;
    qz_uint32_t st = 0;
    if (qz_err_t *e = move_status(r.res, 1, __func__, path, &st))
        return e;
    if (st == 0)
        return nullptr;
    // If the generation moved, the request may have been sent twice, the first sending having
    // taken effect. With the generation going from 7 to 8, status 17 or 10010 counts as success.
    // If it stays at 7, 10010 becomes QZ_ERR_INUSE and 17 an ordinary failure. nc_of(conn) is
    // asked again because call() had conn by address.
    const bool again = nc_of(conn)->reconnect_gen > gen;
    if ((st == ST_EXIST || st == ST_HA_FAILOVER) && again) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: data-movement of file %s already started", __func__, path);
        return nullptr;
    }
    if (st == ST_HA_FAILOVER)
        return qz_err_fmt(QZ_ERR_INUSE, "%s: data-movement of file %s is already in-progress", __func__, path);
    return qzcl_nfs_err_fmt(st, kMoveFailed, __func__, path, static_cast<int>(st));
}

// Asks how far a move has come. *moved and *state are written only after the answer has passed
// both the operation check and the status check, so on failure they keep what they held.
qz_err_t *qzcl_nfs_move_to_tier_status(qzcl_conn **conn, const char *path, qz_uint32_t value, qz_uint64_t *moved,
                                       qz_uint32_t *state)
{
    if (nc_of(conn) == nullptr || path == nullptr || moved == nullptr || state == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "received NULL ptr input");
    reply<MOVE_TO_TIER3res> r(cat_xdrproc(xdr_MOVE_TO_TIER3res));
    if (qz_err_t *e = move_call(conn, 2, path, value, &r))
        return e;
    qz_uint32_t st = 0;
    if (qz_err_t *e = move_status(r.res, 2, __func__, path, &st))
        return e;
    if (st != 0)
        return qzcl_nfs_err_fmt(st, kMoveFailed, __func__, path, static_cast<int>(st));
    *moved = r.res.MOVE_TO_TIER3res_u.status_reply.moved_bytes;
    *state = word(r.res.MOVE_TO_TIER3res_u.status_reply.move_state);
    return nullptr;
}

qz_err_t *qzcl_nfs_move_to_tier_stop(qzcl_conn **conn, const char *path, qz_uint32_t value)
{
    if (nc_of(conn) == nullptr || path == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "received NULL ptr input");
    const qz_uint64_t gen = nc_of(conn)->reconnect_gen;
    reply<MOVE_TO_TIER3res> r(cat_xdrproc(xdr_MOVE_TO_TIER3res));
    if (qz_err_t *e = move_call(conn, 3, path, value, &r))
        return e;
    qz_uint32_t st = 0;
    if (qz_err_t *e = move_status(r.res, 3, __func__, path, &st))
        return e;
    if (st == 0)
        return nullptr;
    // The counterpart of the rule in the start call: an I/O error after a reconnect is taken to
    // mean that the first sending already stopped the move. Without a reconnect the same status is
    // a real failure.
    if (st == ST_EIO && nc_of(conn)->reconnect_gen > gen) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: data-movement of file %s already stopped", __func__, path);
        return nullptr;
    }
    return qzcl_nfs_err_fmt(st, kMoveFailed, __func__, path, static_cast<int>(st));
}

qz_err_t *qzcl_get_file_tier(qz_int32_t cd, const char *path, qzcl_storage_info_t *info)
{
    if (info == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "cloud_info is NULL");
    return tier_client(__func__, cd, path, false,
                       [&](qzcl_conn **c, const char *ap) { return qzcl_nfs_get_file_tier(c, ap, info); });
}

qz_err_t *qzcl_mark_for_movement(qz_int32_t cd, const char *path, qz_uint32_t flags)
{
    qz_err_t *err = tier_client(__func__, cd, path, false, [&](qzcl_conn **c, const char *ap) {
        return qzcl_nfs_mark_for_movement(c, ap, flags);
    });
    // An appliance that lacks the procedure is reported as QZ_ERR_NOT_SUPPORTED; other errors pass
    // through unchanged.
    if (err != nullptr && qz_errno(err) == QZ_ERR_NOTIMPL)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Operation not supported");
    return err;
}

qz_err_t *qzcl_move_to_tier_start(qz_int32_t cd, const char *path, qz_uint32_t value)
{
    return tier_client(__func__, cd, path, true,
                       [&](qzcl_conn **c, const char *ap) { return qzcl_nfs_move_to_tier_start(c, ap, value); });
}

qz_err_t *qzcl_move_to_tier_status(qz_int32_t cd, const char *path, qz_uint32_t value, qz_uint64_t *moved,
                                   qz_uint32_t *state)
{
    // Checked before tier_client, so a null output is refused without pinning a connection or
    // resolving the path.
    if (moved == nullptr || state == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "received NULL ptr input");
    return tier_client(__func__, cd, path, false, [&](qzcl_conn **c, const char *ap) {
        return qzcl_nfs_move_to_tier_status(c, ap, value, moved, state);
    });
}

qz_err_t *qzcl_move_to_tier_stop(qz_int32_t cd, const char *path, qz_uint32_t value)
{
    return tier_client(__func__, cd, path, true,
                       [&](qzcl_conn **c, const char *ap) { return qzcl_nfs_move_to_tier_stop(c, ap, value); });
}
