// Open, create, read, write, flush, truncate and close of files inside
// storage units, and a file's read, write and compression statistics.
#include "api/qzp_file.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "api/qzp_core_calls.h"
#include "api/qzp_error.h"
#include "api/qzp_frame.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_page.h"

// The two masks share bit 0x10000000, so an access mask holding just that bit counts as both
// reading and writing. The values qzp_open_file passes split cleanly: 1 is read, 262 (0x106) is
// write and 263 (0x107) is both.
#define QZP_ACCESS_READ_BITS 0xB0000021u
#define QZP_ACCESS_WRITE_BITS 0x50000006u
// The core open flags that survive the second try on a directory: the write and read-write bits
// 0x1 and 0x2, and 0x100, 0x200 and 0x400. Everything map_open_flags sets from 0x10000 upward
// falls away.
#define QZP_OPEN_BASE_GROUP 0x703u
#define QZP_HOST_LEN 256
// Keeps the low 48 bits, the same width qzcl_djb2_hash48 yields for the hashed tags.
#define QZP_TAG_MASK 0xFFFFFFFFFFFFull

// API ids of fault injection.
#define QZP_API_OPEN_FILE_EXT 110
#define QZP_API_READ 20
#define QZP_API_WRITE 21
#define QZP_API_FSYNC 27
#define QZP_API_FTRUNCATE 29
#define QZP_API_COMP_STAT 42
#define QZP_API_WRITE_STATS 67
#define QZP_API_READ_STATS 76

// Records that cross the interface keep their natural layout.
static_assert(sizeof(qzp_attr_config_t) == 328 && offsetof(qzp_attr_config_t, file_time) == 16 &&
                  offsetof(qzp_attr_config_t, size) == 48 && offsetof(qzp_attr_config_t, location_tag) == 64 &&
                  offsetof(qzp_attr_config_t, tag_string) == 72,
              "attribute configuration");
// The write statistics are filled by copying six 64-bit counters, 48 bytes, over the record, so
// its size must match exactly.
static_assert(sizeof(qzp_write_stats_t) == 48, "write statistics");
static_assert(sizeof(qzp_read_stats_t) == 40 && offsetof(qzp_read_stats_t, flag) == 32, "read statistics");
static_assert(sizeof(qzp_comp_stat_t) == 40, "compression statistics");
// The counters run from byte 16 up to last at byte 48, which gives 32 bytes. The public record has
// flag at byte 32, so the same 32 bytes fit ahead of it when qzp_get_active_read_stats copies
// them.
static_assert(sizeof(qzcl_read_stats_t) == 56 && offsetof(qzcl_read_stats_t, counters) == 16 &&
                  offsetof(qzcl_read_stats_t, last) == 48,
              "the core's read statistics");

namespace {

// Fills out, which must hold QZP_HOST_LEN bytes, with the client's host name for the default and
// appended tags. Whatever the core's reason for failing, the caller gets 5008.
qz_err_t *client_host(char *out)
{
    out[0] = '\0';
    if (qzcl_nfs_get_full_host_name(out, QZP_HOST_LEN) != nullptr)
        return qz_err_fmt(5008, "Cannot get client hostname to set the file tag");
    // A name that fills the whole buffer might arrive without a terminator, and the callers hash
    // or join it as a C string.
    out[QZP_HOST_LEN - 1] = '\0';
    return nullptr;
}

// The client-core open flags for in_flags and the access mask; *limit the
// connection's limit of outstanding calls.
qz_err_t *map_open_flags(qz_uint64_t in, qz_uint32_t access, qz_int32_t cd, qz_uint32_t *out, qz_uint32_t *limit)
{
    // The direction comes from the access mask alone; the low bits 0x1 and 0x2 of in are not
    // looked at here. With neither direction set, the flags get no direction bits, the limit stays
    // 16, and in bits 0x1000 and 0x20000 are ignored instead of refused.
    bool rd = (access & QZP_ACCESS_READ_BITS) != 0;
    bool wr = (access & QZP_ACCESS_WRITE_BITS) != 0;
    // Bit 0x8 holds back both 0x400000 and 0x10000000 wherever they would otherwise be added
    // below.
    bool no_krn = (in & 0x8u) != 0;
    bool no_ra = (in & 0x10000u) != 0;
    qz_uint32_t f = 0;
    if ((in & 0x4u) != 0)
        f |= 0x400u;
    if ((in & 0x100u) != 0)
        f |= 0x100u | (no_krn ? 0u : 0x400000u);
    if ((in & 0x200u) != 0)
        f |= 0x200u | (no_krn ? 0u : 0x400000u);
    *limit = 16;
    // For example, in = 0 with read and write access gives 0x2, 0x80000, 0x400000 and 0x100000,
    // and the last step adds 0x10000, so the result is 0x590002 with a limit of 63.
    if (rd && wr) {
        f |= 0x2u | 0x80000u | (no_krn ? 0u : 0x400000u);
        if (!no_ra)
            f |= 0x100000u;
        else if (!no_krn)
            f |= 0x10000000u;
        if ((in & 0x20000u) != 0)
            f |= 0x20000000u;
        if ((in & 0x1000u) != 0)
            f |= 0x1000000u;
        *limit = 63;
    } else if (wr) {
        if ((in & 0x1000u) != 0)
            return qz_err_fmt(5008, "Read compression is not valid with QZP_O_WRITE.");
        f |= 0x1u | 0x80000u | (no_krn ? 0u : 0x400000u);
        // A write-only open never gets 0x100000, unlike the other two directions. Bit 0x10000 of
        // in therefore has just one effect here, and only when 0x8 is clear.
        if (no_ra && !no_krn)
            f |= 0x10000000u;
        if ((in & 0x20000u) != 0)
            f |= 0x20000000u;
        *limit = 63;
    } else if (rd) {
        // A plain read keeps the limit of 16 set above. Reading with in = 0 gives exactly
        // 0x100000.
        if (!no_ra)
            f |= 0x100000u;
        if ((in & 0x1000u) != 0)
            f |= 0x1000000u;
        if ((in & 0x20000u) != 0)
            return qz_err_fmt(5008, "Reserve Stream on Open is only valid with QZP_O_WRITE and QZP_O_RDWR.");
    }
    if ((in & 0x400u) != 0)
        f |= 0x800000u;
    if ((in & 0x6000u) != 0) {
        // When the core does not provide the version call, the version counts as 0, so 0x2000 and
        // 0x4000 are refused instead of being passed on unverified.
        qz_uint32_t v = qzcl_get_qzr_max_version != nullptr ? qzcl_get_qzr_max_version(cd) : 0;
        if (v < 25) {
            qz_log(QZP_API_MODULE, 6, nullptr, "%s: Incompatible Version. QZOS Stravo RPC Version %d [Max %d]",
                   "qzp_open_file_ext", static_cast<int>(v), 25);
            return qz_err_fmt(5045, "Incompatible Version");
        }
        // If both 0x2000 and 0x4000 are given, 0x2000 wins. Bit 0x8000 has meaning only together
        // with one of them; on its own it is ignored.
        f |= (in & 0x2000u) != 0 ? 0x2000000u : 0x4000000u;
        if ((in & 0x8000u) != 0)
            f |= 0x8000000u;
    }
    // Both writing branches set 0x80000, so every open with write access also gets 0x10000, and no
    // read-only open does.
    if ((f & 0x80000u) != 0)
        f |= 0x10000u;
    *out = f;
    return nullptr;
}

// The file tag every create carries (file_attr_flag bits 0x20, 0x40, 0x80).
qz_err_t *file_tag_set_create(const qzp_attr_config_t *ac, qzcl_create_attr_t *ca)
{
    // At most one of the three tag bits may be set. Subtracting one clears the lowest set bit:
    // 0x60 & 0x5F leaves 0x40 and is refused, while 0x40 & 0x3F leaves 0 and passes. No tag bit at
    // all passes too and selects the host name below.
    qz_uint32_t tag = ac->file_attr_flag & 0xE0u;
    if ((tag & (tag - 1)) != 0)
        return qz_err_fmt(5008, "Invalid file tag flag=0x%02x", ac->file_attr_flag);
    // tag_string is inline: unterminated within its 256 bytes is too long.
    size_t len = strnlen(ac->tag_string, sizeof(ac->tag_string));
    char host[QZP_HOST_LEN];
    if (tag == 0x20u) {
        // A numeric tag is cut to 48 bits without an error, and tag_string is not examined in this
        // case.
        ca->location_tag = ac->location_tag & QZP_TAG_MASK;
    } else if (tag == 0x40u) {
        if (len == 0)
            return qz_err_fmt(5008, "Null tag string supplied");
        if (len >= sizeof(ac->tag_string))
            return qz_err_fmt(5008, "Invalid length tag string supplied");
        // The hash reads up to a terminator. The length check just above guarantees there is one
        // inside the 256 bytes.
        ca->location_tag = qzcl_djb2_hash48(ac->tag_string);
    } else if (tag == 0x80u) {
        if (len == 0)
            return qz_err_fmt(5008, "Null tag string supplied to append");
        if (len >= sizeof(ac->tag_string))
            return qz_err_fmt(5008, "Invalid length tag string supplied to append");
        if (qz_err_t *err = client_host(host))
            return err;
        // Host and tag are joined with nothing between them: host "nodea" and tag "x" hash as
        // "nodeax". The explicit length keeps the copy within the inline array.
        std::string joined = std::string(host) + std::string(ac->tag_string, len);
        ca->location_tag = qzcl_djb2_hash48(joined.c_str());
    } else {
        // The default when no tag bit is set. The early return leaves tag_given at 0, which tells
        // this tag apart from one the caller chose.
        if (qz_err_t *err = client_host(host))
            return err;
        ca->location_tag = qzcl_djb2_hash48(host);
        return nullptr;
    }
    ca->tag_given = 1;
    return nullptr;
}

// Fills *ca for the core's open and, when a configuration is used, replaces *create_mode with its
// file_mode. On an error *ca may be half filled, so the caller must not open with it.
qz_err_t *create_attrs(qz_uint32_t version, const qzp_attr_config_t *ac, qzcl_create_attr_t *ca,
                       qz_int32_t *create_mode)
{
    *ca = qzcl_create_attr_t{};
    ca->version = 1;
    // Without a configuration the create still carries the host's tag, and *create_mode stays as
    // the caller gave it.
    if (ac == nullptr || version == 0) {
        char host[QZP_HOST_LEN];
        if (qz_err_t *err = client_host(host))
            return err;
        ca->location_tag = qzcl_djb2_hash48(host);
        return nullptr;
    }
    qz_uint32_t fl = ac->file_attr_flag;
    // Only the low eight bits are defined. Checking this first means the tag step and the checks
    // below work on a flag word already known to be in range.
    if (fl > 0xFFu)
        return qz_err_fmt(5008, "Invalid file attribute option 0x%02x", fl);
    if (qz_err_t *err = file_tag_set_create(ac, ca))
        return err;
    if (fl != 0) {
        if ((fl & 0x01u) != 0) {
            // The mask is limited to four bits, 0 to 15, and the flag may use only its top four
            // bits: 0x10000000 passes, 0x00000001 is refused. Neither is checked unless bit 0x01
            // asks for DOS attributes.
            if (ac->dos_mode_flag_mask > 15)
                return qz_err_fmt(5008, "Invalid file DOS mode attribute option 0x%02x", ac->dos_mode_flag_mask);
            if ((ac->dos_mode_flag & 0x0FFFFFFFu) != 0)
                return qz_err_fmt(5008, "Invalid file DOS mode attributes 0x%02x", ac->dos_mode_flag);
        }
        if ((fl & 0x04u) != 0)
            ca->file_mode = ac->file_mode;
        // Bits 0x02, 0x08 and 0x10 are valid in the flag word as such but are refused while
        // creating. For example 0x06 fails here although its 0x04 part was accepted above.
        if ((fl & 0x1Au) != 0)
            return qz_err_fmt(5008, "Invalid file attribute option during a create (flag = 0x%02x).", fl);
    }
    // From here nothing can fail. The mode below is taken from the configuration whether or not
    // bit 0x04 is set, because qzp_open_file_ext accepts a configuration only with create_mode -2,
    // a marker that must not reach the core as a mode.
    ca->file_attr_flag = fl;
    ca->dos_mode_flag = ac->dos_mode_flag;
    ca->dos_mode_flag_mask = ac->dos_mode_flag_mask;
    *create_mode = static_cast<qz_int32_t>(ac->file_mode);
    return nullptr;
}

// Writes the configuration as the caller gave it, before its values are checked.
void trace_attr_config(const char *name, const qzp_attr_config_t *ac)
{
    // One byte longer than the field: the tag may fill all 256 bytes without a terminator, and
    // printing it directly with %s would then run past the record.
    char tag[sizeof(ac->tag_string) + 1];
    std::memcpy(tag, ac->tag_string, sizeof(ac->tag_string));
    tag[sizeof(ac->tag_string)] = '\0';
    _qzp_api_log("Function: %s, attr_config_p: file_attr_flag[0x%02x], dos_mode_flag[0x%08x], "
                 "dos_mode_flag_mask[0x%02x], file_time[%lld, %lld, %lld],file_time_mask[0x%02x], file_mode[0%o], "
                 "size[%llu], uid[%u], gid[%u], location_tag[%llu], tag_string[%s]",
                 name, ac->file_attr_flag, ac->dos_mode_flag, ac->dos_mode_flag_mask,
                 static_cast<long long>(ac->file_time[0]), static_cast<long long>(ac->file_time[1]),
                 static_cast<long long>(ac->file_time[2]), ac->file_time_mask, ac->file_mode,
                 static_cast<unsigned long long>(ac->size), ac->uid, ac->gid,
                 static_cast<unsigned long long>(ac->location_tag), tag);
}

// Cleanup for an open that failed later on. A negative dfd means the core has no file open yet.
// The close's own result is dropped so that the first failure stays the one reported.
void close_core_file(qz_int32_t dfd)
{
    if (dfd >= 0 && qzcl_close != nullptr)
        (void)qzcl_close(dfd);
}

// The common exit of the calls that return no byte count. A null err is success and only writes
// the exit line. conn may be null when the failure came before a connection was found.
int report_plain(const char *name, qzp_conn_t *conn, qz_err_t *err)
{
    if (err != nullptr)
        _qzp_log_api_error(conn, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

// Zero is refused as well as too much. The reads and writes narrow the count to 32 bits after this
// test, so QZP_MAX_IO must stay within that range.
bool count_ok(qz_uint64_t count) { return count >= 1 && count <= QZP_MAX_IO; }

// The start of a read or write on one open file: injection, the lookup, the
// size, the file's stored failure. *file stays null until the lookup
// succeeds, so the earlier failures are told without a connection.
qz_err_t *io_begin(const char *name, qzp_descriptor_t qzp_fd, qz_uint32_t api_id, qz_uint64_t count, qzp_call &call,
                   qzp_file_t **file)
{
    *file = nullptr;
    qz_err_t *err = _qzp_inject(api_id);
    if (err != nullptr)
        return err;
    // The lookup works on a local pointer so that *file is set only on success; the callers use
    // *file to decide whether there is a connection to log against.
    qzp_file_t *found = nullptr;
    if ((err = call.file(qzp_fd, &found)) != nullptr)
        return err;
    *file = found;
    // Tested after the lookup, so a bad size is logged with the file's connection, unlike an
    // injected failure or an unknown descriptor.
    if (!count_ok(count))
        return qz_err_fmt(5008, "Invalid Input");
    return _qzp_file_sticky_error(name, qzp_fd, found);
}

// One part of a write: the caller's bytes into the file's pages, then the
// core's write. Any failure is stored on the file.
qz_err_t *write_internal(const qzp_file_t *file, const qz_uint8_t *buf, qz_uint64_t count, qz_int64_t offset,
                         qz_uint64_t *written)
{
    *written = 0;
    if (!count_ok(count) || offset < 0)
        return qz_err_fmt(5008, "Invalid Input");
    auto n = static_cast<qz_uint32_t>(count);
    dl_list_t pages;
    dl_init(&pages);
    // Rounds up to whole pages: a count of exactly one page takes 1, one byte more takes 2.
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_alloc_fd_pages, file->cl_fd, &pages, (n + QZP_IO_PAGE - 1) / QZP_IO_PAGE);
    if (err != nullptr && pages.count != 0 && qzcl_free_pages != nullptr)
        (void)qzcl_free_pages(&pages);  // a part of them, given before the failure
    if (err == nullptr) {
        qz_pointer_t pp;
        qz_page_pointer_init(&pp, &pages);
        err = qz_page_write(buf, n, &pp);
        if (err != nullptr) {
            // The pages are given back here only because the core's write was never reached. Once
            // qzcl_pwrite has been called, this function no longer touches the list.
            if (pages.count != 0 && qzcl_free_pages != nullptr)
                (void)qzcl_free_pages(&pages);
        } else {
            // The count is taken even when the write fails, so partial progress is reported.
            // Capping it at n keeps write_split from moving its buffer pointer and offset past
            // what was handed over.
            qz_uint32_t w = 0;
            err = QZ_CALL_OPTIONAL(qzcl_pwrite, file->cl_fd, &pages, n, static_cast<qz_uint64_t>(offset), nullptr,
                                   &w);
            *written = w < n ? w : n;
        }
    }
    // Later reads, writes, syncs and truncates on the file check for a stored failure before they
    // call the core, so a lost write is not hidden by a later call that would succeed.
    if (err != nullptr && qzcl_set_filep_error != nullptr)
        qzcl_set_filep_error(file->cl_fd, qz_errno(err));
    return err;
}

qz_err_t *sync_force(const qzp_file_t *file) { return QZ_CALL_OPTIONAL(qzcl_fss_periodic_sync_force, file->cl_fd); }

// The periodic-sync split: the sync goes at the next block boundary the
// write reaches, never inside a block.
qz_err_t *write_split(const qzp_file_t *file, const qz_uint8_t *buf, qz_uint64_t count, qz_int64_t offset,
                      qz_uint64_t *total)
{
    *total = 0;
    // The core decides whether a sync is due and gives the block size. Without that call nothing
    // is ever due and the write goes out in one part.
    qz_uint32_t bs = 0;
    int due = qzcl_fss_periodic_sync_check != nullptr
                  ? qzcl_fss_periodic_sync_check(file->cl_fd, count, static_cast<qz_uint64_t>(offset), &bs)
                  : 0;
    auto off = static_cast<qz_uint64_t>(offset);
    // The test for a zero block size also protects the remainder and the division below.
    if (due == 0 || bs == 0)
        return write_internal(file, buf, count, offset, total);
    // The write starts on a boundary, so the sync comes first and covers what was written before.
    // If it fails, nothing of this write has gone out and *total stays 0.
    if (off % bs == 0) {
        if (qz_err_t *err = sync_force(file))
            return err;
        return write_internal(file, buf, count, offset, total);
    }
    // The first boundary after the offset. With blocks of 4096 and offset 5000 this is (1 + 1) *
    // 4096 = 8192.
    qz_uint64_t next = (off / bs + 1) * bs;
    // The write ends short of the boundary, so the sync waits for a later write. Ending exactly on
    // it does not stop here: offset 5000 with count 3192 reaches 8192, is written whole and then
    // synced.
    if (off + count < next)
        return write_internal(file, buf, count, offset, total);
    // With offset 5000, count 5000 and blocks of 4096, the first part is 3192 bytes and the second
    // is 1808 bytes at offset 8192.
    qz_uint64_t first = next - off;
    qz_uint64_t w1 = 0;
    qz_err_t *err = write_internal(file, buf, first, offset, &w1);
    *total = w1;
    // A short first part ends the call even without an error. Going on would leave a gap in the
    // file, and the sync would not fall on the boundary. The caller sees the smaller total.
    if (err != nullptr || w1 < first)
        return err;
    // The first part is already written, so *total keeps it even when the sync fails.
    if ((err = sync_force(file)) != nullptr)
        return err;
    if (count > w1) {
        qz_uint64_t w2 = 0;
        err = write_internal(file, buf + w1, count - w1, offset + static_cast<qz_int64_t>(w1), &w2);
        *total += w2;
    }
    return err;
}

}  // namespace

// Opens a file through the core and gives the caller a descriptor for it. The connection is held
// while flags and attributes are built, the core opens the file and the record is filled. It is
// let go before the record enters the descriptor table. Until that insert succeeds, this function
// owns both the core's file and the record and must release both on any failure.
extern "C" QZP_EXPORT int qzp_open_file_ext(qzp_descriptor_t connd, qzp_path_t *path, uint64_t in_flags,
                                            uint32_t access_mode, int32_t create_mode, uint32_t version,
                                            qzp_attr_config_t *attr_config, qzp_descriptor_t *ret_fd)
{
    static const char *const name = "qzp_open_file_ext";
    // Version 0 takes no configuration and refuses create_mode -2. Version 1 takes a configuration
    // only together with create_mode -2, which says the mode comes from it. Any other version is
    // refused.
    bool versions_ok = version == 0   ? attr_config == nullptr && create_mode != -2
                       : version == 1 ? attr_config == nullptr || create_mode == -2
                                      : false;
    if (!_qzp_dt_valid(connd) || !_qzp_path_args_valid(path) || ret_fd == nullptr || !versions_ok)
        return report_plain(
            name, nullptr,
            _qzp_param_failed(name, qz_err_fmt(5008,
                                               "Invalid Parameter: connd %d, ret_fd %p, path %p, access_mode 0x%08x, "
                                               "create_mode 0%o, version 0x0%x, attr_config %p",
                                               connd, static_cast<void *>(ret_fd), static_cast<void *>(path),
                                               access_mode, static_cast<unsigned>(create_mode), version,
                                               static_cast<void *>(attr_config))));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], path->su_name[%s], path->path_name[%s], in_flags[0x%llx], "
                 "access_mode[0x%08x], create_mode[0%o], version[0x%x] ret_fd[%p]",
                 name, connd, path->su_name, path->path_name, static_cast<unsigned long long>(in_flags), access_mode,
                 static_cast<unsigned>(create_mode), version, static_cast<void *>(ret_fd));
    // The tracing test avoids copying and formatting the whole configuration when no trace is
    // kept.
    if (attr_config != nullptr && _qzp_tracing())
        trace_attr_config(name, attr_config);

    // Declared outside the block below because the insert and its cleanup still need the record
    // and the core's file after the connection is released.
    qzp_file_t *file = nullptr;
    qz_int32_t dfd = -1;
    qzp_conn_t *conn = nullptr;
    qz_err_t *err = nullptr;
    {
        qzp_call call;
        // Undoes whatever has been obtained so far, so each step can simply return through it. It
        // relies on dfd staying -1 until the core has really opened a file. It logs against conn
        // and so belongs inside this block only.
        auto fail = [&](qz_err_t *e) {
            close_core_file(dfd);
            qz_free(file);
            _qzp_log_api_error(conn, 3, e, "%s() failed for File: %s/%s, Err: %d-%s", name, path->su_name,
                               path->path_name, qz_errno(e), qz_errstr(e));
            return _qzp_log_exit_desc(name, e, -1);
        };
        if ((err = _qzp_inject(QZP_API_OPEN_FILE_EXT)) != nullptr)
            return fail(err);
        // After a failed lookup conn is set back to null, so that the error is not logged against
        // a connection this call does not hold.
        if ((err = call.conn(connd, &conn)) != nullptr) {
            conn = nullptr;
            return fail(err);
        }
        _qzp_reset_conn_current_file(conn);
        *ret_fd = -1;
        char joined[QZP_PATH_LEN];
        if ((err = _qzp_join_path(path, 0, "Invalid Input", joined)) != nullptr)
            return fail(err);
        // Allocated before the core's open, so running out of memory here leaves no core file to
        // close.
        if ((file = _qzp_allocate_file()) == nullptr)
            return fail(qz_err_fmt(5001, "Failed to allocate memory."));
        // A copy, since the open takes its address and may switch to another of the connection's
        // entries. The index is worked out again afterwards.
        qz_int32_t cd = conn->cd[conn->cur_active_cd];
        qz_uint32_t flags = 0, limit = 16;
        if ((err = map_open_flags(in_flags, access_mode, cd, &flags, &limit)) != nullptr)
            return fail(err);
        // Minus one passes through unchanged; any other mode is cut to its low 16 bits.
        if (create_mode != -1)
            create_mode &= 0xFFFF;
        qzcl_create_attr_t ca;
        if ((err = create_attrs(version, attr_config, &ca, &create_mode)) != nullptr)
            return fail(err);
        err = QZ_CALL_OPTIONAL(qzcl_open_ext, &cd, joined, flags, access_mode,
                               static_cast<qz_uint32_t>(create_mode), 0, &ca, &dfd);
        if (err != nullptr && qz_errno(err) == 5066) {
            // A directory: only the base group makes sense for it.
            dfd = -1;
            // The access mask, mode and attributes stay the same; only the flags shrink. A
            // read-write open with 0x590002 is tried again with 0x2, and a plain read with 0. The
            // result replaces the first error.
            err = QZ_CALL_OPTIONAL(qzcl_open_ext, &cd, joined, flags & QZP_OPEN_BASE_GROUP, access_mode,
                                   static_cast<qz_uint32_t>(create_mode), 0, &ca, &dfd);
        }
        if (err != nullptr) {
            // A failed open may have left some value in dfd, and fail would close any value from 0
            // up.
            dfd = -1;
            return fail(err);
        }
        qz_int32_t idx = -1;
        // Finds the place of the cd the open really used. Later calls on the connection read
        // conn->cd[conn->cur_active_cd], so a stale index would send them to the wrong entry.
        if ((err = QZ_CALL_OPTIONAL(qzcl_find_indexof_cd, conn->cd, cd, &idx)) != nullptr)
            return fail(err);
        conn->cur_active_cd = idx;
        // The limit belongs to the connection's cd, not to the file, so each open sets it anew: 63
        // for an open that writes, 16 otherwise.
        if ((err = QZ_CALL_OPTIONAL(qzcl_set_conn_max_rpcs, cd, limit)) != nullptr)
            return fail(err);
        file->cl_fd = dfd;
        file->conn = conn;
        file->hdr.magic = QZP_FILE_MAGIC;
        qz_log(QZP_API_MODULE, 6, nullptr, "%s() success for File: %s/%s", name, path->su_name, path->path_name);
        // Only the hashed string tag (0x40) has its text passed on, and only after the open has
        // succeeded. The outcome of this step does not affect the open.
        if (version == 1 && attr_config != nullptr && (attr_config->file_attr_flag & 0x40u) != 0 &&
            attr_config->tag_string[0] != '\0' && qzcl_mdtag_set_placement_tag_string != nullptr) {
            char tag[sizeof(attr_config->tag_string)];
            qz_safe_strncpy(tag, attr_config->tag_string, sizeof(tag));
            qzcl_mdtag_set_placement_tag_string(cd, joined, tag);
        }
    }
    // The connection is released: the insert takes the table's write lock.
    qzp_descriptor_t desc = -1;
    // The fail helper is out of scope and the connection is no longer held, so the cleanup is
    // repeated here and the error is logged without a connection.
    if (_qzp_dt_insert(&file->hdr, &desc) != 0) {
        close_core_file(dfd);
        qz_free(file);
        err = qz_err_fmt(5001, "Failed to allocate memory.");
        _qzp_log_api_error(nullptr, 3, err, "%s() failed for File: %s/%s, Err: %d-%s", name, path->su_name,
                           path->path_name, qz_errno(err), qz_errstr(err));
        return _qzp_log_exit_desc(name, err, -1);
    }
    *ret_fd = desc;
    return _qzp_log_exit_desc(name, nullptr, desc);
}

// The simpler open, built on version 0 of qzp_open_file_ext, so the tag comes from the host name
// and a mode of -2 is refused there.
extern "C" QZP_EXPORT int qzp_open_file(qzp_descriptor_t connd, qzp_path_t *path, uint32_t in_flags, int32_t mode,
                                        qzp_descriptor_t *ret_fd)
{
    _qzp_api_log("Function: %s, Params: connd[%d], path[%p], in_flags[0x%x], mode[0%o], ret_fd[%p]", "qzp_open_file",
                 connd, static_cast<void *>(path), in_flags, static_cast<unsigned>(mode), static_cast<void *>(ret_fd));
    // Bit 0x2 is tested first, so in_flags 0x3 opens for reading and writing. The direction has to
    // be turned into an access mask because map_open_flags takes it from nowhere else.
    qz_uint32_t access = (in_flags & 0x2u) != 0 ? 263u : (in_flags & 0x1u) != 0 ? 262u : 1u;
    return qzp_open_file_ext(connd, path, in_flags, access, mode, 0, nullptr, ret_fd);
}

// Closes the core's file and removes the descriptor. The record is marked dead while the
// connection is still locked, then retired from the table, and this call's own hold on it is
// released last. A failed core close does not stop this: the descriptor is given up either way.
extern "C" QZP_EXPORT int qzp_close_file(qzp_descriptor_t qzp_fd)
{
    static const char *const name = "qzp_close_file";
    if (!_qzp_dt_valid(qzp_fd))
        return report_plain(name, nullptr,
                            _qzp_param_failed(name, qz_err_fmt(5008, "Invalid Parameter: qzp_fd %d", qzp_fd)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: qzp_fd[%d]", name, qzp_fd);
    // This takes a hold on the record, so every return from here on must be matched by
    // _qzp_dt_put.
    qzp_dt_hdr_t *rec = _qzp_dt_get(qzp_fd);
    if (rec == nullptr)
        return report_plain(name, nullptr, qz_err_fmt(5008, "Invalid Input"));
    // The magic must be checked before the cast below, since a descriptor may name a record of
    // another type.
    if (rec->magic != QZP_FILE_MAGIC) {
        _qzp_dt_put(qzp_fd, rec);
        return report_plain(name, nullptr, qz_err_fmt(5008, "Invalid Input"));
    }
    auto *file = reinterpret_cast<qzp_file_t *>(rec);
    // On success the connection's mutex is held until the unlock further down.
    qz_err_t *err = _qzp_lock_file_conn(file);
    if (err != nullptr) {
        // Closed already by another call: that call removes the record.
        _qzp_dt_put(qzp_fd, rec);
        return report_plain(name, nullptr, err);
    }
    qzp_conn_t *conn = file->conn;
    qz_int32_t cd = conn->cd[conn->cur_active_cd];
    err = QZ_CALL_OPTIONAL(qzcl_close, file->cl_fd);
    if (err != nullptr)
        qz_log(QZP_API_MODULE, 3, nullptr, "%s: qzcl_close failed: %s[%d]", name, qz_errstr(err), qz_errno(err));
    if (conn->instance != nullptr && conn->instance->job_log != 0 && qzcl_vplovi_set_job != nullptr)
        qzcl_vplovi_set_job(cd, 0, nullptr);
    // The core's file number may be given to the next open at once: no
    // holder of this record may reach it.
    _qzp_file_mark_dead(file);
    // Logged before the unlock, while the connection still belongs to this call.
    if (err != nullptr)
        _qzp_log_api_error(conn, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    qz_mutex_unlock(&conn->conn_mutex);
    // Out of the table now; freed by whichever holder releases it last.
    qz_errno_t rc = _qzp_dt_retire(qzp_fd, rec);
    qz_err_t *rerr = nullptr;
    // A removal failure is logged only if the close itself went well; otherwise the close's error
    // has been logged already and is also the one returned.
    if (rc != 0) {
        rerr = qz_err_fmt(rc, "QZP_REMOVE_PTR failed");
        if (err == nullptr)
            _qzp_log_api_error(nullptr, 3, rerr, "%s() failed, Err: %d-%s", name, qz_errno(rerr), qz_errstr(rerr));
    }
    _qzp_dt_put(qzp_fd, rec);
    return _qzp_log_exit(name, err != nullptr ? err : rerr);
}

// Reads into pages supplied by the core and copies them to the caller's buffer. Data that arrived
// together with an error is still delivered, so *bytes_read can be above zero on a failed call.
extern "C" QZP_EXPORT int qzp_read(qzp_descriptor_t qzp_fd, void *buf, uint64_t count, int64_t offset,
                                   uint64_t *bytes_read)
{
    static const char *const name = "qzp_read";
    qz_uint64_t done = 0;
    // Captures done by reference, so the log and exit lines show the count as it stands when the
    // helper runs.
    auto report = [&](qzp_conn_t *conn, qz_err_t *err) {
        if (err != nullptr)
            _qzp_log_api_error(conn, 3, err, "%s() failed Offset %lld, BytesToRead %llu, BytesRead %llu Err: %d-%s",
                               name, static_cast<long long>(offset), static_cast<unsigned long long>(count),
                               static_cast<unsigned long long>(done), qz_errno(err), qz_errstr(err));
        return _qzp_log_exit_bytes(name, err, done, qzp_fd);
    };
    // The count is not tested here but in io_begin, after the lookup. When this check fails,
    // *bytes_read is left untouched, as the pointer itself may be null.
    if (!_qzp_dt_valid(qzp_fd) || buf == nullptr || bytes_read == nullptr || offset < 0)
        return report(nullptr,
                      _qzp_param_failed(name, qz_err_fmt(5008,
                                                         "Invalid Parameter: qzp_fd %d, buf %p, count %llu, offset "
                                                         "%llu, bytes_read %p",
                                                         qzp_fd, buf, static_cast<unsigned long long>(count),
                                                         static_cast<unsigned long long>(offset),
                                                         static_cast<void *>(bytes_read))));
    *bytes_read = 0;
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: qzp_fd[%d], buf[%p], count[%llu], offset[%lld], bytes_read[%p]", name, qzp_fd,
                 buf, static_cast<unsigned long long>(count), static_cast<long long>(offset),
                 static_cast<void *>(bytes_read));
    qzp_call call;
    qzp_file_t *file = nullptr;
    qz_err_t *err = io_begin(name, qzp_fd, QZP_API_READ, count, call, &file);
    if (err != nullptr)
        return report(file != nullptr ? file->conn : nullptr, err);
    auto n = static_cast<qz_uint32_t>(count);
    dl_list_t pages;
    dl_init(&pages);
    qz_uint32_t got = 0;
    err = QZ_CALL_OPTIONAL(qzcl_pread, file->cl_fd, &pages, n, static_cast<qz_uint64_t>(offset), &got);
    // Never more than the caller's buffer holds, whatever the core says.
    if (got > n)
        got = n;
    if (got > 0) {
        qz_pointer_t pp;
        qz_page_pointer_init(&pp, &pages);
        qz_err_t *cerr = qz_page_read(static_cast<qz_uint8_t *>(buf), got, &pp);
        // After a failed copy the buffer's contents cannot be relied on, so no bytes are reported.
        // An error from the core came first and is kept in preference to the copy's.
        if (cerr != nullptr) {
            got = 0;
            if (err == nullptr)
                err = cerr;
        }
    }
    done = got;
    *bytes_read = done;
    // The pages go back after the copy whatever the outcome, since a failed read may also have
    // left some on the list.
    if (pages.count != 0 && qzcl_free_pages != nullptr)
        (void)qzcl_free_pages(&pages);
    return report(file->conn, err);
}

// Writes the caller's bytes, with a periodic sync in between when one is due. *bytes_written is
// set on failure too: if the part after a sync fails, it still counts the part before it.
extern "C" QZP_EXPORT int qzp_write(qzp_descriptor_t qzp_fd, const void *buf, uint64_t count, int64_t offset,
                                    uint64_t *bytes_written)
{
    static const char *const name = "qzp_write";
    qz_uint64_t done = 0;
    auto report = [&](qzp_conn_t *conn, qz_err_t *err) {
        if (err != nullptr)
            _qzp_log_api_error(conn, 3, err,
                               "%s() failed Offset %lld, BytesToWrite %llu, BytesWritten %llu Err: %d-%s", name,
                               static_cast<long long>(offset), static_cast<unsigned long long>(count),
                               static_cast<unsigned long long>(done), qz_errno(err), qz_errstr(err));
        return _qzp_log_exit_bytes(name, err, done, qzp_fd);
    };
    if (!_qzp_dt_valid(qzp_fd) || buf == nullptr || bytes_written == nullptr || offset < 0)
        return report(nullptr,
                      _qzp_param_failed(name, qz_err_fmt(5008,
                                                         "Invalid Parameter: qzp_fd %d, buf %p, count %llu, offset "
                                                         "%llu, bytes_written %p",
                                                         qzp_fd, buf, static_cast<unsigned long long>(count),
                                                         static_cast<unsigned long long>(offset),
                                                         static_cast<void *>(bytes_written))));
    *bytes_written = 0;
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: qzp_fd[%d], buf[%p], count[%llu], offset[%lld], bytes_written[%p]", name,
                 qzp_fd, buf, static_cast<unsigned long long>(count), static_cast<long long>(offset),
                 static_cast<void *>(bytes_written));
    qzp_call call;
    qzp_file_t *file = nullptr;
    qz_err_t *err = io_begin(name, qzp_fd, QZP_API_WRITE, count, call, &file);
    // A non-null file means the lookup worked and the failure came later, so it can be logged
    // against the connection.
    if (err != nullptr)
        return report(file != nullptr ? file->conn : nullptr, err);
    err = write_split(file, static_cast<const qz_uint8_t *>(buf), count, offset, &done);
    *bytes_written = done;
    return report(file->conn, err);
}

namespace {
// After its checks and entry line, a call on one open file: injection, the
// lookup, the file's stored failure, then the core's call.
template <typename Body>
int sticky_file_call(const char *name, qzp_descriptor_t qzp_fd, qz_uint32_t api_id, Body body)
{
    qz_err_t *err = _qzp_inject(api_id);
    if (err != nullptr)
        return report_plain(name, nullptr, err);
    // Lives until the function returns, so the file and its connection are still held when the
    // result is reported at the end.
    qzp_call call;
    qzp_file_t *file = nullptr;
    if ((err = call.file(qzp_fd, &file)) != nullptr)
        return report_plain(name, nullptr, err);
    // A stored failure is returned in place of the core's call, so body never runs on a file whose
    // earlier write was lost.
    if ((err = _qzp_file_sticky_error(name, qzp_fd, file)) == nullptr)
        err = body(file->cl_fd);
    return report_plain(name, file->conn, err);
}
}  // namespace

// Because a failed write is stored on the file, it shows up again here, and the core is not asked
// to sync.
extern "C" QZP_EXPORT int qzp_fsync(qzp_descriptor_t qzp_fd)
{
    static const char *const name = "qzp_fsync";
    if (!_qzp_dt_valid(qzp_fd))
        return report_plain(name, nullptr,
                            _qzp_param_failed(name, qz_err_fmt(5008, "Invalid Parameter: qzp_fd %d", qzp_fd)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: qzp_fd[%d]", name, qzp_fd);
    return sticky_file_call(name, qzp_fd, QZP_API_FSYNC,
                            [](qz_int32_t cl_fd) { return QZ_CALL_OPTIONAL(qzcl_fsync, cl_fd, 0); });
}

extern "C" QZP_EXPORT int qzp_ftruncate(qzp_descriptor_t qzp_fd, int64_t offset)
{
    static const char *const name = "qzp_ftruncate";
    // A negative offset must be refused before the cast to unsigned below, where -1 would become
    // the largest 64-bit length.
    if (!_qzp_dt_valid(qzp_fd) || offset < 0)
        return report_plain(name, nullptr,
                            _qzp_param_failed(name, qz_err_fmt(5008, "Invalid Parameter: qzp_fd %d, offset %llu",
                                                               qzp_fd, static_cast<unsigned long long>(offset))));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: qzp_fd[%d], offset[%lld]", name, qzp_fd, static_cast<long long>(offset));
    return sticky_file_call(name, qzp_fd, QZP_API_FTRUNCATE, [offset](qz_int32_t cl_fd) {
        return QZ_CALL_OPTIONAL(qzcl_ftruncate, cl_fd, static_cast<qz_uint64_t>(offset));
    });
}

namespace {
// The three statistics exports share the checks, the lookup and the report;
// they differ in the descriptor's name in their texts, the API id, how a
// failed lookup is told and the fetch-and-convert step.
template <typename Fetch>
int stats_export(const char *name, const char *label, qzp_descriptor_t fd, void *buf, qz_uint32_t api_id,
                 bool lookup_is_input, Fetch fetch)
{
    // Unlike the reads and writes, the statistics do not check for a stored failure, so they can
    // still be fetched after a write has failed.
    if (!_qzp_dt_valid(fd) || buf == nullptr)
        return report_plain(name, nullptr,
                            _qzp_param_failed(name, qz_err_fmt(5008, "Invalid Parameter: %s %d, buf %p", label, fd,
                                                               buf)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: %s[%d], buf[%p]", name, label, fd, buf);
    qz_err_t *err = _qzp_inject(api_id);
    if (err != nullptr)
        return report_plain(name, nullptr, err);
    qzp_call call;
    qzp_file_t *file = nullptr;
    // With lookup_is_input set, any lookup failure is told as 5008 with the descriptor's label and
    // value; otherwise the lookup's own error is passed on.
    if (lookup_is_input) {
        if (call.file(fd, &file) != nullptr)
            return report_plain(name, nullptr,
                                qz_err_fmt(5008, "Invalid Input, %s = %d, filep = %p", label, fd,
                                           static_cast<void *>(file)));
    } else if ((err = call.file(fd, &file)) != nullptr) {
        return report_plain(name, nullptr, err);
    }
    // The fetch step changes the caller's buffer only when the core succeeds, so on an error the
    // buffer keeps its old contents.
    return report_plain(name, file->conn, fetch(file->cl_fd));
}
}  // namespace

extern "C" QZP_EXPORT int qzp_get_active_write_stats(qzp_descriptor_t qzp_fd, qzp_write_stats_t *buf)
{
    return stats_export("qzp_get_active_write_stats", "qzp_fd", qzp_fd, buf, QZP_API_WRITE_STATS, true,
                        [buf](qz_int32_t cl_fd) {
                            qz_uint64_t s[6] = {};
                            qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_get_write_stats, cl_fd, s);
                            if (err == nullptr) {
                                // The core's first two pairs change places and the last stays put:
                                // values 1, 2, 3, 4, 5, 6 reach the caller as 3, 4, 1, 2, 5, 6.
                                const qz_uint64_t order[6] = {s[2], s[3], s[0], s[1], s[4], s[5]};
                                std::memcpy(buf->stats, order, sizeof(order));
                            }
                            return err;
                        });
}

extern "C" QZP_EXPORT int qzp_get_active_read_stats(qzp_descriptor_t fd, qzp_read_stats_t *buf)
{
    return stats_export("qzp_get_active_read_stats", "fd", fd, buf, QZP_API_READ_STATS, true,
                        [buf](qz_int32_t cl_fd) {
                            qzcl_read_stats_t rs{};
                            qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_get_read_stats, cl_fd, &rs);
                            if (err == nullptr) {
                                std::memcpy(buf->stats, rs.counters, sizeof(buf->stats));
                                // Only the low eight bits of last are kept: 0x101 would give 0x01.
                                buf->flag = static_cast<qz_uint8_t>(rs.last);
                            }
                            return err;
                        });
}

extern "C" QZP_EXPORT int qzp_comp_stat(qzp_descriptor_t qzp_fd, qzp_comp_stat_t *buf)
{
    return stats_export("qzp_comp_stat", "qzp_fd", qzp_fd, buf, QZP_API_COMP_STAT, false, [buf](qz_int32_t cl_fd) {
        // The core fills five 64-bit values, while the public record has ten 32-bit words.
        // Fetching into a local array gives the core properly aligned storage, and on a
        // little-endian machine each value then lands as its low word followed by its high word.
        qz_uint64_t words[5] = {};
        static_assert(sizeof(words) == sizeof(buf->words), "ten 32-bit words");
        qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_comp_stats, cl_fd, words);
        if (err == nullptr)
            std::memcpy(buf->words, words, sizeof(buf->words));
        return err;
    });
}
