// A file's FSS code (the fixed block size the appliance keeps in one of
// two extended attributes), the block-size map, and the periodic sync of
// files with a sync size.
#include "runtime/qz_alloc.h"

#include "core/qzcl_remote_calls.h"
#include "core/qzcl_write.h"
#include "runtime/qz_log.h"

namespace {
// Marks a code that has not been determined yet, in both fss_value and fss_write_code. It lies
// just outside the valid codes 1 to 4 and differs from 0, which means no fixed size.
constexpr qz_uint32_t kNotRead = 5;
constexpr qz_uint64_t kMiB = 1048576u;
constexpr char kAttr4k[] = "fm_fss_attr_4k";
constexpr char kAttr8k[] = "fm_fss_attr_8k";

// The attribute's name is chosen from the code in the record, so fss_value must have been read and
// be nonzero before this is called.
qz_err_t *remove_attr(qzcl_conn_t *conn, qzcl_file_t *file)
{
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_delete_file_xattr, conn, &file->nv->fh,
                                     file->fss_value == 1 ? kAttr4k : kAttr8k);
    if (err != nullptr) {
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: unexpected err = %s", __func__, err->msg);
        return err;
    }
    // Cleared only after the delete succeeded; on an error the record keeps its code and still
    // reflects the attribute.
    file->fss_value = 0;
    return nullptr;
}
} // namespace

qz_uint32_t qzcl_fss_block_size(qz_uint32_t code)
{
    // Each code doubles the size: 1 gives 4096, 2 gives 8192, 3 gives 16384 and 4 gives 32768.
    // Anything else, including the not-read mark 5, gives 0.
    return code >= 1 && code <= 4 ? 4096u << (code - 1) : 0;
}

qz_uint32_t qzcl_conn_fss_code(const qzcl_conn_t *conn)
{
    qz_uint32_t cap = conn->server_info != nullptr ? conn->server_info->w[QZCL_SERVER_INFO_CAP_WORD] : 0;
    // When both capability bits are set, the 4K one wins. Without server information the result is
    // 0, the same as having neither bit.
    return (cap & QZCL_CAP_FSS_4K) ? 1 : (cap & QZCL_CAP_FSS_8K) ? 2 : 0;
}

qz_err_t *qzcl_get_file_fss_attr_value(qzcl_conn_t *conn, qzcl_file_t *file)
{
    // A build without the attribute calls cannot read a code: the file has
    // none, rather than every write failing.
    if (qzcl_nfs_get_file_xattr == nullptr) {
        file->fss_value = 0;
        return nullptr;
    }
    void *value = nullptr;
    qz_uint32_t len = 0;
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_get_file_xattr, conn, &file->nv->fh, kAttr8k, &value, &len);
    // Error 5189 is taken to mean that the attribute does not exist, so it only leads on to the
    // second name. If both names give it, the file has no code, which is a normal outcome; any
    // other error is returned and fss_value stays as it was.
    if (err != nullptr && qz_errno(err) == 5189)
        err = QZ_CALL_OPTIONAL(qzcl_nfs_get_file_xattr, conn, &file->nv->fh, kAttr4k, &value, &len);
    if (err != nullptr && qz_errno(err) == 5189) {
        file->fss_value = 0;
        return nullptr;
    }
    if (err != nullptr) {
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: unexpected err = %s", __func__, err->msg);
        return err;
    }
    // The value is the appliance's: only the codes of the block-size map
    // count; an empty or other value means no fixed size (the attribute
    // stays as it is).
    qz_int32_t code = len > 0 && value != nullptr ? static_cast<signed char>(*static_cast<char *>(value)) : -1;
    // Only the first byte counts, as a signed number, and it is read before the buffer is
    // released. A byte of 2 is code 2, while the digit character 2 has the value 50 and is dropped
    // by the range check.
    qz_free(value);
    if (code < 1 || code > 4) {
        qz_log(0, QZ_LOG_WARNING, nullptr, "%s: %s: FSS attribute value %d ignored", __func__, file->nv->path,
               static_cast<int>(code));
        code = 0;
    }
    file->fss_value = static_cast<qz_uint32_t>(code);
    return nullptr;
}

qz_err_t *qzcl_set_file_fss_value(qzcl_conn_t *conn, qzcl_file_t *src, qzcl_file_t *file, qz_uint64_t offset)
{
    if (conn->nfs_conn.qzr_max_version < 25) {
        // Both codes become 0 instead of staying at the not-read mark, so no attribute call is
        // made for such a connection.
        file->fss_write_code = 0;
        file->fss_value = 0;
        return nullptr;
    }
    qz_uint32_t conn_code = qzcl_conn_fss_code(conn);
    if (src == nullptr) {
        // Without a source file the decision is made once and kept in fss_write_code, and later
        // writes return here. If a step below fails, the mark stays in place and the next write
        // tries again.
        if (file->fss_write_code != kNotRead)
            return nullptr;
        if (qz_err_t *err = qzcl_get_file_fss_attr_value(conn, file))
            return err;
        // The connection's own code takes precedence over the one requested for the file. With a
        // connection code of 1 and a stored 2, the attribute is removed and the file ends up with
        // 0.
        qz_uint32_t wanted = conn_code == 0 ? file->fss_requested : conn_code;
        if (file->fss_value != 0 && file->fss_value != wanted)
            if (qz_err_t *err = remove_attr(conn, file))
                return err;
        // A connection that has a code of its own always leaves 0 here; only without one does the
        // file's code carry over to writes.
        file->fss_write_code = conn_code == 0 ? file->fss_value : 0;
    } else {
        // With a source file, both codes are fetched only if still unread, and the source has to
        // be known before the comparison below. An attribute that differs from the source's is
        // removed, not rewritten; a matching one stays.
        if (src->fss_value == kNotRead)
            if (qz_err_t *err = qzcl_get_file_fss_attr_value(conn, src))
                return err;
        if (file->fss_value == kNotRead)
            if (qz_err_t *err = qzcl_get_file_fss_attr_value(conn, file))
                return err;
        if (file->fss_value != 0 && file->fss_value != src->fss_value)
            if (qz_err_t *err = remove_attr(conn, file))
                return err;
        file->fss_write_code = conn_code == 0 ? file->fss_value : 0;
    }
    if (file->fss_value != 0 && offset > 0 && offset % (static_cast<qz_uint64_t>(file->fss_value) * 4096u) != 0) {
        qz_log(0, QZ_LOG_WARNING, nullptr, "Disabling fss, non-aligned offset");
        if (qz_err_t *err = remove_attr(conn, file))
            return err;
    }
    return nullptr;
}

// Returns 1 when a sync should come before going on. Problems such as an unknown descriptor or an
// unreadable code are reported as not due, with a block size of 0 once block_size is non-null.
int qzcl_fss_periodic_sync_check(qz_int32_t dfd, qz_uint64_t count, qz_uint64_t offset, qz_uint32_t *block_size)
{
    if (block_size == nullptr)
        return 0;
    *block_size = 0;
    qzcl_file_t *file;
    if (qzcl_get_file(dfd, &file) != nullptr) {
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: No file found", __func__);
        return 0;
    }
    int due = 0;
    if (qzcl_set_file_fss_value(qzcl_get_conn_from_file(file), nullptr, file, offset) == nullptr &&
        (*block_size = qzcl_fss_block_size(file->fss_value)) != 0) {
        if (!file->ha_enabled) {
            // The mark and the step are in MiB, and the end of the write is rounded down. With
            // mark 0 and step 64, a 2 MiB write at 62 MiB reaches 64 and is due, while one ending
            // a byte earlier is not.
            due = file->sync_size != 0 && (offset + count) / kMiB >= file->sync_mark + file->sync_size;
        } else if (file->pool_region != nullptr) {
            // The page count is rounded up, so a single byte takes a whole page. A write of 8
            // pages is due once fewer than 50 buffers are free, which keeps 42 beyond what the
            // write needs.
            qz_uint64_t pages = (count + QZCL_PAGE_SIZE - 1) / QZCL_PAGE_SIZE;
            // The free list is shared, so its count is read under the global mutex; only the
            // number is kept and the lock is not held for the decision.
            qz_mutex_lock(&qzcl->mutex);
            qz_uint32_t free_bufs = file->pool_free.count;
            qz_mutex_unlock(&qzcl->mutex);
            due = free_bufs < pages + 42;
        }
    }
    qzcl_put_file(file);
    return due;
}

qz_err_t *qzcl_fss_periodic_sync_force(qz_int32_t dfd)
{
    qzcl_file_t *file;
    if (qz_err_t *err = qzcl_get_file(dfd, &file)) {
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: No file found", __func__);
        return err;
    }
    qz_err_t *err = nullptr;
    // A file without a valid code, including one whose code is still unread, needs no forced sync
    // and returns success.
    if (file->fss_value >= 1 && file->fss_value <= 4) {
        if (!file->ha_enabled && file->sync_size != 0) {
            qzcl_put_file(file);
            err = qzcl_fsync(dfd, 0);
            file->sync_mark += file->sync_size;
            return err;
        }
        // A failed HA sync is logged and also returned; the pin is still released below.
        if (file->ha_enabled && (err = qzcl_HA_sync_file(file)) != nullptr)
            qz_log(0, 1, nullptr, "qzcl_HA_sync_file() failed %d for file %s", qz_errno(err), file->nv->path);
    }
    qzcl_put_file(file);
    return err;
}

qz_err_t *qzcl_sync_after_write(qzcl_file_t *file, qz_uint64_t end)
{
    // Expects a nonzero sync_size. With mark 0 and step 16, a write ending at 40 MiB syncs and
    // moves the mark to 16. The next one at about the same place syncs again and moves it to 32,
    // and after that nothing is due until 48 MiB.
    if (end / kMiB < file->sync_mark + file->sync_size)
        return nullptr;
    // The mark moves on whatever this returns, so a failed sync is reported to the caller once and
    // is not the reason for another attempt.
    qz_err_t *err = qzcl_fsync(file->dfd, 0);
    // One step per write, however far the write went.
    file->sync_mark += file->sync_size;
    return err;
}
