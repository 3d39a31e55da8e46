// Segment checksums for the application: a context fed in pieces (the
// segment engine's XOR32 or CRC-32C), a one-shot form for one buffer, and
// the checksum of a whole stored file.
#include <cstdint>

#include "api/qzp_core_calls.h"
#include "api/qzp_error.h"
#include "api/qzp_frame.h"
#include "dedup/segment/seg_common.h"
#include "runtime/qz_alloc.h"

// The application holds a 96-byte block; the engine's context starts it.
#define QZP_CHECKSUM_CTX_LEN 96
// Blocks handed to qzp_checksum_init belong to the application and carry no length, so nothing at
// run time could catch a context that outgrew them. If the engine's struct grows past 96 bytes,
// the build stops here instead of init writing beyond the caller's memory.
static_assert(sizeof(seg_chksum_ctx_t) <= QZP_CHECKSUM_CTX_LEN, "checksum context block");
#define QZP_MTYPE_CHECKSUM 93
// Exclusive bound for the one-shot form: a size of 4294967295 passes and 4294967296 is refused.
// The piecewise calls do not use it.
#define QZP_4GIB (1ull << 32)

// API ids of fault injection.
#define QZP_API_CHECKSUM_FILE 51
#define QZP_API_CHECKSUM_ALLOC 52
#define QZP_API_CHECKSUM_UPDATE 53
#define QZP_API_CHECKSUM_COMBINE 54
#define QZP_API_CHECKSUM_FINAL 55
#define QZP_API_CHECKSUM_FREE 56
#define QZP_API_CHECKSUM_BUF 57
#define QZP_API_CHECKSUM_INIT 59

namespace {

// Common tail of the calls that return no pointer or descriptor: an error is logged with its
// number and text first, and the exit call then supplies the return code. A null err takes the
// same path without the error line.
int report(const char *name, qz_err_t *err)
{
    if (err != nullptr)
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

bool type_ok(qz_uint32_t type) { return type == QZP_CHECKSUM_XOR32 || type == QZP_CHECKSUM_CRC32C; }
// Every type other than CRC-32C maps to 0, the XOR32 setting, so an unknown type would quietly
// become XOR32. Callers therefore run type_ok first.
qz_uint32_t flags_of(qz_uint32_t type) { return type == QZP_CHECKSUM_CRC32C ? SEG_REF_CHKSUM_CRC32C : 0u; }

// A block no alloc or init prepared would stop the process inside the
// engine's consistency check: such a context is refused instead.
bool ctx_prepared(const void *ctx)
{
    // This reads the block, so ctx must be non-null and readable. Callers put their null test
    // earlier in the same || chain, and that order has to stay.
    const auto *c = static_cast<const seg_chksum_ctx_t *>(ctx);
    // The flags are compared whole, not masked, so a context with any additional bit set is
    // refused. The two accepted values are exactly those flags_of can produce.
    return c->seg_type == SEG_TYPE_L0 && (c->flags == 0 || c->flags == SEG_REF_CHKSUM_CRC32C);
}

}  // namespace

// Hands out a zeroed, initialised block that the caller owns and gives back through
// qzp_checksum_free. *ctxp is written only on success; after a failure it keeps whatever it held
// before.
extern "C" QZP_EXPORT int qzp_checksum_alloc(uint32_t checksum_type, void **ctxp)
{
    static const char *const name = "qzp_checksum_alloc";
    if (!type_ok(checksum_type) || ctxp == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: checksum_type %d, ctxp %p",
                                             static_cast<int>(checksum_type), _qzp_vp(ctxp)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: checksum_type[%u], ctxp[%p]", name, checksum_type, _qzp_vp(ctxp));
    // An injected error stands in for the real work: err is already set, so the allocation is
    // skipped and the normal failure path runs. The other calls here use the same pattern, after
    // their parameter checks.
    qz_err_t *err = _qzp_inject(QZP_API_CHECKSUM_ALLOC);
    if (err == nullptr) {
        void *block = qz_calloc(1, QZP_CHECKSUM_CTX_LEN, QZP_MTYPE_CHECKSUM);
        if (block == nullptr) {
            err = qz_err_fmt(5001, "Failed to allocate memory.");
        } else {
            seg_chksum_init_t0(static_cast<seg_chksum_ctx_t *>(block), flags_of(checksum_type));
            *ctxp = block;
        }
    }
    if (err != nullptr)
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    // *ctxp is read only on success, because on failure this function has not set it and the
    // caller's variable may be uninitialised.
    return _qzp_log_exit_ptr(name, err, err == nullptr ? *ctxp : nullptr);
}

// Prepares a block the caller already has, without allocating. ctx_prepared is deliberately not
// asked here, since the memory may hold anything before this call; update, combine and final do
// ask it.
extern "C" QZP_EXPORT int qzp_checksum_init(void *ctx, uint32_t checksum_type)
{
    static const char *const name = "qzp_checksum_init";
    if (ctx == nullptr || !type_ok(checksum_type))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: ctx %p, checksum_type %d", ctx,
                                             static_cast<int>(checksum_type)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: ctx[%p], checksum_type[%u]", name, ctx, checksum_type);
    qz_err_t *err = _qzp_inject(QZP_API_CHECKSUM_INIT);
    if (err == nullptr)
        seg_chksum_init_t0(static_cast<seg_chksum_ctx_t *>(ctx), flags_of(checksum_type));
    return report(name, err);
}

// Adds the next piece of data to a prepared context. A null buf is refused even when size is 0.
extern "C" QZP_EXPORT int qzp_checksum_update(void *ctx, const void *buf, uint64_t size)
{
    static const char *const name = "qzp_checksum_update";
    if (ctx == nullptr || buf == nullptr || !ctx_prepared(ctx))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: ctx %p, buf %p", ctx, buf));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: ctx[%p], buf[%p], size[%llu]", name, ctx, buf,
                 static_cast<unsigned long long>(size));
    qz_err_t *err = _qzp_inject(QZP_API_CHECKSUM_UPDATE);
    // The whole 64-bit length: the engine takes pieces of any size.
    if (err == nullptr)
        seg_chksum_update_t0(static_cast<seg_chksum_ctx_t *>(ctx), buf, static_cast<size_t>(size));
    return report(name, err);
}

// Takes the checksum and length of a piece instead of its bytes. The piece's checksum type is not
// passed, so the caller must make sure it matches the type the context was initialised with.
extern "C" QZP_EXPORT int qzp_checksum_combine(void *ctx, uint32_t checksum, uint64_t size)
{
    static const char *const name = "qzp_checksum_combine";
    if (ctx == nullptr || !ctx_prepared(ctx))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: ctx %p", ctx));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: ctx[%p], checksum[%u], size[%llu]", name, ctx, checksum,
                 static_cast<unsigned long long>(size));
    qz_err_t *err = _qzp_inject(QZP_API_CHECKSUM_COMBINE);
    if (err == nullptr)
        seg_chksum_combine_t0(static_cast<seg_chksum_ctx_t *>(ctx), checksum, size);
    return report(name, err);
}

// Writes the result through checksum and takes the context as const. It does not release the
// block, so one from qzp_checksum_alloc still needs qzp_checksum_free.
extern "C" QZP_EXPORT int qzp_checksum_final(void *ctx, uint32_t *checksum)
{
    static const char *const name = "qzp_checksum_final";
    if (ctx == nullptr || checksum == nullptr || !ctx_prepared(ctx))
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: ctx %p, checksum %p", ctx, _qzp_vp(checksum)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: ctx[%p], checksum[%p]", name, ctx, _qzp_vp(checksum));
    qz_err_t *err = _qzp_inject(QZP_API_CHECKSUM_FINAL);
    if (err == nullptr)
        seg_chksum_final_t0(static_cast<const seg_chksum_ctx_t *>(ctx), checksum);
    return report(name, err);
}

// Only for blocks from qzp_checksum_alloc, whose qz_calloc this qz_free pairs with; memory the
// application supplied itself to qzp_checksum_init must not come here. If an injected error is
// returned, the block has not been freed and still belongs to the caller.
extern "C" QZP_EXPORT int qzp_checksum_free(void *ctx)
{
    static const char *const name = "qzp_checksum_free";
    if (ctx == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: ctx %p", ctx));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: ctx[%p]", name, ctx);
    qz_err_t *err = _qzp_inject(QZP_API_CHECKSUM_FREE);
    if (err == nullptr)
        qz_free(ctx);
    return report(name, err);
}

// Needs no context: type, data and result all pass through one engine call. A size of 0 is
// accepted as long as buf is not null.
extern "C" QZP_EXPORT int qzp_checksum_buf(const void *buf, uint64_t size, uint32_t checksum_type, uint32_t *checksum)
{
    static const char *const name = "qzp_checksum_buf";
    if (buf == nullptr || size >= QZP_4GIB || !type_ok(checksum_type) || checksum == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: buf %p, size %llu, checksum_type 0x%x, checksum %p",
                                             buf, static_cast<unsigned long long>(size), checksum_type, _qzp_vp(checksum)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: buf[%p], size[%llu], checksum_type[0x%x], checksum[%p]", name, buf,
                 static_cast<unsigned long long>(size), checksum_type, _qzp_vp(checksum));
    qz_err_t *err = _qzp_inject(QZP_API_CHECKSUM_BUF);
    if (err == nullptr)
        seg_chksum_buf_t0(buf, static_cast<size_t>(size), flags_of(checksum_type), checksum);
    return report(name, err);
}

// Gets the checksum, its type and the file size for an open descriptor from the client layer,
// without reading data here.
extern "C" QZP_EXPORT int qzp_checksum_file(qzp_descriptor_t fd, uint32_t *checksum, uint32_t *checksum_type,
                                            uint64_t *file_size)
{
    static const char *const name = "qzp_checksum_file";
    if (!_qzp_dt_valid(fd) || checksum == nullptr || checksum_type == nullptr || file_size == nullptr)
        return _qzp_param_failed_exit(name, qz_err_fmt(5008, "Invalid Parameter: fd %d, checksum %p, checksum_type %p, file_size %p",
                                             fd, _qzp_vp(checksum), _qzp_vp(checksum_type), _qzp_vp(file_size)));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: fd[%d], checksum[%p], checksum_type[%p], file_size[%p]", name, fd,
                 _qzp_vp(checksum), _qzp_vp(checksum_type), _qzp_vp(file_size));
    qz_err_t *err = _qzp_inject(QZP_API_CHECKSUM_FILE);
    qzp_call call;
    qzp_file_t *file = nullptr;
    if (err == nullptr && call.file(fd, &file) != nullptr)
        err = qz_err_fmt(5008, "Invalid Input");
    if (err == nullptr) {
        // Results land in locals first, so a failed call leaves the caller's three outputs
        // untouched.
        qz_uint32_t sum = 0, kind = 0;
        qz_uint64_t size = 0;
        // A kind that is neither XOR32 nor CRC-32C is reported as type 0, while the checksum and
        // size are still passed on.
        if ((err = QZ_CALL_OPTIONAL(qzcl_checksum_file, file->cl_fd, &sum, &kind, &size)) == nullptr) {
            *checksum = sum;
            *checksum_type = kind == QZP_CHECKSUM_XOR32 || kind == QZP_CHECKSUM_CRC32C ? kind : 0u;
            // The file's size whole: files pass 4 GiB.
            *file_size = size;
        }
    }
    // The error is logged against the file's connection when the lookup supplied a file, otherwise
    // against none, as after an injected error.
    if (err != nullptr)
        _qzp_log_api_error(file != nullptr ? file->conn : nullptr, 3, err, "%s() failed, Err: %d-%s", name,
                           qz_errno(err), qz_errstr(err));
    // Released only after the error log above, which still reads file->conn.
    call.release();
    return _qzp_log_exit_desc(name, err, static_cast<qzp_descriptor_t>(*checksum_type));
}
