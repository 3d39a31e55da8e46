// Virtual synthetics: a target filled from extents of a base file that the
// appliance already holds, cut into INCLUDE calls no longer than the
// appliance allows, through the KRN stream or plain INCLUDE calls, and
// recorded for HA replay when HA is on for the target.
#include <cstring>
#include <vector>

#include "core/qzcl_ha.h"
#include "core/qzcl_log.h"
#include "core/qzcl_path.h"
#include "core/qzcl_remote_calls.h"
#include "core/qzcl_write.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

namespace {
// Fills a target file with ranges of a base file by sending the server INCLUDE calls instead of
// data. The main entry pins the base shared and the target exclusive, then either prepares the
// pair or cuts the caller's extents into batches of at most max_len bytes. Each batch goes through
// the KRN stream while the target's KRN flag is set; otherwise, or when that stream gives up, the
// same batch goes as a plain INCLUDE. With HA on, a copy of the whole request is queued before the
// first batch, so a recovery in the middle of the call can find it. The pins last until the
// sending and the HA bookkeeping are over.
constexpr qz_uint64_t kMiB = 1048576u;

// Decides two things in qzcl_include: whether a prepare call has any work, and whether the
// data-type attribute is written.
inline bool scale_out(const qzcl_conn_t *c) { return (c->nfs_conn.server_flags & 0x2u) != 0; }
// Read afresh for each batch, because send_krn clears the flag when it falls back and later
// batches must then go straight to NFS.
inline bool krn_mode(const qzcl_file_t *f) { return (qzcl_nv_flags(f) & QZCL_OF_KRN) != 0; }

// An include without extents on the NFS path: the include stream (0x48)
// or the maximum length (0x8).
qz_err_t *include_query(qzcl_conn_t **conn, qzcl_file_t *base, qzcl_file_t *target, qz_uint32_t flags,
                        qz_uint64_t *max_len)
{
    // With a count of 0 and null extents no range is sent; the call works through the addresses of
    // the stream index and max_len. A caller that has no use for the length passes null, as
    // prepare does.
    return QZ_CALL_OPTIONAL(qzcl_nfs_include, conn, &target->nv->fh, &base->nv->fh, 0, flags, &target->ha_ctx_idx, 0,
                            nullptr, nullptr, nullptr, nullptr, max_len, &target->ha_include_seq);
}

// The replay record of one include (HA on for the target).
qzcl_ha_synth_parm_t *make_record(qzcl_file_t *base, qz_int32_t base_dfd, qz_int32_t target_dfd, qz_uint64_t offset,
                                  qz_uint32_t flags, qz_uint32_t count, const qzp_extent *ext, qz_uint32_t checksum,
                                  qz_uint32_t checksum_type)
{
    // Header and extents share one block, so a count of 3 takes the header plus three extents and
    // a single qz_free releases it all.
    size_t bytes = sizeof(qzcl_ha_synth_parm_t) + static_cast<size_t>(count) * sizeof(qzp_extent);
    auto *p = static_cast<qzcl_ha_synth_parm_t *>(qz_malloc(bytes, QZ_MTYPE_BUF));
    if (p == nullptr)
        return nullptr;
    // Clears just the header; the extents behind it are filled by the copy below.
    std::memset(p, 0, sizeof *p);
    qz_safe_strncpy(p->base_path, base->nv->path, sizeof p->base_path);
    p->base_dfd = base_dfd;
    p->target_dfd = target_dfd;
    p->target_offset = offset;
    p->flags = flags;
    p->count = count;
    p->checksum = checksum;
    p->checksum_type = checksum_type;
    // qzcl_include accepts null extents when count is 0, and memcpy must not be given a null
    // pointer even for zero bytes.
    if (count != 0)
        std::memcpy(qzcl_ha_parm_extents(p), ext, static_cast<size_t>(count) * sizeof(qzp_extent));
    return p;
}

// One batch through the KRN stream; *fallback when it is to go over NFS.
qz_err_t *send_krn(qzcl_conn_t *conn, qzcl_file_t *base, qzcl_file_t *target, qz_uint64_t offset, qz_uint32_t flags,
                   std::vector<qzp_extent> &batch, qz_uint32_t checksum, qz_uint32_t checksum_type, qz_uint64_t *done,
                   bool *fallback)
{
    *fallback = false;
    const char *path = target->nv->path;
    // The stream is opened when the target has no context yet; later batches and later includes
    // reuse it.
    if (target->qzcp_ctx == nullptr) {
        if (!(qzcl_nv_flags(target) & QZCL_OF_KRN_CAPS_FRESH))
            if (qz_err_t *err = _qzcl_update_krn_vs_capabilities(target, conn))
                return err;
        // An absent server_info reads as no capabilities. A missing capability is returned as an
        // error, without the NFS fallback that a failed open gets.
        qz_uint32_t caps = conn->server_info != nullptr ? conn->server_info->w[QZCL_SERVER_INFO_CAP_WORD] : 0;
        if (!(caps & 0x8u))
            return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s: synthetic write not supported or not enabled on host %s",
                              __func__, conn->nv->host);
        qzcl_conn_t *c = conn;
        if (qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_qzcp_open, &c, &target->nv->fh, target, qzcl_nv_flags(target))) {
            // Clearing the flag makes the fallback last: krn_mode is false for the following
            // batches, so the open isn't tried again for each of them.
            qzcl_nv_flags_clear(target, QZCL_OF_KRN);
            if (qz_errno(err) == QZ_ERR_INUSE)
                qz_log(0, QZ_LOG_INFO, nullptr, "%s()%d: qzcl_qzcp_open is busy with %s, using NFS for %s", __func__,
                       __LINE__, conn->cur_file != nullptr ? conn->cur_file->nv->path : "", path);
            else
                qz_log(0, QZ_LOG_WARNING, nullptr, "%s()%d: qzcl_qzcp_open: %s: falling back to NFS", __func__,
                       __LINE__, path);
            // send_nfs takes no checksum arguments, so a checksum given by the caller is dropped
            // on that path.
            if (checksum_type == 1)
                qz_log(0, QZ_LOG_WARNING, nullptr, "%s(): falling back to NFS: checksum won't be verified", __func__);
            *fallback = true;
            return nullptr;
        }
    }
    qz_uint64_t verf_a = 0, verf_b = 0;
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_qzcp_include, conn, base, target, offset, flags | QZCL_INC_KRN,
                                     static_cast<qz_uint32_t>(batch.size()), batch.data(), checksum, checksum_type,
                                     done, &verf_a, &verf_b);
    // An overflow isn't passed up as an error. The KRN flag is cleared, done goes back to 0 and
    // the caller sends this same batch over NFS.
    if (err != nullptr && qz_errno(err) == QZ_ERR_OVERFLOW) {
        qz_log(0, QZ_LOG_WARNING, nullptr, "qzcl_qzcp_include: %s: falling back to NFS", path);
        qzcl_nv_flags_clear(target, QZCL_OF_KRN);
        *fallback = true;
        *done = 0;
        return nullptr;
    }
    // The verifier is looked at after a successful include only, and an error from that check
    // becomes the error of the batch. The bytes are copied as they lie in the word, with no swap.
    if (err == nullptr) {
        qz_uint8_t verf[8];
        std::memcpy(verf, &verf_b, sizeof verf);
        err = qzcl_check_and_set_writeverf(target, verf);
    }
    return err;
}

// One batch as a plain INCLUDE.
qz_err_t *send_nfs(qzcl_conn_t **conn, qzcl_file_t *base, qzcl_file_t *target, qz_uint64_t offset, qz_uint32_t flags,
                   std::vector<qzp_extent> &batch, qz_uint64_t blen, qz_uint64_t *max_len, qz_uint64_t *done)
{
    // A stream index of 0 means the target has no include stream yet, so one is requested before
    // any extent is sent. Passing max_len here lets the query update the limit that cuts the next
    // batches; the current batch is already cut.
    if (target->ha_ctx_idx == 0)
        if (qz_err_t *err = include_query(conn, base, target, QZCL_INC_NEW_STREAM, max_len))
            return err;
    // Bit 0x1 asks for replication of this write; bit 0x2 notes that an include was issued with
    // that request.
    if (target->repl_write & 0x1u) {
        flags |= QZCL_INC_REPLICATE;
        target->repl_write |= 0x2u;
    }
    // Taken before the call, so that a different value afterwards shows that a recovery ran in
    // between.
    const qz_uint32_t recoveries = __atomic_load_n(&target->ha_recoveries, __ATOMIC_ACQUIRE);
    qz_uint64_t verf_word = 0;
    *done = 0;
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_include, conn, &target->nv->fh, &base->nv->fh, offset,
                                     flags & ~QZCL_INC_KRN, &target->ha_ctx_idx, static_cast<qz_uint32_t>(batch.size()),
                                     batch.data(), nullptr, done, &verf_word, nullptr, &target->ha_include_seq);
    if (__atomic_load_n(&target->ha_recoveries, __ATOMIC_ACQUIRE) != recoveries) {
        // A failover came inside the call and the recovery replayed the
        // include's earlier data; this batch counts as done.
        *done = blen;
        // After such a recovery error 5549 is dropped; another error is still returned, although
        // done is already set to the full batch length.
        return err != nullptr && qz_errno(err) == 5549 ? nullptr : err;
    }
    if (err == nullptr) {
        qz_uint8_t verf[8];
        std::memcpy(verf, &verf_word, sizeof verf);
        err = qzcl_check_and_set_writeverf(target, verf);
    }
    return err;
}

// Takes the global mutex because records are added to and removed from this list under it. The
// caller must not hold the mutex already.
qz_uint32_t locked_records(qzcl_file_t *f)
{
    qz_mutex_lock(&qzcl->mutex);
    qz_uint32_t n = f->ha_synth_parms.count;
    qz_mutex_unlock(&qzcl->mutex);
    return n;
}

// Unpins the two files of an include.
void unpin(qzcl_file_t *base, qzcl_file_t *target)
{
    // Releases in the reverse order of pinning. Both pins must be held, so the failure path with
    // only the base pinned can't use this.
    qzcl_put_file_excl(target);
    qzcl_put_file(base);
}
} // namespace

// An include with no extents and no outputs, carrying just the link flag. It uses the target's
// stream index, which is why prepare opens the stream before calling it.
qz_err_t *qzcl_link_extents(qzcl_conn_t **conn, qzcl_file_t *base, qzcl_file_t *target)
{
    return QZ_CALL_OPTIONAL(qzcl_nfs_include, conn, &target->nv->fh, &base->nv->fh, 0, QZCL_INC_LINK,
                            &target->ha_ctx_idx, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                            &target->ha_include_seq);
}

// Works in one of two ways. If the data addresses differ, the target is moved to the base's node
// and its handle looked up again; if they are equal, nothing moves and the target must be empty.
qz_err_t *qzcl_relocate_target_file_if_needed(qzcl_conn_t **conn, qzcl_file_t *base, qzcl_file_t *target)
{
    const char *path = target->nv->path;
    if (std::strncmp(base->data_loc.ip, target->data_loc.ip, sizeof base->data_loc.ip) != 0) {
        (*conn)->cur_file = target;
        if (qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_relocate_file, conn, &base->nv->fh, &target->nv->fh)) {
            qz_log(0, QZ_LOG_ERR, nullptr, "%s: error trying to relocate target file %s to node %s (%s)", __func__,
                   path, base->data_loc.host, err->msg);
            return err;
        }
        // The move can leave the old handle stale, so the path is resolved again past the cache
        // and the result overwrites the target's handle, which the following stream and link calls
        // use.
        qz_err_t *err = qzcl_resolve_pathname_flags(conn, path, QZCL_RESOLVE_NOCACHE | QZCL_RESOLVE_REFERRAL,
                                                    &target->nv->fh);
        if (err != nullptr) {
            qz_log(0, QZ_LOG_ERR, nullptr, "%s: error resolving relocated target file %s (%s)", __func__, path,
                   err->msg);
            return err;
        }
        qz_log(0, QZ_LOG_INFO, nullptr, "%s: target file %s successfully relocated to same node %s as base file %s",
               __func__, path, base->data_loc.host, base->nv->path);
        return nullptr;
    }
    qzcl_stat_t st;
    std::memset(&st, 0, sizeof st);
    if (qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_getattr, conn, &target->nv->fh, &st))
        return err;
    if (st.size != 0)
        return qz_err_fmt(QZ_ERR_INVALID_ARG,
                          "%s: Target file size should be zero size before starting Virtual Synth on ZNL %s", __func__,
                          (*conn)->nv->host);
    return nullptr;
}

// A null return doesn't mean that everything was included: a batch the server did only in part
// ends the loop without an error, so the caller must compare did_length with the total it asked
// for. The extents array is also changed when an extent has to be split. A count of 0 sends no
// batch and leaves did_length at 0.
qz_err_t *qzcl_include(qz_int32_t base_dfd, qz_int32_t target_dfd, qz_uint64_t target_offset, qz_uint32_t flags,
                       qz_uint32_t count, qzp_extent *extents, qz_uint32_t checksum, qz_uint32_t checksum_type,
                       qz_uint64_t *did_length)
{
    if (count == QZCL_INC_MAX_EXTENTS)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: The number of extents must be less than %u", __func__,
                          QZCL_INC_MAX_EXTENTS);
    if (did_length == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: did_length cannot be NULL", __func__);
    *did_length = 0;
    if (count != 0 && extents == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: extents cannot be NULL", __func__);
    // One descriptor would take a shared and then an exclusive pin on the
    // same lock.
    if (base_dfd == target_dfd)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: base and target must be different files", __func__);

    qzcl_file_t *base = nullptr, *target = nullptr;
    if (qz_err_t *err = qzcl_get_file(base_dfd, &base))
        return err;
    // Only the base is pinned if this fails, so it is released alone; from here on each early
    // return goes through unpin.
    if (qz_err_t *err = qzcl_get_file_excl(target_dfd, &target)) {
        qzcl_put_file(base);
        return err;
    }
    qz_uint64_t total = 0;
    for (qz_uint32_t i = 0; i < count; i++) {
        // ~total is the room left below 2**64, so the test can't wrap itself. With total at 2**64
        // - 10 the room is 9, and a length of 10 is refused.
        if (extents[i].length > ~total) {
            unpin(base, target);
            return qz_err_fmt(QZ_ERR_OVERFLOW, "%s: Total length of extents >= 2**64", __func__);
        }
        total += extents[i].length;
    }
    qzcl_conn_t *bconn = qzcl_get_conn_from_file(base);
    qzcl_conn_t *conn = qzcl_get_conn_from_file(target);
    // Both file handles are sent over the target's connection, so they must belong to the same
    // system.
    if (std::strncmp(bconn->system_name, conn->system_name, sizeof conn->system_name) != 0) {
        unpin(base, target);
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: Both files must have been opened from the same host-%s", __func__,
                          conn->nv->host);
    }
    qz_err_t *err = nullptr;
    // An exact comparison, not a bit test: the prepare value combined with other flags takes the
    // ordinary path.
    const bool prepare = flags == QZCL_INC_PREPARE;
    if (prepare) {
        // Without scale-out there is nothing to prepare, and the call succeeds with did_length at
        // 0.
        if (!scale_out(conn)) {
            unpin(base, target);
            return nullptr;
        }
        qzcl_conn_t *c = conn;
        // The order matters: relocation can replace the target's handle, the stream is opened with
        // the final handle, and the link needs the stream. The first failure skips the remaining
        // steps, and its error is returned after the unpin; a failed stream query does so without
        // a log line.
        if ((err = qzcl_relocate_target_file_if_needed(&c, base, target)) != nullptr) {
            qz_log(0, QZ_LOG_ERR, nullptr, "%s: error relocating target file %s (%s)", __func__, target->nv->path,
                   err->msg);
        } else if (target->ha_ctx_idx == 0 &&
                   (err = include_query(&c, base, target, QZCL_INC_NEW_STREAM, nullptr)) != nullptr) {
        } else if ((err = qzcl_link_extents(&c, base, target)) != nullptr) {
            qz_log(0, QZ_LOG_ERR, nullptr, "%s: error locking base file %s (%s)", __func__, base->nv->path, err->msg);
        }
        unpin(base, target);
        return err;
    }

    if (qzcl_vplovi_connect != nullptr && (err = qzcl_vplovi_connect(conn, QZCL_JOB_IMAGE_WRITE)) != nullptr) {
        unpin(base, target);
        return err;
    }
    if (__atomic_load_n(&conn->nfs_conn.job, __ATOMIC_RELAXED) != QZCL_JOB_IMAGE_WRITE && qzcl_vplovi_set_job != nullptr)
        qzcl_vplovi_set_job(conn->cd, QZCL_JOB_IMAGE_WRITE, target->nv->path);
    base->ha_include_source = 1;
    if ((err = qzcl_set_file_fss_value(conn, base, target, target_offset)) != nullptr) {
        unpin(base, target);
        return err;
    }
    // Set before anything is sent, so a target that was filled only in part before an error is
    // still marked for flushing.
    target->needs_flush = 1;
    // 0 stands for a limit not known yet. The value found by the query is stored in server_info
    // after the loop, which spares later includes the query.
    qz_uint64_t max_len = conn->server_info != nullptr ? conn->server_info->max_include_len : 0;
    if (max_len == 0) {
        qzcl_conn_t *c = conn;
        if ((err = include_query(&c, base, target, QZCL_INC_MAX_LEN, &max_len)) != nullptr) {
            unpin(base, target);
            return err;
        }
    }

    qzcl_ha_synth_parm_t *record = nullptr;
    if (__atomic_load_n(&target->ha_enabled, __ATOMIC_ACQUIRE)) {
        // Copied before the loop, because splitting changes the caller's extents and a replay
        // needs the original ranges.
        record = make_record(base, base_dfd, target_dfd, target_offset, flags, count, extents, checksum, checksum_type);
        if (record == nullptr) {
            err = qz_err_fmt(QZ_ERR_NOMEM, "%s: mem alloc for synthetic parms failed", __func__);
            // This error object goes to the disable call, so a second one is built for the caller.
            qzcl_HA_disable_file(target, err);
            unpin(base, target);
            return qz_err_fmt(QZ_ERR_NOMEM, "%s: mem alloc for synthetic parms failed", __func__);
        }
        qz_mutex_lock(&qzcl->mutex);
        if (target->qzcp_ctx == nullptr && target->ha_synth_parms.count == 0)
            target->ha_synced_offset = target_offset;
        // Numbered and queued under one hold of the mutex, so these records stand in the list in
        // the order of their numbers.
        record->seq = __atomic_add_fetch(&target->ha_seq, 1u, __ATOMIC_ACQ_REL);
        dl_enqueue(&target->ha_synth_parms, &record->link);
        qz_mutex_unlock(&qzcl->mutex);
    }
    // With a limit of 0 each batch would be empty and i would never advance.
    QZ_ASSERT_AS(max_len > 0, "max_include_length > 0");

    // Cut and send.
    const qz_uint32_t recoveries = __atomic_load_n(&target->ha_recoveries, __ATOMIC_ACQUIRE);
    qz_uint64_t offset = target_offset;
    qz_uint32_t i = 0;
    while (i < count && err == nullptr) {
        std::vector<qzp_extent> batch;
        qz_uint64_t blen = 0, take = 0;
        qz_uint32_t j = i;
        bool split = false;
        // Example with max_len 100 and lengths 60, 70 and 20: the first batch takes 60 and the
        // first 40 of the second extent; the next takes its remaining 30 and then 20, so blen is
        // 50.
        while (j < count && blen < max_len) {
            const qzp_extent &x = extents[j];
            // Compared by subtraction, since blen is below max_len here and blen + x.length could
            // wrap. An extent that exactly fills the room is taken whole and isn't a split.
            if (x.length > max_len - blen) {
                take = max_len - blen;
                batch.push_back({x.from_offset, take});
                blen += take;
                split = true;
                break;
            }
            batch.push_back(x);
            blen += x.length;
            j++;
        }
        qz_uint64_t done = 0;
        // Starts as true when the KRN flag is off, which sends the batch directly to NFS;
        // otherwise send_krn sets it.
        bool fallback = krn_mode(target) == false;
        if (!fallback) {
            err = send_krn(conn, base, target, offset, flags, batch, checksum, checksum_type, &done, &fallback);
        }
        if (err == nullptr && fallback) {
            qzcl_conn_t *c = conn;
            err = send_nfs(&c, base, target, offset, flags, batch, blen, &max_len, &done);
        }
        // Error 5549 is accepted when ha_state is 0, and the batch then counts for whatever done
        // holds.
        if (err != nullptr && qz_errno(err) == 5549 && __atomic_load_n(&target->ha_state, __ATOMIC_ACQUIRE) == 0)
            err = nullptr;
        if (err != nullptr)
            break;
        offset += done;
        *did_length += done;
        // A short batch ends the include, because going on would leave a gap in the target.
        // Reaching the total also stops it, so zero-length extents left at the end aren't sent.
        if (done < blen || *did_length >= total)
            break;
        if (split) {
            // The caller's array keeps the part not sent yet.
            extents[j].from_offset += take;
            // In the example above the second extent becomes length 30 and starts 40 bytes later
            // in the base.
            extents[j].length -= take;
        }
        // After a split j still points at the shortened extent, so the next batch begins with its
        // rest.
        i = j;
    }
    // A recovery inside the include replays or frees the record itself.
    if (err != nullptr && record != nullptr && __atomic_load_n(&target->ha_recoveries, __ATOMIC_ACQUIRE) == recoveries) {
        // Unlinked under the mutex before it is freed, so a walk of the list under that lock can't
        // reach freed memory. After success the record stays queued.
        qz_mutex_lock(&qzcl->mutex);
        dl_remove_elem(&target->ha_synth_parms, &record->link);
        // Its number goes back (nothing took a later one while the target
        // was held): a hole would fail the next recovery at it.
        qz_uint32_t last = record->seq;
        (void)__atomic_compare_exchange_n(&target->ha_seq, &last, record->seq - 1, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE);
        qz_mutex_unlock(&qzcl->mutex);
        qz_free(record);
    }
    if (conn->server_info != nullptr)
        conn->server_info->max_include_len = max_len;
    if (err != nullptr) {
        unpin(base, target);
        return err;
    }
    // The HA sync point runs while the target is still held.
    bool ha = __atomic_load_n(&target->ha_enabled, __ATOMIC_ACQUIRE) != 0;
    // Keeps the list bounded: a count equal to the limit is accepted, and the next record brings
    // on the sync.
    if (ha && locked_records(target) > QZCL_HA_MAX_SYNTH_PARMS)
        err = qzcl_HA_sync_file(target);
    // Tested and set while the target is pinned, so one include alone sees itself as the first.
    // The flag stays set even if writing the attribute fails later.
    const bool first = !(qzcl_nv_flags(target) & QZCL_OF_XATTR_DONE);
    if (first)
        qzcl_nv_flags_set(target, QZCL_OF_XATTR_DONE);
    const qz_uint32_t sync_size = target->sync_size;
    unpin(base, target);
    // The include ends at `offset` (already advanced by what was done).
    if (err == nullptr && !ha && sync_size != 0 && target->sync_mark + sync_size <= offset / kMiB) {
        // Marks and sizes count in MiB. With a mark of 0 and a size of 64, an include ending at 63
        // MiB doesn't sync; one ending at 64 MiB does and moves the mark to 64. The mark moves one
        // step per call, however far the include reached.
        err = qzcl_fsync(target_dfd, 0);
        target->sync_mark += sync_size;
    }
    if (first && scale_out(conn)) {
        static const char kLocal[] = "local";
        // The length 5 leaves out the terminating zero. A failure here is logged and doesn't
        // change the result of the include.
        if (QZ_CALL_OPTIONAL(qzcl_set_file_xattr, conn->cd, target_dfd, "qz-kelmo-data-type", kLocal, 5, 0) != nullptr)
            qz_log(0, QZ_LOG_WARNING, nullptr, "%s: Failed to set data-type XATTR on SU for '%s'\n", __func__,
                   target->nv->path);
    }
    return err;
}
