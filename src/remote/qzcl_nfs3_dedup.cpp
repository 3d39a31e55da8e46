// Deduplication support procedures: marker information and statistics,
// the stored file's checksum, the include (synthetic write) and the close
// of a stream without a client context.
#include "remote/qzcl_nfs3_dedup.h"

#include <cstring>

#include "remote/qzcl_nfs3_files_call.h"

using namespace qzcl_nfs_wrap;

namespace {

// Each procedure here checks its handles, fills a zeroed argument struct, makes one remote call
// and then reads the decoded reply. A failure of the call itself is returned first. The
// statistics, checksum and include procedures next turn a status other than NFS3_OK into an error,
// and results are copied out after that. The statistics call also reshapes its data to a layout
// picked by the connection's qzr_max_version. The include bypasses the shared call helper so that
// it can pass its own timeout.
constexpr long INCLUDE_TIMEOUT_S = 295;
constexpr qz_uint32_t INCLUDE_CHECKSUM = 0x4;
constexpr qz_uint32_t INCLUDE_NEW_STREAM = 0x40;
// Added to the flags of each include, whatever the caller passes.
constexpr qz_uint32_t INCLUDE_ALWAYS = 0x100;
constexpr qz_uint32_t CLOSE_NO_CONTEXT = 2;

// The statistics windows of one layout.
struct stats_layout {
    // misc, reasons and bytes are word counts, rows and cols give the shape of the marker counts,
    // and version is sent along as layout_version.
    qz_uint32_t version, misc, reasons, rows, cols, bytes;
};
// The last entry is also the shape of the caller's record: 16 rows of 7 are 112 words, the bytes
// follow at 112, the reasons at 112 + 16 = 128 and the misc counts at 128 + 19 = 147. Changing its
// numbers means changing those offsets in qzcl_nfs_send_marker_stats too.
constexpr stats_layout LAYOUTS[3] = {
    {0, 11, 16, 13, 6, 13},
    {1, 13, 17, 15, 6, 15},
    {2, 15, 19, 16, 7, 16},
};

// Versions 13 to 17 get the middle layout and 18 upward the last; anything lower, including 0,
// falls back to the first.
const stats_layout &layout_for(qz_uint32_t version)
{
    return version >= 18 ? LAYOUTS[2] : version >= 13 ? LAYOUTS[1] : LAYOUTS[0];
}

}  // namespace

// On failure *out is left untouched, since the copy comes after the call has succeeded.
qz_err_t *qzcl_nfs_getmarkerinfo(qzcl_conn **conn, qzp_marker_info *out, qz_uint32_t idx)
{
    if (nc_of(conn) == nullptr || out == nullptr)
        return no_conn(__func__);
    QZP_MARKER_INFO3args args{};
    args.idx = idx;
    reply<QZP_MARKER_INFO3res> r(cat_xdrproc(xdr_QZP_MARKER_INFO3res));
    if (qz_err_t *e = call(conn, nfsproc3_qzp_marker_info_3, &args, &r, "GETMARKERINFO", NFSPROC3_QZP_MARKER_INFO))
        return e;
    *out = r.res.info;
    return nullptr;
}

// The record arrives in the widest layout and is cut down to what the chosen one holds; rows,
// columns and trailing words beyond that are not sent.
qz_err_t *qzcl_nfs_send_marker_stats(qzcl_conn **conn, const qzcl_fh_t *fh, const qz_marker_stats_t *stats)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || fh == nullptr || stats == nullptr)
        return no_conn(__func__);
    const stats_layout &l = layout_for(nc->qzr_max_version);
    // The rows are packed into a buffer of this call's own: the caller's
    // record keeps its layout, and a retry sends the same words.
    qz_uint64_t counts[QZ_MSTAT_WORDS];
    // Source rows are 7 words apart even when fewer columns are sent.
    const qz_uint32_t full_cols = LAYOUTS[2].cols;
    // With 6 columns, row 2 is read from word 14 and packed at word 12, and the seventh column is
    // dropped.
    for (qz_uint32_t row = 0; row < l.rows; row++)
        std::memcpy(&counts[row * l.cols], &stats->w[row * full_cols], l.cols * sizeof(qz_uint64_t));
    // The arguments point into these arrays, so they have to stay in scope until the call returns.
    qz_uint64_t misc[QZ_MSTAT_WORDS], reasons[QZ_MSTAT_WORDS], bytes[QZ_MSTAT_WORDS];
    std::memcpy(misc, &stats->w[147], l.misc * sizeof(qz_uint64_t));
    std::memcpy(reasons, &stats->w[128], l.reasons * sizeof(qz_uint64_t));
    std::memcpy(bytes, &stats->w[112], l.bytes * sizeof(qz_uint64_t));

    QZP_MARKER_STATS3args args{};
    args.file = fh_in(fh);
    args.misc_counts.misc_counts_len = l.misc;
    args.misc_counts.misc_counts_val = misc;
    args.cut_reasons.cut_reasons_len = l.reasons;
    args.cut_reasons.cut_reasons_val = reasons;
    // The length is that of the packed table, for instance 13 * 6 = 78 words in the first layout.
    args.marker_counts.marker_counts_len = l.rows * l.cols;
    args.marker_counts.marker_counts_val = counts;
    args.marker_bytes.marker_bytes_len = l.bytes;
    args.marker_bytes.marker_bytes_val = bytes;
    args.layout_version = l.version;
    // The record holds a 64-bit word, of which the low 32 bits are sent.
    args.oracle_block_size = static_cast<qz_uint32_t>(stats->w[QZ_MSTAT_ORACLE_BLOCK_SIZE]);
    reply<QZP_CLOSE_FILE3res> r(cat_xdrproc(xdr_QZP_CLOSE_FILE3res));
    if (qz_err_t *e = call(conn, nfsproc3_qzp_marker_stats_3, &args, &r, "SENDMARKERSTATS",
                           NFSPROC3_QZP_MARKER_STATS))
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "send marker stats failed");
    return nullptr;
}

// All three outputs are required, and none is written unless both the call and the returned status
// succeed.
qz_err_t *qzcl_nfs_ksvchecksum(qzcl_conn **conn, const qzcl_fh_t *fh, qz_uint32_t kind, qz_uint64_t *size,
                               qz_uint32_t *checksum, qz_uint32_t *type)
{
    if (nc_of(conn) == nullptr || fh == nullptr || size == nullptr || checksum == nullptr || type == nullptr)
        return no_conn(__func__);
    QZP_CHECKSUM3args args{};
    args.file = fh_in(fh);
    args.request_kind = kind;
    reply<QZP_CHECKSUM3res> r(cat_xdrproc(xdr_QZP_CHECKSUM3res));
    if (qz_err_t *e = call(conn, nfs3proc_qzp_checksum_3, &args, &r, "KSVCHECKSUM", NFS3PROC_QZP_CHECKSUM))
        return e;
    const qz_uint32_t status = word(r.res.status);
    if (status != NFS3_OK)
        return qzcl_nfs_err_fmt(status, "nfs qzp ksvchecksum failed with status %d", static_cast<int>(status));
    // This arm of the result union is valid only for NFS3_OK, so the status test has to come
    // first.
    const QZP_CHECKSUM3resok &ok = r.res.QZP_CHECKSUM3res_u.resok;
    *size = ok.file_size;
    *checksum = ok.checksum;
    *type = word(ok.checksum_type);
    return nullptr;
}

qz_err_t *qzcl_nfs_include(qzcl_conn **conn, const qzcl_fh_t *fh, const qzcl_fh_t *from_fh, qz_uint64_t to_offset,
                           qz_uint32_t flags, qz_uint32_t *stream, qz_uint32_t n_ext, const qzp_extent *ext,
                           qz_uint32_t *checksum, qz_uint64_t *result1, qz_uint64_t *result2, qz_uint64_t *max_len,
                           qz_uint32_t *counter)
{
    // A null extent list is accepted as long as the count is zero.
    if (nc_of(conn) == nullptr || fh == nullptr || from_fh == nullptr || (ext == nullptr && n_ext != 0))
        return no_conn(__func__);
    QZP_SYN_WR3args args{};
    args.file = fh_in(fh);
    args.from_file = fh_in(from_fh);
    args.to_offset = to_offset;
    args.extents.extents_len = n_ext;
    // The argument struct's field is not const, hence the cast.
    args.extents.extents_val = const_cast<qzp_extent *>(ext);
    args.stream = stream != nullptr ? *stream : 0;
    // The counter is raised before the call: 7 is sent, 8 is left behind, and it stays at 8 even
    // if the include fails.
    args.seq = counter != nullptr ? (*counter)++ : 0;
    qz_uint32_t how;
    // The checksum pointer decides the checksum bit and overrides the caller's flags: 0x40 with a
    // pointer becomes 0x144, while 0x44 without one becomes 0x140.
    if (checksum != nullptr) {
        *checksum = 0;
        how = flags | INCLUDE_ALWAYS | INCLUDE_CHECKSUM;
    } else {
        how = (flags | INCLUDE_ALWAYS) & ~INCLUDE_CHECKSUM;
    }
    // The field has a status type but carries a set of flag bits here.
    args.include_flags = static_cast<nfsstat3>(how);
    // Like *checksum, *result1 reads zero after a failure, whereas *stream, *result2 and *max_len
    // keep their old values.
    if (result1 != nullptr)
        *result1 = 0;

    reply<QZP_SYN_WR3res> r(cat_xdrproc(xdr_QZP_SYN_WR3res));
    const struct timeval tv{INCLUDE_TIMEOUT_S, 0};
    qz_err_t *e = qzcl_do_nfs_proc_timeout(conn, qzcl_nfs_stub(nfsproc3_qzp_syn_wr_3), &args, &r.stat, &r.res, 0,
                                           "INCLUDE", &tv, NFSPROC3_QZP_SYN_WR);
    if (e != nullptr)
        return e;
    const QZP_SYN_WR3res &res = r.res;
    const qz_uint32_t status = word(res.status);
    // These values serve the log lines; the guards keep an empty list from being indexed, and with
    // one extent first and last are the same.
    const unsigned long long first_off = n_ext != 0 ? ext[0].from_offset : 0, first_len = n_ext != 0 ? ext[0].length : 0;
    const unsigned long long last_off = n_ext != 0 ? ext[n_ext - 1].from_offset : 0,
                             last_len = n_ext != 0 ? ext[n_ext - 1].length : 0;
    if (status != NFS3_OK) {
        if (n_ext == 0)
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s failed: to_offset=%llu", __func__,
                   static_cast<unsigned long long>(to_offset));
        else
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr,
                   "%s failed: to_offset=%llu from_offset/length:[0]=%llu/%llu [last]=%llu/%llu checksum=%u, "
                   "stream=%u, msec=%d, status=%d",
                   __func__, static_cast<unsigned long long>(to_offset), first_off, first_len, last_off, last_len,
                   res.checksum, res.stream, static_cast<int>(res.msec), static_cast<int>(status));
        return qzcl_nfs_err_fmt(status, "include failed");
    }
    // *stream is both input and output: the caller's number was sent above, and it is replaced
    // only if the caller asked for a new stream.
    if ((flags & INCLUDE_NEW_STREAM) != 0 && stream != nullptr)
        *stream = res.new_stream;
    if (result1 != nullptr)
        *result1 = res.result1;
    if (checksum != nullptr)
        *checksum = res.checksum;
    if (result2 != nullptr)
        *result2 = res.result2;
    // The caller gets the value the helper works out from the reply, while the log lines below
    // print the raw max_len field.
    if (max_len != nullptr)
        *max_len = qzp_syn_wr_max_len_bytes(&res);
    if (n_ext == 0)
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr,
               "%s completed: to_offset=%llu extents=NULL checksum=%u, stream=%u, msec=%d, max_len=%u status=%d",
               __func__, static_cast<unsigned long long>(to_offset), res.checksum, res.stream,
               static_cast<int>(res.msec), res.max_len, 0);
    else
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr,
               "%s completed: to_offset=%llu from_offset/length:[0]=%llu/%llu [last]=%llu/%llu checksum=%u, "
               "stream=%u, msec=%d, max_len=%u status=%d",
               __func__, static_cast<unsigned long long>(to_offset), first_off, first_len, last_off, last_len,
               res.checksum, res.stream, static_cast<int>(res.msec), res.max_len, 0);
    return nullptr;
}

// Takes the wire form of the handle, so no conversion through fh_in is needed. A null argument
// gives QZ_ERR_INVALID_ARG, and otherwise the result tells only whether the call itself went
// through.
qz_err_t *qzcl_nfs_special_close(qzcl_conn **conn, const nfs_fh3 *fh)
{
    if (conn == nullptr || *conn == nullptr || fh == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Input connection or NFS file handle null");
    QZP_CLOSE_FILE3args args{};
    args.file = *fh;
    args.close_flags = CLOSE_NO_CONTEXT;
    reply<QZP_CLOSE_FILE3res> r(cat_xdrproc(xdr_QZP_CLOSE_FILE3res));
    // The reply's status is not the caller's concern.
    return call(conn, nfsproc3_qzp_close_file_3, &args, &r, "QZCP_CLOSE_FILE", NFSPROC3_QZP_CLOSE_FILE);
}
