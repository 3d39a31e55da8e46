// The appliance's comparison of two open files, its recursive delete of a
// tree (followed by key), files it creates, removes and operates on at
// another appliance, and the image-set request passed through.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "auth/qzcl_ksv_auth.h"
#include "remote/qzcl_nfs3_files_call.h"
#include "remote/qzcl_nfs3_jobs.h"
#include "remote/qzcl_remote_ops.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"

using namespace qzcl_nfs_wrap;
using namespace qzcl_jobs;

namespace {

// These are compared with the connection's qzr_max_version. The diff requests need 25, a diff
// start with flag bit 0x4 needs 48, and the recursive delete needs 13, switching to its extended
// request from 25.
constexpr qz_uint32_t DIFF_MIN = 25, DIFF_FLAG2_MIN = 48, RMDIR_RF_MIN = 13, RMDIR_RF_EXT_MIN = 25;
// ha_call repeats a request on the first status and hands back the second in its place when it
// gives up, so on a null return its callers do not meet 10010.
constexpr qz_uint32_t ST_HA_RETRY = 10010, ST_IO = 5;
constexpr qz_uint64_t HA_RETRY_USECS = 600ull * 1000000ull;
// The count leaves out the terminator. Length checks scan at most 1025 bytes and refuse a result
// above 1024, so a path of exactly 1024 characters passes and a longer one is not read to its end.
constexpr size_t PATH_MAX_CHARS = 1024;
constexpr int MTYPE_DIFF = 29;

// The identity of a handle in log texts: its first word.
int fh_id(const qzcl_fh_t *fh)
{
    // Starting from zero gives a handle shorter than the word a defined value: with two bytes of
    // data the other two stay 0, and an empty handle logs as 0.
    qz_uint32_t w = 0;
    std::memcpy(&w, fh->data, fh->len < sizeof w ? fh->len : sizeof w);
    return static_cast<int>(w);
}

// Both files pinned as sources, the gate, and the pair check.
struct diff_pair {
    // The requests take the handles and the connection straight out of these pins, so the pair has
    // to outlive the wire call; the callers keep it on their stack until the call returns.
    file_pin a, b;
    // Returns the first error met, in the order pins, version, pair check. The version comes from
    // the first file's connection, which is also the one that carries the request.
    qz_err_t *begin(int fd1, int fd2, qz_uint32_t min, const char *func)
    {
        qz_err_t *e = pin(a, fd1, 1);
        if (e == nullptr)
            e = pin(b, fd2, 1);
        // One test covers both pins, since a failure of the first skips the second and leaves its
        // error in e.
        if (e != nullptr)
            return e;
        const qz_uint32_t v = qzcl_nfs_of(a.v.conn)->qzr_max_version;
        if (v < min)
            return gate(func, v, min);
        return conn_check();
    }
    // Both files opened here and on the same appliance (and node).
    qz_err_t *conn_check()
    {
        // The messages carry this name, where __func__ would give only conn_check.
        static const char func[] = "qzcl_files_conn_check";
        if (a.v.remote_host != nullptr || b.v.remote_host != nullptr)
            return qz_err_fmt(QZ_ERR_INVALID_ARG,
                              "%s: Invalid diff file(s), one or both opened remotely, must be locally opened", func);
        // One shared connection already proves a common appliance and node, so the name
        // comparisons are needed only for two different connections.
        if (a.v.conn == b.v.conn)
            return nullptr;
        // The SCALE_OUT flag decides which name is compared below, so both sides must agree on it
        // first. Two plain systems must match by system_name, while two scale-out files must match
        // by node: files on nodes n1 and n2 are refused with 5954 whatever their system names are.
        const bool so_a = (qzcl_nfs_of(a.v.conn)->server_flags & SCALE_OUT) != 0;
        const bool so_b = (qzcl_nfs_of(b.v.conn)->server_flags & SCALE_OUT) != 0;
        if (so_a != so_b)
            return qz_err_fmt(5954,
                              "%s: Files %s,%s are located on diffrent types of systems, both files should be "
                              "located on same QZR.",
                              func, a.v.path, b.v.path);
        if (!so_a && std::strcmp(a.v.system_name, b.v.system_name) != 0)
            return qz_err_fmt(5954, "%s: Files %s,%s are not on the same QZR as required.", func, a.v.path,
                              b.v.path);
        if (so_a && std::strcmp(a.v.node, b.v.node) != 0)
            return qz_err_fmt(5954, "%s: Files %s,%s are not on the same node of znl system, as required.", func,
                              a.v.path, b.v.path);
        return nullptr;
    }
};

// One remote-file procedure, repeated each second on the HA failover
// status while the connection has the long-time-out mark (and `retry`),
// for at most 600 seconds from `start`.
template <typename A, typename R>
qz_err_t *ha_call(qzcl_conn **conn, enum clnt_stat (*stub)(A *, R *, CLIENT *), A *args, reply<R> *r,
                  const char *log_name, qz_uint32_t proc, bool retry, const char *func, const char *which,
                  const char *host, const char *path, qz_uint64_t *gen, qz_uint32_t *status)
{
    // The 600 seconds run from here over the whole series of passes, not from the latest attempt.
    const qz_uint64_t start = qzcl_get_time_usecs();
    // Remembered because the reply is released between passes and needs its decoder set again
    // before the next one.
    const xdrproc_t x = r->xdr;
    for (;;) {
        *gen = nc_of(conn)->reconnect_gen;
        // A failed call is returned as an error and leaves *status unset for this pass. An answer
        // that arrived returns null even when its status is bad, so callers must test both.
        if (qz_err_t *e = call(conn, stub, args, r, log_name, proc))
            return e;
        *status = word(r->res.status);
        if (*status != ST_HA_RETRY)
            return nullptr;
        // conn goes to the call by address and may point at another connection afterwards, so the
        // mark is read through it again after each answer.
        const bool mark = nc_of(conn)->long_timeout != 0;
        // Without `retry`, without the mark, or once 600 seconds have gone by, the wait ends. The
        // 10010 becomes 5, which callers then report like another failed status.
        if (!retry || !mark || qzcl_get_time_usecs() - start >= HA_RETRY_USECS) {
            *status = ST_IO;
            return nullptr;
        }
        // Checked before sleeping, so that an API deadline that has passed ends the series even
        // when the 600 seconds have not run out.
        if (qz_err_t *e = deadline_passed(func))
            return e;
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s: retriable err from HA QZR %s (%s_host %s, %s_path %s)", func,
               conn_host(*conn), which, host, which, path);
        // The reply must look unused before it is decoded into again. XDR decoding allocates only
        // where it finds a null pointer, so pointers left from the released answer would be
        // written through; hence the release first and the zeroed result after it.
        r->release();
        r->res = R{};
        r->stat = RPC_FAILED;
        r->xdr = x;
        qz_sleep(1);
    }
}

}  // namespace

// ---- Diff ----

qz_err_t *qzcl_nfs_diff_start(qzcl_conn **conn, const qzcl_fh_t *fh1, qz_uint64_t off1, const qzcl_fh_t *fh2,
                              qz_uint64_t off2, qz_uint64_t len, qz_uint64_t size, qz_uint32_t flags)
{
    // Besides the null check, this pointer supplies reconnect_gen before the request goes out.
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh1 == nullptr || fh2 == nullptr)
        return no_conn(__func__);
    QZP_DIFF_START3args args{};
    args.file1 = fh_in(fh1);
    args.offset1 = off1;
    args.file2 = fh_in(fh2);
    args.offset2 = off2;
    args.diff_length = len;
    args.diff_size = size;
    // The wire field is declared with the nfsstat3 type but carries the caller's flag bits, hence
    // the cast.
    args.diff_flags = static_cast<nfsstat3>(flags);
    reply<QZP_DIFF_START3res> r(cat_xdrproc(xdr_QZP_DIFF_START3res));
    // Must be read before the call, because already() is handed this earlier value together with
    // the connection as it stands afterwards.
    const qz_uint64_t gen = nc->reconnect_gen;
    if (qz_err_t *e = call(conn, nfsproc3_qzp_diff_start_3, &args, &r, "DIFF_START", NFSPROC3_QZP_DIFF_START))
        return e;
    // The answer has two levels. The inner start_status is looked at only when the outer status is
    // 0, since only then is the resok arm of the union filled. An outer 0 with an inner ST_EXIST
    // therefore ends up in the test for a diff already started.
    qz_uint32_t st = word(r.res.status);
    if (st == 0)
        st = word(r.res.QZP_DIFF_START3res_u.resok.start_status);
    if (st == 0)
        return nullptr;
    // ST_EXIST alone is not enough to count as success: already() must also accept it for this
    // connection and count. Otherwise it is reported as a failed start.
    if (already(st, ST_EXIST, gen, conn)) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: ksv diff already started", __func__);
        return nullptr;
    }
    return qzcl_nfs_err_fmt(st, "Diff Start failed for files %d and %d at offset %llu", fh_id(fh1), fh_id(fh2),
                            static_cast<unsigned long long>(off1));
}

qz_err_t *qzcl_nfs_diff_status(qzcl_conn **conn, const qzcl_fh_t *fh1, const qzcl_fh_t *fh2, qz_uint64_t off1,
                               qz_uint64_t last_diff_num, qz_uint32_t flags, qzcl_diff_result_t *out,
                               qz_uint32_t *done)
{
    // The result is cleared right after this check, so a later failure leaves the caller with an
    // empty result and not with regions from an earlier poll.
    if (nc_of(conn) == nullptr || fh1 == nullptr || fh2 == nullptr || out == nullptr || done == nullptr)
        return no_conn(__func__);
    *out = qzcl_diff_result_t{};
    QZP_DIFF_STATUS3args args{};
    args.file1 = fh_in(fh1);
    args.file2 = fh_in(fh2);
    args.offset1 = off1;
    args.last_diff = last_diff_num;
    args.diff_flags = static_cast<nfsstat3>(flags);
    reply<QZP_DIFF_STATUS3res> r(cat_xdrproc(xdr_QZP_DIFF_STATUS3res));
    if (qz_err_t *e = call(conn, nfsproc3_qzp_diff_status_3, &args, &r, "DIFF_STATUS", NFSPROC3_QZP_DIFF_STATUS))
        return e;
    qz_uint32_t st = word(r.res.status);
    // Binding the reference reads nothing. Its fields have meaning only once the outer status is
    // known to be 0, which the next test ensures.
    const QZP_DIFF_STATUS3resok &ok = r.res.QZP_DIFF_STATUS3res_u.resok;
    if (st == 0)
        st = word(ok.diff_status);
    // *done has not been written at this point, so after an error the caller must not read it as
    // an answer.
    if (st != 0)
        return qzcl_nfs_err_fmt(st, "Diff Status failed for files %d and %d at offset %llu", fh_id(fh1), fh_id(fh2),
                                static_cast<unsigned long long>(off1));
    qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "DIFF Result(%s): retval=%d and done status=%d flags=%d\n", __func__, 0,
           static_cast<int>(word(ok.done)), static_cast<int>(word(ok.result_flags)));
    *done = word(ok.done);
    // No regions is a normal answer: the call succeeds with an empty result, and *done still tells
    // the caller whether to poll again.
    const qz_uint32_t n = ok.regions.regions_len;
    if (n == 0 || ok.regions.regions_val == nullptr)
        return nullptr;
    const size_t bytes = static_cast<size_t>(n) * sizeof(qzcl_diff_region_t);
    // The regions are copied out of the reply into an array that passes to the caller through
    // out->regions. Nothing here frees it after that.
    auto *regions = static_cast<qzcl_diff_region_t *>(qz_malloc(bytes, MTYPE_DIFF));
    // On this path *done is already set although the result stays empty, so the error has to be
    // looked at first.
    if (regions == nullptr)
        return qz_err_fmt(QZ_ERR_NOMEM, "%s(): Failed to allocate memory for diff results", __func__);
    qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s(): allocated %ld bytes of memory for diff results", __func__,
           static_cast<long>(bytes));
    // The wire region and the public one are separate types, so the three values are moved one by
    // one, keeping their order.
    for (qz_uint32_t i = 0; i < n; i++) {
        const qzp_diff_region &g = ok.regions.regions_val[i];
        regions[i].v[0] = g.region_value1;
        regions[i].v[1] = g.region_value2;
        regions[i].v[2] = g.region_value3;
    }
    // Pointer and count are set together and last, so a result with a nonzero count has a complete
    // array behind it.
    out->regions = regions;
    out->count = n;
    return nullptr;
}

qz_err_t *qzcl_nfs_diff_stop(qzcl_conn **conn, const qzcl_fh_t *fh1, const qzcl_fh_t *fh2, qz_uint64_t off1,
                             qz_uint32_t flags)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh1 == nullptr || fh2 == nullptr)
        return no_conn(__func__);
    QZP_DIFF_STOP3args args{};
    args.file1 = fh_in(fh1);
    args.file2 = fh_in(fh2);
    args.offset1 = off1;
    args.diff_flags = static_cast<nfsstat3>(flags);
    // The stop's answer is decoded with the snapshot-create result type; only its status word is
    // used here.
    reply<QZP_SNAPSHOT_CREATE3res> r(cat_xdrproc(xdr_QZP_SNAPSHOT_CREATE3res));
    const qz_uint64_t gen = nc->reconnect_gen;
    if (qz_err_t *e = call(conn, nfsproc3_qzp_diff_stop_3, &args, &r, "DIFF_STOP", NFSPROC3_QZP_DIFF_STOP))
        return e;
    const qz_uint32_t st = word(r.res.status);
    if (st == 0)
        return nullptr;
    // Stopping may be repeated: ST_INVAL is taken as a stop already in effect, provided already()
    // accepts it. The start accepts ST_EXIST in the same place.
    if (already(st, ST_INVAL, gen, conn)) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: ksv diff stop already in effect", __func__);
        return nullptr;
    }
    return qzcl_nfs_err_fmt(st, "Diff Stop failed for files %d and %d at offset %llu", fh_id(fh1), fh_id(fh2),
                            static_cast<unsigned long long>(off1));
}

qz_err_t *qzcl_diff_start(int fd1, qz_uint64_t off1, int fd2, qz_uint64_t off2, qz_uint64_t len, qz_uint64_t size,
                          qz_uint32_t flags)
{
    diff_pair p;
    qz_err_t *e = p.begin(fd1, fd2, DIFF_MIN, __func__);
    if (e != nullptr)
        return e;
    const qz_uint32_t v = qzcl_nfs_of(p.a.v.conn)->qzr_max_version;
    // The common minimum was checked by begin, so this concerns only the one flag. At version 30,
    // flags 0x3 go through while 0x4 is refused with 48 as the required version.
    if ((flags & 0x4u) && v < DIFF_FLAG2_MIN)
        return gate(__func__, v, DIFF_FLAG2_MIN);
    // The request takes the connection by address and may exchange it. Working on a local copy
    // keeps the pin's own pointer as it was.
    qzcl_conn *c = p.a.v.conn;
    return qzcl_nfs_diff_start(&c, &p.a.v.fh, off1, &p.b.v.fh, off2, len, size, flags);
}

qz_err_t *qzcl_diff_status(int fd1, int fd2, qz_uint64_t off1, qz_uint64_t last_diff_num, qz_uint32_t flags,
                           qzcl_diff_result_t *out, qz_uint32_t *done)
{
    // Cleared before the files are pinned, so a bad descriptor or a refused pair also leaves an
    // empty result. The wire function clears it only after its own argument check.
    if (out != nullptr)
        *out = qzcl_diff_result_t{};
    diff_pair p;
    qz_err_t *e = p.begin(fd1, fd2, DIFF_MIN, __func__);
    if (e != nullptr)
        return e;
    qzcl_conn *c = p.a.v.conn;
    return qzcl_nfs_diff_status(&c, &p.a.v.fh, &p.b.v.fh, off1, last_diff_num, flags, out, done);
}

qz_err_t *qzcl_diff_stop(int fd1, int fd2, qz_uint64_t off1, qz_uint32_t flags)
{
    diff_pair p;
    qz_err_t *e = p.begin(fd1, fd2, DIFF_MIN, __func__);
    if (e != nullptr)
        return e;
    qzcl_conn *c = p.a.v.conn;
    // The log line is written only for a stop that succeeded, which includes one found already in
    // effect.
    if ((e = qzcl_nfs_diff_stop(&c, &p.a.v.fh, &p.b.v.fh, off1, flags)) == nullptr)
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s", __func__);
    return e;
}

// ---- Recursive delete ----

qz_err_t *qzcl_nfs_rmdir_rf_start(qzcl_conn **conn, const char *path, char *key, qz_uint32_t key_size)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || path == nullptr || key == nullptr)
        return no_conn(__func__);
    // Checked before the request is sent. The key is the handle by which the job's progress is
    // asked for later, so a delete must not be started when its key could not be returned.
    if (key_size < QZCL_JOB_KEY_MIN)
        return qz_err_fmt(QZ_ERR_UNDERFLOW, "Return key length too small, should be at least %d bytes",
                          static_cast<int>(QZCL_JOB_KEY_MIN));
    // Both forms of the start request answer with this type, which lets the status and key
    // handling below serve either one.
    reply<QZP_CLONE_START3res> r(cat_xdrproc(xdr_QZP_CLONE_START3res));
    const qz_uint64_t gen = nc->reconnect_gen;
    qz_err_t *e;
    // Version 24 gets the older request and 25 the extended one.
    if (nc->qzr_max_version >= RMDIR_RF_EXT_MIN) {
        RMDIR_RF_START_EXT3args args{};
        args.rmdir_version = 1;
        args.path = text_in(path);
        e = call(conn, nfsproc3_rmdir_rf_start_ext_3, &args, &r, "RMDIR_RF_START_EXT", NFSPROC3_RMDIR_RF_START_EXT);
    } else {
        // The older procedure's argument is the string itself, so what is passed is the address of
        // this pointer and not of a structure.
        char *args = text_in(path);
        e = call(conn, nfsproc3_rmdir_rf_3, &args, &r, "RMDIR_RF_START", NFSPROC3_RMDIR_RF);
    }
    if (e != nullptr)
        return e;
    const qz_uint32_t st = word(r.res.status);
    if (st != 0) {
        // A job found already started is not an error, and its key is still taken from this same
        // reply, so the caller can follow it like a new one.
        if (!already(st, ST_EXIST, gen, conn))
            return qzcl_nfs_err_fmt(st, "nfs rmdir_rf start failed");
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: already started", __func__);
    }
    return copy_key(__func__, r.res.key, key, key_size);
}

qz_err_t *qzcl_nfs_rmdir_rf_status(qzcl_conn **conn, const char *key, qz_uint32_t *state)
{
    if (nc_of(conn) == nullptr || key == nullptr)
        return no_conn(__func__);
    if (state == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Return status pointer is NULL");
    char *args = text_in(key);
    reply<QZP_CLONE_STATUS3res> r(cat_xdrproc(xdr_QZP_CLONE_STATUS3res));
    if (qz_err_t *e = call(conn, nfsproc3_rmdir_rf_status_3, &args, &r, "RMDIR_RF_STATUS", NFSPROC3_RMDIR_RF_STATUS))
        return e;
    *state = r.res.done ? 1 : 0;
    // *state has already been set from the reply's done mark, even if this status turns out to be
    // an error. A failed call or a refused argument leaves it untouched.
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "nfs rmdir_rf status");
    return nullptr;
}

qz_err_t *qzcl_rmdir_rf_start(int cd, const char *path, char *key, qz_uint32_t key_size)
{
    qzcl_remote_pin p(cd);
    // The pin's error has to be tested before p.nc() or p.c is used.
    if (p.err != nullptr)
        return p.err;
    // A null path shares the message of an overlong one.
    if (path == nullptr || qz_strnlen(path, PATH_MAX_CHARS + 1) > PATH_MAX_CHARS)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "pathname too long");
    qz_err_t *err = nullptr;
    const qzcl_remote_core_ops_t *o = ops_or(&err, __func__);
    if (o == nullptr)
        return err;
    const qz_uint32_t v = p.nc()->qzr_max_version;
    if (v < RMDIR_RF_MIN)
        return version_refused("Recursive Directory Delete", v, RMDIR_RF_MIN,
                               "Recursive directory delete not supported in this version.");
    if ((err = check_su(p.c, path, "Recursive delete")) != nullptr)
        return err;
    qzcl_fh_t fh{};
    // The handle is not used afterwards. The lookup stops a path that does not resolve before
    // anything is deleted, and as it takes p.c by address, it has to come before api_path and the
    // start, which work on the resulting connection.
    if ((err = o->resolve_flags(&p.c, path, QZCL_JOBS_RESOLVE_REFERRAL, &fh)) != nullptr)
        return err;
    // Leaves 64 bytes beyond the longest accepted path for what api_path may add; its error ends
    // the request before the start.
    char api[PATH_MAX_CHARS + 64];
    if ((err = api_path(p.c, path, api, sizeof api)) != nullptr)
        return err;
    if ((err = qzcl_nfs_rmdir_rf_start(&p.c, api, key, key_size)) != nullptr)
        return err;
    // Flushed only after the start was accepted, since remembered lookups may name entries that
    // the job is now removing. A refused start leaves the cache alone.
    o->cache_flush();
    qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: Started rmdir_rf from path [%s]", __func__, path);
    return nullptr;
}

qz_err_t *qzcl_rmdir_rf_status(int cd, const char *key, qz_uint32_t *state, const char *path)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    qz_err_t *err = nullptr;
    const qzcl_remote_core_ops_t *o = ops_or(&err, __func__);
    if (o == nullptr)
        return err;
    const qz_uint32_t v = p.nc()->qzr_max_version;
    if (v < RMDIR_RF_MIN)
        return version_refused("Recursive Directory Delete", v, RMDIR_RF_MIN,
                               "Recursive directory delete not supported in this version.");
    // The key is limited to QZCL_JOB_KEY_MIN characters, and the bounded scan stops one past that.
    if (key == nullptr || qz_strnlen(key, QZCL_JOB_KEY_MIN + 1) > QZCL_JOB_KEY_MIN)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Key Length too long");
    err = qzcl_nfs_rmdir_rf_status(&p.c, key, state);
    // Only QZ_ERR_UNMATCHED with a path at hand goes on to the second opinion. Without a path the
    // caller gets the error itself. A null state was already refused by the wire function with
    // another error, so it can be written below.
    if (err == nullptr || qz_errno(err) != QZ_ERR_UNMATCHED || path == nullptr)
        return err;
    // The appliance forgot the job: the tree being gone says it finished.
    qzcl_fh_t fh{};
    // The cache must be bypassed here: a remembered lookup could answer for a tree that is already
    // gone and turn a finished delete into an error.
    qz_err_t *r = o->resolve_flags(&p.c, path, QZCL_JOBS_RESOLVE_NOCACHE, &fh);
    // The path still resolves although the job is unknown, so the delete cannot be called
    // finished, and an I/O error is returned.
    if (r == nullptr)
        return qz_err_fmt(QZ_ERR_IO, "Path resolved with status %d after recursive directory delete", 0);
    // Only a path that is not found counts as finished. Another lookup error says nothing about
    // the tree and is passed on, with *state not set to 1.
    if (qz_errno(r) != QZ_ERR_UNMATCHED)
        return r;
    *state = 1;
    return nullptr;
}

// ---- Remote files ----

namespace {

// A remote file's create or remove: the path and the other appliance's
// name as sent, through the HA retry.
template <typename R>
qz_err_t *remfile_call(qzcl_conn **conn, enum clnt_stat (*stub)(QZP_REMFILECREATE3args *, R *, CLIENT *),
                       reply<R> *r, const char *log_name, qz_uint32_t proc, const char *func, const char *path,
                       const char *host, qz_uint64_t *gen, qz_uint32_t *st)
{
    // args.host points into this buffer, so it has to live until ha_call returns, repeated passes
    // included.
    char dst[1025];
    if (qz_err_t *e = dest_host(host, dst, sizeof dst))
        return e;
    QZP_REMFILECREATE3args args{};
    args.host = dst;
    args.path = text_in(path);
    // Both create and remove ask for the HA retry without condition, unlike the file operation,
    // which does so for one operation only.
    return ha_call(conn, stub, &args, r, log_name, proc, true, func, "dst", dst, path, gen, st);
}

}  // namespace

qz_err_t *qzcl_nfs_remfilecreate(qzcl_conn **conn, const char *path, const char *host, qzcl_fh_t *fh)
{
    if (nc_of(conn) == nullptr || path == nullptr || host == nullptr || fh == nullptr)
        return no_conn(__func__);
    reply<QZP_REMFILECREATE3res> r(cat_xdrproc(xdr_QZP_REMFILECREATE3res));
    qz_uint64_t gen = 0;
    qz_uint32_t st = 0;
    if (qz_err_t *e = remfile_call(conn, nfsproc3_qzp_remfilecreate_3, &r, "REMFILECREATE",
                                   NFSPROC3_QZP_REMFILECREATE, __func__, path, host, &gen, &st))
        return e;
    // No status counts as done already here, so gen goes unused: a file that exists is an error,
    // because the caller needs the handle that only a successful answer brings.
    if (st != 0)
        return qzcl_nfs_err_fmt(st, "nfs remfilecreate start failed result");
    // The handle lies inside the reply, so it is copied to the caller before r goes out of scope.
    qzcl_copy_nfs_file_handle(fh, &r.res.QZP_REMFILECREATE3res_u.resok.rem_fh);
    return nullptr;
}

qz_err_t *qzcl_nfs_remfiledelete(qzcl_conn **conn, const char *path, const char *host)
{
    if (nc_of(conn) == nullptr || path == nullptr || host == nullptr)
        return no_conn(__func__);
    reply<QZP_REMFILEREMOVE3res> r(cat_xdrproc(xdr_QZP_REMFILEREMOVE3res));
    qz_uint64_t gen = 0;
    qz_uint32_t st = 0;
    if (qz_err_t *e = remfile_call(conn, nfsproc3_qzp_remfileremove_3, &r, "REMFILEDELETE",
                                   NFSPROC3_QZP_REMFILEREMOVE, __func__, path, host, &gen, &st))
        return e;
    if (st == 0)
        return nullptr;
    // A missing file is the state the remove was meant to reach, so a repeated remove can succeed
    // if already() accepts the status.
    if (already(st, ST_NOENT, gen, conn)) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: already deleted", __func__);
        return nullptr;
    }
    return qzcl_nfs_err_fmt(st, "nfs remfiledelete failed");
}

qz_err_t *qzcl_nfs_remote_fileop(qzcl_conn **conn, const qzcl_remote_fileop_args_t *a,
                                 qzcl_remote_fileop_result_t *result)
{
    if (nc_of(conn) == nullptr || a == nullptr || result == nullptr)
        return no_conn(__func__);
    QZP_REMFILEOPS3args args{};
    args.rem_op = static_cast<nfsstat3>(a->op);
    args.rem_value = a->value;
    // The request's texts are the caller's fixed buffers: never read past them.
    char host[sizeof a->target_host], tpath[sizeof a->target_path], lpath[sizeof a->local_path];
    // The copies also stay valid through the repeated passes of ha_call, which sends the same args
    // again each time.
    qz_safe_strncpy(host, a->target_host, sizeof host);
    qz_safe_strncpy(tpath, a->target_path, sizeof tpath);
    qz_safe_strncpy(lpath, a->local_path, sizeof lpath);
    args.target_host = host;
    args.target_path = tpath;
    args.local_path = lpath;
    args.fh1 = fh_in(&a->fh1);
    args.fh2 = fh_in(&a->fh2);
    args.rem_word = 1;
    reply<QZP_REMFILEOPS3res> r(cat_xdrproc(xdr_QZP_REMFILEOPS3res));
    qz_uint64_t gen = 0;
    qz_uint32_t st = 0;
    // Only operation 0 is repeated on the HA failover status. For 1 and 2 the first such status
    // comes back at once as ST_IO.
    if (qz_err_t *e = ha_call(conn, nfsproc3_qzp_remfileops_3, &args, &r, "REM_FILE_OPS", NFSPROC3_QZP_REMFILEOPS,
                              a->op == 0, __func__, "tgt", host, tpath, &gen, &st))
        return e;
    if (st != 0)
        return qzcl_nfs_err_fmt(st, "nfs remote file op failed");
    const QZP_REMFILEOPS3resok &ok = r.res.QZP_REMFILEOPS3res_u.resok;
    // The caller's result is filled only after a zero status and is otherwise left as it was.
    qzcl_copy_nfs_file_handle(&result->fh1, &ok.fh1);
    qzcl_copy_nfs_file_handle(&result->fh2, &ok.fh2);
    result->value[0] = ok.rem_result1;
    result->value[1] = ok.rem_result2;
    return nullptr;
}

qz_err_t *qzcl_remfilecreate(int cd, const char *path, const char *host, int *dst_fd)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    if (path == nullptr || host == nullptr || dst_fd == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: missing argument", __func__);
    if (qz_strnlen(path, PATH_MAX_CHARS + 1) > PATH_MAX_CHARS)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "dst_path too long");
    qz_err_t *err = nullptr;
    const qzcl_remote_core_ops_t *o = ops_or(&err, __func__);
    if (o == nullptr)
        return err;
    qzcl_file *f = nullptr;
    int fd = -1;
    // The file and its descriptor are claimed before the request is sent. From here on a failure
    // must go through remfile_undo, and a success through remfile_finish with the remote handle.
    if ((err = o->remfile_claim(p.c, path, host, &f, &fd)) != nullptr)
        return err;
    progress_reset(f);
    qzcl_fh_t fh{};
    err = qzcl_nfs_remfilecreate(&p.c, path, host, &fh);
    if (err != nullptr) {
        // Gives the claim back. *dst_fd is not written on this path, so the caller does not
        // receive a descriptor for a file that was not created.
        o->remfile_undo(f);
        return err;
    }
    o->remfile_finish(f, &fh);
    *dst_fd = fd;
    return nullptr;
}

qz_err_t *qzcl_remfiledelete(int cd, const char *path, const char *host)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    if (path == nullptr || host == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: missing argument", __func__);
    qz_err_t *err = nullptr;
    const qzcl_remote_core_ops_t *o = ops_or(&err, __func__);
    if (o == nullptr)
        return err;
    if ((err = qzcl_nfs_remfiledelete(&p.c, path, host)) != nullptr)
        return err;
    // Runs only after the remove succeeded, or was found already done, so open files are not
    // marked because of a failed request.
    o->mark_files_under_path(host, path, 1);
    return nullptr;
}

qz_err_t *qzcl_remote_fileop(int cd, qzcl_remote_fileop_args_t *args, qzcl_remote_fileop_result_t *result)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    if (args == nullptr || result == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: missing argument", __func__);
    qz_err_t *err = nullptr;
    const qzcl_remote_core_ops_t *o = ops_or(&err, __func__);
    if (o == nullptr)
        return err;
    // Operations 0, 1 and 2 are accepted; a larger value is refused before any lookup or request.
    if (args->op > 2)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%d does not match supported REM_FILECOPY operations)",
                          static_cast<int>(args->op));
    char local[sizeof args->local_path];
    qz_safe_strncpy(local, args->local_path, sizeof local);
    // Operation 0 works on the local file by handle, so its path is resolved into the caller's
    // args->fh2. This is why args is not const, and why the caller sees that field changed.
    if (args->op == 0 && (err = o->resolve_flags(&p.c, local, 0, &args->fh2)) != nullptr)
        return err;
    qzcl_vplovi_set_job(cd, 4, local);
    // Zeroed first: if no get_params operation is registered, the bypass word reads 0 and the
    // cache lock is taken.
    qz_uint32_t words[8] = {};
    if (auto gp = qzcl_remote_op(&qzcl_remote_core_ops_t::get_params); gp != nullptr) {
        qzcl_remote_global_guard g;
        gp(words);
    }
    const bool skip_mutex = words[QZCL_PARAM_BYPASS_CACHE_LOCK] != 0;
    // A stale handle gets one second chance. Pass 0 ending in QZ_ERR_STALE flushes the cache, and
    // pass 1 resolves fh2 again for operation 0 and repeats the request; whatever pass 1 gives is
    // returned, even another stale status.
    for (int pass = 0; pass < 2; pass++) {
        // Must follow the flush, or the lookup could give back the same stale handle. Operations 1
        // and 2 send their handles again unchanged.
        if (pass == 1 && args->op == 0 && (err = o->resolve_flags(&p.c, local, 0, &args->fh2)) != nullptr) {
            qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s: Lookup err(%d)", __func__, static_cast<int>(qz_errno(err)));
            return err;
        }
        // The call runs without "qzcl cache mutex": a redirection or a
        // bounce inside it resolves paths, which takes it.
        err = qzcl_nfs_remote_fileop(&p.c, args, result);
        if (err == nullptr || qz_errno(err) != QZ_ERR_STALE || pass == 1)
            return err;
        // cache_flush_locked expects the lock to be held by its caller, unless the parameter says
        // that the cache lock is bypassed; the same flag guards the unlock.
        if (!skip_mutex)
            o->cache_lock();
        o->cache_flush_locked();
        if (!skip_mutex)
            o->cache_unlock();
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s: Received estale. Flushing cache and retrying.\n", __func__);
    }
    return err;
}

// ---- Image sets ----

qz_err_t *qzcl_nfs_imageset_op(qzcl_conn **conn, const qzcl_imageset_args_t *a, qzcl_imageset_result_t *result)
{
    if (nc_of(conn) == nullptr || a == nullptr || result == nullptr)
        return no_conn(__func__);
    QZP_IMAGESETOPS3args args{};
    char t1[sizeof a->text1], t2[sizeof a->text2], t3[sizeof a->text3], t4[sizeof a->text4];
    char p1[sizeof a->path[0]], p2[sizeof a->path[0]], p3[sizeof a->path[0]];
    // Bounded copies keep the request from reading past the caller's fixed arrays. They are locals
    // because args holds only pointers to them until the call returns.
    qz_safe_strncpy(t1, a->text1, sizeof t1);
    qz_safe_strncpy(t2, a->text2, sizeof t2);
    qz_safe_strncpy(t3, a->text3, sizeof t3);
    qz_safe_strncpy(t4, a->text4, sizeof t4);
    qz_safe_strncpy(p1, a->path[0], sizeof p1);
    qz_safe_strncpy(p2, a->path[1], sizeof p2);
    qz_safe_strncpy(p3, a->path[2], sizeof p3);
    args.img_op = static_cast<nfsstat3>(a->op);
    args.img_value = a->value;
    args.img_text1 = t1;
    args.img_text2 = t2;
    args.img_text3 = t3;
    args.img_text4 = t4;
    // The wire carries the second and third paths exchanged.
    args.img_path1 = p1;
    args.img_path2 = p3;
    args.img_path3 = p2;
    args.fh1 = fh_in(&a->fh1);
    args.fh2 = fh_in(&a->fh2);
    args.img_value1 = a->values[0];
    args.img_value2 = a->values[1];
    args.img_value3 = a->values[2];
    // The three blocks are copied as raw bytes, each with the size of its wire field, so a zero
    // byte does not end them.
    std::memcpy(args.img_bytes64, a->block64, sizeof args.img_bytes64);
    std::memcpy(args.img_bytes32, a->block32, sizeof args.img_bytes32);
    std::memcpy(args.img_data, a->block4096, sizeof args.img_data);
    args.img_word = 1;
    reply<QZP_IMAGESETOPS3res> r(cat_xdrproc(xdr_QZP_IMAGESETOPS3res));
    if (qz_err_t *e = call(conn, nfsproc3_qzp_imagesetops_3, &args, &r, "IMAGESET_OPS", NFSPROC3_QZP_IMAGESETOPS))
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "nfs imageset op failed");
    const QZP_IMAGESETOPS3resok &ok = r.res.QZP_IMAGESETOPS3res_u.resok;
    // Each 64-bit result is split into two words, high half first: an img_result1 of
    // 0x0000000500000007 gives w[0] = 5 and w[1] = 7.
    result->w[0] = static_cast<qz_uint32_t>(ok.img_result1 >> 32);
    result->w[1] = static_cast<qz_uint32_t>(ok.img_result1);
    result->w[2] = static_cast<qz_uint32_t>(ok.img_result2 >> 32);
    result->w[3] = static_cast<qz_uint32_t>(ok.img_result2);
    return nullptr;
}

qz_err_t *qzcl_imageset_op(int cd, const qzcl_imageset_args_t *args, qzcl_imageset_result_t *result)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    // Null arguments are left to the wire function, which tests them before reading; this level
    // only pins the connection.
    return qzcl_nfs_imageset_op(&p.c, args, result);
}
