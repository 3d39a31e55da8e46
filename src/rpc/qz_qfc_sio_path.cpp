// Paths of a circuit: running an operation on the current path, failing over
// to another path of the same appliance, and moving on the appliance's
// request.  A path's device and state change only under pathmgt_mutex; each
// command holds a reference on the device it runs on.
#include <strings.h>

#include <cstring>

#include "rpc/qz_qfc_sio_ops.h"
#include "rpc/qz_qfc_sio_priv.h"
#include "rpc/qz_qfc_sio_scsi.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

#define QZ_MTYPE_QFC 36

namespace {

// pathmgt_mutex held.
qfc_sio_pathdev_t *take_locked(qfc_sio_vcpsm_t *p)
{
    // Null means the path has no open device. Otherwise the added reference keeps the device open
    // after the mutex is dropped, even if the path lets go of it meanwhile.
    if (p->dev != nullptr)
        ++p->dev->refs;
    return p->dev;
}

// pathmgt_mutex held; the device to close when this was the last reference.
qfc_sio_gsdev_openinfo_t *release_locked(qfc_sio_pathdev_t *d)
{
    QZ_ASSERT(d->refs > 0);
    if (--d->refs > 0)
        return nullptr;
    // Handed back, not closed, so that the close can wait until the mutex is free. `d` itself is
    // gone after the last reference.
    qfc_sio_gsdev_openinfo_t *od = d->od;
    qz_free(d);
    return od;
}

void put_dev(qfc_sio_vc_t *vc, qfc_sio_pathdev_t *d)
{
    qz_mutex_lock(&vc->pathmgt_mutex);
    qfc_sio_gsdev_openinfo_t *od = release_locked(d);
    qz_mutex_unlock(&vc->pathmgt_mutex);
    qfc_sio_plat_gsdev_close(od);
}

// pathmgt_mutex held: the path lets go of its device.
qfc_sio_gsdev_openinfo_t *detach_locked(qfc_sio_vcpsm_t *p)
{
    qfc_sio_pathdev_t *d = p->dev;
    p->dev = nullptr;
    return d != nullptr ? release_locked(d) : nullptr;
}

void mark_unavailable(qfc_sio_vc_t *vc, uint32_t index)
{
    // State and device change in one hold of the mutex. install checks the state under it too, so
    // it cannot put a fresh device into a path that has just failed.
    qz_mutex_lock(&vc->pathmgt_mutex);
    vc->paths[index].vcpsm_state = QFC_SIO_VCPSM_STATE_UNAVAILABLE;
    qfc_sio_gsdev_openinfo_t *od = detach_locked(&vc->paths[index]);
    qz_mutex_unlock(&vc->pathmgt_mutex);
    qfc_sio_plat_gsdev_close(od);
}

// Installs `od` in the path unless another command did first (then `od` is
// closed and theirs used); returns the device with a reference for the
// caller, or null when the path went unavailable meanwhile.
qfc_sio_pathdev_t *install(qfc_sio_vc_t *vc, uint32_t index, qfc_sio_gsdev_openinfo_t *od)
{
    qfc_sio_vcpsm_t *p = &vc->paths[index];
    qfc_sio_pathdev_t *d = nullptr;
    qfc_sio_gsdev_openinfo_t *spare = nullptr;
    qz_mutex_lock(&vc->pathmgt_mutex);
    // The caller opened `od` without the mutex, so state and `dev` have to be looked at again. If
    // two commands each opened the path, the first installs its device; the second takes a
    // reference on that one and closes its own as the spare.
    if (p->vcpsm_state != QFC_SIO_VCPSM_STATE_AVAILABLE) {
        spare = od;
    } else if (p->dev != nullptr) {
        spare = od;
        d = take_locked(p);
    } else {
        d = static_cast<qfc_sio_pathdev_t *>(qz_malloc_failhard(sizeof(qfc_sio_pathdev_t), QZ_MTYPE_QFC));
        d->od = od;
        d->refs = 2;  // the path's and the caller's
        p->dev = d;
    }
    qz_mutex_unlock(&vc->pathmgt_mutex);
    qfc_sio_plat_gsdev_close(spare);
    return d;
}

// Open, validate and verify a path's device: the device, or null (logged).
qfc_sio_gsdev_openinfo_t *prepare(qfc_sio_vc_t *vc, uint32_t index, const char *opname)
{
    // Works without the mutex; install settles later what changed meanwhile. The device must
    // answer and prove to be this path of the circuit's appliance before it is handed out.
    const char *dn = vc->paths[index].devname;
    qfc_sio_gsdev_openinfo_t *od = nullptr;
    qz_err_t *e = qfc_sio_plat_gsdev_open(dn, &od);
    if (e != nullptr) {
        qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "QFC_SIO(%s, %s): client migrate(%s), open failed: %s", vc->server_name,
               opname, dn, qz_errstr(e));
        return nullptr;
    }
    char sid[QFC_SRV_ID_LEN], sname[QFC_SRV_NAME_LEN];
    uint8_t pid[QFC_PATH_ID_LEN];
    e = qfc_sio_openhandle_validate(dn, od, sid, sname, pid);
    if (e != nullptr) {
        qz_log(QFC_SIO_LOG_MODULE, 6, nullptr, "QFC_SIO(%s, %s): client migrate(%s), validate failed: %s",
               vc->server_name, opname, dn, qz_errstr(e));
    } else if ((e = qfc_sio_path_info_verify_match(vc, index, sid, sname, pid)) != nullptr) {
        qz_log(QFC_SIO_LOG_MODULE, 6, nullptr, "QFC_SIO(%s, %s): client migrate(%s), mismatch: %s", vc->server_name,
               opname, dn, qz_errstr(e));
    }
    if (e != nullptr) {
        qfc_sio_plat_gsdev_close(od);
        return nullptr;
    }
    return od;
}

}  // namespace

// install hands over two references; giving back the caller's leaves the path's own, which keeps
// the device open for later commands. The path must already be marked available, or an error comes
// back. If it already had a device, that one stays and the new one is closed. Unlike prepare, this
// does not verify whose device it is.
qz_err_t *qfc_sio_path_open(qfc_sio_vc_t *vc, uint32_t index)
{
    QZ_ASSERT(index < vc->num_paths);
    qfc_sio_gsdev_openinfo_t *od = nullptr;
    qz_err_t *e = qfc_sio_plat_gsdev_open(vc->paths[index].devname, &od);
    if (e != nullptr)
        return e;
    qfc_sio_pathdev_t *d = install(vc, index, od);
    if (d == nullptr)
        return qz_err_fmt(QZ_ERR_IO, "QFC(%s, %s, op=n/a), all paths failed", vc->server_name, vc->paths[index].devname);
    put_dev(vc, d);
    return nullptr;
}

// The state is left alone, so a path that is still available is opened and verified again by the
// next operation that picks it. Commands still running keep the old device until they finish.
void qfc_sio_path_close(qfc_sio_vc_t *vc, uint32_t index)
{
    qz_mutex_lock(&vc->pathmgt_mutex);
    qfc_sio_gsdev_openinfo_t *od = detach_locked(&vc->paths[index]);
    qz_mutex_unlock(&vc->pathmgt_mutex);
    qfc_sio_plat_gsdev_close(od);
}

void qfc_sio_paths_close_all(qfc_sio_vc_t *vc)
{
    // The mutex is taken anew for each path so that no close runs under it. Marking a path in the
    // same hold that detaches its device keeps install from giving it a new one.
    for (uint32_t i = 0; i < vc->num_paths; ++i) {
        qz_mutex_lock(&vc->pathmgt_mutex);
        if (vc->paths[i].dev != nullptr)
            vc->paths[i].vcpsm_state = QFC_SIO_VCPSM_STATE_UNAVAILABLE;
        qfc_sio_gsdev_openinfo_t *od = detach_locked(&vc->paths[i]);
        qz_mutex_unlock(&vc->pathmgt_mutex);
        qfc_sio_plat_gsdev_close(od);
    }
}

// Null when the values match what the circuit and the path hold. The server name is compared
// without regard to case, the id exactly, the path id over its full length; the first difference
// decides the error. Name and id must be terminated strings.
qz_err_t *qfc_sio_path_info_verify_match(qfc_sio_vc_t *vc, uint32_t index, const char *server_id,
                                         const char *server_name, const uint8_t *path_id)
{
    QZ_ASSERT(index < vc->num_paths);
    const char *dn = vc->paths[index].devname;
    if (strcasecmp(server_name, vc->server_name) != 0)
        return qz_err_fmt(QZ_ERR_STALE, "QFC path verify (%s, %s): server name mismatch (%s)", vc->server_name, dn,
                          server_name);
    if (std::strcmp(server_id, vc->server_id) != 0)
        return qz_err_fmt(QZ_ERR_STALE, "QFC path verify (%s, %s): server id mismatch", vc->server_name, dn);
    if (std::memcmp(path_id, vc->paths[index].path_id, QFC_PATH_ID_LEN) != 0)
        return qz_err_fmt(QZ_ERR_STALE, "QFC path verify (%s, %s): xport path mismatch", vc->server_name, dn);
    return nullptr;
}

// Runs the operation on the current path and, while paths fail, on others, with the same `op_seq`
// and buffers each time. Each pass takes a reference or opens the device, issues the command, then
// returns or picks the next path. Null means the command went through.
qz_err_t *qfc_sio_vc_do_qfcop(qfc_sio_vc_t *vc, int dir, uint8_t opcode, uint32_t vcid, uint32_t vc_tag,
                              uint64_t op_seq, uint32_t wait_class, void *hdr, uint32_t hdr_len, void *p1,
                              uint32_t l1, void *p2, uint32_t l2, uint8_t *staging, size_t staging_size,
                              unsigned timeout_s, qfc_sio_scsireq_result_t *res)
{
    const char *opname = qfc_sio_qfcop_name(opcode);
    // A zeroed result has kind OK, so finding OK at the failover limit means that no command has
    // run.
    std::memset(res, 0, sizeof *res);
    int failovers = 0;
    qz_mutex_lock(&vc->pathmgt_mutex);
    uint32_t t = vc->cur_path_index;
    qz_mutex_unlock(&vc->pathmgt_mutex);
    for (;;) {
        QZ_ASSERT(t < vc->num_paths);
        qfc_sio_vcpsm_t *p = &vc->paths[t];
        qz_mutex_lock(&vc->pathmgt_mutex);
        const bool available = p->vcpsm_state == QFC_SIO_VCPSM_STATE_AVAILABLE;
        qfc_sio_pathdev_t *d = available ? take_locked(p) : nullptr;
        qz_mutex_unlock(&vc->pathmgt_mutex);
        // The path is available but closed, so it is opened now. A null from install means the
        // path has already been marked, so just a failed prepare has to mark it.
        if (available && d == nullptr) {
            qfc_sio_gsdev_openinfo_t *od = prepare(vc, t, opname);
            if (od != nullptr)
                d = install(vc, t, od);
            else
                mark_unavailable(vc, t);
        }
        if (d != nullptr) {
            if (dir == QFC_SIO_DIR_READ)
                qfc_sio_scsi_do_qfcop_read10(d->od, vc->server_name, p->devname, opcode, vcid, vc_tag,
                                             static_cast<uint32_t>(op_seq), static_cast<uint32_t>(op_seq >> 32),
                                             wait_class, hdr, hdr_len, p1, l1, p2, l2, staging, staging_size,
                                             timeout_s, res);
            else
                qfc_sio_scsi_do_qfcop_write10(d->od, vc->server_name, p->devname, opcode, vcid, vc_tag,
                                              static_cast<uint32_t>(op_seq), static_cast<uint32_t>(op_seq >> 32),
                                              wait_class, hdr, hdr_len, p1, l1, p2, l2, staging, staging_size,
                                              timeout_s, res);
            put_dev(vc, d);
            if (res->kind == QFC_SIO_SCSIREQ_OK)
                return nullptr;
            // Only these two kinds are blamed on the path. Others, such as a device reset that
            // outlasted its retries, go back to the caller at once and leave the path available.
            if (res->kind != QFC_SIO_SCSIREQ_IO_ERROR && res->kind != QFC_SIO_SCSIREQ_HOST_STATUS)
                return qfc_sio_create_scsireq_result_err(res, vc->server_name, p->devname, opname);
            qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "%s -- IO PATH FAILED",
                   qz_errstr(qfc_sio_create_scsireq_result_err(res, vc->server_name, p->devname, opname)));
            mark_unavailable(vc, t);
        }
        // Passes that could not issue a command count too, so the loop ends in any case: with a
        // limit of 8, the ninth failed pass gives up. `res` then keeps the last command's failure,
        // or becomes ALL_PATHS_FAILED if none ran.
        if (++failovers > QFC_SIO_FAILOVER_MAX) {
            qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "QFC_SIO(%s, %s): path failover limit %d reached", vc->server_name,
                   opname, QFC_SIO_FAILOVER_MAX);
            if (res->kind == QFC_SIO_SCSIREQ_OK)
                res->kind = QFC_SIO_SCSIREQ_ALL_PATHS_FAILED;
            return qfc_sio_create_scsireq_result_err(res, vc->server_name, p->devname, opname);
        }
        // Prefer a path through another route than the one that failed.
        uint32_t chosen = UINT32_MAX, first = UINT32_MAX;
        qz_mutex_lock(&vc->pathmgt_mutex);
        // The first available path whose first 64 path id bytes differ from the failed one's wins;
        // failing that, the first available path. If path 0 failed, path 1 shares those bytes and
        // path 2 does not, `first` is 1 and `chosen` is 2; without path 2, path 1 is taken.
        for (uint32_t i = 0; i < vc->num_paths && chosen == UINT32_MAX; ++i) {
            if (vc->paths[i].vcpsm_state != QFC_SIO_VCPSM_STATE_AVAILABLE)
                continue;
            if (first == UINT32_MAX)
                first = i;
            if (std::memcmp(vc->paths[i].path_id, p->path_id, 64) != 0)
                chosen = i;
        }
        if (chosen == UINT32_MAX)
            chosen = first;
        if (chosen != UINT32_MAX) {
            // The current path moves only if it is still the one that failed here; otherwise this
            // operation follows the switch already made. The path followed may have failed too,
            // which the next pass finds out.
            if (vc->cur_path_index == t)
                vc->cur_path_index = chosen;
            else
                chosen = vc->cur_path_index;  // another operation switched first
            QZ_ASSERT(chosen < vc->num_paths);
        }
        qz_mutex_unlock(&vc->pathmgt_mutex);
        if (chosen == UINT32_MAX) {
            qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "QFC_SIO(%s, %s): no paths available", vc->server_name, opname);
            // Wipes the last command's details, so the caller sees ALL_PATHS_FAILED and not the
            // I/O error of the path tried last.
            std::memset(res, 0, sizeof *res);
            res->kind = QFC_SIO_SCSIREQ_ALL_PATHS_FAILED;
            return qfc_sio_create_scsireq_result_err(res, vc->server_name, p->devname, opname);
        }
        qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "QFC_SIO(%s, %s): failover to path %s", vc->server_name, opname,
               vc->paths[chosen].devname);
        t = chosen;
    }
}

// Moves the circuit to path `index` once that path's device has been opened and verified. When the
// checks fail, the path asked for is marked unavailable and the circuit stays where it is. A bad
// index is logged, not asserted.
void qfc_sio_vc_try_si_migrate(qfc_sio_vc_t *vc, uint32_t index)
{
    if (index >= vc->num_paths) {
        qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "QFC_SIO(%s, %d) server migrate failed, invalid path_index",
               vc->server_name, static_cast<int>(index));
        return;
    }
    qfc_sio_vcpsm_t *p = &vc->paths[index];
    qz_mutex_lock(&vc->pathmgt_mutex);
    // Remembered so that the end can tell whether another operation switched paths during the
    // checks, which run without the mutex.
    const uint32_t cur = vc->cur_path_index;
    const bool available = p->vcpsm_state == QFC_SIO_VCPSM_STATE_AVAILABLE;
    qfc_sio_pathdev_t *d = available ? take_locked(p) : nullptr;
    qz_mutex_unlock(&vc->pathmgt_mutex);
    if (cur == index) {
        if (d != nullptr)
            put_dev(vc, d);
        qz_log(QFC_SIO_LOG_MODULE, 5, nullptr, "QFC_SIO(%s, %d/%s) server migrate already using path",
               vc->server_name, static_cast<int>(index), p->devname);
        return;
    }
    if (!available) {
        qz_log(QFC_SIO_LOG_MODULE, 4, nullptr,
               "QFC_SIO(%s, %d/%s) server migrate failed, path already marked unavailable", vc->server_name,
               static_cast<int>(index), p->devname);
        return;
    }
    // `mine` is set only when this call opened the device and so has to install or close it; `od`
    // is merely the one to check.
    qfc_sio_gsdev_openinfo_t *mine = nullptr;
    qfc_sio_gsdev_openinfo_t *od = d != nullptr ? d->od : nullptr;
    if (od == nullptr) {
        qz_err_t *e = qfc_sio_plat_gsdev_open(p->devname, &mine);
        if (e != nullptr) {
            qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "QFC_SIO(%s, %d/%s) server migrate, open failed: %s",
                   vc->server_name, static_cast<int>(index), p->devname, qz_errstr(e));
            mark_unavailable(vc, index);
            return;
        }
        od = mine;
    }
    char sid[QFC_SRV_ID_LEN], sname[QFC_SRV_NAME_LEN];
    uint8_t pid[QFC_PATH_ID_LEN];
    qz_err_t *e = qfc_sio_openhandle_validate(p->devname, od, sid, sname, pid);
    if (e != nullptr) {
        qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "QFC_SIO(%s, %d/%s) server migrate, validation failed: %s",
               vc->server_name, static_cast<int>(index), p->devname, qz_errstr(e));
    } else if ((e = qfc_sio_path_info_verify_match(vc, index, sid, sname, pid)) != nullptr) {
        qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "QFC_SIO(%s, %d/%s) server migrate, mismatch: %s", vc->server_name,
               static_cast<int>(index), p->devname, qz_errstr(e));
    }
    if (d != nullptr)
        put_dev(vc, d);
    if (e != nullptr) {
        qfc_sio_plat_gsdev_close(mine);
        mark_unavailable(vc, index);
        return;
    }
    qfc_sio_gsdev_openinfo_t *spare = nullptr;
    qz_mutex_lock(&vc->pathmgt_mutex);
    const uint32_t now_cur = vc->cur_path_index;
    bool moved = false;
    // Both must still hold after the unlocked checks. With `cur` 0 and `index` 2, a failover to
    // path 1 in the meantime wins: the current path stays 1 and the request is dropped.
    if (now_cur == cur && p->vcpsm_state == QFC_SIO_VCPSM_STATE_AVAILABLE) {
        vc->cur_path_index = index;
        moved = true;
        if (mine != nullptr) {
            if (p->dev == nullptr) {
                auto *nd = static_cast<qfc_sio_pathdev_t *>(qz_malloc_failhard(sizeof(qfc_sio_pathdev_t), QZ_MTYPE_QFC));
                nd->od = mine;
                // Just the path's reference, as no command runs on the device here; install counts
                // two because its caller goes on to use it.
                nd->refs = 1;
                p->dev = nd;
            } else {
                spare = mine;
            }
        }
    } else {
        spare = mine;
    }
    qz_mutex_unlock(&vc->pathmgt_mutex);
    qfc_sio_plat_gsdev_close(spare);
    if (moved)
        qz_log(QFC_SIO_LOG_MODULE, 5, nullptr, "QFC_SIO(%s, %d/%s) server migrate successful", vc->server_name,
               static_cast<int>(index), p->devname);
    else
        qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "QFC_SIO(%s, %d/%s) server migrate, path already changed, %u",
               vc->server_name, static_cast<int>(index), p->devname, now_cur);
}
