// HA recovery of open files after a failover: scheduling the appliance's
// HA files, truncating each on the surviving node to its last synced size
// and replaying its retained buffers and recorded includes in order.
#include <pthread.h>

#include <cstring>
#include <vector>

#include "core/qzcl_ha.h"
#include "core/qzcl_log.h"
#include "core/qzcl_path.h"
#include "core/qzcl_remote_calls.h"
#include "core/qzcl_write.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

namespace {
inline qz_uint64_t self_tid() { return qz_log_thread_id(); }
// The recovery state moves between four values. 0 is idle, 1 is scheduled by a recovery round, 2
// is being recovered by the thread in ha_owner, and 3 is failed for good. The acquire load pairs
// with the release store in set_state, so a thread that reads a new state also sees what was
// written before it.
inline qz_uint32_t ha_state(const qzcl_file_t *f) { return __atomic_load_n(&f->ha_state, __ATOMIC_ACQUIRE); }
inline void set_state(qzcl_file_t *f, qz_uint32_t s) { __atomic_store_n(&f->ha_state, s, __ATOMIC_RELEASE); }
inline void set_ha_owner(qzcl_file_t *f, qz_uint64_t t) { __atomic_store_n(&f->ha_owner, t, __ATOMIC_RELEASE); }
inline bool slot_open(const qzcl_file_t *f)
{
    return __atomic_load_n(&f->nv->state, __ATOMIC_ACQUIRE) == QZCL_NV_FILE_OPEN;
}
inline qzcl_conn_t *conn_of(const qzcl_file_t *f) { return qzcl_get_conn_from_file(f); }
inline const char *host_of(const qzcl_file_t *f) { return conn_of(f)->nv->host; }
inline bool krn_mode(const qzcl_file_t *f) { return (qzcl_nv_flags(f) & QZCL_OF_KRN) != 0; }
// The values 1 to 4 select the FSS handling, so 0 and 5 both give the ordinary one. For an FSS
// file the replay keeps its buffers and include records, and the sync at the end of the recovery
// is skipped.
inline bool is_fss(const qzcl_file_t *f) { return f->fss_value >= 1 && f->fss_value <= 4; }

// The count is read under "qzcl mutex", which guards the lists, and can be out of date once the
// mutex is released. The replay loops therefore ask again on each pass.
qz_uint32_t locked_count(const dl_list_t *l)
{
    qz_mutex_lock(&qzcl->mutex);
    qz_uint32_t n = l->count;
    qz_mutex_unlock(&qzcl->mutex);
    return n;
}

// `busy` falls by one, never below 0; the count left.
qz_uint32_t busy_dec(qzcl_ha_qzr_entry_t *q)
{
    // A failed exchange reloads cur, so the loop tests for 0 again before it retries. With busy at
    // 3 the call stores 2 and returns 2. With busy at 0 nothing is stored and 0 comes back, so the
    // unsigned count cannot wrap.
    qz_uint32_t cur = __atomic_load_n(&q->busy, __ATOMIC_ACQUIRE);
    while (cur != 0 && !__atomic_compare_exchange_n(&q->busy, &cur, cur - 1, false, __ATOMIC_ACQ_REL,
                                                    __ATOMIC_ACQUIRE)) {
    }
    return cur == 0 ? 0 : cur - 1;
}

// The scheduled file's appliance entry leaves it: busy falls under the
// list's mutex, so that the entry cannot be reused meanwhile.
qz_uint32_t busy_dec_host(const char *host)
{
    // A host that is not on the list gives 0, which report_left logs as a finished recovery. The
    // caller must not hold "ha recovery mutex" already, because it is taken here.
    qz_mutex_lock(&qzcl->ha_mutex);
    qz_uint32_t left = 0;
    for (dl_elem_t *e = qzcl->ha_list.head; e != nullptr; e = e->next) {
        auto *q = reinterpret_cast<qzcl_ha_qzr_entry_t *>(e);
        if (std::strncmp(q->host, host, 256) == 0) {
            left = busy_dec(q);
            break;
        }
    }
    qz_mutex_unlock(&qzcl->ha_mutex);
    return left;
}

qz_uint64_t now_usec()
{
    return qz_timeofday_usec();
}

// A failed file keeps no retained data and HA stays off: state 3 is final.
void fail_file(qzcl_file_t *f)
{
    // HA goes off before the buffers are released, and the state is stored last. A thread that
    // reads state 3 thus also sees HA disabled and the owner cleared. Calling this twice for one
    // file is harmless to the state, and it happens: qzcl_HA_recover_one_file may fail the file
    // and its caller does so again.
    __atomic_store_n(&f->ha_enabled, 0u, __ATOMIC_RELEASE);
    qzcl_HA_free_bufs(f);
    set_ha_owner(f, 0);
    set_state(f, 3);
}

// A recovery request of the file's context to the appliance, the option
// of the context's owner when it owns it; its failure is only logged, under
// the caller's name (on the connection too when log_conn is set).
void send_request(qzcl_file_t *f, qz_uint32_t opt, qz_uint32_t own_opt, const char *func, bool log_conn)
{
    // The index 65535 stands for "no context". It is the starting value, so a file for which
    // qzcl_HA_get_ctx_idx finds nothing sends no request at all.
    qz_uint32_t idx = 65535, own = 0;
    qzcl_HA_get_ctx_idx(f, &idx, &own);
    if (idx == 65535)
        return;
    qzcl_conn_t *c = conn_of(f);
    // The call gets the address of a local connection pointer, which it may change. The message
    // below therefore asks the file for its connection again instead of using c.
    if (qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_qzcp_ha_recovery, &c, 1, &idx, own ? own_opt : opt))
        qzcl_HA_msg(func, log_conn ? conn_of(f) : nullptr, "HA Recovery RPC failed %d", qz_errno(err));
}

// The failure request to the appliance (not in the plain case).
void send_fail_request(qzcl_file_t *f)
{
    send_request(f, QZCL_HA_OPT_FAIL, QZCL_HA_OPT_FAIL_OWN, __func__, true);
}

void send_done_request(qzcl_file_t *f)
{
    send_request(f, QZCL_HA_OPT_DONE, QZCL_HA_OPT_DONE_OWN, __func__, false);
}

// Counts the asynchronous writes still pending, under the file's own async mutex. The recovery
// calls it after waiting for all of them, so anything above 0 means that the wait did not drain
// the file.
qz_uint32_t in_flight(qzcl_file_t *f)
{
    qz_mutex_lock(&f->async_mutex);
    qz_uint32_t n = f->async_pending_count;
    qz_mutex_unlock(&f->async_mutex);
    return n;
}

// Gives a failed run's buffers back to their free list: HA is off for the
// file from now on and nothing replays them.
void free_run(dl_list_t *run)
{
    // The whole run moves under one hold of the mutex. The run is empty afterwards, so the
    // caller's list head can be reused or dropped without another release.
    qz_mutex_lock(&qzcl->mutex);
    for (dl_elem_t *e; (e = _dl_dequeue(run)) != nullptr;)
        qzcl_append_to_free_list(qzcl_buf_from_elem(e));
    qz_mutex_unlock(&qzcl->mutex);
}

// Searches the recorded includes for one sequence number and returns null when it is absent. The
// pointer is used after the mutex is released, so this is for the thread recovering the file,
// which is also the one that unlinks and frees the record.
qzcl_ha_synth_parm_t *parm_by_seq(qzcl_file_t *f, qz_uint32_t seq)
{
    qzcl_ha_synth_parm_t *found = nullptr;
    qz_mutex_lock(&qzcl->mutex);
    for (dl_elem_t *e = f->ha_synth_parms.head; e != nullptr && found == nullptr; e = e->next)
        if (reinterpret_cast<qzcl_ha_synth_parm_t *>(e)->seq == seq)
            found = reinterpret_cast<qzcl_ha_synth_parm_t *>(e);
    qz_mutex_unlock(&qzcl->mutex);
    return found;
}

// After a recovery attempt of a scheduled file: a failure makes it final.
void after_recover(qzcl_file_t *f, qz_errno_t rc, const char *func)
{
    // A return of 0 also covers files that needed no replay, and these keep the state the recovery
    // gave them. Any other code ends in state 3, including the early returns of
    // qzcl_HA_recover_one_file that leave the state untouched.
    if (rc == 0)
        return;
    qzcl_HA_msg(func, conn_of(f), "HA Recovery failed for file %s rc = %d.", f->nv->path, static_cast<int>(rc));
    fail_file(f);
}

void report_left(const char *func, const char *host, qz_uint32_t left)
{
    if (left == 0)
        qzcl_HA_msg(func, nullptr, "Finished HA Recovery for QZR %s", host);
    else
        qzcl_HA_msg(func, nullptr, "HA Recovery for %s has %d files left to recover", host, static_cast<int>(left));
}
} // namespace

// ---- Replay ----

qz_err_t *qzcl_HA_send_buf_list(qzcl_file_t *file, dl_list_t *list, qz_uint32_t length, qz_uint64_t offset)
{
    // Sends one contiguous run of buffers at the given offset. From here the run belongs to this
    // function: on each failure path it is given back to the free list, so the caller must not
    // release it again.
    if (list->count == 0)
        return nullptr;
    // The recovering thread already holds the connection through the
    // call that reported the failover (or the file it recovers): no pin.
    qzcl_conn_t *conn = conn_of(file);
    // The count is taken before the send, because the write calls receive the list itself and may
    // empty it. The messages below need the original number.
    const qz_uint32_t nbufs = list->count;
    qz_err_t *err = nullptr;
    // A file in this mode is written through a stream context. The context can be missing here
    // because the recovery closes it before replaying includes, so the first run of buffers after
    // them opens a new one.
    if (krn_mode(file) && file->qzcp_ctx == nullptr) {
        qzcl_HA_msg(__func__, nullptr, "Reopen file %s", file->nv->path);
        qzcl_conn_t *c = conn;
        if ((err = QZ_CALL_OPTIONAL(qzcl_qzcp_open, &c, &file->nv->fh, file, qzcl_nv_flags(file))) != nullptr) {
            qzcl_HA_msg(__func__, nullptr, "qzcl_qzcp_open() failed %d", qz_errno(err));
            free_run(list);
            return err;
        }
        // The open was given the address of a copy of the connection pointer, so the file's
        // current connection is read again before the write.
        conn = conn_of(file);
    }
    qz_uint32_t written = 0;
    // With a context the run goes through the stream. Without one it is written synchronously, so
    // its result is known before the replay moves on to the next run.
    if (file->qzcp_ctx != nullptr)
        err = QZ_CALL_OPTIONAL(qzcl_qzcp_pwrite, conn, file, list, length, offset, &written);
    else
        err = qzcl_pwrite_do_sync(file, list, length, offset, nullptr, &written);
    if (err == nullptr)
        qzcl_HA_msg(__func__, nullptr, "File %s qzcl_qzcp_pwrite() of %d buffers succeeded, len = %ld offset = %lld",
                    file->nv->path, static_cast<int>(nbufs), static_cast<long>(length),
                    static_cast<long long>(offset));
    else
        qzcl_HA_msg(__func__, nullptr,
                    "File %s qzcl_qzcp_pwrite() of %d buffers failed %d (%s), len = %ld offset = %lld",
                    file->nv->path, static_cast<int>(nbufs), qz_errno(err), err->msg, static_cast<long>(length),
                    static_cast<long long>(offset));
    // A failed send hands the run back: its buffers return to the pool.
    if (err != nullptr)
        free_run(list);
    return err;
}

// Replays consecutive retained buffers, starting with `first`, and joins adjacent ones into runs.
// The count tells the caller how many sequence numbers were used up. A missing number ends the
// function without an error, since that number may belong to a recorded include, which the caller
// looks up next.
qz_err_t *qzcl_HA_resend_write_bufs(qzcl_file_t *file, qzcl_buf_t *first, int fss, qz_uint32_t *count)
{
    const qz_uint32_t free_before = locked_count(&file->pool_free);
    qz_uint64_t expected = first->ha_offset, run_start = expected;
    qz_uint32_t seq = first->ha_seq;
    qzcl_HA_msg(__func__, nullptr, "Begin Stravo write buffer recovery of HA bufs for file %s starting at ha_seq %u",
                file->nv->path, seq);
    *count = 0;
    dl_list_t run;
    dl_init(&run);
    qz_uint32_t run_len = 0;
    // Sends the collected run, if there is one. It resets only the length: the caller must set
    // run_start before it collects the next buffer, because only the caller knows where that
    // buffer begins.
    auto send_run = [&](const char *what) -> qz_err_t * {
        if (run.count == 0)
            return nullptr;
        qz_err_t *err = qzcl_HA_send_buf_list(file, &run, run_len, run_start);
        if (err != nullptr) {
            qzcl_HA_msg(__func__, nullptr, "ERROR: %s write_offset = %lld  write_len = %ld", what,
                        static_cast<long long>(run_start), static_cast<long>(run_len));
            return err;
        }
        run_len = 0;
        return nullptr;
    };
    // The list is not guaranteed to become empty, since retained includes split the numbers and an
    // FSS file keeps its buffers. The lookup by number below is the other way out of the loop.
    while (locked_count(&file->ha_bufs) != 0) {
        qzcl_buf_t *b = qzcl_HA_get_buf_by_seq(file, seq);
        if (b == nullptr) {
            qzcl_HA_msg(__func__, nullptr, "stopping at ha_seq %u (offset %lld), sent %u bufs (%u remain on the list)",
                        seq, static_cast<long long>(expected), *count, locked_count(&file->ha_bufs));
            break;
        }
        // An FSS file asks for its buffers to be retained after the write, so that a later
        // failover can replay them again. For other files the flag is cleared and the buffers need
        // not outlive the replay.
        b->ha_retain = fss ? 1u : 0u;
        if (__atomic_load_n(&b->nv->state, __ATOMIC_ACQUIRE) == QZCL_NV_BUF_DIRTY)
            __atomic_store_n(&b->nv->state, QZCL_NV_BUF_OWNED, __ATOMIC_RELEASE);
        // Only a buffer that starts exactly where the previous one ended may join the run, because
        // the whole run is sent with a single start offset. Moving it from ha_bufs to the run
        // happens under the mutex, as one buffer uses the same link for both lists.
        if (b->ha_offset == expected) {
            qz_mutex_lock(&qzcl->mutex);
            dl_remove_elem(&file->ha_bufs, &b->page.dlink);
            dl_enqueue(&run, &b->page.dlink);
            qz_mutex_unlock(&qzcl->mutex);
            run_len += b->ha_len;
            expected += b->ha_len;
            // A run ends when it reaches QZCL_MAX_WRITE, after a buffer shorter than a page, or
            // after every buffer outside krn mode. Two full pages followed by one of 100 bytes
            // thus go out as one run in krn mode, provided the limit is not reached, and as three
            // writes otherwise.
            if (run_len >= QZCL_MAX_WRITE || b->ha_len < QZCL_PAGE_SIZE || !krn_mode(file)) {
                if (qz_err_t *err = send_run(" ")) {
                    return qz_err_fmt(QZ_ERR_IO, "Stravo HA recovery - rewrite failed with err %d (%s)",
                                      qz_errno(err), err->msg);
                }
                run_start = expected;
            }
            seq++;
            (*count)++;
        } else {
            qzcl_HA_msg(__func__, nullptr, "WARNING: Detected a non-sequential write at seq #%d !!!",
                        static_cast<int>(seq));
            qzcl_HA_msg(__func__, nullptr, "         Expected Offset is %lld but the next write is at offset %lld",
                        static_cast<long long>(expected), static_cast<long long>(b->ha_offset));
            qzcl_HA_msg(__func__, nullptr, "         There are %d HA bufs remaining",
                        static_cast<int>(locked_count(&file->ha_bufs)));
            // The run collected so far must leave before the offsets change, or its buffers would
            // be written at the new position.
            if (send_run(" ") != nullptr)
                return qz_err_fmt(QZ_ERR_IO, "Stravo HA recovery - rewrite failed");
            // Neither seq nor the count moves here, and the buffer stays on the list. If 8192 was
            // expected and the buffer is at 65536, both offsets become 65536, and the next pass
            // finds the same buffer and accepts it as sequential.
            expected = run_start = b->ha_offset;
        }
    }
    // Buffers still waiting for a full run are sent here. The loop can end at a gap or an empty
    // list with a partly filled run, and without this send those bytes would be missing from the
    // file.
    if (qz_err_t *err = send_run(" Last ")) {
        return qz_err_fmt(QZ_ERR_IO, "Stravo HA recovery - final rewrite failed with err %d (%s)", qz_errno(err),
                          err->msg);
    }
    qzcl_HA_msg(__func__, nullptr, "Stravo HA Recovery of writes Complete");
    // An FSS replay must neither release buffers to the pool nor take any from it, so the free
    // count has to match the one taken at the start. With 10 free before and 12 after, two buffers
    // are no longer retained, and a second failover could not replay them, so the recovery fails.
    if (fss) {
        const qz_uint32_t free_after = locked_count(&file->pool_free);
        if (free_after != free_before) {
            qzcl_HA_msg(__func__, nullptr,
                        "ERROR: FSS file does not have the same free_bufs before and after recovery (%d bufs before "
                        "!= %d bufs after)",
                        static_cast<int>(free_before), static_cast<int>(free_after));
            qzcl_HA_msg(__func__, nullptr, "The current ha_bufs are:");
            // The pointers are copied under the mutex and logged after it is released, so that no
            // log output is written while the lock is held.
            qz_mutex_lock(&qzcl->mutex);
            std::vector<qzcl_buf_t *> left;
            for (dl_elem_t *e = file->ha_bufs.head; e != nullptr; e = e->next)
                left.push_back(qzcl_buf_from_elem(e));
            qz_mutex_unlock(&qzcl->mutex);
            for (qzcl_buf_t *b : left)
                qzcl_HA_msg(__func__, nullptr, "    Seq # = %d  Offset = %lld  Length = %ld", static_cast<int>(b->ha_seq),
                            static_cast<long long>(b->ha_offset), static_cast<long>(b->ha_len));
            return qz_err_fmt(QZ_ERR_IO, "Stravo HA recovery - missing one or more HA write buffers after recovery");
        }
    }
    return nullptr;
}

// Replays consecutive recorded includes, starting with `first`, by calling qzcl_include again with
// the recorded arguments. As with buffers, a missing number stops it without an error, and the
// count tells the caller how far to advance. On failure the includes not yet reached stay on the
// file's list for fail_file to deal with.
qz_err_t *qzcl_HA_resend_synthetic_writes(qzcl_file_t *file, qzcl_ha_synth_parm_t *first, int fss,
                                          qz_uint32_t *count)
{
    qz_uint32_t seq = first->seq;
    qzcl_HA_msg(__func__, nullptr, "Begin Stravo HA Recovery of synthetic writes for %s starting at ha_seq %u",
                file->nv->path, seq);
    *count = 0;
    qzcl_conn_t *conn = conn_of(file);
    // Replayed records of an FSS file wait on this list. Putting each one straight back on
    // ha_synth_parms would keep that list from running empty, which is what ends the loop in the
    // ordinary case.
    dl_list_t kept;
    dl_init(&kept);
    auto free_kept = [&kept] {
        for (dl_elem_t *e; (e = _dl_dequeue(&kept)) != nullptr;)
            qz_free(e);
    };
    qz_err_t *result = nullptr;
    while (locked_count(&file->ha_synth_parms) != 0) {
        qzcl_ha_synth_parm_t *p = parm_by_seq(file, seq);
        if (p == nullptr) {
            qzcl_HA_msg(__func__, nullptr, "stopping at ha_seq %u, sent %u parms (%u remain on the list)", seq, *count,
                        locked_count(&file->ha_synth_parms));
            break;
        }
        // Once unlinked, the record belongs to this loop alone, so every way out must free it or
        // put it on the kept list.
        qz_mutex_lock(&qzcl->mutex);
        dl_remove_elem(&file->ha_synth_parms, &p->link);
        qz_mutex_unlock(&qzcl->mutex);
        qzcl_HA_msg(__func__, nullptr, "call qzcl_include() with %d extents", static_cast<int>(p->count));

        // The source must still be open under its descriptor and path.
        bool reopen = false;
        qzcl_file_t *src = nullptr;
        // A descriptor can have been closed and given to another file since the include was
        // recorded. Matching the number alone could copy extents from the wrong source, so the
        // path is compared too, and a mismatch leads to the same reopening as a closed descriptor.
        if (qzcl_get_file(p->base_dfd, &src) != nullptr) {
            qzcl_HA_msg(__func__, conn, "qzcl_get_file() failed. Include source file %s must be re-opened",
                        p->base_path);
            reopen = true;
        } else {
            if (!slot_open(src) || std::strcmp(src->nv->path, p->base_path) != 0) {
                qzcl_HA_msg(__func__, nullptr, "Include source file is not open or the name does not match");
                qzcl_HA_msg(__func__, nullptr, "  Parm List Name   = %s", p->base_path);
                qzcl_HA_msg(__func__, nullptr, "  File NV Pathname = %s", src->nv->path);
                reopen = true;
            }
            // The reference from qzcl_get_file is needed only for the comparison and is dropped on
            // both outcomes. The include below works from the descriptor.
            qzcl_put_file(src);
        }
        if (reopen) {
            qzcl_HA_msg(__func__, nullptr, "Re-opening include source file %s", p->base_path);
            // The source is opened on the target's connection, through a copy of its descriptor,
            // so conn->cd itself cannot be changed by the call.
            qz_int32_t cd = conn->cd, dfd = -1;
            if (qz_err_t *err = qzcl_open_ext(&cd, p->base_path, 0, 1, 0644, 0, nullptr, &dfd)) {
                qzcl_HA_msg(__func__, conn, "Include source file %s re-open failed", p->base_path);
                result = qz_err_fmt(qz_errno(err), "%s", err->msg);
                qz_free(p);
                // This exit leaves before the include and before the closing step. It may do so
                // because the reopening failed and there is no temporary descriptor to close.
                break;
            }
            // The new descriptor is closed again after the include, so a record kept for an FSS
            // file holds a stale number from then on. The check above deals with that at the next
            // replay by comparing descriptor and path again.
            p->base_dfd = dfd;
        }
        // The include leaves the unsent remainder in its array: the record
        // keeps its own.
        std::vector<qzp_extent> ext(qzcl_ha_parm_extents(p), qzcl_ha_parm_extents(p) + p->count);
        // The total is summed before the call because qzcl_include changes the extent array. The
        // failure message can then still give the length that was asked for.
        qz_uint64_t total = 0, did = 0;
        for (const qzp_extent &x : ext)
            total += x.length;
        qz_err_t *err = qzcl_include(p->base_dfd, p->target_dfd, p->target_offset, p->flags, p->count, ext.data(),
                                     p->checksum, p->checksum_type, &did);
        if (err == nullptr) {
            qzcl_HA_msg(__func__, nullptr, "qzcl_include() successful for offset = %lld length = %ld",
                        static_cast<long long>(p->target_offset), static_cast<long>(did));
        } else {
            result = qz_err_fmt(qz_errno(err), "%s", err->msg);
            qzcl_HA_msg(__func__, conn, "ERROR: qzcl_include() failed for offset = %lld length = %ld, errno = %d (%s)",
                        static_cast<long long>(p->target_offset), static_cast<long>(total), qz_errno(result),
                        result->msg);
        }
        // The temporary source is closed whether or not the include worked, and only when this
        // loop opened it. A source that was already open belongs to its user.
        if (reopen) {
            qzcl_HA_msg(__func__, nullptr, "Closing temporary source file %s", p->base_path);
            (void)qzcl_close(p->base_dfd);
        }
        // The record is kept only when the include succeeded. After a failure it is freed even for
        // an FSS file, since the error makes the file's recovery fail and nothing will replay it.
        if (fss && result == nullptr)
            dl_enqueue(&kept, &p->link);
        else
            qz_free(p);
        if (result != nullptr)
            break;
        seq++;
        (*count)++;
    }
    // The records set aside are freed as well. They are on no list of the file at this point, so
    // fail_file could not reach them.
    if (result != nullptr) {
        free_kept();
        return result;
    }
    if (fss) {
        qzcl_HA_msg(__func__, nullptr, "Transferring %d synthetic writes back to the ha_synth_parms list for FSS file\n",
                    static_cast<int>(kept.count));
        // Records come off the kept list and go onto the file's list in the order they were
        // replayed, which keeps their sequence numbers ascending for the next recovery.
        qz_mutex_lock(&qzcl->mutex);
        for (dl_elem_t *e; (e = _dl_dequeue(&kept)) != nullptr;)
            dl_enqueue(&file->ha_synth_parms, e);
        qz_mutex_unlock(&qzcl->mutex);
    }
    qzcl_HA_msg(__func__, nullptr, "Stravo HA Recovery successfully recovered %d synthetic writes",
                static_cast<int>(*count));
    return nullptr;
}

// Cuts the file to `size` on the surviving node and, when a stream context exists, resets it to
// `synced_offset`. The two can differ: the size may come from the stream's own sync offset, which
// can lie beyond the file's. A failed truncation leaves the context alone.
qz_err_t *qzcl_HA_ftruncate(qz_int32_t dfd, qz_uint64_t size, qz_uint64_t synced_offset)
{
    qzcl_file_t *file = nullptr;
    if (qz_err_t *err = qzcl_get_file(dfd, &file))
        return err;
    qz_err_t *err = nullptr;
    if (qzcl_nv_flags(file) & QZCL_OF_DIR) {
        err = qz_err_fmt(QZ_ERR_FILE_IS_DIR, "is a directory");
    } else if (ha_state(file) != 2) {
        err = qz_err_fmt(QZ_ERR_SYSTEM, "recovery state was %d", static_cast<int>(ha_state(file)));
    } else {
        qzcl_HA_msg(__func__, nullptr, "truncating file %s to %llu bytes and resetting ctx.", file->nv->path,
                    static_cast<unsigned long long>(size));
        err = qzcl_do_truncate(conn_of(file), &file->nv->fh, size);
        if (err == nullptr && file->qzcp_ctx != nullptr)
            err = QZ_CALL_OPTIONAL(qzcl_qzcp_ha_reset_state, file, synced_offset);
    }
    qzcl_put_file(file);
    return err;
}

// Runs the sync that the recovery skipped for an FSS file. The file must be back in state 0, so
// this comes after a successful recovery. State 2 is held during the check, and a failover
// reported meanwhile then finds the file already being handled instead of starting another
// recovery.
qz_err_t *qzcl_HA_fss_sync_after_recovery(qzcl_file_t *file)
{
    if (ha_state(file) != 0)
        return qz_err_fmt(5549, "file was not recovered successfully");
    set_ha_owner(file, self_tid());
    set_state(file, 2);
    qz_err_t *err = qzcl_HA_sync_file(file);
    if (err == nullptr) {
        set_ha_owner(file, 0);
        set_state(file, 0);
        return nullptr;
    }
    qzcl_HA_msg(__func__, conn_of(file), "ERROR: qzcl_HA_sync_file() failed, rc = %d", qz_errno(err));
    // State 3 is final: HA goes off with it.
    fail_file(file);
    return qz_err_fmt(5549, "sync error after successful HA failover");
}

// ---- One file ----

qz_errno_t qzcl_HA_recover_one_file(qzcl_file_t *file)
{
    // The caller must hold the file's write lock and have set state 1. A return of 0 means that
    // the caller has nothing to clean up, not that data was replayed: a closed slot, disabled HA
    // and a file the appliance says to skip all give 0. On any other return the caller must call
    // fail_file, as some error paths leave the state as it was.
    if (!slot_open(file)) {
        set_state(file, 0);
        qzcl_HA_msg(__func__, nullptr, "ERROR: Recovery requested for a file slot that is not open");
        return 0;
    }
    if (!__atomic_load_n(&file->ha_enabled, __ATOMIC_ACQUIRE)) {
        set_state(file, 0);
        qzcl_HA_msg(__func__, nullptr, "ERROR: Recovery requested for file %s and HA is not enabled", file->nv->path);
        return 0;
    }
    if (ha_state(file) != 1) {
        qzcl_HA_msg(__func__, nullptr, "ERROR: Recovery requested for file %s and recovery state = %d", file->nv->path,
                    static_cast<int>(ha_state(file)));
        return QZ_ERR_SYSTEM;
    }
    qzcl_conn_t *conn = conn_of(file);
    const char *path = file->nv->path;
    (void)qzcl_wait_all_rpcs(file);
    // A WRITE still in flight would land after the replay: no recovery
    // over it.
    if (in_flight(file) != 0) {
        qzcl_HA_msg(__func__, conn, "ERROR: file %s still has %u writes in flight; it cannot be recovered", path,
                    in_flight(file));
        fail_file(file);
        return QZ_ERR_CORRUPTED;
    }
    // In NFS the write verifier identifies the server instance that holds uncommitted data. The
    // surviving node can answer with another one, so the value remembered from before the failover
    // must not be compared with its replies.
    qzcl_reset_writeverf(file);
    qzcl_HA_msg(__func__, conn, "Stravo HA Recovery initiated for file %s", path);

    // Begin.
    bool plain = false;
    qz_uint32_t idx = 0, option = 0;
    bool begin = false;
    // Three cases follow. A stream context with a valid index begins a stream recovery. Otherwise
    // a nonzero ha_ctx_idx begins an include recovery. With neither context nor recorded includes
    // the file is plain, which skips the truncation and the final requests. Includes without a
    // context fall between: no begin request is sent, but the file is still truncated and
    // replayed.
    if (file->qzcp_ctx != nullptr && qzcl_qzcp_get_ctx_idx != nullptr && qzcl_qzcp_get_ctx_idx(file, &idx) == 0 &&
        idx != 65535) {
        option = QZCL_HA_OPT_BEGIN_STREAM;
        begin = true;
    } else if (file->ha_ctx_idx != 0) {
        idx = file->ha_ctx_idx;
        option = QZCL_HA_OPT_BEGIN_INCLUDE;
        begin = true;
    } else if (locked_count(&file->ha_synth_parms) == 0) {
        qzcl_HA_msg(__func__, conn,
                    "no qzcp or inc context found for file %s, must be an KSV file; the QZR will not track recovery "
                    "of this file",
                    path);
        plain = true;
    }
    if (begin) {
        qzcl_conn_t *c = conn;
        if (qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_qzcp_ha_recovery, &c, 1, &idx, option)) {
            // This answer means that the file was already written after the failover, so
            // truncating and replaying could destroy newer data. The file returns to state 0 with
            // HA still enabled.
            if (qz_errno(err) == QZCL_HA_SKIP_FILE) {
                set_state(file, 0);
                if (option == QZCL_HA_OPT_BEGIN_STREAM)
                    qzcl_HA_msg(__func__, nullptr, "Recovery requested for file %s which was written to after HA Failover",
                                path);
                else
                    qzcl_HA_msg(__func__, nullptr,
                                "Recovery requested for file %s which sent syn writes after HA Failover", path);
                return 0;
            }
            qzcl_HA_msg(__func__, conn, "HA Recovery RPC failed for file %s: %s (%d)", path, err->msg, qz_errno(err));
            return QZ_ERR_SYSTEM;
        }
    }
    if (!(begin && option == QZCL_HA_OPT_BEGIN_STREAM)) {
        // The exchange clears the pending error only if it is exactly this value, which the
        // failover left there. Another asynchronous error, such as a failed write, stays in place
        // for the file's user to see.
        qz_uint32_t failover = 5549;
        (void)__atomic_compare_exchange_n(&file->nv->async_err, &failover, 0u, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE);
    }
    // The owner is stored before the state, so a thread that sees state 2 also sees which thread
    // is recovering.
    set_ha_owner(file, self_tid());
    set_state(file, 2);

    // Truncate to the last synced size.
    if (!plain) {
        // The larger of the two sync offsets wins, as data below either one needs no replay. With
        // 1048576 in the file and 1572864 in the stream, the cut is at 1572864, while the stream
        // is reset with 1048576.
        qz_uint64_t size = file->ha_synced_offset;
        if (file->qzcp_ctx != nullptr && qzcl_qzcp_get_sync_offset != nullptr) {
            qz_uint64_t s = qzcl_qzcp_get_sync_offset(file);
            if (s > size)
                size = s;
        }
        qzcl_HA_msg(__func__, nullptr, "Truncate file %s at %lu", path, static_cast<unsigned long>(size));
        if (qz_err_t *err = qzcl_HA_ftruncate(file->dfd, size, file->ha_synced_offset)) {
            qzcl_HA_msg(__func__, conn, "ERROR: Return Code from qzcl_HA_ftruncate = %d (%s) for file %s",
                        qz_errno(err), err->msg, path);
            send_fail_request(file);
            fail_file(file);
            return QZ_ERR_CORRUPTED;
        }
    }

    // Buffers whose WRITE failed join the retained ones, and so do those
    // answered UNSTABLE and not committed yet: the failover lost them, and
    // they take their place among the includes by their sequence numbers.
    qz_mutex_lock(&qzcl->mutex);
    // Both lists are emptied completely, and their counters are set to 0 under the same hold of
    // the mutex, so no other thread sees a count that disagrees with its list.
    for (dl_list_t *l : {&file->pending_bufs, &file->written_bufs})
        for (dl_elem_t *e; (e = _dl_dequeue(l)) != nullptr;) {
            qzcl_buf_t *b = qzcl_buf_from_elem(e);
            b->ha_retain = 0;
            dl_enqueue(b->ha_list, e);
        }
    file->pending_count = 0;
    file->written_count = 0;
    const qz_uint32_t nparms = file->ha_synth_parms.count, nbufs = file->ha_bufs.count;
    // The replay starts at the lowest number retained: the buffers a
    // COMMIT in progress holds (the failover answered it) are not on the
    // file's lists, and that COMMIT sends them again once the recovery is
    // over.  A number missing above the lowest is still a gap.
    qz_uint32_t first_seq = 0;
    // Includes and buffers share one sequence, so the minimum runs over both lists. 0 means "none
    // found yet". Includes 6 and 9 with buffers 4, 5, 7 and 8 give 4.
    for (dl_elem_t *e = file->ha_synth_parms.head; e != nullptr; e = e->next) {
        const qz_uint32_t n = reinterpret_cast<qzcl_ha_synth_parm_t *>(e)->seq;
        first_seq = first_seq == 0 || n < first_seq ? n : first_seq;
    }
    for (dl_elem_t *e = file->ha_bufs.head; e != nullptr; e = e->next) {
        const qz_uint32_t n = qzcl_buf_from_elem(e)->ha_seq;
        first_seq = first_seq == 0 || n < first_seq ? n : first_seq;
    }
    qz_mutex_unlock(&qzcl->mutex);
    // Replayed buffers go back to the pool as they are written: the sync
    // check learns their end here.
    const qz_uint64_t replay_end = qzcl_HA_retained_end(file);

    // The file has been truncated to its synced size by now unless it is plain, and with nothing
    // retained that is already its full recovered content. It counts as one recovery, and HA was
    // never switched off.
    if (nparms == 0 && nbufs == 0) {
        qzcl_HA_msg(__func__, nullptr, "There is nothing to recover for %s.", path);
        __atomic_add_fetch(&file->ha_recoveries, 1u, __ATOMIC_ACQ_REL);
        set_ha_owner(file, 0);
        set_state(file, 0);
        return 0;
    }

    // HA stays off while the replay sends its own writes and includes, and it comes back on only
    // after the last one succeeded. Every failure from here on goes through fail_file, which
    // leaves it off.
    __atomic_store_n(&file->ha_enabled, 0u, __ATOMIC_RELEASE);
    const int fss = is_fss(file) ? 1 : 0;
    if (nparms != 0 && file->qzcp_ctx != nullptr) {
        qzcl_HA_msg(__func__, nullptr, "Closing CTX");
        (void)QZ_CALL_OPTIONAL(qzcl_qzcp_close, conn, file, 0);
    }
    qzcl_HA_msg(__func__, nullptr, "Begin Stravo HA recovery of %u synthetic writes and %u HA bufs for %s", nparms,
                nbufs, path);

    qz_err_t *failure = nullptr;
    // Each pass lets one kind of record run as far as its numbers are consecutive. With buffers 4
    // and 5, include 6 and buffer 7, seq starts at 4 and left at 4. The passes replay 2, 1 and 1
    // records, and seq moves to 6, 7 and 8 while left falls to 2, 1 and 0.
    qz_uint32_t seq = first_seq != 0 ? first_seq : 1, left = nparms + nbufs;
    while (left > 0 && failure == nullptr) {
        qz_uint32_t n = 0;
        if (qzcl_ha_synth_parm_t *p = parm_by_seq(file, seq)) {
            if (qz_err_t *err = qzcl_HA_resend_synthetic_writes(file, p, fss, &n)) {
                failure = qz_err_fmt(qz_errno(err), "%s", err->msg);
                qzcl_HA_msg(__func__, conn, "ERROR: qzcl_HA_resend_synthetic_writes() failed, rc = %d",
                            qz_errno(failure));
            }
        } else if (qzcl_buf_t *b = qzcl_HA_get_buf_by_seq(file, seq)) {
            if (qz_err_t *err = qzcl_HA_resend_write_bufs(file, b, fss, &n)) {
                failure = qz_err_fmt(qz_errno(err), "%s", err->msg);
                qzcl_HA_msg(__func__, conn, "ERROR: Return Code from qzcl_HA_resend_write_bufs() = %d",
                            qz_errno(failure));
            }
        } else {
            // Neither list has this number, so a write or include is lost. Going on would leave a
            // hole in the file or apply later data over missing earlier data, so the recovery
            // fails.
            qzcl_HA_msg(__func__, conn, "ERROR: couldn't find a synthetic write or HA buf with ha_seq number %u", seq);
            failure = qz_err_fmt(QZ_ERR_CORRUPTED, "ha_seq %u not found", seq);
        }
        // A pass that replayed nothing would leave seq and left unchanged, and the loop would
        // never end.
        if (failure == nullptr && n == 0)
            failure = qz_err_fmt(QZ_ERR_CORRUPTED, "nothing replayed at ha_seq %u", seq);
        seq += n;
        // The subtraction is capped, because left is unsigned and a pass that reports more than
        // remained would make it wrap to a huge number.
        left -= n < left ? n : left;
    }
    if (failure != nullptr) {
        qzcl_HA_disable_file(file, failure);
        if (!plain)
            send_fail_request(file);
        fail_file(file);
        return QZ_ERR_CORRUPTED;
    }
    if (!plain)
        send_done_request(file);
    __atomic_store_n(&file->ha_enabled, 1u, __ATOMIC_RELEASE);

    if (!fss) {
        // What the replay wrote into a deduplicating stream reaches the file
        // only once the stream is flushed (closed, its context kept).
        qz_err_t *flushed = nullptr;
        if (krn_mode(file) && file->qzcp_ctx != nullptr)
            flushed = QZ_CALL_OPTIONAL(qzcl_qzcp_commit, conn_of(file), file, 0);
        // The flush comes first because the sync check asks whether the file has reached
        // replay_end, which it cannot while data is still in the stream. If the flush fails, its
        // error is used and the check is not run.
        if (qz_err_t *err = flushed != nullptr ? flushed : qzcl_HA_sync_file_at(file, replay_end)) {
            qzcl_HA_msg(__func__, conn, "ERROR: qzcl_HA_sync_file() failed, rc = %d", qz_errno(err));
            if (!plain)
                send_fail_request(file);
            fail_file(file);
            return QZ_ERR_CORRUPTED;
        }
    } else {
        qzcl_HA_msg(__func__, conn, "Skipping final fsync for FSS file %s; have %d ha_bufs pending", path,
                    static_cast<int>(locked_count(&file->ha_bufs)));
    }
    qzcl_HA_msg(__func__, conn, "Stravo HA Recovery successful for file %s", path);
    __atomic_add_fetch(&file->ha_recoveries, 1u, __ATOMIC_ACQ_REL);
    // The owner is cleared before the state becomes 0, so a file seen as idle no longer names a
    // recovering thread.
    set_ha_owner(file, 0);
    set_state(file, 0);
    return 0;
}

// ---- The failover handler ----

void qzcl_HA_recovery(const char *host)
{
    // Called by a thread that met a failover. The first caller for an appliance schedules all its
    // files and recovers those whose lock it can get. A caller that arrives while that round still
    // has files to do recovers only the file it holds itself.
    if (host == nullptr || !__atomic_load_n(&qzcl->inited, __ATOMIC_ACQUIRE))
        return;
    const qz_uint64_t self = self_tid();
    qzcl_HA_msg(__func__, nullptr, "Recovering files connected to QZR %s", host);
    qz_mutex_lock(&qzcl->ha_mutex);
    qzcl_ha_qzr_entry_t *q = qzcl_HA_get_qzr_list_entry(host);
    if (q == nullptr) {
        qz_mutex_unlock(&qzcl->ha_mutex);
        qzcl_HA_msg(__func__, nullptr, "Fatal HA Recovery Error: cannot find or create QZR entry for %s", host);
        return;
    }
    // busy is tested and later set under the same hold of "ha recovery mutex", so two threads
    // reporting one failover cannot both start a round.
    if (__atomic_load_n(&q->busy, __ATOMIC_ACQUIRE) == 0) {
        std::vector<qzcl_file_t *> scheduled;
        std::vector<qzcl_file_t *> sources;
        qzcl_conn_t *remembered = nullptr;
        // This is taken inside "ha recovery mutex", which is the required order. It is held over
        // the whole walk, so the states set to 1 and the busy count are published together.
        qz_mutex_lock(&qzcl->mutex);
        qzcl_fseg_itr_t itr;
        for (qzcl_file_t *f = qzcl_fseg_get_first(&itr); f != nullptr; f = qzcl_fseg_get_next(&itr)) {
            if (!slot_open(f) || !__atomic_load_n(&f->ha_enabled, __ATOMIC_ACQUIRE) ||
                std::strncmp(host_of(f), host, 256) != 0)
                continue;
            // A failed file's retained data is gone: never again.
            if (ha_state(f) != 0)
                continue;
            // Sources are only collected here and reported after "qzcl mutex" is released. They
            // stay in state 0 and are not counted in busy.
            if (f->ha_include_source) {
                sources.push_back(f);
                continue;
            }
            // A round takes at most 1024 files. Those beyond that stay in state 0, and one of them
            // can still be recovered when its holder reports the failover.
            if (scheduled.size() >= 1024)
                break;
            set_state(f, 1);
            scheduled.push_back(f);
            // The connection of a file this thread has locked can be used for the request for the
            // failover time. If none of the scheduled files is locked by this thread, the local
            // clock supplies the time.
            if (remembered == nullptr && __atomic_load_n(&f->lock_owner, __ATOMIC_ACQUIRE) == self)
                remembered = conn_of(f);
        }
        __atomic_store_n(&q->busy, static_cast<qz_uint32_t>(scheduled.size()), __ATOMIC_RELEASE);
        qz_mutex_unlock(&qzcl->mutex);
        for (qzcl_file_t *f : sources)
            qzcl_HA_msg(__func__, conn_of(f),
                        "WARNING: HA Recovery found an include source file opened for write. File %s will not be "
                        "recovered.",
                        f->nv->path);
        qzcl_HA_msg(__func__, nullptr, "Failover reported: Found %d files to recover", static_cast<int>(scheduled.size()));
        if (remembered != nullptr) {
            qzcl_conn_t *c = remembered;
            qz_uint64_t t = 0;
            if (qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_qzcp_ha_failover_time, &c, &t)) {
                qzcl_HA_msg(__func__, nullptr, "Could not get the failover time from the QZR !!! err = %d (%s)",
                            qz_errno(err), err->msg);
                t = now_usec();
            }
            // The time is stored before "ha recovery mutex" is released. A thread arriving later
            // compares it with the appliance's answer to tell this failover from a newer one.
            q->failover_time = t;
        } else {
            qzcl_HA_msg(__func__, nullptr, "ERROR: No connection found to use in get failover time RPC");
            q->failover_time = now_usec();
        }
        qzcl_HA_msg(__func__, nullptr, "Failover recovery time is %llu",
                    static_cast<unsigned long long>(q->failover_time));
        qz_mutex_unlock(&qzcl->ha_mutex);

        int succeeded = 0;
        // This holds the last count that busy_dec returned, starting with the full number. Files
        // left to other threads keep it above 0: with 5 scheduled and 2 of them locked elsewhere
        // it ends at 2, and the thread that handles the last one logs the end of the recovery.
        qz_uint32_t left = static_cast<qz_uint32_t>(scheduled.size());
        for (qzcl_file_t *f : scheduled) {
            if (!slot_open(f)) {
                qzcl_HA_msg(__func__, nullptr, "File %s was closed after being scheduled for recovery", f->nv->path);
                qz_uint32_t one = 1;
                // Closing the file can take it out of the round as well, through
                // qzcl_HA_unschedule. Whichever side changes 1 to 0 lowers busy, so a file is
                // counted off once.
                if (__atomic_compare_exchange_n(&f->ha_state, &one, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                    left = busy_dec(q);
                continue;
            }
            if (ha_state(f) != 1)
                continue;
            bool took = false;
            // This thread may already hold the write lock, as the failover is often met inside a
            // write. Trying to lock it again would fail, and the file would be skipped by the very
            // thread that has to recover it.
            if (__atomic_load_n(&f->lock_owner, __ATOMIC_ACQUIRE) == self) {
                qzcl_HA_msg(__func__, nullptr, "Thread owning the write lock reported failover %s. Recover it.",
                            f->nv->path);
            } else if (pthread_rwlock_trywrlock(&f->rwlock.prwlock) == 0) {
                took = true;
                __atomic_store_n(&f->lock_owner, self, __ATOMIC_RELEASE);
            } else {
                // Waiting for the lock could deadlock, since its holder may itself be reporting
                // the failover. The file stays in state 1 and in busy, and its holder recovers it
                // from the second half of this function or through qzcl_HA_recover_scheduled.
                qzcl_HA_msg(__func__, nullptr, "TryLock failed for %s so skip it", f->nv->path);
                continue;
            }
            // Its holder may have recovered or closed it before the lock came.
            if (slot_open(f) && ha_state(f) == 1) {
                qz_errno_t rc = qzcl_HA_recover_one_file(f);
                if (rc == 0)
                    succeeded++;
                after_recover(f, rc, __func__);
                // The count falls after success and failure alike. A failed file is in state 3 by
                // then and will not be retried, so leaving it in busy would keep the round open.
                left = busy_dec(q);
            }
            if (took) {
                // The owner is cleared while the lock is still held. Done after the unlock, the
                // store could wipe out the id of the thread that locked the file next.
                __atomic_store_n(&f->lock_owner, 0u, __ATOMIC_RELEASE);
                qz_rwlock_wrunlock(&f->rwlock);
            }
        }
        qzcl_HA_msg(__func__, nullptr, "HA Recovery succeeded for %d of %d files", succeeded,
                    static_cast<int>(scheduled.size()));
        if (left == 0)
            qzcl_HA_msg(__func__, nullptr, "Finished HA Recovery for QZR %s", host);
        return;
    }

    // A recovery of this appliance runs: this thread recovers the file it holds.
    const qz_uint64_t known_time = q->failover_time;
    qz_mutex_unlock(&qzcl->ha_mutex);
    qzcl_file_t *f = nullptr;
    // The write lock is what links the thread to its file here. A thread that holds none has
    // nothing it may recover, so it only logs what is left.
    if (qzcl_get_file_locked_by_thread(self, &f) != nullptr || f == nullptr) {
        qzcl_HA_msg(__func__, nullptr, "ERROR: Could not find the file to recover !");
        qzcl_HA_msg(__func__, nullptr, "HA Recovery for %s has %d files left to recover", host,
                    static_cast<int>(__atomic_load_n(&q->busy, __ATOMIC_ACQUIRE)));
        return;
    }
    switch (ha_state(f)) {
    case 1: {
        qzcl_HA_msg(__func__, nullptr, "Failover: Recover file %s ", f->nv->path);
        qz_errno_t rc = qzcl_HA_recover_one_file(f);
        if (rc != 0) {
            qzcl_HA_msg(__func__, conn_of(f), "HA Recovery failed for file %s.", f->nv->path);
            fail_file(f);
        }
        report_left(__func__, host, busy_dec_host(host));
        return;
    }
    // The failover was reported from a call made during the file's own recovery, or during its
    // sync check. Returning lets that work see the error and end by its own path.
    case 2:
        qzcl_HA_msg(__func__, nullptr, "Recovery of file %s is already in progress", f->nv->path);
        return;
    case 3:
        qzcl_HA_msg(__func__, nullptr, "ERROR: Recovery requested for file %s and recovery state = %d", f->nv->path,
                    3);
        return;
    default:
        break;
    }
    // A failover after the one being handled.
    qzcl_conn_t *c = conn_of(f);
    qz_uint64_t t = 0;
    if (qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_qzcp_ha_failover_time, &c, &t)) {
        qzcl_HA_msg(__func__, nullptr, "Could not get the failover time from the QZR !!! err = %d (%s)", qz_errno(err),
                    err->msg);
        t = now_usec();
    }
    if (t == known_time)
        qzcl_HA_msg(__func__, nullptr, "Failover: Recovery not pending for file %s - recovery will still be attempted",
                    f->nv->path);
    else
        qzcl_HA_msg(__func__, nullptr, "New failover recovery time is %llu", static_cast<unsigned long long>(t));
    qzcl_HA_msg(__func__, nullptr, "Failover: Recover file %s from another failover", f->nv->path);
    // A round that began meanwhile may have scheduled (and counted) the
    // file: recovering it here ends its part in that round too.
    qz_uint32_t was = 0;
    // If the state was 0, this thread sets 1 itself, and the file is not part of a round's count.
    // If the exchange finds 1, a round counted the file, and its busy must fall afterwards.
    // Finding 2 or 3 means that the file is being recovered or has failed, and it is left alone.
    const bool counted = !__atomic_compare_exchange_n(&f->ha_state, &was, 1u, false, __ATOMIC_ACQ_REL,
                                                      __ATOMIC_ACQUIRE) &&
                         was == 1;
    if (!counted && was != 0)
        return;
    qz_errno_t rc = qzcl_HA_recover_one_file(f);
    if (rc != 0) {
        qzcl_HA_msg(__func__, conn_of(f), "HA Recovery failed for file %s.", f->nv->path);
        fail_file(f);
    }
    // Lowering busy for a file that no round counted would end the round one file too early, so in
    // that case the number is only read.
    report_left(__func__, host, counted ? busy_dec_host(host) : __atomic_load_n(&q->busy, __ATOMIC_ACQUIRE));
}

// Ends the file's part in the round whatever the result: a failure puts it in state 3, and busy
// falls in both cases. Without this a file skipped because its lock was taken would keep the count
// above 0, and no new round could start for the appliance.
void qzcl_HA_recover_scheduled(qzcl_file_t *file)
{
    if (file == nullptr || ha_state(file) != 1)
        return;
    qzcl_HA_msg(__func__, nullptr, "Failover: Recover file %s ", file->nv->path);
    qz_errno_t rc = qzcl_HA_recover_one_file(file);
    after_recover(file, rc, __func__);
    report_left(__func__, host_of(file), busy_dec_host(host_of(file)));
}

void qzcl_HA_unschedule(qzcl_file_t *file)
{
    qz_uint32_t one = 1;
    // The exchange tests and leaves state 1 in one step. A file in another state is not waiting in
    // a round, so neither its state nor the count is touched.
    if (file == nullptr ||
        !__atomic_compare_exchange_n(&file->ha_state, &one, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return;
    qzcl_HA_msg(__func__, nullptr, "File %s was closed after being scheduled for recovery", file->nv->path);
    report_left(__func__, host_of(file), busy_dec_host(host_of(file)));
}
