// The detector of each open file: built from the connection's settings,
// fed by every read, summarised at close.
#include <cstring>

#include "core/qzcl_read.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

namespace {
constexpr qz_uint64_t kMiB = 1ull << 20;
constexpr size_t kSummaryBytes = 8192;

// The settings as the detector can use them.
struct apd_settings {
    qz_uint32_t pattern, regions, pct[3];
    qz_uint64_t data_threshold, region_bytes;
};

// Works on a copy, so raw keeps what was asked for. A region size of 0 takes the default and
// therefore counts as changed, while the data threshold passes through without a limit and is not
// compared.
apd_settings clamp_settings(const qzcl_apd_defaults_t &raw, bool *changed)
{
    apd_settings s{};
    s.pattern = raw.pattern < QZ_ACCESS_PATTERN_MAX ? raw.pattern : QZ_ACCESS_PATTERN_SEQUENTIAL;
    s.regions = raw.regions == 0 || raw.regions > APD_MAX_IO_REGIONS_MAX ? APD_MAX_IO_REGIONS_MAX : raw.regions;
    qz_uint64_t mib = raw.region_size_mib != 0 ? raw.region_size_mib : APD_DEFAULT_REGION_MIB;
    // The cap keeps regions times region_bytes within 64 bits. With 4 regions max_bytes is 2^62 -
    // 1, which holds 2^42 - 1 whole MiB: a request of 2^42 MiB gets max_bytes, one MiB less is
    // multiplied out. Comparing in MiB first keeps the product itself from wrapping.
    qz_uint64_t max_bytes = ~0ull / s.regions;
    s.region_bytes = mib > max_bytes / kMiB ? max_bytes : mib * kMiB;
    for (int i = 0; i < 3; i++)
        s.pct[i] = raw.pct[i] > 100 ? 100 : raw.pct[i];
    s.data_threshold = raw.data_threshold;
    *changed = s.pattern != raw.pattern || s.regions != raw.regions || s.region_bytes / kMiB != raw.region_size_mib ||
               s.pct[0] != raw.pct[0] || s.pct[1] != raw.pct[1] || s.pct[2] != raw.pct[2];
    return s;
}

// Only the region count and the percentages decide whether the connection has settings of its own;
// a pattern, data threshold or region size set alone is treated as unset and is overwritten at the
// next open.
bool all_zero(const qzcl_apd_defaults_t &a) { return a.regions == 0 && a.pct[0] == 0 && a.pct[1] == 0 && a.pct[2] == 0; }
} // namespace

void qzcl_init_apd_defaults(qzcl_conn_t *conn)
{
    conn->apd.pattern = QZ_ACCESS_PATTERN_SEQUENTIAL;
    conn->apd.data_threshold = 0;
    conn->apd.region_size_mib = APD_DEFAULT_REGION_MIB;
    conn->apd.regions = APD_MAX_IO_REGIONS_MAX;
    conn->apd.pct[0] = 95;
    conn->apd.pct[1] = 5;
    conn->apd.pct[2] = 90;
}

// The one error is a missing read state. When the detector cannot be allocated the call still
// succeeds with rd->apd null, and the update and summary functions test for that.
qz_err_t *qzcl_init_apd_ctx(qzcl_conn_t *conn, qzcl_file_t *file)
{
    qzcl_file_read_t *rd = qzcl_file_read_state(file);
    if (rd == nullptr)
        return qz_err_fmt(QZ_ERR_NOMEM, "No memory for read context");
    if (rd->apd != nullptr) { // a detector of an earlier open of the slot
        apd_file_ctx_destroy(rd->apd);
        qz_free(rd->apd);
        // Cleared at once because the allocation further down can fail and return early; the
        // pointer would then still name the freed detector.
        rd->apd = nullptr;
    }
    if (all_zero(conn->apd)) {
        // The values the connect received, else the built-in defaults.
        const qzcl_apd_config_t &c = conn->nfs_conn.apd_config;
        // The same four fields as in all_zero, on the connect's own type. The choice is stored in
        // the connection, so later opens find it set and skip this step.
        if (c.regions != 0 || c.pct[0] != 0 || c.pct[1] != 0 || c.pct[2] != 0) {
            conn->apd.pattern = c.pattern;
            conn->apd.data_threshold = c.data_threshold;
            conn->apd.region_size_mib = c.region_size_mib;
            conn->apd.regions = c.regions;
            std::memcpy(conn->apd.pct, c.pct, sizeof conn->apd.pct);
        } else {
            qzcl_init_apd_defaults(conn);
        }
    }
    bool changed = false;
    apd_settings s = clamp_settings(conn->apd, &changed);
    // Pattern and readahead flags are set before the allocation, so that reads find them valid
    // even without a detector. ra_on and ra_stopped are kept as opposites.
    rd->cur_pattern = s.pattern;
    bool ra = !(file->nv->open_flags & QZCL_OF_RA_DISABLED);
    __atomic_store_n(&file->ra_on, ra ? 1u : 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&rd->ra_stopped, ra ? 0u : 1u, __ATOMIC_RELEASE);
    // Without a detector the reads are not classified (each one logs it).
    auto *apd = static_cast<apd_fctx *>(qz_malloc(sizeof(apd_fctx), QZ_MTYPE_BUF));
    if (apd == nullptr)
        return nullptr;
    if (changed)
        qz_log(0, QZ_LOG_WARNING, nullptr,
               "%s(): APD settings out of range (Default Pattern=%u, Region Size=%llu MiB, IO Regions=%u, "
               "Access Seq Threshold=%u, Random Threshold=%u, Random-incr Threshold=%u) - limited",
               __func__, conn->apd.pattern, static_cast<unsigned long long>(conn->apd.region_size_mib),
               conn->apd.regions, conn->apd.pct[0], conn->apd.pct[1], conn->apd.pct[2]);
    qz_uint32_t seq = apd_pct_to_count(s.pct[0]), rnd = apd_pct_to_count(s.pct[1]), rinc = apd_pct_to_count(s.pct[2]);
    qz_log(0, QZ_LOG_DEBUG, nullptr,
           "%s(): APD thresholds (%s) - Default Pattern=%d,Data Seq Threshold=%llu, Region Size=%llu, IO Regions=%d "
           "Access Seq Threshold=%d, Random-incr Threshold=%d, Random Threshold=%d",
           __func__, conn->nfs_conn.apd_config.profiles ? "Application sourced" : "QZR sourced",
           static_cast<int>(s.pattern), static_cast<unsigned long long>(s.data_threshold),
           static_cast<unsigned long long>(s.region_bytes), static_cast<int>(s.regions), static_cast<int>(seq),
           static_cast<int>(rnd), static_cast<int>(rinc));
    apd_file_ctx_init(apd, s.pattern, s.data_threshold, s.region_bytes, s.regions, seq, rnd, rinc, 0);
    // Stored last, so that the pointer names a detector only after its initialisation.
    rd->apd = apd;
    return nullptr;
}

void qzcl_apd_update_access(qzcl_file_t *file, qz_uint64_t offset, qz_uint32_t count)
{
    qzcl_file_read_t *rd = file->rd;
    if (rd == nullptr || rd->apd == nullptr) {
        qz_log(0, QZ_LOG_WARNING, nullptr, "%s(): Cannot use acces pattern detection algorithm, NULL context",
               __func__);
        return;
    }
    // The pattern is asked for before the update, which may change it. Equal answers end the call,
    // so an unchanged pattern leaves the flags alone.
    qz_uint32_t before = apd_file_get_access_pattern(rd->apd, offset, count);
    qz_uint32_t after = apd_file_access_update(rd->apd, offset, count);
    if (before == after)
        return;
    qz_log(0, QZ_LOG_INFO, nullptr, "Changing %s access pattern for file %s from %s to %s, offset: %lld, bytes: %u",
           "READ", file->nv->path, apd_pattern_name(before), apd_pattern_name(after), static_cast<long long>(offset),
           count);
    apd_print_region_access_pattern(rd->apd, offset, count);
    // Only the sequential pattern turns readahead on. A change between two other patterns leaves
    // it off, yet still stores the flags and runs the cleanup, which comes after the flags already
    // say stopped.
    bool on = after == QZ_ACCESS_PATTERN_SEQUENTIAL;
    __atomic_store_n(&file->ra_on, on ? 1u : 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&rd->ra_stopped, on ? 0u : 1u, __ATOMIC_RELEASE);
    qz_log(0, QZ_LOG_INFO, nullptr, "%s(): %s readahead for offset=%llu", __func__, on ? "enabling" : "disabling",
           static_cast<unsigned long long>(offset));
    rd->cur_pattern = after;
    if (!on)
        qzcl_ra_cleanup(file, 1);
}

namespace {
size_t summary_text(apd_fctx *apd, char *buf, size_t size)
{
    // pos carries the write position from one print to the next and ends as the returned length.
    // buf needs room for at least the terminator written here.
    size_t pos = 0;
    buf[0] = '\0';
    (void)qz_printbuf(buf, size, &pos, "\nStravo File Access Pattern Summary:\n");
    (void)qz_printbuf(buf, size, &pos, "Reads:\n");
    if (apd_print_access_pattern_summary(apd, buf, size, &pos, 1) == 0)
        (void)qz_printbuf(buf, size, &pos, "No recorded access\n");
    return pos;
}
} // namespace

size_t qzcl_apd_summary_text(qzcl_file_t *file, char *buf, size_t size)
{
    buf[0] = '\0';
    qzcl_file_read_t *rd = file->rd;
    // No detector gives an empty string and length 0; a detector without recorded reads still
    // gives the headings and a line saying so.
    if (rd == nullptr || rd->apd == nullptr)
        return 0;
    return summary_text(rd->apd, buf, size);
}

void qzcl_print_apd_summary_of(apd_fctx *apd)
{
    char buf[kSummaryBytes];
    summary_text(apd, buf, sizeof buf);
    qz_log(0, QZ_LOG_DEBUG, nullptr, "%s: %s", "qzcl_print_apd_summary", buf);
}

void qzcl_print_apd_summary(qzcl_file_t *file)
{
    qzcl_file_read_t *rd = file->rd;
    if (rd != nullptr && rd->apd != nullptr)
        qzcl_print_apd_summary_of(rd->apd);
}
