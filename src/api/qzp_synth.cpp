// Copies the appliance makes from data it holds: a virtual synthesis of a
// destination from extents of a source, the comparison of two open files,
// files on another appliance opened and removed through this one, and the
// image-set and remote-file operations passed through whole.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "api/qzp_core_calls.h"
#include "api/qzp_error.h"
#include "api/qzp_file.h"
#include "api/qzp_frame.h"
#include "api/qzp_internal.h"
#include "api/qzp_path.h"
#include "dedup/segment/seg_common.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

// Pointer-free records at their natural layout.
static_assert(sizeof(qzp_extent_t) == 24 && offsetof(qzp_extent_t, checksum) == 16, "extent");
static_assert(sizeof(qzp_diff_region_t) == 24, "difference region");
// qzp_diff_status copies the core's region array with one memcpy sized by the public type, so the
// two layouts must keep the same size.
static_assert(sizeof(qzcl_diff_region_t) == sizeof(qzp_diff_region_t), "the core's difference region");
// fh_copy and fh_back move handles between the public and the core type and take their sizes from
// the destination, which relies on this equality.
static_assert(sizeof(qzp_fh_t) == 68 && sizeof(qzp_fh_t) == sizeof(qzcl_fh_t), "file handle");
static_assert(sizeof(qzpi_remote_fileop_args_t) == 2464 && offsetof(qzpi_remote_fileop_args_t, host) == 16 &&
                  offsetof(qzpi_remote_fileop_args_t, fh1) == 2324,
              "remote file operation");
static_assert(sizeof(qzpi_remote_fileop_result_t) == 152 && offsetof(qzpi_remote_fileop_result_t, value) == 136,
              "remote file operation result");
static_assert(offsetof(qzpi_imageset_args_t, name) == 16 && offsetof(qzpi_imageset_args_t, su_name) == 336 &&
                  offsetof(qzpi_imageset_args_t, path1) == 438 && offsetof(qzpi_imageset_args_t, fh1) == 3516 &&
                  offsetof(qzpi_imageset_args_t, values) == 3656 && sizeof(qzpi_imageset_args_t) == 7872,
              "image-set operation");
static_assert(sizeof(qzpi_imageset_result_t) == 16, "image-set result");
// The public extent is 24 bytes with a checksum at offset 16, while the include takes 16-byte
// entries. The array is therefore converted entry by entry and cannot be cast.
static_assert(sizeof(qzp_extent) == 16, "the include's extent");

// These numbers are what the entry points hand to _qzp_inject, whose result then starts or
// continues their error chain.
#define QZP_API_SYNTHESIZE 47
#define QZP_API_OPEN_REMOTE 74
#define QZP_API_UNLINK_REMOTE 75
#define QZP_API_DIFF_START 85
#define QZP_API_DIFF_STATUS 86
// The mask of accepted bits: 0x1, 0x2, 0x10 and 0x20. Passing the mask is not enough, since 0x2 is
// valid just on its own; see the test for the empty form.
#define QZP_SYNTH_FLAGS 0x33u
#define QZP_SYNTH_EMPTY 0x2u
#define QZP_SYNTH_INC_FLAGS 0x30u
// The include's own bit for an empty synthesis. It lies outside QZP_SYNTH_FLAGS, so a caller
// cannot set it directly.
#define QZP_INC_EMPTY 0x800u
// The cap keeps the converted array at 64 * 16 = 1024 bytes and makes the later narrowing of the
// count to 32 bits lossless.
#define QZP_SYNTH_MAX_EXTENTS 64u
// 4194304 bytes, or 4 MiB: comparison offsets must be multiples of it.
#define QZP_DIFF_BOUNDARY 0x400000u
#define QZP_REMOTE_MIN 17
// The longest host name without its terminator. host_len scans one byte further, so a result of
// 256 means "too long".
#define QZP_HOST_MAX 255
// One allocation type serves the extent array, the difference regions handed to the caller and the
// two pass-through records.
#define QZP_MTYPE_DIFF 29

namespace {

// The %p conversion expects a void pointer, and a typed pointer passed through varargs is not
// converted by itself.
const void *vp(const void *p) { return p; }
// A 64-bit integer may be unsigned long on some platforms, while %llu needs exactly unsigned long
// long.
unsigned long long ull(qz_uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

// ---- synthesis ----

extern "C" QZP_EXPORT int qzp_synthesize_file(qzp_descriptor_t src_fd, qzp_descriptor_t dst_fd, uint64_t dst_offset,
                                              uint32_t flags, uint64_t num_src_extents, const qzp_extent_t *src_extents,
                                              uint32_t checksum_type, uint64_t *done_len)
{
    // The steps form one chain: each runs only while err is still null, so the first error is the
    // one reported. Cleanup, logging and release then follow on a single path for success and
    // failure alike.
    static const char *const name = "qzp_synthesize_file";
    _qzp_api_set_time();
    // The exit for requests refused before a connection is held. Once the call below holds the two
    // files, the function must leave through its end instead, where the array is freed and the
    // call released.
    auto plain = [&](qzp_conn_t *conn, qz_err_t *err) {
        if (err != nullptr)
            _qzp_log_api_error(conn, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
        return _qzp_log_exit(name, err);
    };
    // Unknown bits are refused before the two request forms are told apart: 0x4 fails here, while
    // 0x12 gets through and is refused further down.
    if ((flags & ~QZP_SYNTH_FLAGS) != 0)
        return plain(nullptr, _qzp_param_failed(name, qz_err_fmt(5008, "Invalid Parameter flags: 0x%x", flags)));
    const bool pair_ok = _qzp_dt_valid(src_fd) && _qzp_dt_valid(dst_fd) && src_fd != dst_fd;
    // An exact comparison, not a bit test. Flags 0x12 are not the empty form, and the other branch
    // then refuses them because bit 0x2 is set.
    const bool empty = flags == QZP_SYNTH_EMPTY;
    if (empty) {
        // The empty form takes no source data: offset and count must be zero and the extent
        // pointer null. done_len is still required, because the include receives it in both forms.
        if (!pair_ok || dst_offset != 0 || num_src_extents != 0 || src_extents != nullptr || done_len == nullptr ||
            checksum_type > 2)
            return plain(nullptr,
                         _qzp_param_failed(name, qz_err_fmt(5008,
                                                            "Invalid Parameter for empty synthesis request: src_fd %d, "
                                                            "dst_fd %d, dst_offset %llu, flags 0x%x, num_src_extents "
                                                            "%llu, src_extents %p, checksum_type %d, done_len %p",
                                                            src_fd, dst_fd, ull(dst_offset), flags,
                                                            ull(num_src_extents), vp(src_extents),
                                                            static_cast<int>(checksum_type), vp(done_len))));
        // The extent pointer is known to be null on this path, so the text is written out
        // literally.
        _qzp_api_log("Function: %s, Params: src_fd[%d], dst_fd[%d], dst_offset[%llu], flags[0x%x], "
                     "num_src_extents[%llu], src_extents[(null)], checksum_type[%d], done_len[%p]",
                     name, src_fd, dst_fd, ull(dst_offset), flags, ull(num_src_extents),
                     static_cast<int>(checksum_type), vp(done_len));
    } else {
        // The count is tested from both sides before the array is indexed: zero would make the
        // "last extent" below read entry -1, and more than 64 exceeds what one request may carry.
        if (!pair_ok || (flags & QZP_SYNTH_EMPTY) != 0 || num_src_extents < 1 ||
            num_src_extents > QZP_SYNTH_MAX_EXTENTS || src_extents == nullptr || done_len == nullptr ||
            checksum_type > 2)
            return plain(nullptr,
                         _qzp_param_failed(name, qz_err_fmt(5008,
                                                            "Invalid Parameter: src_fd %d, dst_fd %d, dst_offset %llu, "
                                                            "flags 0x%x, num_src_extents %llu, src_extents %p, "
                                                            "checksum_type %d, done_len %p",
                                                            src_fd, dst_fd, ull(dst_offset), flags,
                                                            ull(num_src_extents), vp(src_extents),
                                                            static_cast<int>(checksum_type), vp(done_len))));
        // With a single extent both references name the same entry, and the log shows it twice.
        const qzp_extent_t &f = src_extents[0], &l = src_extents[num_src_extents - 1];
        _qzp_api_log("Function: %s, Params: src_fd[%d], dst_fd[%d], dst_offset[%llu], flags[0x%x], "
                     "num_src_extents[%llu], first extent: offset[%llu], length[%llu], checksum[0x%x], last extent: "
                     "offset[%llu], length[%llu], checksum[0x%x], checksum_type[%d], done_len[%p]",
                     name, src_fd, dst_fd, ull(dst_offset), flags, ull(num_src_extents), ull(f.offset), ull(f.length),
                     f.checksum, ull(l.offset), ull(l.length), l.checksum, static_cast<int>(checksum_type),
                     vp(done_len));
    }
    qz_err_t *err = _qzp_inject(QZP_API_SYNTHESIZE);
    // Declared at function level so that the hold on both connections lasts through the include
    // and the error logging, until the release at the end.
    qzp_call call;
    qzp_file_t *src = nullptr, *dst = nullptr;
    // Both connections are held: the include works on the source's file
    // too, and a disconnect must not race it.
    if (err == nullptr && call.two_files(src_fd, dst_fd, &src, &dst) != nullptr) {
        // The pointers are cleared so that the error branch below sees no source record and logs
        // without a connection.
        src = dst = nullptr;
        err = qz_err_fmt(5008, "Invalid Input");
    }
    // The source is asked before the destination, so if both have an error to report the source's
    // is returned.
    if (err == nullptr)
        err = _qzp_file_sticky_error(name, src_fd, src);
    if (err == nullptr)
        err = _qzp_file_sticky_error(name, dst_fd, dst);
    // The destination is made current here, whereas the comparison calls make their first file
    // current.
    if (err == nullptr)
        err = _qzp_make_file_current(dst);
    // Stays null for the empty form and when an earlier step failed; the one qz_free below
    // receives it in every case.
    qzp_extent *ext = nullptr;
    if (err == nullptr && !empty) {
        ext = static_cast<qzp_extent *>(qz_calloc(num_src_extents, sizeof(qzp_extent), QZP_MTYPE_DIFF));
        if (ext == nullptr)
            err = qz_err_fmt(5001, "Failed to allocate extentargs array.");
    }
    if (err == nullptr) {
        // Stays 0 when checksum_type is 0, and that value goes to the include together with the
        // type. The context is then left uninitialised, which is why each use of it repeats the
        // same test.
        qz_uint32_t combined = 0;
        seg_chksum_ctx_t ctx;
        if (checksum_type != 0)
            seg_chksum_init_t0(&ctx, checksum_type == 2 ? 8u : 0u);
        // The empty form makes no pass, as ext is null there. Otherwise the extents are folded in
        // array order, the same order in which the include receives them, so that the combined
        // value describes the data as it is laid down.
        for (qz_uint64_t i = 0; !empty && i < num_src_extents; i++) {
            ext[i].from_offset = src_extents[i].offset;
            ext[i].length = src_extents[i].length;
            // Whole 64-bit lengths: an extent of 4 GiB or more shifts the
            // combined checksum by its full length.
            if (checksum_type != 0)
                seg_chksum_combine_t0(&ctx, src_extents[i].checksum, src_extents[i].length);
        }
        // Also runs for an empty request with a checksum type; the result is then that of a
        // freshly initialised context with nothing combined.
        if (checksum_type != 0)
            seg_chksum_final_t0(&ctx, &combined);
        // Translates the public flags: 0x10 and 0x20 pass through unchanged, and the empty form's
        // 0x2 becomes 0x800. For example, 0x30 reaches the include as 0x30, and 0x2 as 0x800.
        qz_uint32_t inc = (flags & QZP_SYNTH_INC_FLAGS) | (empty ? QZP_INC_EMPTY : 0u);
        err = QZ_CALL_OPTIONAL(qzcl_include, src->cl_fd, dst->cl_fd, dst_offset, inc,
                               static_cast<qz_uint32_t>(num_src_extents), ext, combined, checksum_type, done_len);
    }
    // Freed before the error is logged; the log below reads the caller's extents, not this array.
    qz_free(ext);
    if (err != nullptr) {
        // Null when the files could not be looked up or an error came before the lookup.
        qzp_conn_t *conn = src != nullptr ? src->conn : nullptr;
        if (!empty && src_extents != nullptr && num_src_extents != 0 && done_len != nullptr)
            _qzp_log_api_error(conn, 3, err,
                               "%s() failed, dst_offset[%llu], flags[0x%x], src_offset[0][%llu], "
                               "src_length[0][%llu], checksum_type[%d], done_len[%llu] Err: %d-%s",
                               name, ull(dst_offset), flags, ull(src_extents[0].offset), ull(src_extents[0].length),
                               static_cast<int>(checksum_type), ull(*done_len), qz_errno(err), qz_errstr(err));
        else
            _qzp_log_api_error(conn, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    }
    // Comes after the logging, because the log call uses the source's connection, which must still
    // be held then.
    call.release();
    return _qzp_log_exit(name, err);
}

// ---- diff ----

namespace {

// Both files of a comparison: records, their connections locked, file 1
// current.
qz_err_t *diff_files(qzp_call &call, qzp_descriptor_t fd1, qzp_descriptor_t fd2, qzp_file_t **f1, qzp_file_t **f2)
{
    // On failure the records are cleared and the lookup's own error is replaced by 5008. Callers
    // test f1 for null to decide whether they have a connection to log against, so it must not
    // keep a stale value.
    if (call.two_files(fd1, fd2, f1, f2) != nullptr) {
        *f1 = *f2 = nullptr;
        return qz_err_fmt(5008, "Invalid internal file descriptor");
    }
    return _qzp_make_file_current(*f1);
}

}  // namespace

// Starts a comparison of two open files. Both offsets must be equal, which is why qzp_diff_status
// and qzp_diff_stop take just file1_offset: together with the two descriptors it names the
// comparison. Argument errors skip the locked part but share the logging and release at the end.
extern "C" QZP_EXPORT int qzp_diff_start(qzp_descriptor_t file1_fd, uint64_t file1_offset, qzp_descriptor_t file2_fd,
                                         uint64_t file2_offset, uint64_t len, uint64_t size, uint32_t flags)
{
    static const char *const name = "qzp_diff_start";
    qzp_call call;
    qzp_file_t *f1 = nullptr, *f2 = nullptr;
    qz_err_t *err = nullptr;
    // Flags may be 0; otherwise at least one of the low three bits must be set. So 0x8 is refused
    // and 0x9 passes.
    if (!_qzp_dt_valid(file1_fd) || !_qzp_dt_valid(file2_fd) || file1_fd == file2_fd || file1_offset != file2_offset ||
        (flags != 0 && (flags & 0x7u) == 0)) {
        err = _qzp_param_failed(name, qz_err_fmt(5008,
                                                 "Invalid Parameter: file1_fd %d file2_fd %dfile1_offset %llu "
                                                 "file2_offset %llu len = %llu size = %llu, flags = 0x%0x",
                                                 file1_fd, file2_fd, ull(file1_offset), ull(file2_offset), ull(len),
                                                 ull(size), flags));
    } else {
        _qzp_api_set_time();
        _qzp_api_log("Function: %s, Params: file1_fd[%d], file1_offset[%llu], file2_fd[%d], file2_offset[%llu], "
                     "len[%llu], size[%llu], flags[0x%x]",
                     name, file1_fd, ull(file1_offset), file2_fd, ull(file2_offset), ull(len), ull(size), flags);
        err = _qzp_inject(QZP_API_DIFF_START);
        // Offset 8388608 is twice the boundary and passes; 8388609 fails. The test needs no file,
        // so it comes before the connections are taken.
        if (err == nullptr && (file1_offset % QZP_DIFF_BOUNDARY != 0 || file2_offset % QZP_DIFF_BOUNDARY != 0))
            err = qz_err_fmt(5008,
                             "QZP DIFF boundary check failure: file1_offset %llu file2_offset %llu not a multiple of "
                             "QZP DIFF boundary %d",
                             ull(file1_offset), ull(file2_offset), static_cast<int>(QZP_DIFF_BOUNDARY));
        if (err == nullptr)
            err = diff_files(call, file1_fd, file2_fd, &f1, &f2);
        // Sizes are read after both connections are held, and the offset check below relies on
        // them.
        qzcl_stat_t s1{}, s2{};
        if (err == nullptr)
            err = QZ_CALL_OPTIONAL(qzcl_fstat, f1->cl_fd, &s1);
        if (err == nullptr)
            err = QZ_CALL_OPTIONAL(qzcl_fstat, f2->cl_fd, &s2);
        // An offset equal to the size is refused too: a 4194304-byte file cannot be compared from
        // offset 4194304, and an empty file fails even at offset 0.
        if (err == nullptr && (file1_offset >= s1.size || file2_offset >= s2.size))
            err = qz_err_fmt(5008,
                             "Diff offset failure file1_offset %llu file2_offset %llu > file1_size %llu file2_size "
                             "%llu",
                             ull(file1_offset), ull(file2_offset), ull(s1.size), ull(s2.size));
        // Length and size go to the core as given; the checks above cover just the offsets and the
        // flags.
        if (err == nullptr)
            err = QZ_CALL_OPTIONAL(qzcl_diff_start, f1->cl_fd, file1_offset, f2->cl_fd, file2_offset, len, size,
                                   flags);
    }
    // Logged while the connections are still held, since f1->conn is used here. f1 is null after
    // an argument error or a failed lookup.
    if (err != nullptr)
        _qzp_log_api_error(f1 != nullptr ? f1->conn : nullptr, 3, err,
                           "%s() failed, file1_offset[%llu], file2_offset[%llu], length[%llu], size[%llu] Err: %d-%s",
                           name, ull(file1_offset), ull(file2_offset), ull(len), ull(size), qz_errno(err),
                           qz_errstr(err));
    // Also reached when the arguments were refused and nothing was taken.
    call.release();
    return _qzp_log_exit_src_dst(name, err, file1_fd, file2_fd);
}

// Fetches differences of a running comparison. On success with a non-zero count,
// diff_result->regions points to an array allocated here that passes to the caller. The comparison
// is named by the same pair and offset as in qzp_diff_start.
extern "C" QZP_EXPORT int qzp_diff_status(qzp_descriptor_t file1_fd, qzp_descriptor_t file2_fd, uint64_t file1_offset,
                                          uint64_t last_diff_num, uint32_t flags, qzp_diff_result_t *diff_result,
                                          uint8_t *diff_done)
{
    static const char *const name = "qzp_diff_status";
    qzp_call call;
    qzp_file_t *f1 = nullptr, *f2 = nullptr;
    qz_err_t *err = nullptr;
    if (!_qzp_dt_valid(file1_fd) || !_qzp_dt_valid(file2_fd) || file1_fd == file2_fd || diff_result == nullptr ||
        diff_done == nullptr || flags != 0) {
        err = _qzp_param_failed(name, qz_err_fmt(5008,
                                                 "Invalid Parameter: file1_fd %d file2_fd %dfile1_offset %llu "
                                                 "last_diff_num %llu, diff_result %p diff_done %p, flags 0x%0x",
                                                 file1_fd, file2_fd, ull(file1_offset), ull(last_diff_num),
                                                 vp(diff_result), vp(diff_done), flags));
    } else {
        _qzp_api_set_time();
        _qzp_api_log("Function: %s, Params: file1_fd[%d], file2_fd[%d], file1_offset[%llu], last_diff_num[%llu], "
                     "flags[0x%x], diff_result[%p], diff_done[%p]",
                     name, file1_fd, file2_fd, ull(file1_offset), ull(last_diff_num), flags, vp(diff_result),
                     vp(diff_done));
        err = _qzp_inject(QZP_API_DIFF_STATUS);
        if (err == nullptr)
            err = diff_files(call, file1_fd, file2_fd, &f1, &f2);
        // Starts out null so that the qz_free at the end of this block has a defined pointer even
        // if the core was not reached.
        qzcl_diff_result_t res{nullptr, 0};
        qz_uint32_t done = 0;
        if (err == nullptr) {
            err = QZ_CALL_OPTIONAL(qzcl_diff_status, f1->cl_fd, f2->cl_fd, file1_offset, last_diff_num, flags, &res,
                                   &done);
            // The core's 5007 is reported to callers as 5045; other numbers pass through
            // unchanged.
            if (err != nullptr && qz_errno(err) == 5007)
                err = qz_err_fmt(5045, "Operation not supported");
        }
        if (err == nullptr) {
            *diff_done = static_cast<uint8_t>(done);
            // No differences is a success, not an error. The count becomes 0 and regions is left
            // as the caller had it, so callers must look at count before touching regions.
            if (res.count == 0 || res.regions == nullptr) {
                qz_log(QZP_API_MODULE, 7, nullptr, "%s(): No results to report", name);
                diff_result->count = 0;
            } else {
                // Three regions take 3 * 24 = 72 bytes. The count is widened before the
                // multiplication so that the product is formed in size_t.
                size_t bytes = static_cast<size_t>(res.count) * sizeof(qzp_diff_region_t);
                auto *out = static_cast<qzp_diff_region_t *>(qz_malloc(bytes, QZP_MTYPE_DIFF));
                // In this case diff_done has already been written while diff_result is untouched,
                // so a caller must check the return value first.
                if (out == nullptr) {
                    err = qz_err_fmt(5001, "Failed to allocate %ld bytes for diff results", static_cast<long>(bytes));
                } else {
                    qz_log(QZP_API_MODULE, 7, nullptr, "%s(): allocated %ld bytes of memory for diff results", name,
                           static_cast<long>(bytes));
                    // The caller gets a copy because the core's array is freed below whether or
                    // not this branch is taken.
                    std::memcpy(out, res.regions, bytes);
                    diff_result->regions = out;
                    diff_result->count = res.count;
                }
            }
        }
        // The core's own array goes whatever happened.
        qz_free(res.regions);
    }
    if (err != nullptr)
        _qzp_log_api_error(f1 != nullptr ? f1->conn : nullptr, 3, err, "%s() failed, last_diff_num[%llu], Err: %d-%s",
                           name, ull(last_diff_num), qz_errno(err), qz_errstr(err));
    call.release();
    return _qzp_log_exit_src_dst(name, err, file1_fd, file2_fd);
}

// Ends the comparison named by the two files and the offset. It resolves and locks the pair in the
// same way as the start and status calls, with file 1 made current, but has no fault-injection
// step.
extern "C" QZP_EXPORT int qzp_diff_stop(qzp_descriptor_t file1_fd, qzp_descriptor_t file2_fd, uint64_t file1_offset,
                                        uint32_t flags)
{
    static const char *const name = "qzp_diff_stop";
    qzp_call call;
    qzp_file_t *f1 = nullptr, *f2 = nullptr;
    qz_err_t *err = nullptr;
    if (!_qzp_dt_valid(file1_fd) || !_qzp_dt_valid(file2_fd) || file1_fd == file2_fd || flags != 0) {
        err = _qzp_param_failed(name, qz_err_fmt(5008, "Invalid Parameter: file1_fd %d file2_fd %d file1_offset %llu "
                                                       "flags 0x%0x",
                                                 file1_fd, file2_fd, ull(file1_offset), flags));
    } else {
        _qzp_api_set_time();
        _qzp_api_log("Function: %s, Params: file1_fd[%d], file2_fd[%d], file1_offset[%llu], flags[0x%x]", name,
                     file1_fd, file2_fd, ull(file1_offset), flags);
        // The descriptors must be given in the same roles as at the start, because file 1 supplies
        // both the current file and the connection used for logging.
        err = diff_files(call, file1_fd, file2_fd, &f1, &f2);
        if (err == nullptr)
            err = QZ_CALL_OPTIONAL(qzcl_diff_stop, f1->cl_fd, f2->cl_fd, file1_offset, flags);
    }
    if (err != nullptr)
        _qzp_log_api_error(f1 != nullptr ? f1->conn : nullptr, 3, err, "%s() failed, Err: %d-%s", name,
                           qz_errno(err), qz_errstr(err));
    call.release();
    return _qzp_log_exit_src_dst(name, err, file1_fd, file2_fd);
}

// ---- files on another appliance ----

namespace {

// Reads at most 256 bytes, so a missing terminator cannot carry the scan further. 255 is the
// largest usable result.
size_t host_len(const char *h) { return strnlen(h, QZP_HOST_MAX + 1); }

// The connection's server properties must name protocol version 17 or later.
qz_err_t *remote_gate(const char *name, qzp_descriptor_t connd, qzp_conn_t *conn)
{
    qzpi_server_property_t prop{};
    // The lookup's error number is kept but its text is replaced, so callers see the real number
    // with a message naming the property call.
    if (qz_err_t *err = _qzp_server_property(connd, &prop, conn)) {
        qz_errno_t n = qz_errno(err);
        qz_log(QZP_API_MODULE, 6, nullptr, "qzpi_get_server_property: err: %d", static_cast<int>(n));
        return qz_err_fmt(n, "qzpi_get_server_property failed: err: %d", static_cast<int>(n));
    }
    // Version 16 is refused with 5045 and 17 passes. The gate runs before the core is asked to do
    // something on the remote host.
    if (prop.protocol_version < QZP_REMOTE_MIN) {
        qz_log(QZP_API_MODULE, 6, nullptr,
               "%s: Incompatible Version. QZOS Stravo RPC Version [Min: %d, Max %d],Minimum Version Supported [%d]",
               name, static_cast<int>(prop.w2), static_cast<int>(prop.protocol_version), QZP_REMOTE_MIN);
        return qz_err_fmt(5045, "Incompatible Version");
    }
    return nullptr;
}

}  // namespace

// Works in two stages. With the connection held, the core opens the remote file and a file record
// is filled in. With the connection released, that record goes into the descriptor table. A
// failure of the second stage has to undo the first.
extern "C" QZP_EXPORT int qzp_open_remote_file(qzp_descriptor_t connd, const char *hostname, const qzp_path_t *path,
                                               uint32_t in_flags, uint32_t mode, qzp_descriptor_t *ret_fd)
{
    static const char *const name = "qzp_open_remote_file";
    // ret_fd can itself be the null argument being refused, so the exit variant that takes a
    // descriptor is used just when there is one to read.
    auto plain = [&](qzp_conn_t *conn, qz_err_t *err) {
        if (err != nullptr)
            _qzp_log_api_error(conn, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
        return ret_fd != nullptr ? _qzp_log_exit_desc(name, err, *ret_fd) : _qzp_log_exit(name, err);
    };
    if (!_qzp_dt_valid(connd) || !_qzp_path_args_valid(path) || ret_fd == nullptr || hostname == nullptr) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter: connd[%d], ret_fd[%p], hostname[%p], path[%p]", name,
                     connd, vp(ret_fd), vp(hostname), vp(path));
        return plain(nullptr, qz_err_fmt(5008, "Invalid Parameter: connd %d, ret_fd %p, hostname %p path %p", connd,
                                         vp(ret_fd), vp(hostname), vp(path)));
    }
    // The name fills a 256-byte field that must keep its terminator.
    size_t hl = host_len(hostname);
    // An empty name and one of 256 or more characters fail; 255 characters still fit the field
    // with the terminator.
    if (hl == 0 || hl > QZP_HOST_MAX) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter: Hostname length %d > Max length %d or == 0", name,
                     static_cast<int>(hl), QZP_HOST_MAX);
        return plain(nullptr, qz_err_fmt(5008, "Hostname length > %d or == 0", QZP_HOST_MAX));
    }
    // Three groups must be present: bit 0x4, one of 0x300 and one of 0x3. So 0x105 passes, while
    // 0x104 lacks the last group and 0x101 lacks bit 0x4.
    if ((in_flags & 0x4u) == 0 || (in_flags & 0x300u) == 0 || (in_flags & 0x3u) == 0) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter: Invalid in_flags[0x%x]", name, in_flags);
        return plain(nullptr, qz_err_fmt(5008, "Invalid in_flags: connd %d, ret_fd %p, hostname %s path %p in_flags 0x%x",
                                         connd, vp(ret_fd), hostname, vp(path), in_flags));
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], hostname[%s], path->su_name[%s], path->path_name[%s], "
                 "in_flags[0x%x], mode[0%o], ret_fd[%p]",
                 name, connd, hostname, path->su_name, path->path_name, in_flags, mode, vp(ret_fd));
    // These outlive the inner block: the insert after it needs the record, and the undo step needs
    // the core's descriptor.
    qz_err_t *err = nullptr;
    qzp_file_t *file = nullptr;
    qz_int32_t cfd = -1;
    qzp_conn_t *conn = nullptr;
    char joined[QZP_PATH_LEN];
    {
        // The call object lives just in this block, and leaving the block ends its hold on the
        // connection. Moving the insert inside would take the table's write lock with the
        // connection still held.
        qzp_call call;
        // The slot test runs only after a successful lookup, and later steps index conn->cd with
        // cur_active_cd on the strength of it. On failure conn is cleared so the log does not use
        // it.
        if (call.conn(connd, &conn) != nullptr || !_qzp_conn_slot_valid(conn)) {
            conn = nullptr;
            err = qz_err_fmt(5008, "Invalid Input");
        }
        // The version gate comes before fault injection.
        if (err == nullptr)
            err = remote_gate(name, connd, conn);
        if (err == nullptr)
            err = _qzp_inject(QZP_API_OPEN_REMOTE);
        if (err == nullptr) {
            *ret_fd = -1;
            _qzp_reset_conn_current_file(conn);
            // The second argument is 0 here; qzp_unlink_remote_file passes 1, which demands a path
            // below the unit.
            err = _qzp_join_path(path, 0, "Invalid Input", joined);
        }
        // Allocated before the remote open, so running out of memory here leaves no core file to
        // close.
        if (err == nullptr && (file = _qzp_allocate_file()) == nullptr)
            err = qz_err_fmt(5001, "Failed to allocate memory.");
        if (err == nullptr) {
            err = QZ_CALL_OPTIONAL(qzcl_remfilecreate, conn->cd[conn->cur_active_cd], joined, hostname, &cfd);
            if (err == nullptr) {
                // Filled in only after the core has opened the file. Nobody else can reach the
                // record before the insert, so no lock is needed for these writes.
                file->cl_fd = cfd;
                file->conn = conn;
                file->hdr.magic = QZP_FILE_MAGIC;
            }
        }
        // No descriptor exists yet and the core's open did not succeed, so freeing the record is
        // the whole undo. It may be null if the error came before the allocation.
        if (err != nullptr) {
            qz_free(file);
            file = nullptr;
            if (_qzp_path_args_valid(path))
                _qzp_log_api_error(conn, 3, err, "%s() failed for File: %s:%s/%s, Err: %d-%s", name, hostname,
                                   path->su_name, path->path_name, qz_errno(err), qz_errstr(err));
            else
                _qzp_log_api_error(conn, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
            // Released before returning but after the logging, which still uses conn.
            call.release();
            return _qzp_log_exit_desc(name, err, *ret_fd);
        }
    }
    // The connection is released: the insert takes the table's write lock.
    qzp_descriptor_t desc = -1;
    // The file is open in the core by now, so a failed insert must close it as well as free the
    // record; otherwise the core's descriptor would have no owner.
    if (_qzp_dt_insert(&file->hdr, &desc) != 0 || desc == -1) {
        // The core function may be absent, hence the test of its address. A close error is
        // dropped, as the insert failure is what gets reported.
        if (qzcl_close != nullptr)
            (void)qzcl_close(cfd);
        qz_free(file);
        err = qz_err_fmt(5001, "Failed to allocate memory.");
        // Logged without a connection, since the hold on it ended with the block above.
        _qzp_log_api_error(nullptr, 3, err, "%s() failed for File: %s:%s/%s, Err: %d-%s", name, hostname,
                           path->su_name, path->path_name, qz_errno(err), qz_errstr(err));
        return _qzp_log_exit_desc(name, err, -1);
    }
    *ret_fd = desc;
    qz_log(QZP_API_MODULE, 6, nullptr, "%s() success for File: %s:%s/%s", name, hostname, path->su_name,
           path->path_name);
    // From here the table refers to the record through its header, so it is not freed on this
    // path.
    return _qzp_log_exit_desc(name, nullptr, desc);
}

// Removes a file on another appliance. It makes no descriptor, so one path call can hold the
// connection from the checks to the return. The order is connection, version gate, fault
// injection, path, then removal.
extern "C" QZP_EXPORT int qzp_unlink_remote_file(qzp_descriptor_t connd, const char *hostname, const qzp_path_t *path)
{
    static const char *const name = "qzp_unlink_remote_file";
    // Used just for refused arguments, so err is not tested for null and no connection is
    // available to log against.
    auto plain = [&](qz_err_t *err) {
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
        return _qzp_log_exit(name, err);
    };
    if (!_qzp_dt_valid(connd) || !_qzp_path_args_valid(path) || hostname == nullptr)
        return plain(_qzp_param_failed(
            name, qz_err_fmt(5008, "Invalid Parameter: connd %d, hostname %p path %p", connd, vp(hostname), vp(path))));
    size_t hl = host_len(hostname);
    if (hl == 0 || hl > QZP_HOST_MAX)
        return plain(_qzp_param_failed(name, qz_err_fmt(5008, "Hostname length > %d or == 0", QZP_HOST_MAX)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: connd[%d], hostname[%s], path->su_name[%s], path->path_name[%s]", name, connd,
                 hostname, path->su_name, path->path_name);
    qzp_path_call pc;
    char joined[QZP_PATH_LEN];
    // On success the path call provides both the connection for the gate and the slot passed to
    // the core.
    qz_err_t *err = pc.begin(connd, 0, "Invalid Input");
    if (err == nullptr)
        err = remote_gate(name, connd, pc.conn);
    if (err == nullptr)
        err = _qzp_inject(QZP_API_UNLINK_REMOTE);
    // A removal: the path must name a file, not the unit.
    if (err == nullptr)
        err = _qzp_join_path(path, 1, "Invalid Input", joined);
    if (err == nullptr) {
        // Job logging is optional twice over: the instance must ask for it and the core must
        // provide the function. Its result is ignored, so a logging failure does not stop the
        // removal.
        if (pc.conn->instance != nullptr && pc.conn->instance->job_log && qzcl_vplovi_set_job != nullptr)
            (void)qzcl_vplovi_set_job(pc.slot(), 3, joined);
        err = QZ_CALL_OPTIONAL(qzcl_remfiledelete, pc.slot(), joined, hostname);
    }
    if (err != nullptr)
        _qzp_log_api_error(pc.conn, 3, err, "%s() failed, Path %s:%s/%s, Err: %d-%s", name, hostname, path->su_name,
                           path->path_name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

// ---- whole records passed through ----

namespace {

// A text of a fixed field into a larger one of the core's record: at most
// the field's bytes, terminated.
void copy_field(char *dst, size_t dst_size, const char *src, size_t src_size)
{
    // The source may fill its field without a terminator, so the scan is bounded by the field
    // size.
    size_t n = strnlen(src, src_size);
    // Leaves room for the terminator. A full 51-byte name going into a 52-byte buffer keeps its 51
    // characters; into a 51-byte buffer it would be cut to 50. dst_size must be at least 1.
    if (n >= dst_size)
        n = dst_size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// A field with no zero byte gives a length equal to its size and fails, so texts that pass can be
// copied as whole fields and still end inside them.
bool terminated(const char *s, size_t size) { return strnlen(s, size) < size; }

// The length comes from the caller and is checked before the handle is passed on; the copy itself
// does not depend on it.
bool fh_ok(const qzp_fh_t &fh) { return fh.len <= sizeof fh.data; }

// Copies the whole data array whatever the length says. Callers run fh_ok first, because the
// length is passed on as it stands.
void fh_copy(qzcl_fh_t *dst, const qzp_fh_t &src)
{
    dst->len = src.len;
    std::memcpy(dst->data, src.data, sizeof dst->data);
}

void fh_back(qzp_fh_t *dst, const qzcl_fh_t &src)
{
    // A length from the core larger than the array becomes 0, so the caller is not told to read
    // past the data. The bytes are copied in either case.
    dst->len = src.len <= sizeof dst->data ? src.len : 0;
    std::memcpy(dst->data, src.data, sizeof dst->data);
}

// The internal frame's connection: locked, its current slot valid.
qz_err_t *internal_conn(qzp_call &call, qzp_descriptor_t connd, const char *text, qzp_conn_t **conn)
{
    // The second test dereferences the connection and so depends on the first having succeeded.
    if (call.conn(connd, conn) != nullptr || !_qzp_conn_slot_valid(*conn)) {
        *conn = nullptr;
        // Released at once, so a caller that gets an error holds nothing while it logs and
        // returns.
        call.release();
        // The text goes through "%s" so that a percent sign in it would not be read as a format.
        return qz_err_fmt(5008, "%s", text);
    }
    return nullptr;
}

}  // namespace

// Passes an image-set request to the core by copying it field by field into the core's own record
// and unpacking the reply. Unlike the qzp_ calls above, it returns the error number directly
// instead of going through the exit logger. The result is written just on success.
extern "C" QZP_EXPORT int qzpi_imagesetop(qzp_descriptor_t connd, const qzpi_imageset_args_t *args,
                                          qzpi_imageset_result_t *result)
{
    static const char *const name = "qzpi_imagesetop";
    if (!_qzp_dt_valid(connd) || args == nullptr || result == nullptr)
        return _qzpi_log_failure(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, args %p, result %p", connd,
                                                  vp(args), vp(result)));
    // Texts the core's record keeps in fields of the same size must end
    // inside them; the two 51-byte names are bounded by their fields.
    if (!terminated(args->name, sizeof args->name) || !terminated(args->host, sizeof args->host) ||
        !terminated(args->path1, sizeof args->path1) || !terminated(args->path2, sizeof args->path2) ||
        !terminated(args->path3, sizeof args->path3) || !fh_ok(args->fh1) || !fh_ok(args->fh2))
        return _qzpi_log_failure(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, args %p, result %p", connd,
                                                  vp(args), vp(result)));
    _qzp_api_set_time();
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    qz_err_t *err =
        internal_conn(call, connd, "Invalid Input - invalid connp or connp->cd[connp->cur_active_cd] < 0", &conn);
    // One byte longer than the field, since su_name may use all 51 bytes without a terminator. The
    // copy is needed for the success log, which prints it with %s.
    char su[sizeof args->su_name + 1];
    copy_field(su, sizeof su, args->su_name, sizeof args->su_name);
    if (err == nullptr) {
        // Allocated zeroed, so parts of the record that are not set below reach the core as zeros.
        auto *rec = static_cast<qzcl_imageset_args_t *>(qz_calloc(1, sizeof(qzcl_imageset_args_t), QZP_MTYPE_DIFF));
        if (rec == nullptr)
            return _qzpi_log_failure(name, qz_err_fmt(5001, "Failed to allocate memory."));
        rec->op = args->operation;
        rec->value = args->value;
        copy_field(rec->text1, sizeof rec->text1, args->name, sizeof args->name);
        copy_field(rec->text2, sizeof rec->text2, args->host, sizeof args->host);
        // su_name and name2 were not tested for a terminator above. copy_field bounds the read by
        // the source field and adds the terminator itself.
        copy_field(rec->text3, sizeof rec->text3, args->su_name, sizeof args->su_name);
        copy_field(rec->text4, sizeof rec->text4, args->name2, sizeof args->name2);
        // Whole fields are copied, including bytes after the text. This works because the paths
        // were checked to end inside fields of the same size.
        std::memcpy(rec->path[0], args->path1, sizeof rec->path[0]);
        std::memcpy(rec->path[1], args->path2, sizeof rec->path[1]);
        std::memcpy(rec->path[2], args->path3, sizeof rec->path[2]);
        fh_copy(&rec->fh1, args->fh1);
        fh_copy(&rec->fh2, args->fh2);
        std::memcpy(rec->values, args->values, sizeof rec->values);
        std::memcpy(rec->block64, args->block64, sizeof rec->block64);
        std::memcpy(rec->block32, args->block32, sizeof rec->block32);
        std::memcpy(rec->block4096, args->block4096, sizeof rec->block4096);
        qzcl_imageset_result_t res{};
        err = QZ_CALL_OPTIONAL(qzcl_imageset_op, conn->cd[conn->cur_active_cd], rec, &res);
        // The core's record is done with after the call, whatever the outcome; the logs below read
        // the caller's arguments.
        qz_free(rec);
        if (err == nullptr) {
            // The core returns four words, high half first. With w[0] = 1 and w[1] = 2 the status
            // is 4294967298. The cast must come before the shift, as shifting a 32-bit value by 32
            // is undefined.
            result->status = (static_cast<qz_uint64_t>(res.w[0]) << 32) | res.w[1];
            result->num_images = (static_cast<qz_uint64_t>(res.w[2]) << 32) | res.w[3];
            qz_log(QZP_API_MODULE, 6, nullptr,
                   "%s() success for operation: %d on %s %s:'%s/%s' status %llu num_images %llu", name,
                   static_cast<int>(args->operation), args->name, args->host, su, args->path3, ull(result->status),
                   ull(result->num_images));
        }
    }
    if (err != nullptr)
        qz_log(QZP_API_MODULE, 3, nullptr, "%s() failed operation %d on %s, Err: %d-%s", name,
               static_cast<int>(args->operation), args->name, qz_errno(err), qz_errstr(err));
    return qz_errno(err);
}

// Follows the same course as qzpi_imagesetop, with file handles in both directions. The result is
// cleared just before the core call, so a failure in the core leaves zeros, while a refused
// argument or connection leaves the caller's contents untouched.
extern "C" QZP_EXPORT int qzpi_remote_fileop(qzp_descriptor_t connd, const qzpi_remote_fileop_args_t *args,
                                             qzpi_remote_fileop_result_t *result)
{
    static const char *const name = "qzpi_remote_fileop";
    if (!_qzp_dt_valid(connd) || args == nullptr || result == nullptr)
        return _qzpi_log_failure(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, args %p, result %p", connd,
                                                  vp(args), vp(result)));
    // The core's record has fields of the same sizes: texts end inside them.
    if (!terminated(args->host, sizeof args->host) || !terminated(args->path1, sizeof args->path1) ||
        !terminated(args->path2, sizeof args->path2) || !fh_ok(args->fh1) || !fh_ok(args->fh2))
        return _qzpi_log_failure(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, args %p, result %p", connd,
                                                  vp(args), vp(result)));
    _qzp_api_set_time();
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    qz_err_t *err = internal_conn(call, connd, "Invalid Input", &conn);
    if (err == nullptr) {
        auto *rec =
            static_cast<qzcl_remote_fileop_args_t *>(qz_calloc(1, sizeof(qzcl_remote_fileop_args_t), QZP_MTYPE_DIFF));
        if (rec == nullptr)
            return _qzpi_log_failure(name, qz_err_fmt(5001, "Failed to allocate memory."));
        rec->op = args->operation;
        rec->value = args->value;
        // The first path belongs to the target host and the second is the local one; swapping them
        // would reverse the direction of the operation.
        std::memcpy(rec->target_host, args->host, sizeof rec->target_host);
        std::memcpy(rec->target_path, args->path1, sizeof rec->target_path);
        std::memcpy(rec->local_path, args->path2, sizeof rec->local_path);
        fh_copy(&rec->fh1, args->fh1);
        fh_copy(&rec->fh2, args->fh2);
        qzcl_remote_fileop_result_t res{};
        *result = qzpi_remote_fileop_result_t{};
        err = QZ_CALL_OPTIONAL(qzcl_remote_fileop, conn->cd[conn->cur_active_cd], rec, &res);
        qz_free(rec);
        if (err == nullptr) {
            // Handles coming back go through fh_back, which also checks the length reported by the
            // core.
            fh_back(&result->fh1, res.fh1);
            fh_back(&result->fh2, res.fh2);
            result->value[0] = res.value[0];
            result->value[1] = res.value[1];
            qz_log(QZP_API_MODULE, 6, nullptr, "%s() success for operation: %d %s: '%s'", name,
                   static_cast<int>(args->operation), args->host, args->path1);
        }
    }
    if (err != nullptr)
        qz_log(QZP_API_MODULE, 3, nullptr, "%s() failed operation: %d, Err: %d-%s", name,
               static_cast<int>(args->operation), qz_errno(err), qz_errstr(err));
    return qz_errno(err);
}
