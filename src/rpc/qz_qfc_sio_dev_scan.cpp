// Device scan and each target's device-scan cache.
#include <strings.h>

#include <cstring>

#include "rpc/qz_qfc_sio_dev.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

#define QZ_MTYPE_QFC 36

namespace {

// Listed vendor and model texts may carry their blank padding or not.
bool same_trimmed(const char *listed, const char *want)
{
    size_t a = std::strlen(listed), b = std::strlen(want);
    while (a > 0 && listed[a - 1] == ' ')
        --a;
    while (b > 0 && want[b - 1] == ' ')
        --b;
    return a == b && std::memcmp(listed, want, a) == 0;
}

// The cookie keeps only count and names, so the array's capacity travels beside it while the
// platform lists devices.
struct collect_t {
    qfc_sio_gsdev_scan_cookie_t *c;
    uint32_t cap;
};

// Called once per listed device, with the collect_t as argument. Returns 0 for skipped devices as
// well as kept ones, so a foreign device is no error to the enumeration.
int collect(void *arg, const plat_scsi_dev_info_t *info)
{
    auto *cl = static_cast<collect_t *>(arg);
    // Processor devices of the appliance only; validation checks INQUIRY
    // itself before any command that could write.
    if (info->type != 3 || !same_trimmed(info->vendor, "PENTAR  ") || !same_trimmed(info->model, "Orvalta QFC     ")) {
        qz_log(QFC_SIO_LOG_MODULE, 6, nullptr, "%s(): Device %s not a QFC device", "qfc_sio_plat_gsdev_scan_get_next",
               info->name);
        return 0;
    }
    if (!qfc_sio_plat_gsdev_name_valid(info->name))
        return 0;
    qfc_sio_gsdev_scan_cookie_t *c = cl->c;
    if (c->count == cl->cap) {
        // Capacity runs 16, 32, 64 and so on, so the 17th device causes the first copy.
        uint32_t cap = cl->cap ? cl->cap * 2 : 16;
        auto *n = static_cast<char(*)[QFC_SIO_GSDEV_NAME_LEN]>(
            qz_malloc_failhard(static_cast<size_t>(cap) * QFC_SIO_GSDEV_NAME_LEN, QZ_MTYPE_QFC));
        if (c->count > 0)
            std::memcpy(n, c->names, static_cast<size_t>(c->count) * QFC_SIO_GSDEV_NAME_LEN);
        qz_free(c->names);
        c->names = n;
        cl->cap = cap;
    }
    qz_safe_strncpy(c->names[c->count++], info->name, QFC_SIO_GSDEV_NAME_LEN);
    return 0;
}

// Room for entry `n`.
void cache_room(qfc_sio_dsccache_t *dc, uint32_t n)
{
    if (n < dc->dev_cap)
        return;
    uint32_t cap = dc->dev_cap ? dc->dev_cap * 2 : 4;
    // Doubling from 4 gives room by index, not by count: n = 4 needs a capacity of 8.
    while (cap <= n)
        cap *= 2;
    cap = cap < QFC_SIO_MAX_PATHS ? cap : QFC_SIO_MAX_PATHS;
    auto *d = static_cast<qfc_sio_dsccache_dev_t *>(qz_malloc_failhard(cap * sizeof(qfc_sio_dsccache_dev_t), QZ_MTYPE_QFC));
    // Copies the whole old capacity and not gsdev_count entries: during a scan that count is still
    // 0 while accepted paths already stand in the array.
    if (dc->dev_cap > 0)
        std::memcpy(d, dc->dev, dc->dev_cap * sizeof *d);
    qz_free(dc->dev);
    dc->dev = d;
    dc->dev_cap = cap;
}

// Empties the cache but keeps the entry array and its capacity, so the next scan can reuse the
// memory. The invalid flag and the scan time are left to the caller.
void cache_clear(qfc_sio_dsccache_t *dc)
{
    dc->server_id[0] = '\0';
    dc->server_name[0] = '\0';
    dc->gsdev_count = 0;
}

}  // namespace

// Collects the whole list up front, so no enumeration is in progress while devices are opened
// later. The cookie then owns the names until qfc_sio_plat_gsdev_scan_end().
qz_err_t *qfc_sio_plat_gsdev_scan_start(qfc_sio_gsdev_scan_cookie_t *cookie)
{
    std::memset(cookie, 0, sizeof *cookie);
    collect_t cl{cookie, 0};
    const plat_scsi_ops_t *ops = plat_scsi_get_ops();
    int e = ops->enumerate(ops->ctx, collect, &cl);
    if (e != 0) {
        // No SCSI generic devices at all is an empty scan, not a failure.
        qz_log(QFC_SIO_LOG_MODULE, 7, nullptr, "QFC_SIO scan: listing SCSI generic devices failed, error %d", e);
    }
    return nullptr;
}

// Copies the next name into a buffer of at least QFC_SIO_GSDEV_NAME_LEN bytes; false means the
// list is used up and name32 is untouched.
bool qfc_sio_plat_gsdev_scan_get_next(qfc_sio_gsdev_scan_cookie_t *cookie, char *name32)
{
    if (cookie->next >= cookie->count)
        return false;
    qz_safe_strncpy(name32, cookie->names[cookie->next++], QFC_SIO_GSDEV_NAME_LEN);
    return true;
}

void qfc_sio_plat_gsdev_scan_end(qfc_sio_gsdev_scan_cookie_t *cookie)
{
    qz_free(cookie->names);
    // With count back at 0, a later get_next on the same cookie returns false instead of reading
    // freed names.
    std::memset(cookie, 0, sizeof *cookie);
}

// Finds the paths to a target named by server: each candidate is opened, validated and closed,
// then kept if its server name matches and its path is new. A device that cannot be opened or
// validated is logged and skipped, so one bad path does not hide the others. Expects a cache just
// cleared by the refresh.
qz_err_t *qfc_sio_tgt_qfcsrv_dsccache_init(qfc_sio_tgt_t *tgt)
{
    qfc_sio_dsccache_t *dc = &tgt->dsccache;
    qfc_sio_gsdev_scan_cookie_t ck;
    qz_err_t *err = qfc_sio_plat_gsdev_scan_start(&ck);
    if (err != nullptr)
        return err;
    char name[QFC_SIO_GSDEV_NAME_LEN];
    char first_dev[QFC_SIO_GSDEV_NAME_LEN] = "";
    uint32_t kept = 0;
    while (err == nullptr && qfc_sio_plat_gsdev_scan_get_next(&ck, name)) {
        qfc_sio_gsdev_openinfo_t *od = nullptr;
        qz_err_t *e = qfc_sio_plat_gsdev_open(name, &od);
        if (e != nullptr) {
            qz_log(QFC_SIO_LOG_MODULE, 6, nullptr, "QFC_SIO scan: open %s failed, err QFC operation failed, %s", name,
                   qz_errstr(e));
            continue;
        }
        char sid[QFC_SRV_ID_LEN], sname[QFC_SRV_NAME_LEN];
        uint8_t pid[QFC_PATH_ID_LEN];
        e = qfc_sio_openhandle_validate(name, od, sid, sname, pid);
        // Closed before the result is looked at, so none of the exits below can leak the handle.
        qfc_sio_plat_gsdev_close(od);
        if (e != nullptr) {
            qz_log(QFC_SIO_LOG_MODULE, 6, nullptr, "QFC_SIO scan(%s): open %s failed, err QFC operation failed, %s",
                   tgt->devname, name, qz_errstr(e));
            continue;
        }
        // Server names match without regard to letter case, while the server ids further down must
        // agree exactly.
        if (strcasecmp(sname, tgt->devname) != 0) {
            qz_log(QFC_SIO_LOG_MODULE, 6, nullptr, "QFC_SIO scan(%s): gsdev %s different QFC server name %s",
                   tgt->devname, name, sname);
            continue;
        }
        const char *dup = nullptr;
        // Two devices with the same path id lead over the same path, and keeping both would count
        // it twice. The search runs over kept, as gsdev_count is set only after the scan.
        for (uint32_t i = 0; i < kept && dup == nullptr; ++i)
            if (std::memcmp(dc->dev[i].path_id, pid, QFC_PATH_ID_LEN) == 0)
                dup = dc->dev[i].devname;
        if (dup != nullptr) {
            qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "QFC_SIO scan(%s): gsdev %s path identical to gsdev %s, disregarding",
                   tgt->devname, name, dup);
            continue;
        }
        // The first accepted device fixes the server id that later ones must share. Two ids under
        // one name mean two appliances, whose paths must not be mixed, so the scan stops with an
        // error.
        if (kept == 0) {
            qz_safe_strncpy(dc->server_id, sid, sizeof dc->server_id);
            qz_safe_strncpy(first_dev, name, sizeof first_dev);
        } else if (std::strcmp(dc->server_id, sid) != 0) {
            err = qz_err_fmt(QZ_ERR_INVALID_ARG, "QFC_SIO scan(%s): Different server ids %s:%s, %s:%s", tgt->devname,
                             first_dev, dc->server_id, name, sid);
            qz_log(QFC_SIO_LOG_MODULE, 3, err, "%s", qz_errstr(err));
            // Leaves the loop without returning, so that the cookie is still released below.
            break;
        }
        // Tested before cache_room(), which cannot provide an index of QFC_SIO_MAX_PATHS. Further
        // devices are still opened and checked, so a conflicting server id among them is noticed.
        if (kept >= QFC_SIO_MAX_PATHS) {
            qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "QFC_SIO scan(%s): Max paths (%d) discovered, disregarding gsdev %s",
                   tgt->devname, QFC_SIO_MAX_PATHS, name);
            continue;
        }
        qz_log(QFC_SIO_LOG_MODULE, 6, nullptr, "QFC_SIO scan(%s): gsdev %s matched QFC server name %s", tgt->devname,
               name, sname);
        cache_room(dc, kept);
        qz_safe_strncpy(dc->dev[kept].devname, name, QFC_SIO_GSDEV_NAME_LEN);
        std::memcpy(dc->dev[kept].path_id, pid, QFC_PATH_ID_LEN);
        ++kept;
    }
    qfc_sio_plat_gsdev_scan_end(&ck);
    if (err != nullptr)
        return err;
    if (kept == 0) {
        err = qz_err_fmt(QZ_ERR_INVALID_ARG, "QFC_SIO: No paths discovered to QFC server %s", tgt->devname);
        qz_log(QFC_SIO_LOG_MODULE, 4, err, "%s", qz_errstr(err));
        return err;
    }
    qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "QFC_SIO: Discovered %d paths to QFC server %s", static_cast<int>(kept),
           tgt->devname);
    // Stores the name as the target was registered, which may differ in letter case from what the
    // appliance reports.
    qz_safe_strncpy(dc->server_name, tgt->devname, sizeof dc->server_name);
    // Set last, so an error return above leaves the count at 0 and no half-finished list is taken
    // for a usable one.
    dc->gsdev_count = kept;
    return nullptr;
}

// Counterpart of the scan for a target that names one device: there is no search and no name to
// match, and the server's name is learned from the device. Any failure is returned, since no other
// path could replace it.
qz_err_t *qfc_sio_tgt_qfcsrv_dsccache_validate(qfc_sio_tgt_t *tgt)
{
    qfc_sio_dsccache_t *dc = &tgt->dsccache;
    qfc_sio_gsdev_openinfo_t *od = nullptr;
    qz_err_t *err = qfc_sio_plat_gsdev_open(tgt->devname, &od);
    if (err != nullptr)
        return err;
    char sid[QFC_SRV_ID_LEN], sname[QFC_SRV_NAME_LEN];
    uint8_t pid[QFC_PATH_ID_LEN];
    err = qfc_sio_openhandle_validate(tgt->devname, od, sid, sname, pid);
    qfc_sio_plat_gsdev_close(od);
    if (err != nullptr)
        return err;
    qz_safe_strncpy(dc->server_id, sid, sizeof dc->server_id);
    qz_safe_strncpy(dc->server_name, sname, sizeof dc->server_name);
    cache_room(dc, 0);
    // Cannot cut the name: opening the device has already asserted that it fits in
    // QFC_SIO_GSDEV_NAME_LEN.
    qz_safe_strncpy(dc->dev[0].devname, tgt->devname, QFC_SIO_GSDEV_NAME_LEN);
    std::memcpy(dc->dev[0].path_id, pid, QFC_PATH_ID_LEN);
    dc->gsdev_count = 1;
    return nullptr;
}

// Reuses the cache while it is valid, non-empty and at most 60,000 ms old, and otherwise rebuilds
// it. At an age of 60,000 it is still used; at 60,001 a scan is made. *fresh_scan is 1 only after
// a successful rebuild.
qz_err_t *qfc_sio_tgt_qfcsrv_dsccache_refresh(qfc_sio_tgt_t *tgt, uint32_t *fresh_scan)
{
    qfc_sio_dsccache_t *dc = &tgt->dsccache;
    const uint64_t now = qfc_sio_now_ms();
    // The monotonic clock never goes back, so age is what it says.
    if (!dc->invalid && dc->gsdev_count > 0 && now - dc->last_scan_ms <= QFC_SIO_DSCCACHE_MAX_AGE_MS) {
        if (fresh_scan != nullptr)
            *fresh_scan = 0;
        return nullptr;
    }
    cache_clear(dc);
    qz_err_t *err = tgt->is_specific_gsdev ? qfc_sio_tgt_qfcsrv_dsccache_validate(tgt)
                                           : qfc_sio_tgt_qfcsrv_dsccache_init(tgt);
    if (err != nullptr) {
        // A failed scan may have stored a server id already, so the cache is cleared again; the
        // invalid mark makes the next call scan anew.
        cache_clear(dc);
        dc->invalid = 1;
        if (fresh_scan != nullptr)
            *fresh_scan = 0;
        return err;
    }
    dc->invalid = 0;
    // The time was taken before the scan, so a slow scan counts towards the age of its own
    // results.
    dc->last_scan_ms = now;
    if (fresh_scan != nullptr)
        *fresh_scan = 1;
    return nullptr;
}

// Only marks the cache; the entries stay in place until the next refresh replaces them.
void qfc_sio_tgt_qfcsrv_dsccache_set_invalid(qfc_sio_tgt_t *tgt) { tgt->dsccache.invalid = 1; }

void qfc_sio_tgt_qfcsrv_dsccache_free(qfc_sio_tgt_t *tgt)
{
    qz_free(tgt->dsccache.dev);
    tgt->dsccache.dev = nullptr;
    // Capacity and pointer are reset together because cache_room() trusts the capacity: a stale
    // one would let it hand out a null array.
    tgt->dsccache.dev_cap = 0;
    tgt->dsccache.gsdev_count = 0;
}
