// File copy (the appliance replicates an open source file, whole or a
// region, into an open destination file), its status, stop and
// statistics, the file-copy hints and the synthesis information.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "remote/qzcl_nfs3_files_call.h"
#include "remote/qzcl_nfs3_jobs.h"
#include "remote/qzcl_nfs3_meta.h"
#include "remote/qzcl_nfs3_query.h"
#include "remote/qzcl_remote_ops.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"
#include "runtime/qz_time.h"

using namespace qzcl_nfs_wrap;
using namespace qzcl_jobs;

namespace {

// Lowest values of the connection's qzr_max_version at which each request is used. Below
// COPY_EXT_MIN the start falls back to the older procedure; for the other limits the call is
// refused.
constexpr qz_uint32_t COPY_EXT_MIN = 25, COPY_REGION_MIN = 29, STATS_MIN = 13, STATS_EXT_MIN = 52, HINTS_MIN = 17;
constexpr qz_uint32_t ST_NOT_LOCAL = 71, ST_NOSPC = 28, ST_STREAM_LIMIT = 5001;
// The library code that the status table gives for ST_NOT_LOCAL. Raw replies are compared with the
// status, finished errors with this code, so the two and the table row must change together.
constexpr qz_errno_t ERR_NOT_LOCAL_NODE = 5545;
constexpr int START_ATTEMPTS = 6;
// Marks a count no answer has supplied yet. It is also the largest 64-bit value, so it must be
// tested for before comparing sizes, and it serves as the ceiling when a region's end would
// overflow.
constexpr qz_uint64_t UNKNOWN = ~0ull;
constexpr qz_uint32_t STALL_DEFAULT_S = 330;
constexpr size_t PATH_MAX_CHARS = 1024;

// What a destination's copy is known to have done, kept from the copy's
// start for its status, stop and statistics (the client core's file
// record has no room for it).  An entry is the file slot's while it holds
// the same handle: a slot reused for another file starts afresh.
struct progress {
    // copied starts at 0 and not at UNKNOWN because answers are compared with it directly by size;
    // starting at UNKNOWN, no answer could ever raise it.
    qz_uint64_t copied = 0, size = UNKNOWN, post = UNKNOWN, nw = UNKNOWN, duration = UNKNOWN;
    // Empty means that no alternate host was given, and the host of the destination's connection
    // is used instead.
    char alt_host[257] = {};
    qzcl_fh_t fh{};
};
// Guards g_progress. It is held for a single lookup, write or erase and not across remote calls,
// so a slow appliance does not block work on other files.
std::mutex g_mu;
std::map<const qzcl_file *, progress> g_progress;

// The lengths are compared first and bounded by QZCL_FH_MAX, so memcmp cannot read past either
// handle's data.
bool same_fh(const qzcl_fh_t &a, const qzcl_fh_t &b)
{
    return a.len == b.len && a.len <= QZCL_FH_MAX && std::memcmp(a.data, b.data, a.len) == 0;
}

// Returns a copy, so callers work on it without the lock and must store() it to keep a change.
// With no entry, or an entry whose handle belongs to another file, the result is a fresh record
// with unknown counts; the map itself is left as it was.
progress snapshot(const file_pin &dst)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_progress.find(dst.f);
    if (it != g_progress.end() && same_fh(it->second.fh, dst.v.fh))
        return it->second;
    progress fresh{};
    fresh.fh = dst.v.fh;
    return fresh;
}

// Replaces the whole entry, alternate host included, so p should come from a snapshot() unless the
// old record is meant to go. The handle is stamped here, which is what later lets snapshot()
// recognise the entry.
void store(const file_pin &dst, progress p)
{
    p.fh = dst.v.fh;
    std::lock_guard<std::mutex> g(g_mu);
    g_progress[dst.f] = p;
}

// Merges a new answer into a cached count so that a known value does not go down. fold(UNKNOWN,
// 500) gives 500 and fold(500, 300) stays 500. Without the first test UNKNOWN, being the largest
// value, would win forever.
qz_uint64_t fold(qz_uint64_t cached, qz_uint64_t answer)
{
    return cached == UNKNOWN ? answer : (answer > cached ? answer : cached);
}

// The host a destination's copy goes to: its alternate host, else the
// host of its connection; QFC names replaced.
qz_err_t *copy_host(const file_pin &dst, char *out, size_t size)
{
    const progress p = snapshot(dst);
    return dest_host(p.alt_host[0] != '\0' ? p.alt_host : conn_host(dst.v.conn), out, size);
}

// The connection descriptor of an open file, pinned and released at once.
qz_err_t *cd_of_file(int fd, int *cd)
{
    qz_err_t *err = nullptr;
    // The operations table is fetched here just to fail early with its error; nothing in it is
    // called.
    const qzcl_remote_core_ops_t *o = ops_or(&err, __func__);
    if (o == nullptr)
        return err;
    file_pin f;
    if ((err = f.pin(fd, file_pin::ANY)) != nullptr)
        return err;
    *cd = f.v.cd;
    return nullptr;
}

// Common sender of both hint requests: type 1 records a replica, type 0 sets a base file. The
// meaning of the three texts and the flag depends on the type, so their order is fixed by the two
// callers.
qz_err_t *hints(qzcl_conn **conn, qz_uint32_t type, const char *t1, const char *t2, const char *t3, qz_uint32_t flag)
{
    if (nc_of(conn) == nullptr)
        return no_conn("qzcl_nfs_filecopy_hints");
    QZP_FILECOPY_HINTS3args args{};
    // The type and flag are plain numbers carried in fields declared as nfsstat3, hence the casts;
    // they are not statuses.
    args.hint_type = static_cast<nfsstat3>(type);
    args.hint_text1 = text_in(t1);
    args.hint_text2 = text_in(t2);
    args.hint_text3 = text_in(t3);
    args.hint_flag = static_cast<nfsstat3>(flag);
    reply<QZP_FILECOPY_HINTS3res> r(cat_xdrproc(xdr_QZP_FILECOPY_HINTS3res));
    if (qz_err_t *e = call(conn, nfsproc3_qzp_filecopy_hints_3, &args, &r, "SET_FILECOPY_HINTS",
                           NFSPROC3_QZP_FILECOPY_HINTS))
        return e;
    // The reply has an outer status and, when that is 0, a second one inside resok. The inner one
    // is read only after the outer is 0, because the union holds resok only then. Both must be 0
    // for success.
    qz_uint32_t st = word(r.res.status);
    if (st == 0)
        st = word(r.res.QZP_FILECOPY_HINTS3res_u.resok.status);
    return st == 0 ? nullptr : qzcl_nfs_err_fmt(st, "Set Filecopy Hints failed");
}

// The pin, gate, restriction check and resolution the hint and synthesis
// calls share.
qz_err_t *hint_begin(qzcl_remote_pin &p, const char *func, const char *label, const char *src)
{
    // The pin's error has to be looked at before p.nc() or p.c is used below.
    if (p.err != nullptr) {
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s(): qzcl_get_conn failed, Error[%d]: %s", func,
               static_cast<int>(qz_errno(p.err)), qz_errstr(p.err));
        return p.err;
    }
    qz_err_t *err = nullptr;
    const qzcl_remote_core_ops_t *o = ops_or(&err, func);
    if (o == nullptr)
        return err;
    if (src == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "file information is missing");
    // The scan stops after 1025 characters, enough to tell a path of 1024, which is accepted, from
    // a longer one, without walking an unbounded string.
    if (qz_strnlen(src, PATH_MAX_CHARS + 1) > PATH_MAX_CHARS)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "pathname too long");
    const qz_uint32_t v = p.nc()->qzr_max_version;
    // A null label, as qzcl_set_base_file passes, skips the version gate and makes check_su use
    // the name "Set Base File".
    if (label != nullptr && v < HINTS_MIN)
        return version_refused(label, v, HINTS_MIN, "Incompatible Version");
    if ((err = check_su(p.c, src, label != nullptr ? label : "Set Base File")) != nullptr)
        return err;
    // The resolved handle is dropped, since the requests that follow send paths. The connection
    // pointer goes in by address, and callers go on with p.c as it stands after this call.
    qzcl_fh_t fh{};
    return o->resolve_flags(&p.c, src, QZCL_JOBS_RESOLVE_REFERRAL, &fh);
}

}  // namespace

// Forgets a slot's record whatever handle it holds. Erasing a slot that has no record does
// nothing.
void qzcl_jobs::progress_reset(const qzcl_file *f)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_progress.erase(f);
}

// ---- Procedure halves ----

qz_err_t *qzcl_nfs_filecopy_start(qzcl_conn **conn, const qzcl_fh_t *src, qz_uint64_t offset, qz_uint64_t length,
                                  const qzcl_fh_t *dst, const char *host)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || src == nullptr || dst == nullptr || host == nullptr)
        return no_conn(__func__);
    const qz_uint32_t v = nc->qzr_max_version;
    const bool region = offset != 0 || length != 0;
    if (region && v < COPY_REGION_MIN)
        return version_refused("Filecopy Start", v, COPY_REGION_MIN,
                               "Cannot do region filecopy with an unsupported QZOS version");
    char dhost[1025];
    if (qz_err_t *e = dest_host(host, dhost, sizeof dhost))
        return e;
    // Read before the call so that already() is given the reconnect count from before the request
    // was sent, which it needs for judging a status of "exists" in the reply.
    const qz_uint64_t gen = nc->reconnect_gen;
    reply<nfsstat3> r(cat_xdrproc(xdr_nfsstat3));
    qz_err_t *e;
    if (v < COPY_EXT_MIN) {
        QZP_REPL_START3args args{};
        args.source = fh_in(src);
        args.dest = fh_in(dst);
        args.host = dhost;
        e = call(conn, nfsproc3_qzp_repl_start_3, &args, &r, "FILECOPY_START", NFSPROC3_QZP_REPL_START);
    } else {
        FILECOPY_START_EXT3args args{};
        // Versions 25 to 28 are sent layout 1 and from 29 on layout 2. The region words are filled
        // in just for a region, which the check above has already limited to 29 and later.
        args.copy_version = v < COPY_REGION_MIN ? 1 : 2;
        args.source = fh_in(src);
        args.dest = fh_in(dst);
        args.host = dhost;
        // Each 64-bit value goes out as its high half and then its low half: offset 0x100000002
        // becomes 1 and 2. The array is declared outside the region test because args keeps a
        // pointer to it that must stay valid until call() has encoded the request.
        qz_uint32_t words[4] = {static_cast<qz_uint32_t>(offset >> 32), static_cast<qz_uint32_t>(offset),
                                static_cast<qz_uint32_t>(length >> 32), static_cast<qz_uint32_t>(length)};
        if (region) {
            args.ext_words.ext_words_len = 4;
            args.ext_words.ext_words_val = words;
        }
        e = call(conn, nfsproc3_filecopy_start_ext_3, &args, &r, "FILECOPY_START_EXT", NFSPROC3_FILECOPY_START_EXT);
    }
    if (e != nullptr)
        return e;
    const qz_uint32_t st = word(r.res);
    if (st == 0)
        return nullptr;
    if (already(st, ST_EXIST, gen, conn)) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: already started", __func__);
        return nullptr;
    }
    // The stream counts tell a full replication stream table from other
    // refusals.
    qzcl_stream_counts_t counts{};
    // The connection is looked up again through conn, as call() had the pointer's address and may
    // have left another connection there.
    if (qzcl_qzp_get_stream_counts(nc_of(conn)->cd, &counts) != nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid Input");
    // Two replies count as the stream limit: the explicit status 5001, and status 28 when w[21]
    // has reached w[2]. A plain 28 falls through to the general message. The wording differs, but
    // the error code still comes from the status table.
    if (st == ST_STREAM_LIMIT || (st == ST_NOSPC && counts.w[21] >= counts.w[2]))
        return qzcl_nfs_err_fmt(st, "nfs filecopy start failed with replication stream limit exceeded");
    if (st == ST_NOT_LOCAL)
        return qzcl_nfs_err_fmt(st, "nfs filecopy start failed with file not local error");
    return qzcl_nfs_err_fmt(st, "nfs filecopy start failed");
}

// Asks once and does not wait. The two outputs are written only on success, so after an error they
// hold what the caller put there.
qz_err_t *qzcl_nfs_filecopy_status(qzcl_conn **conn, const qzcl_fh_t *dst, const char *host,
                                   qz_uint64_t *bytes_copied, qz_uint64_t *size)
{
    if (nc_of(conn) == nullptr || dst == nullptr || host == nullptr || bytes_copied == nullptr || size == nullptr)
        return no_conn(__func__);
    char dhost[1025];
    if (qz_err_t *e = dest_host(host, dhost, sizeof dhost))
        return e;
    // The request reuses the directory-operation arguments: dir carries the destination's handle
    // and name the host, not a file name. The stop and the plain statistics requests are built the
    // same way.
    diropargs3 args{};
    args.dir = fh_in(dst);
    args.name = dhost;
    reply<QZP_REPL_STATUS3res> r(cat_xdrproc(xdr_QZP_REPL_STATUS3res));
    if (qz_err_t *e = call(conn, nfsproc3_qzp_repl_status_3, &args, &r, "FILECOPY_STATUS", NFSPROC3_QZP_REPL_STATUS))
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "nfs filecopy status failed");
    const QZP_REPL_STATUS3resok &ok = r.res.QZP_REPL_STATUS3res_u.resok;
    // The request can succeed while the copy it asks about has failed, so this second status is
    // tested before the counts are taken.
    if (ok.copy_status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(ok.copy_status), "filecopy operation failed");
    *bytes_copied = ok.bytes_copied;
    *size = ok.file_size;
    return nullptr;
}

qz_err_t *qzcl_nfs_filecopy_stop(qzcl_conn **conn, const qzcl_fh_t *dst, const char *host)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || dst == nullptr || host == nullptr)
        return no_conn(__func__);
    char dhost[1025];
    if (qz_err_t *e = dest_host(host, dhost, sizeof dhost))
        return e;
    diropargs3 args{};
    args.dir = fh_in(dst);
    args.name = dhost;
    reply<nfsstat3> r(cat_xdrproc(xdr_nfsstat3));
    // As for the start, the count from before the call is what already() gets. Here the status it
    // weighs is "no such file", which then counts as a copy that is already stopped.
    const qz_uint64_t gen = nc->reconnect_gen;
    if (qz_err_t *e = call(conn, nfsproc3_qzp_repl_stop_3, &args, &r, "FILECOPY_STOP", NFSPROC3_QZP_REPL_STOP))
        return e;
    const qz_uint32_t st = word(r.res);
    if (st == 0)
        return nullptr;
    if (already(st, ST_NOENT, gen, conn)) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: already stopped", __func__);
        return nullptr;
    }
    return qzcl_nfs_err_fmt(st, "nfs filecopy stop failed");
}

qz_err_t *qzcl_nfs_get_filecopy_stats(qzcl_conn **conn, const qzcl_fh_t *dst, const char *host,
                                      qzcl_filecopy_stats_t *stats)
{
    if (nc_of(conn) == nullptr || dst == nullptr || host == nullptr || stats == nullptr)
        return no_conn(__func__);
    char dhost[1025];
    if (qz_err_t *e = dest_host(host, dhost, sizeof dhost))
        return e;
    diropargs3 args{};
    args.dir = fh_in(dst);
    args.name = dhost;
    reply<QZP_GET_FILECOPY_STATS3res> r(cat_xdrproc(xdr_QZP_GET_FILECOPY_STATS3res));
    if (qz_err_t *e = call(conn, nfsproc3_qzp_get_filecopy_stats_3, &args, &r, "GET_FILECOPY_STATS",
                           NFSPROC3_QZP_GET_FILECOPY_STATS))
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "nfs get filecopy stats failed");
    const QZP_GET_FILECOPY_STATS3resok &ok = r.res.QZP_GET_FILECOPY_STATS3res_u.resok;
    if (ok.stats_status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(ok.stats_status), "get filecopy stats failed");
    stats->size = ok.size;
    stats->pre_lc_bytes = ok.pre_lc_bytes;
    // This request supplies neither the post_lc_bytes nor the duration, so both are set to 0. When
    // folded into a record that already knows them, a 0 leaves the known values in place.
    stats->post_lc_bytes = 0;
    stats->nw_bytes = ok.nw_bytes;
    stats->duration = 0;
    return nullptr;
}

qz_err_t *qzcl_nfs_get_filecopy_stats_ext(qzcl_conn **conn, const qzcl_fh_t *dst, const char *host,
                                          qzcl_filecopy_stats_t *stats)
{
    if (nc_of(conn) == nullptr || dst == nullptr || host == nullptr || stats == nullptr)
        return no_conn(__func__);
    char dhost[1025];
    if (qz_err_t *e = dest_host(host, dhost, sizeof dhost))
        return e;
    QZP_GET_FILECOPY_STATS_EXT3args args{};
    // Layout 1 is asked for, and the reply must name the same layout before its union is read;
    // another version would mean that resok is not what the union holds.
    args.stats_version = static_cast<nfsstat3>(1);
    args.dest = fh_in(dst);
    args.host = dhost;
    reply<QZP_GET_FILECOPY_STATS_EXT3res> r(cat_xdrproc(xdr_QZP_GET_FILECOPY_STATS_EXT3res));
    if (qz_err_t *e = call(conn, nfsproc3_qzp_get_filecopy_stats_ext_3, &args, &r, "GET_FILECOPY_STATS_EXT",
                           NFSPROC3_QZP_GET_FILECOPY_STATS_EXT))
        return e;
    const qz_uint32_t version = word(r.res.stats_version);
    if (version != 1)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "RPC version doesn't match, actual = %d, expected = %d",
                          static_cast<int>(version), 1);
    const QZP_GET_FILECOPY_STATS_EXT3resok &ok = r.res.QZP_GET_FILECOPY_STATS_EXT3res_u.resok;
    // The extended reply carries two statuses, and the counts are used only when both are OK. Both
    // report under the same message, so the text does not tell which one failed.
    if (ok.stats_status1 != NFS3_OK)
        return qzcl_nfs_err_fmt(word(ok.stats_status1), "Extended filecopy stats failed");
    if (ok.stats_status2 != NFS3_OK)
        return qzcl_nfs_err_fmt(word(ok.stats_status2), "Extended filecopy stats failed");
    stats->size = ok.size;
    stats->pre_lc_bytes = ok.pre_lc_bytes;
    stats->post_lc_bytes = ok.post_lc_bytes;
    stats->nw_bytes = ok.nw_bytes;
    stats->duration = ok.duration;
    return nullptr;
}

// Type 1 hint: source path, destination path, destination host, flag 0. The connection itself is
// checked in hints().
qz_err_t *qzcl_nfs_filecopy_record_replica(qzcl_conn **conn, const char *src, const char *dst, const char *dst_host)
{
    if (src == nullptr || dst == nullptr || dst_host == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "file information is missing");
    return hints(conn, 1, src, dst, dst_host, 0);
}

// Type 0 hint with flag 1. The source goes first and the base second, the reverse of this
// function's own parameter order.
qz_err_t *qzcl_nfs_set_base_file(qzcl_conn **conn, const char *base, const char *src)
{
    if (src == nullptr || base == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "file information is missing");
    return hints(conn, 0, src, base, "", 1);
}

qz_err_t *qzcl_nfs_get_filecopy_synth_info(qzcl_conn **conn, const char *src, const char *dst_host,
                                           qz_uint32_t *synth_repl, qz_uint64_t *num_basefiles,
                                           qz_uint64_t *basefiles_usable)
{
    if (nc_of(conn) == nullptr || src == nullptr || dst_host == nullptr || synth_repl == nullptr ||
        num_basefiles == nullptr || basefiles_usable == nullptr)
        return no_conn(__func__);
    *synth_repl = 0;
    *num_basefiles = 0;
    *basefiles_usable = 0;
    // The outputs were zeroed above, after the null checks, so a failed request leaves zeros and
    // not old values.
    QZP_FILECOPY_SYNTH_INFO3args args{};
    args.source_path = text_in(src);
    args.host = text_in(dst_host);
    reply<QZP_FILECOPY_SYNTH_INFO3res> r(cat_xdrproc(xdr_QZP_FILECOPY_SYNTH_INFO3res));
    if (qz_err_t *e = call(conn, nfsproc3_qzp_filecopy_synth_info_3, &args, &r, "GET_SYNTH_INFO",
                           NFSPROC3_QZP_FILECOPY_SYNTH_INFO))
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "Get Synth Info failed");
    *synth_repl = word(r.res.synth_repl) != 0 ? 1 : 0;
    *num_basefiles = r.res.num_basefiles;
    *basefiles_usable = r.res.basefiles_usable;
    return nullptr;
}

// ---- Client halves ----

qz_err_t *qzcl_filecopy_region_start(int src_fd, qz_uint64_t src_offset, qz_uint64_t length, int dst_fd,
                                     const char *alternate_dst_host)
{
    file_pin sp, dp;
    qz_err_t *err = pin_pair(sp, src_fd, dp, dst_fd);
    if (err != nullptr)
        return err;
    const qzcl_remote_core_ops_t *o = qzcl_remote_core_ops();
    // Runs before the start request, and an error here ends the call before the destination's
    // record has been touched.
    if ((err = o->sync_file(sp.f, 1)) != nullptr)
        return err;
    const bool src_scale_out = (qzcl_nfs_of(sp.v.conn)->server_flags & SCALE_OUT) != 0;
    const bool dst_scale_out = (qzcl_nfs_of(dp.v.conn)->server_flags & SCALE_OUT) != 0;
    if (dp.v.open_flags & QZCL_JOBS_OF_DEDUP)
        o->end_dedup(dp.f);
    // A new copy into this destination: what an earlier one did is gone.
    progress pr{};
    if (alternate_dst_host != nullptr)
        qz_safe_strncpy(pr.alt_host, alternate_dst_host, sizeof pr.alt_host);
    // Stored before the request is sent, so the status, stop and statistics calls find the
    // alternate host. It also means that a failed start has already discarded what was known of an
    // earlier copy.
    store(dp, pr);
    // host may point into pr, so pr has to live as long as the loop below.
    const char *host = pr.alt_host[0] != '\0' ? pr.alt_host : conn_host(dp.v.conn);
    // Up to six attempts, repeated only for a scale-out source that answers "not local". Any other
    // error, or a source that is not scale-out, ends at the first failure.
    for (int attempt = 1;; attempt++) {
        qzcl_conn *sc = o->conn_of_file(sp.f);
        if (src_scale_out) {
            // A "not local" error from the referral is let through, as the start request below may
            // report the same and lead to another round. Other errors are final.
            qz_err_t *r = o->referral_info(sc, &sp.v.fh, sp.v.path);
            if (r != nullptr && qz_errno(r) != ERR_NOT_LOCAL_NODE)
                return r;
            // Fetched again because the referral may have changed which connection the source file
            // uses; a start sent over the old one could be refused as not local.
            sc = o->conn_of_file(sp.f);
        }
        err = qzcl_nfs_filecopy_start(&sc, &sp.v.fh, src_offset, length, &dp.v.fh, host);
        if (err == nullptr)
            break;
        if (!src_scale_out || qz_errno(err) != ERR_NOT_LOCAL_NODE || attempt >= START_ATTEMPTS)
            return err;
    }
    if (dst_scale_out) {
        static const char kValue[] = "repl";
        // The size includes the terminating zero, so five bytes are sent. The copy is already
        // running by now, so a failure is logged and the call still succeeds.
        qz_err_t *x = qzcl_set_file_xattr(dp.v.cd, dst_fd, "qz-kelmo-data-type", kValue, sizeof kValue, 0);
        if (x != nullptr)
            qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s: Failed to set data-type XATTR on destination SU for '%s'\n",
                   __func__, dp.v.path);
    }
    return nullptr;
}

// With offset and length both 0 this reports the bytes copied so far and returns without waiting.
// For a region it polls until the region is covered, the copy has reached the file's size, an
// error comes back or the wait runs out.
qz_err_t *qzcl_filecopy_status(int src_cd, int dst_fd, qz_uint64_t start_offset, qz_uint64_t length,
                               qz_uint64_t *bytes_copied, int use_cache)
{
    if (bytes_copied == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: missing argument", __func__);
    *bytes_copied = 0;
    file_pin dp;
    qz_err_t *err = pin(dp, dst_fd, 0);
    if (err != nullptr)
        return err;
    // The source slot is pinned for the loop: the Public API's connection
    // mutexes do not keep it open.
    qzcl_remote_pin sp(src_cd);
    if (sp.err != nullptr)
        return sp.err;
    char host[1025];
    if ((err = copy_host(dp, host, sizeof host)) != nullptr)
        return err;
    // A connection without a timeout of its own gets 330 seconds as the limit for a copy that
    // makes no progress.
    const qz_uint32_t stall_s = sp.nc()->conn_timeout != 0 ? sp.nc()->conn_timeout : STALL_DEFAULT_S;
    qz_uint64_t last_growth_ns = qz_time_now_ns();
    for (bool first = true;; first = false) {
        progress pr = snapshot(dp);
        // The cache can stand in for a request in the first round only, and only once the size is
        // known. Later rounds must ask, or the loop would wait on a count that does not move.
        if (!(first && use_cache && pr.size != UNKNOWN)) {
            qz_uint64_t copied = 0, size = 0;
            if ((err = qzcl_nfs_filecopy_status(&sp.c, &dp.v.fh, host, &copied, &size)) != nullptr)
                return err;
            // Taken again after the request, because another thread may have stored newer counts
            // or an alternate host while it ran; storing the earlier copy would undo that.
            pr = snapshot(dp);
            // The first answer also restarts the clock, so time spent on the first request is not
            // charged to a stalled copy.
            if (copied > pr.copied || first)
                last_growth_ns = qz_time_now_ns();
            pr.copied = copied > pr.copied ? copied : pr.copied;
            pr.size = fold(pr.size, size);
            store(dp, pr);
        }
        if (start_offset == 0 && length == 0) {
            *bytes_copied = pr.copied;
            return nullptr;
        }
        if (pr.size != UNKNOWN && start_offset > pr.size)
            return qz_err_fmt(QZ_ERR_INVALID_ARG, "start offset %llu out of file range %llu",
                              static_cast<unsigned long long>(start_offset), static_cast<unsigned long long>(pr.size));
        // Written as a subtraction so that the test cannot overflow. A length reaching past the
        // largest value gives UNKNOWN as the end, so the wait then ends through the file's size
        // further down.
        const qz_uint64_t end = length > UNKNOWN - start_offset ? UNKNOWN : start_offset + length;
        // For offset 100 and length 50 the end is 150; once 150 bytes are copied the region is
        // complete and 50 is returned.
        if (pr.copied >= end) {
            *bytes_copied = length;
            return nullptr;
        }
        // The copy is complete but the region runs past the end of the file. With size 120, offset
        // 100 and length 50 the answer is 20, and 0 if the offset equals the size. The range check
        // above keeps the subtraction from going below zero.
        if (pr.size != UNKNOWN && pr.copied == pr.size && end >= pr.size) {
            *bytes_copied = pr.size - start_offset;
            return nullptr;
        }
        if ((err = deadline_passed(__func__)) != nullptr)
            return err;
        // Without an API deadline a copy that stopped moving ends the wait.
        if (_get_api_timeout() == 0 && qz_time_diff_ns(qz_time_now_ns(), last_growth_ns) >= stall_s * 1000000000ull) {
            qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s: no progress of the copy for %u seconds (%llu bytes copied)",
                   __func__, stall_s, static_cast<unsigned long long>(pr.copied));
            return qz_err_fmt(QZ_ERR_IO, "filecopy status: no progress for %u seconds", stall_s);
        }
        qz_sleep(1);
    }
}

// Only the descriptor number leaves cd_of_file, whose pin is gone by then; qzcl_filecopy_status
// pins the connection anew.
qz_err_t *qzcl_filecopy_status_by_fd(int src_fd, int dst_fd, qz_uint64_t start_offset, qz_uint64_t length,
                                     qz_uint64_t *bytes_copied, int use_cache)
{
    int cd = -1;
    if (qz_err_t *e = cd_of_file(src_fd, &cd))
        return e;
    return qzcl_filecopy_status(cd, dst_fd, start_offset, length, bytes_copied, use_cache);
}

// Passes a single answer straight through. It neither reads nor updates the kept record, so the
// caller names the host itself, and null outputs are refused in the procedure half.
qz_err_t *qzcl_filecopy_status_no_wait(int cd, int dst_fd, const char *dst_host, qz_uint64_t *done_len,
                                       qz_uint64_t *total_len)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    file_pin dp;
    if (qz_err_t *e = pin(dp, dst_fd, 0))
        return e;
    return qzcl_nfs_filecopy_status(&p.c, &dp.v.fh, dst_host, done_len, total_len);
}

// Stops the copy on the host it was started for, taken from the kept record. The record is not
// erased, so the counts reached so far remain for later status and statistics calls.
qz_err_t *qzcl_filecopy_stop(int cd, int dst_fd)
{
    file_pin dp;
    qz_err_t *err = pin(dp, dst_fd, 0);
    if (err != nullptr)
        return err;
    // What is released is what was pinned here, whatever the call did to
    // the connection's current file.
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    const progress pr = snapshot(dp);
    // The raw host is enough here, because qzcl_nfs_filecopy_stop passes it through dest_host
    // itself.
    const char *host = pr.alt_host[0] != '\0' ? pr.alt_host : conn_host(dp.v.conn);
    qzcl_conn *c = p.c;
    return qzcl_nfs_filecopy_stop(&c, &dp.v.fh, host);
}

// stats->version is an input: 1 selects the extended request, other values the plain one. The
// counts come from the kept record, refreshed by a request unless the copy is known to be
// finished.
qz_err_t *qzcl_get_filecopy_stats(int src_cd, int dst_fd, qzcl_filecopy_stats_t *stats)
{
    if (stats == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: missing argument", __func__);
    file_pin dp;
    qz_err_t *err = pin(dp, dst_fd, 0);
    if (err != nullptr)
        return err;
    qzcl_remote_pin sp(src_cd);
    if (sp.err != nullptr) {
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s()%d: Call to qzcl_get_conn for src_conn failed %d[%s]", __func__,
               __LINE__, static_cast<int>(qz_errno(sp.err)), qz_errstr(sp.err));
        return sp.err;
    }
    // The destination's connection is pinned for the duration of the call, while the version
    // checks and the request itself use the source's connection.
    qzcl_remote_pin dcp(dp.v.cd);
    if (dcp.err != nullptr) {
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s()%d: Call to qzcl_get_conn for dst_conn failed %d[%s]", __func__,
               __LINE__, static_cast<int>(qz_errno(dcp.err)), qz_errstr(dcp.err));
        return dcp.err;
    }
    const qz_uint32_t v = sp.nc()->qzr_max_version;
    if (v < STATS_MIN)
        return version_refused("Filecopy Stats", v, STATS_MIN, "Filecopy Stats not supported in this version");
    if (stats->version == 1 && v < STATS_EXT_MIN)
        return version_refused("Extended Filecopy Stats", v, STATS_EXT_MIN,
                               "Extended Filecopy Stats not supported in this QZOS version");
    progress pr = snapshot(dp);
    // Finished takes a known size equal to the bytes copied and all three other counts known. If
    // one is missing the appliance is asked again; otherwise the record answers without a request.
    const bool finished = pr.size != UNKNOWN && pr.size == pr.copied && pr.post != UNKNOWN && pr.nw != UNKNOWN &&
                          pr.duration != UNKNOWN;
    if (!finished) {
        char host[1025];
        if ((err = copy_host(dp, host, sizeof host)) != nullptr)
            return err;
        qzcl_filecopy_stats_t a{};
        err = stats->version == 1 ? qzcl_nfs_get_filecopy_stats_ext(&sp.c, &dp.v.fh, host, &a)
                                  : qzcl_nfs_get_filecopy_stats(&sp.c, &dp.v.fh, host, &a);
        if (err != nullptr)
            return err;
        pr = snapshot(dp);
        // pre_lc_bytes and the status call's copied bytes share one field, so each call benefits
        // from the other's answers, and the larger value is kept.
        pr.copied = a.pre_lc_bytes > pr.copied ? a.pre_lc_bytes : pr.copied;
        pr.size = fold(pr.size, a.size);
        pr.post = fold(pr.post, a.post_lc_bytes);
        pr.nw = fold(pr.nw, a.nw_bytes);
        pr.duration = fold(pr.duration, a.duration);
        store(dp, pr);
    }
    stats->size = pr.size;
    stats->pre_lc_bytes = pr.copied;
    stats->post_lc_bytes = pr.post;
    stats->nw_bytes = pr.nw;
    stats->duration = pr.duration;
    return nullptr;
}

qz_err_t *qzcl_get_filecopy_stats_by_fd(int src_fd, int dst_fd, qzcl_filecopy_stats_t *stats)
{
    int cd = -1;
    if (qz_err_t *e = cd_of_file(src_fd, &cd))
        return e;
    return qzcl_get_filecopy_stats(cd, dst_fd, stats);
}

qz_err_t *qzcl_filecopy_record_replica(int cd, const char *src, const char *dst, const char *dst_host)
{
    qzcl_remote_pin p(cd);
    if (qz_err_t *e = hint_begin(p, __func__, "Set Filecopy Hints", src))
        return e;
    return qzcl_nfs_filecopy_record_replica(&p.c, src, dst, dst_host);
}

// Both paths go through check_su: the source inside hint_begin, the base here. Only the source is
// resolved, so the request goes out on the connection chosen for the source.
qz_err_t *qzcl_set_base_file(int cd, const char *base, const char *src)
{
    if (base == nullptr || src == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "file information is missing");
    qzcl_remote_pin p(cd);
    if (qz_err_t *e = hint_begin(p, __func__, nullptr, src))
        return e;
    if (qz_err_t *e = check_su(p.c, base, "Set Base File"))
        return e;
    return qzcl_nfs_set_base_file(&p.c, base, src);
}

// Needs HINTS_MIN like the replica hint. The output pointers are first checked in the procedure
// half, so a refusal in hint_begin returns without having zeroed them.
qz_err_t *qzcl_filecopy_synth_info(int cd, const char *src, const char *dst_host, qz_uint32_t *synth_repl,
                                   qz_uint64_t *num_basefiles, qz_uint64_t *basefiles_usable)
{
    qzcl_remote_pin p(cd);
    if (qz_err_t *e = hint_begin(p, __func__, "Filecopy Synth Info", src))
        return e;
    return qzcl_nfs_get_filecopy_synth_info(&p.c, src, dst_host, synth_repl, num_basefiles, basefiles_usable);
}
