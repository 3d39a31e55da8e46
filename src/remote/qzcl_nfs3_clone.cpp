// Clones started and followed by key, fast copy (a clone of one open file
// onto another, waited for), the descriptor check of the two-file
// operations, and what the job wrappers share.
#include <cstdio>
#include <cstring>

#include "remote/qzcl_nfs3_files_call.h"
#include "remote/qzcl_nfs3_jobs.h"
#include "remote/qzcl_remote_ops.h"
#include "rpc/clnt_async_qfc.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"
#include "runtime/qz_sockaddr.h"

using namespace qzcl_nfs_wrap;
using namespace qzcl_jobs;

namespace {

// A clone needs protocol version 5. The UPDATE flag needs 52 or later, or exactly 49: versions 48,
// 50 and 51 are refused.
constexpr qz_uint32_t CLONE_MIN = 5, CLONE_UPDATE_MIN = 52, CLONE_UPDATE_ALSO = 49;
// The ABOVE limits are exclusive and the MIN limit is inclusive: version 10 gets neither extra
// flag nor key suffix, version 11 gets bit 0x2 and the suffix, version 25 also gets bit 0x4.
constexpr qz_uint32_t CLONE_BIT1_ABOVE = 10, CLONE_BIT2_MIN = 25, OCPT_ABOVE = 10;
constexpr size_t PATH_MAX_CHARS = 1024;
// With the two-second sleep below, a fast copy is waited for up to 600 * 2 = 1200 seconds of
// sleep, plus the time its status calls take.
constexpr int FASTCOPY_SLEEPS = 600;
constexpr unsigned FASTCOPY_SLEEP_S = 2;
constexpr char OCPT[] = "_ocpt";

qz_err_t *check_paths(const char *src, const char *dst)
{
    if (src == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "missing source pathname ");
    if (dst == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "missing destination pathname ");
    // The scan stops at 1025 characters, which is enough to tell a path of 1024 (accepted) from a
    // longer one. The path buffers further down are sized from the same limit.
    if (qz_strnlen(src, PATH_MAX_CHARS + 1) > PATH_MAX_CHARS || qz_strnlen(dst, PATH_MAX_CHARS + 1) > PATH_MAX_CHARS)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "pathname too long");
    return nullptr;
}

// The directory part of a path ("" for a path at the root).
void dir_part(const char *path, char *out, size_t size)
{
    size_t n = std::strlen(path);
    // Three passes cut the path back: trailing slashes, the last name, then the slashes before it.
    // "/a/b/" becomes "/a/b", then "/a/", then "/a"; "/b" ends as "", which the clone start
    // refuses as the root.
    while (n > 0 && path[n - 1] == '/')
        n--;
    while (n > 0 && path[n - 1] != '/')
        n--;
    while (n > 0 && path[n - 1] == '/')
        n--;
    // A directory that does not fit is cut to size - 1 characters, leaving room for the
    // terminator.
    if (n >= size)
        n = size - 1;
    std::memcpy(out, path, n);
    out[n] = '\0';
}

// Attributes of a path resolved afresh (flag 1 bypasses the handle cache).
qz_err_t *stat_path(const qzcl_remote_core_ops_t *o, qzcl_conn **conn, const char *path, qz_uint32_t flags,
                    qzcl_stat_t *st)
{
    qzcl_fh_t fh{};
    if (qz_err_t *e = o->resolve_flags(conn, path, flags, &fh))
        return e;
    return qzcl_nfs_getattr(conn, &fh, st);
}

// The slot pinned, both paths, the table and the gate of a clone's start
// and status.
qz_err_t *clone_enter(const qzcl_remote_pin &p, const char *src, const char *dst, const char *func,
                      const char *label, const char *text, const qzcl_remote_core_ops_t **o)
{
    // The pin's error has to be returned first, since the version check below reads the pinned
    // connection.
    if (p.err != nullptr)
        return p.err;
    qz_err_t *err = check_paths(src, dst);
    if (err != nullptr)
        return err;
    // On a null result ops_or has already put the reason in err.
    if ((*o = ops_or(&err, func)) == nullptr)
        return err;
    const qz_uint32_t v = p.nc()->qzr_max_version;
    if (v < CLONE_MIN)
        return version_refused(label, v, CLONE_MIN, text, QZ_ERR_INVALID_ARG);
    return nullptr;
}

}  // namespace

// ---- Shared by the job wrappers ----

const qzcl_remote_core_ops_t *qzcl_jobs::ops_or(qz_err_t **err, const char *func)
{
    // A null result comes with *err set; on success *err is left untouched. Callers may use each
    // call tested below without a check of their own, but others, such as system_name, they must
    // test themselves.
    const qzcl_remote_core_ops_t *o = qzcl_remote_core_ops();
    // The jobs' calls come as a set: a core without one of them has none.
    if (o == nullptr || o->get_file == nullptr || o->put_file == nullptr || o->file_view == nullptr ||
        o->conn_of_file == nullptr || o->end_dedup == nullptr || o->sync_file == nullptr ||
        o->resolve_flags == nullptr || o->resolve_follow == nullptr || o->cache_lock == nullptr ||
        o->cache_unlock == nullptr || o->cache_flush_locked == nullptr || o->cache_flush == nullptr ||
        o->cache_invalidate_dir == nullptr || o->mark_files_under_path == nullptr || o->referral_info == nullptr ||
        o->remfile_claim == nullptr || o->remfile_finish == nullptr || o->remfile_undo == nullptr) {
        *err = qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s: not available (no client core registered)", func);
        return nullptr;
    }
    return o;
}

// Drops whatever p held before, then pins fd as the source or destination side. A failed pin is
// logged here and its error returned, so callers just pass it on.
qz_err_t *qzcl_jobs::pin(file_pin &p, int fd, int source)
{
    p.release();
    qz_err_t *err = nullptr;
    if (ops_or(&err, "fd_to_file") == nullptr)
        return err;
    if ((err = p.pin(fd, source ? file_pin::SOURCE : file_pin::DESTINATION)) != nullptr)
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s()%d: %d[%s]", "fd_to_file", __LINE__,
               static_cast<int>(qz_errno(err)), qz_errstr(err));
    return err;
}

// The source is pinned first, and if that fails the destination is not tried. If the destination
// fails, src is left pinned and its release is up to the caller's file_pin.
qz_err_t *qzcl_jobs::pin_pair(file_pin &src, int src_fd, file_pin &dst, int dst_fd)
{
    qz_err_t *err = pin(src, src_fd, 1);
    return err != nullptr ? err : pin(dst, dst_fd, 0);
}

qz_err_t *qzcl_jobs::api_path(qzcl_conn *conn, const char *path, char *out, size_t size)
{
    const qzcl_nfs_conn_t *nc = qzcl_nfs_of(conn);
    int n;
    // Version 5 puts the connection's own mount path in front, the others a fixed prefix: at
    // version 11 "su1/f" becomes "/data/col1/su1/f".
    if (nc->qzr_max_version == 5)
        n = std::snprintf(out, size, "%s/%s", nc->mount_path != nullptr ? nc->mount_path : "", path);
    else
        n = std::snprintf(out, size, "/data/col1/%s", path);
    // snprintf returns the length it wanted to write, so a value of size or more means the path
    // was cut. It is refused, because a shortened path would name a different file.
    if (n < 0 || static_cast<size_t>(n) >= size)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "pathname too long");
    return nullptr;
}

qz_err_t *qzcl_jobs::dest_host(const char *host, char *out, size_t size)
{
    // The host goes to out unchanged first, or as "" when null. It stays that way for a name, for
    // an address that is not IPv4 and for one that is not a QFC address; those return success.
    qz_safe_strncpy(out, host != nullptr ? host : "", size);
    qz_sockaddr_t a{};
    if (host == nullptr || !qz_str_to_sockaddr(&a, host) || a.sa.sa_family != AF_INET ||
        !clnt_async_is_qfc_addr(&a.sa))
        return nullptr;
    char name[1025];
    // An empty name counts as a failed lookup too. The error return leaves the original host text
    // in out.
    if (clnt_async_qfc_target_name(&a.sa, name, sizeof name) != 0 || name[0] == '\0')
        return qz_err_fmt(QZ_ERR_UNMATCHED, "Lookup of QFC server name for %s failed", host);
    qz_safe_strncpy(out, name, size);
    return nullptr;
}

qz_err_t *qzcl_jobs::check_su(qzcl_conn *conn, const char *path, const char *what)
{
    const char *s = path;
    // The first path component is the SU name, with leading slashes skipped: "//su1/dir/f" gives
    // "su1". The copy stops at 1024 characters so that the terminator fits.
    while (*s == '/')
        s++;
    char su[1025];
    size_t n = 0;
    while (s[n] != '\0' && s[n] != '/' && n + 1 < sizeof su)
        n++;
    std::memcpy(su, s, n);
    su[n] = '\0';
    if (qzcl_nfs_validate_su_name(conn, su))
        return nullptr;
    return qz_err_fmt(QZ_ERR_PERM, "%s for [%s] not allowed on a connection restricted to another SU", what, su);
}

// Tells a repeated request from a real refusal. If the connection was rebuilt while the call ran,
// the request may have been carried out before its reply was lost, so done_status then counts as
// success. With gen_before 3, a reconnect_gen of 4 passes and 3 does not.
bool qzcl_jobs::already(qz_uint32_t status, qz_uint32_t done_status, qz_uint64_t gen_before, qzcl_conn **conn)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    return status == done_status && nc != nullptr && nc->reconnect_gen > gen_before;
}

// Copies a returned key with its terminator, treating a null key as empty. The length must stay
// below size: 63 characters fit 64 bytes, 64 do not. A key that does not fit is refused rather
// than shortened, since a cut key would not identify the job.
qz_err_t *qzcl_jobs::copy_key(const char *func, const char *key, char *out, qz_uint32_t size)
{
    const char *k = key != nullptr ? key : "";
    const size_t n = qz_strnlen(k, size);
    if (n >= size) {
        // The Public API parses the key as a text: never hand it unterminated.
        out[0] = '\0';
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s: key of %zu characters or more does not fit %u bytes", func, n,
               static_cast<unsigned>(size));
        return qz_err_fmt(QZ_ERR_UNDERFLOW, "%s: returned key does not fit %u bytes", func,
                          static_cast<unsigned>(size));
    }
    std::memcpy(out, k, n + 1);
    return nullptr;
}

qz_err_t *qzcl_jobs::deadline_passed(const char *func)
{
    // A timeout of 0 means no limit, so the elapsed time is not even asked for.
    if (_get_api_timeout() == 0 || !_qzp_api_timed_out())
        return nullptr;
    qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s(): API timeout while waiting, API_START_TIME:%ld", func,
           static_cast<long>(_qzp_api_get_time()));
    return qz_err_fmt(5203, "QZP API timedout.");
}

const char *qzcl_jobs::conn_host(qzcl_conn *conn)
{
    const qzcl_nfs_conn_t *nc = qzcl_nfs_of(conn);
    return nc->host_name != nullptr ? nc->host_name : "";
}

// *file is written whether or not the pin worked, so callers must go by the returned error.
// detach() takes the file out of the local pin before that goes out of scope.
qz_err_t *fd_to_file(int fd, qzcl_file **file, int source)
{
    file_pin p;
    qz_err_t *err = pin(p, fd, source);
    *file = p.detach();
    return err;
}

// ---- Procedure halves ----

qz_err_t *qzcl_nfs_clone_start(qzcl_conn **conn, const char *src, const char *dst, qz_uint32_t flags, char *key,
                               qz_uint32_t key_size)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || src == nullptr || dst == nullptr || key == nullptr)
        return no_conn(__func__);
    // Tested before the call, so that a clone is not started for a caller whose buffer is below
    // the minimum key size.
    if (key_size < QZCL_JOB_KEY_MIN)
        return qz_err_fmt(QZ_ERR_UNDERFLOW, "Return key length too small, should be at least %d bytes",
                          static_cast<int>(QZCL_JOB_KEY_MIN));
    QZP_CLONE_START3args args{};
    args.source_path = text_in(src);
    args.dest_path = text_in(dst);
    args.clone_flags = flags;
    // The caller's flags are kept and the version's bits added: version 11 adds 0x2, version 25
    // adds 0x2 and 0x4.
    if (nc->qzr_max_version > CLONE_BIT1_ABOVE)
        args.clone_flags |= 0x2u;
    if (nc->qzr_max_version >= CLONE_BIT2_MIN)
        args.clone_flags |= 0x4u;
    reply<QZP_CLONE_START3res> r(cat_xdrproc(xdr_QZP_CLONE_START3res));
    // Read before the call, which may reconnect. already() compares it afterwards with the
    // generation of whatever connection *conn then names.
    const qz_uint64_t gen = nc->reconnect_gen;
    if (qz_err_t *e = call(conn, nfsproc3_qzp_clone_start_3, &args, &r, "CLONE_START", NFSPROC3_QZP_CLONE_START))
        return e;
    const qz_uint32_t st = word(r.res.status);
    if (st != 0) {
        // ST_EXIST is an error unless a reconnect happened during this call; then it is taken as
        // the answer to our own first request, and the key is read from the reply as usual.
        if (!already(st, ST_EXIST, gen, conn))
            return qzcl_nfs_err_fmt(st, "nfs clone start failed");
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: already started", __func__);
    }
    return copy_key(__func__, r.res.key, key, key_size);
}

qz_err_t *qzcl_nfs_clone_status(qzcl_conn **conn, const char *key, qz_uint32_t *done)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || key == nullptr)
        return no_conn(__func__);
    if (done == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Return status pointer is NULL");
    // The suffixed key is built here: the caller's text is never written.
    char reg_key[QZCL_JOB_KEY_MIN + sizeof OCPT];
    const size_t n = qz_strnlen(key, QZCL_JOB_KEY_MIN + 1);
    // sizeof OCPT is 6, counting the terminator, so key, suffix and terminator together must fit
    // QZCL_JOB_KEY_MIN bytes. That makes the longest accepted key QZCL_JOB_KEY_MIN - 6 characters.
    if (nc->qzr_max_version > OCPT_ABOVE) {
        if (n + sizeof OCPT > QZCL_JOB_KEY_MIN) {
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s:%d Not enough space for reg_key %s", __func__, __LINE__, key);
            return qz_err_fmt(QZ_ERR_NOMEM, "Unable to allocate space for reg_key %s", key);
        }
        std::memcpy(reg_key, key, n);
        // Copying sizeof OCPT bytes brings the terminator along.
        std::memcpy(reg_key + n, OCPT, sizeof OCPT);
    } else {
        if (n >= sizeof reg_key)
            return qz_err_fmt(QZ_ERR_INVALID_ARG, "Key Length too long");
        std::memcpy(reg_key, key, n + 1);
    }
    char *arg = reg_key;
    reply<QZP_CLONE_STATUS3res> r(cat_xdrproc(xdr_QZP_CLONE_STATUS3res));
    if (qz_err_t *e = call(conn, nfsproc3_qzp_clone_status_3, &arg, &r, "CLONE_STATUS", NFSPROC3_QZP_CLONE_STATUS))
        return e;
    *done = r.res.done ? 1 : 0;
    // *done has been stored by now, so it is written even when the status turns into an error. It
    // is left untouched when the call itself fails.
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "nfs clone status");
    return nullptr;
}

// ---- Client halves ----

qz_err_t *qzcl_clone_start(int cd, const char *src, const char *dst, qz_uint32_t flags, char *key,
                           qz_uint32_t key_size)
{
    // The slot stays pinned until return. Calls below take &p.c and may replace the connection, so
    // p.c is read afresh each time.
    qzcl_remote_pin p(cd);
    const qzcl_remote_core_ops_t *o = nullptr;
    qz_err_t *err = clone_enter(p, src, dst, __func__, "Clone Start", "Incompatible Version", &o);
    if (err != nullptr)
        return err;
    const qz_uint32_t v = p.nc()->qzr_max_version;
    // Refused here, before anything is resolved or sent, since the general gate lets every version
    // from 5 through.
    if ((flags & QZCL_CLONE_FLAG_UPDATE) && v < CLONE_UPDATE_MIN && v != CLONE_UPDATE_ALSO) {
        err = qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Incompatible Version of QZOS with QZP_CLONE_FLAG_UPDATE flag");
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s(): err: %s-%d", __func__, qz_errstr(err),
               static_cast<int>(qz_errno(err)));
        return err;
    }
    // Both ends must lie in the SU a restricted connection is allowed to use; checking just one
    // would let a clone read from or write to another SU.
    if ((err = check_su(p.c, src, "Clone")) != nullptr || (err = check_su(p.c, dst, "Clone")) != nullptr)
        return err;
    qzcl_fh_t fh{};
    // The source must exist. The handle itself is not used: the call goes by path, and fh is
    // overwritten by the resolves that follow.
    if ((err = o->resolve_follow(cd, &p.c, src, &fh)) != nullptr)
        return err;
    const bool overwrite = (flags & (QZCL_CLONE_FLAG_FORCE | QZCL_CLONE_FLAG_UPDATE)) != 0;
    // Any failure to resolve the destination is taken as "not there". An existing one is accepted
    // with FORCE or UPDATE.
    if (o->resolve_follow(cd, &p.c, dst, &fh) == nullptr && !overwrite)
        return qz_err_fmt(QZ_ERR_EXIST, "Destination path exists but FORCE/UPDATE flag not specified.\n");
    char dir[PATH_MAX_CHARS + 1];
    dir_part(dst, dir, sizeof dir);
    if (dir[0] == '\0')
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Clone not supported for root");
    qzcl_fh_t dir_fh{};
    // The parent directory must exist already. Its handle is kept for the cache invalidation after
    // an overwriting clone.
    if ((err = o->resolve_follow(cd, &p.c, dir, &dir_fh)) != nullptr)
        return err;
    if ((err = o->resolve_flags(&p.c, src, QZCL_JOBS_RESOLVE_REFERRAL, &fh)) != nullptr)
        return err;
    char src_api[PATH_MAX_CHARS + 64], dst_api[PATH_MAX_CHARS + 64];
    // Built after the resolves, which take &p.c, because the form of the path depends on the
    // version of the connection in use.
    if ((err = api_path(p.c, src, src_api, sizeof src_api)) != nullptr ||
        (err = api_path(p.c, dst, dst_api, sizeof dst_api)) != nullptr)
        return err;
    // The cache mutex is not held across the call: a redirection or a
    // bounce inside it resolves paths, which takes it.
    if ((err = qzcl_nfs_clone_start(&p.c, src_api, dst_api, flags, key, key_size)) != nullptr)
        return err;
    // An overwriting clone may leave cached handles pointing at the replaced file, so the
    // directory's entries are invalidated and the cache flushed under one hold of its lock. A
    // clone to a new name replaces nothing and skips this.
    if (overwrite) {
        o->cache_lock();
        o->cache_invalidate_dir(p.c, dir, &dir_fh);
        o->cache_flush_locked();
        o->cache_unlock();
        // The core knows a file's appliance by its system name.
        if ((flags & QZCL_CLONE_FLAG_FORCE) != 0 && o->system_name != nullptr)
            o->mark_files_under_path(o->system_name(p.c), dst, 0);
    }
    qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: Started clone from path [%s] to path [%s]", __func__, src, dst);
    return nullptr;
}

qz_err_t *qzcl_clone_status(int cd, const char *key, qz_uint32_t *done, const char *src, const char *dst)
{
    qzcl_remote_pin p(cd);
    const qzcl_remote_core_ops_t *o = nullptr;
    qz_err_t *err = clone_enter(p, src, dst, __func__, "Clone Status", "Incompatible QZR Version", &o);
    if (err != nullptr)
        return err;
    // A key of exactly QZCL_JOB_KEY_MIN characters passes here; the procedure half applies the
    // tighter limit where the suffix is added.
    if (key == nullptr || qz_strnlen(key, QZCL_JOB_KEY_MIN + 1) > QZCL_JOB_KEY_MIN)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Key Length too long");
    err = qzcl_nfs_clone_status(&p.c, key, done);
    // Success, with *done saying whether the clone has finished, and any error but UNMATCHED go
    // straight back to the caller.
    if (err == nullptr || qz_errno(err) != QZ_ERR_UNMATCHED)
        return err;
    // The appliance forgot the key: whether the clone finished is unknown
    // (matching times prove nothing), so it is not reported as done.
    qzcl_stat_t s{}, d{};
    // The two stats supply the times for the log line. If either fails, its error is returned in
    // place of UNMATCHED.
    if ((err = stat_path(o, &p.c, src, 0, &s)) != nullptr || (err = stat_path(o, &p.c, dst, 0, &d)) != nullptr) {
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s()%d: err: %s[%d]", __func__, __LINE__, qz_errstr(err),
               static_cast<int>(qz_errno(err)));
        return err;
    }
    qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s(): Clone %s to %s status unknown (mtime %u, %u)", __func__, src, dst,
           s.mtime, d.mtime);
    return qz_err_fmt(QZ_ERR_UNMATCHED, "%s(): Clone %s to %s status unknown", __func__, src, dst);
}

qz_err_t *qzcl_fastcopy(int src_fd, int dst_fd)
{
    file_pin sp, dp;
    qz_err_t *err = pin_pair(sp, src_fd, dp, dst_fd);
    if (err != nullptr)
        return err;
    const qzcl_remote_core_ops_t *o = qzcl_remote_core_ops();
    // Ends the destination's dedup state on each return from here on, success or failure. It is
    // declared after dp, so it runs while dp is still pinned, and it refreshes the view first
    // because the open flags may have changed during the long wait.
    struct dedup_end {
        const qzcl_remote_core_ops_t *o;
        file_pin &dp;
        ~dedup_end()
        {
            dp.refresh();
            if (dp.v.open_flags & QZCL_JOBS_OF_DEDUP)
                o->end_dedup(dp.f);
        }
    } end{o, dp};
    // The destination's connection carries the whole job, source path included. c is a local copy,
    // so a call that replaces the connection does not write into the pinned view.
    qzcl_conn *c = dp.v.conn;
    const qz_uint32_t v = qzcl_nfs_of(c)->qzr_max_version;
    if (v < CLONE_MIN)
        return qz_err_fmt(QZ_ERR_NOTIMPL, "Fastcopy not supported on QZR");
    char src_api[PATH_MAX_CHARS + 64], dst_api[PATH_MAX_CHARS + 64];
    if ((err = api_path(c, sp.v.path, src_api, sizeof src_api)) != nullptr ||
        (err = api_path(c, dp.v.path, dst_api, sizeof dst_api)) != nullptr)
        return err;
    char key[QZCL_JOB_KEY_MIN];
    // FORCE is needed because the destination is an open file and so normally exists already.
    if ((err = qzcl_nfs_clone_start(&c, src_api, dst_api, QZCL_CLONE_FLAG_FORCE, key, sizeof key)) != nullptr)
        return err;
    // Status is asked before each sleep, so a short copy returns without waiting. When sleeps
    // reaches 600 one last status call, the 601st, is made before giving up, and a copy that
    // finished by then still succeeds.
    for (int sleeps = 0;; sleeps++) {
        qz_uint32_t done = 0;
        err = qzcl_nfs_clone_status(&c, key, &done);
        if (err == nullptr && done) {
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: Fastcopy completed successfully from path [%s] to path [%s]",
                   __func__, sp.v.path, dp.v.path);
            return nullptr;
        }
        if (err != nullptr && qz_errno(err) == QZ_ERR_UNMATCHED) {
            // The appliance forgot the key; equal sizes would not show the
            // copy happened (a FORCE over a same-size file), so say so.
            qzcl_stat_t s{}, d{};
            // The sizes are read past the handle cache, so they are those of the files now at
            // these paths. They are reported, not compared.
            if ((err = stat_path(o, &c, sp.v.path, QZCL_JOBS_RESOLVE_NOCACHE, &s)) != nullptr ||
                (err = stat_path(o, &c, dp.v.path, QZCL_JOBS_RESOLVE_NOCACHE, &d)) != nullptr) {
                qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s()%d: Fastcopy %s[%d]", __func__, __LINE__, qz_errstr(err),
                       static_cast<int>(qz_errno(err)));
                return err;
            }
            qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s(): Fastcopy %s[%lld] to %s[%lld] status unknown", __func__,
                   sp.v.path, static_cast<long long>(s.size), dp.v.path, static_cast<long long>(d.size));
            return qz_err_fmt(QZ_ERR_UNMATCHED, "%s(): Fastcopy %s[%lld] to %s[%lld] status unknown", __func__,
                              sp.v.path, static_cast<long long>(s.size), dp.v.path, static_cast<long long>(d.size));
        }
        // The first error wins: a failed status call is returned as it is, then the wait limit,
        // then the API deadline. All three share the log line below.
        if (err == nullptr && sleeps >= FASTCOPY_SLEEPS)
            err = qz_err_fmt(QZ_ERR_IO, "Fastcopy Timed waiting for completion");
        if (err == nullptr)
            err = deadline_passed(__func__);
        if (err != nullptr) {
            qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s: Fastcopy Status failed with Error: %s [%d]", __func__,
                   qz_errstr(err), static_cast<int>(qz_errno(err)));
            return err;
        }
        qz_sleep(FASTCOPY_SLEEP_S);
    }
}
