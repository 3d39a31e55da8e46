// Parameters and limits: the versioned parameter record handed to the
// client core, the per-file thread configuration, reconnect cancellation
// and the two process-wide limits.
#include <cstring>

#include "api/qzp_core_calls.h"
#include "api/qzp_error.h"
#include "api/qzp_frame.h"
#include "api/qzp_plugin.h"
#include "core/qzcl_core.h"
#include "runtime/qz_log.h"

namespace {

// Bits of the flags word in a parameter record. Most of them say that a matching field counts: 0x2
// for buffer_size, 0x8 for api_timeout, 0x40 for fisl_buffer_size. Without its bit such a field is
// neither checked nor used.
#define QZP_PF_REPL 0x1u
#define QZP_PF_BUFSIZE 0x2u
#define QZP_PF_DOWNLOAD 0x4u
#define QZP_PF_TIMEOUT 0x8u
#define QZP_PF_BYPASS 0x10u
// Works the other way round: setting it puts 0 in the trace ring word, leaving it clear puts 1.
#define QZP_PF_FISL_OFF 0x20u
#define QZP_PF_FISL_SIZE 0x40u

// Shared failure tail of the calls that log with a descriptor: it writes the error line, then
// gives back whatever the exit logger returns, so a caller can return it directly.
int fail(const char *name, qz_err_t *err, qzp_descriptor_t desc)
{
    _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit_desc(name, err, desc);
}

// The argument checks both parameter calls open with: the failure, or none.
// field names the version field in the call's own log line.
qz_err_t *refused_args(const char *name, qzp_descriptor_t instd, const qzp_params_t *params, const char *field)
{
    // The order matters: params is tested for null before its version is read, and the version is
    // known to be 1 to 5 before anything else looks at the record.
    if (!_qzp_dt_valid(instd)) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter instd = %d", name, instd);
        return qz_err_fmt(5008, "Invalid Parameter: instd %d", instd);
    }
    if (params == nullptr) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter params = NULL", name);
        return qz_err_fmt(5008, "Invalid Parameter: params = NULL");
    }
    // A wrong version has its own code, 5045, so a caller can tell it from the 5008 of a bad
    // argument.
    if (params->version < 1 || params->version > 5) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter %s = %u", name, field, params->version);
        return qz_err_fmt(5045, "Invalid params version: version = %u", params->version);
    }
    return nullptr;
}

}  // namespace

// Expects a record that is not null and has a version from 1 to 5, as refused_args ensures. The
// tests run in a fixed order and the first one that fails decides the error; null means the record
// can go to _qzp_params_to_block, which checks nothing itself.
qz_err_t *_qzp_check_params(const char *name, const qzp_params_t *p)
{
    // 0x7B is all the bits above except 0x4, so the download bit is refused in every version.
    // Flags 0x5 in a version 5 record leave 0x4 after masking and fail; version 1 may set nothing
    // but 0x1.
    const qz_uint32_t mask = p->version == 1 ? QZP_PF_REPL : 0x7Bu;
    if ((p->flags & ~mask) != 0) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter params->flags  = 0x%08x", name, p->flags);
        return qz_err_fmt(5008, "Invalid params->flags = 0x%8x", p->flags);
    }
    // Together with the next test this means 0x1 needs a sync_size of exactly 2048. The reverse is
    // allowed: 2048 without the bit passes.
    if (p->sync_size == 0 && (p->flags & QZP_PF_REPL) != 0) {
        _qzp_api_log("Function: %s, Params: Invalid Parameters sync size = 0 & repl while writing set", name);
        return qz_err_fmt(5008, "Invalid params, sync size = 0 & repl while writing set");
    }
    if (p->sync_size != 0 && p->sync_size != 2048) {
        _qzp_api_log("Function: %s, Params: Invalid params.sync_size = %u", name, p->sync_size);
        return qz_err_fmt(5008, "Invalid params.sync_size = %u", p->sync_size);
    }
    // Needs no version test, because the mask has already refused 0x2 for version 1. A buffer_size
    // of 100 without the bit passes, and the block then gets 24 instead.
    if ((p->flags & QZP_PF_BUFSIZE) != 0 && (p->buffer_size < 4 || p->buffer_size > 24)) {
        _qzp_api_log("Function: %s, Params: Invalid params.buffer_size = %u", name, p->buffer_size);
        return qz_err_fmt(5008, "Invalid params.buffer_size = %u", p->buffer_size);
    }
    // Has no flag bit, so it is checked in every version; 0 is accepted too.
    switch (p->ha_buffer_size) {
    case 0: case 24: case 48: case 96: case 128:
        break;
    default:
        _qzp_api_log("Function: %s, Params: Invalid params.ha_buffer_size = %u", name, p->ha_buffer_size);
        return qz_err_fmt(5008, "Invalid params.ha_buffer_size = %u", p->ha_buffer_size);
    }
    // Versions 2 and 3 may set 0x8, but their api_timeout is not looked at here and becomes 0 in
    // the block. From version 4 on only 0, 10 and 15 pass.
    if (p->version >= 4 && (p->flags & QZP_PF_TIMEOUT) != 0 && p->api_timeout != 0 && p->api_timeout != 10 &&
        p->api_timeout != 15) {
        _qzp_api_log("Function: %s, Params: Invalid params.api_timeout = %d", name, static_cast<int>(p->api_timeout));
        return qz_err_fmt(5008, "Invalid params.api_timeout = %d", static_cast<int>(p->api_timeout));
    }
    // Only a version 5 record has this field read, and the range 1 to 100 includes both ends.
    if (p->version == 5 && (p->flags & QZP_PF_FISL_SIZE) != 0 &&
        (p->fisl_buffer_size < 1 || p->fisl_buffer_size > 100)) {
        _qzp_api_log("Function: %s, Params: Invalid params.fisl_buffer_size = %d", name,
                     static_cast<int>(p->fisl_buffer_size));
        return qz_err_fmt(5008, "Invalid params.fisl_buffer_size = %d", static_cast<int>(p->fisl_buffer_size));
    }
    return nullptr;
}

// The block the client core keeps, built from a checked record.
void _qzp_params_to_block(const qzp_params_t *p, qzcl_param_block_t *b)
{
    *b = qzcl_param_block_t{};
    // The block has one layout for all callers, so it says 5 even when the caller's record is
    // version 1; fields the older record cannot supply get their defaults below.
    b->version = 5;
    qz_uint32_t *w = b->words;
    w[QZCL_PARAM_FLAGS] = p->flags;
    w[QZCL_PARAM_SYNC_SIZE] = p->sync_size;
    w[QZCL_PARAM_HA_BUFFER_SIZE] = p->ha_buffer_size;
    // The condition covers the whole && expression. A version 3 record with 0x2 set and
    // buffer_size 8 gives 8; version 1, or a clear bit, gives 24.
    w[QZCL_PARAM_BUFFER_MIB] = p->version >= 2 && (p->flags & QZP_PF_BUFSIZE) != 0 ? p->buffer_size : 24;
    w[QZCL_PARAM_API_TIMEOUT] = p->version >= 4 && (p->flags & QZP_PF_TIMEOUT) != 0 ? p->api_timeout : 0;
    // Holds the masked bit itself, so the word is 0x10 or 0, not 1 or 0.
    w[QZCL_PARAM_BYPASS_CACHE_LOCK] = p->version >= 4 ? (p->flags & QZP_PF_BYPASS) : 0;
    // For versions 1 to 4 both trace ring words keep the zero from the clearing above. A version 5
    // record with neither bit set gives 1 and 1.
    if (p->version == 5) {
        w[QZCL_PARAM_TRACE_RING] = (p->flags & QZP_PF_FISL_OFF) != 0 ? 0 : 1;
        w[QZCL_PARAM_TRACE_RING_MIB] = (p->flags & QZP_PF_FISL_SIZE) != 0 ? p->fisl_buffer_size : 1;
    }
}

// Checks the record, turns it into a block and hands that to the client core. The instance lookup
// only decides whether the descriptor is good; the core receives the block alone.
extern "C" QZP_EXPORT int qzp_set_params(qzp_descriptor_t instd, qzp_params_t *params)
{
    static const char *const name = "qzp_set_params";
    _qzp_api_set_time();
    qz_err_t *err = nullptr;
    if ((err = refused_args(name, instd, params, "params.version")) != nullptr)
        return fail(name, err, instd);
    if ((err = _qzp_check_params(name, params)) != nullptr)
        return fail(name, err, instd);
    qzcl_param_block_t block;
    _qzp_params_to_block(params, &block);
    const qz_uint32_t *w = block.words;
    // Logs the sizes and the timeout from the block, so the line shows the values in effect: a
    // version 1 caller sees buffer_size 24 without having given one.
    _qzp_api_log("Function: %s, Params: instd[%d], params = %p, version: %d, flags: 0x%x, sync_size: %d, "
                 "ha_buffer_size: %d, buffer_size: %d, d4_stravo_download_dir: %s , api_timeout: %d, "
                 "fisl_buffer_size: %d",
                 name, instd, static_cast<void *>(params), static_cast<int>(params->version), params->flags,
                 static_cast<int>(w[QZCL_PARAM_SYNC_SIZE]), static_cast<int>(w[QZCL_PARAM_HA_BUFFER_SIZE]),
                 static_cast<int>(w[QZCL_PARAM_BUFFER_MIB]), "", static_cast<int>(w[QZCL_PARAM_API_TIMEOUT]),
                 static_cast<int>(w[QZCL_PARAM_TRACE_RING_MIB]));
    {
        // The braces end the call object before the timeout is set and the result is logged. A
        // failed lookup is reported as 5008 in place of the lookup's own error.
        qzp_call call;
        qzp_instance_t *inst = nullptr;
        if (call.instance(instd, &inst) != nullptr)
            err = qz_err_fmt(5008, "Invalid instd = %u", static_cast<unsigned>(instd));
        else
            err = QZ_CALL_OPTIONAL(qzcl_set_params, &block);
    }
    // The timeout changes only after the client core has accepted the block, so a failed call
    // leaves the earlier one in force. A value of 10 gives 595 and 15 gives 895; 0 is passed as 0,
    // since the formula would wrap below zero.
    if (err == nullptr)
        _qzp_api_timeout_set(w[QZCL_PARAM_API_TIMEOUT] != 0 ? w[QZCL_PARAM_API_TIMEOUT] * 60 - 5 : 0);
    else
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit_desc(name, err, instd);
}

// The caller must fill in params->version before the call: it is read to choose which fields are
// written and is never changed.
extern "C" QZP_EXPORT int qzp_get_params(qzp_descriptor_t instd, qzp_params_t *params)
{
    static const char *const name = "qzp_get_params";
    _qzp_api_set_time();
    qz_err_t *err = refused_args(name, instd, params, "params->version");
    if (err != nullptr)
        return fail(name, err, instd);
    _qzp_api_log("Function: %s, Params: instd[%d], params = %p", name, instd, static_cast<void *>(params));
    // Zeroed first, so a word the client core leaves alone reads as 0.
    qzcl_param_block_t block{};
    block.version = 5;
    {
        qzp_call call;
        qzp_instance_t *inst = nullptr;
        if (call.instance(instd, &inst) != nullptr)
            err = qz_err_fmt(5008, "Invalid instd = %u", static_cast<unsigned>(instd));
        else
            err = QZ_CALL_OPTIONAL(qzcl_get_params, &block);
    }
    // Returns before the first write, so on failure the caller's record is untouched.
    if (err != nullptr)
        return fail(name, err, instd);
    const qz_uint32_t *w = block.words;
    // The stored flags come back unfiltered, so a version 1 caller can see bits that a newer
    // record set.
    params->flags = w[QZCL_PARAM_FLAGS];
    params->sync_size = w[QZCL_PARAM_SYNC_SIZE];
    params->ha_buffer_size = w[QZCL_PARAM_HA_BUFFER_SIZE];
    // Fields beyond the caller's version are left as they were: a version 2 record gets
    // buffer_size but not api_timeout.
    if (params->version >= 2)
        params->buffer_size = w[QZCL_PARAM_BUFFER_MIB];
    if (params->version >= 4)
        params->api_timeout = w[QZCL_PARAM_API_TIMEOUT];
    if (params->version == 5)
        params->fisl_buffer_size = w[QZCL_PARAM_TRACE_RING_MIB];
    return _qzp_log_exit_desc(name, nullptr, instd);
}

extern "C" QZP_EXPORT int qzp_thread_config(qzp_descriptor_t qzp_fd, qzp_thread_config_t *thread_config)
{
    static const char *const name = "qzp_thread_config";
    auto failed = [&](qz_err_t *err) {
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err:%d-%s", name, qz_errno(err), qz_errstr(err));
        return _qzp_log_exit(name, err);
    };
    // Must come before the version test below, which reads through thread_config.
    if (!_qzp_dt_valid(qzp_fd) || thread_config == nullptr)
        return failed(_qzp_param_failed(name, qz_err_fmt(5008, "Invalid Parameter: qzp_fd %d, thread_config %p",
                                                         qzp_fd, static_cast<void *>(thread_config))));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params qzp_fd[%d], thread_config[%p]", name, qzp_fd,
                 static_cast<void *>(thread_config));
    if (thread_config->version != 1)
        return failed(qz_err_fmt(5045, "Invalid thread configuration version number = %d",
                                 static_cast<int>(thread_config->version)));
    if (thread_config->num_threads == 0 || thread_config->mt_func == 0)
        return failed(qz_err_fmt(5008, "Invalid Parameter: num_threads %u, mt_func %u", thread_config->num_threads,
                                 thread_config->mt_func));
    // An injected error skips the lookup and is reported like a real failure of this call.
    qz_err_t *err = _qzp_inject(90);
    if (err == nullptr) {
        qzp_call call;
        qzp_file_t *file = nullptr;
        // The lookup locks the file's connection and makes the file current.
        if (call.file(qzp_fd, &file) != nullptr)
            err = qz_err_fmt(5008, "Invalid file descriptor: filep[%p]", static_cast<void *>(file));
    }
    return err != nullptr ? failed(err) : _qzp_log_exit(name, nullptr);
}

// The descriptor is only tested for validity and logged; no instance is looked up, and the cancel
// itself takes no argument.
extern "C" QZP_EXPORT int qzp_reconnect_cancel(qzp_descriptor_t instd)
{
    static const char *const name = "qzp_reconnect_cancel";
    if (!_qzp_dt_valid(instd)) {
        qz_err_t *err = _qzp_param_failed(name, qz_err_fmt(5008, "Invalid Parameter: instd %d", instd));
        return fail(name, err, instd);
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: instd[%d]", name, instd);
    // The flag is set under the client core's mutex; the call has no failure
    // of its own.
    qz_err_t *err = nullptr;
    // The client core may not provide this function; its address is then null, and the call
    // reports it as absent instead of jumping to it.
    if (qzcl_cancel_reconnect != nullptr)
        (void)qzcl_cancel_reconnect();
    else
        err = qz_err_absent("qzcl_cancel_reconnect");
    if (err != nullptr)
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

// The limit can only stay or grow: asking for the current value succeeds, anything lower is
// refused. Errors are returned directly as their number, and 0 means success.
extern "C" QZP_EXPORT int qzpi_set_max_connections(uint32_t max_connections)
{
    static const char *const name = "qzpi_set_max_connections";
    // Compare and store in one step: two callers racing never lower it.
    qz_uint32_t cur = __atomic_load_n(&qzcl_max_conn_allowed, __ATOMIC_RELAXED);
    for (;;) {
        if (max_connections < cur) {
            qz_log(QZP_API_MODULE, 3, nullptr,
                   "In function %s(), the requested qzcl_max_conn_allowed value of %u is less than the current value "
                   "of %u",
                   name, max_connections, cur);
            return qz_errno(qz_err_fmt(5008,
                                       "Invalid Input - value of max_connections cannot be less than the already "
                                       "supported plugin limit of %u.",
                                       cur));
        }
        if (max_connections < QZP_MAX_CONN_DEFAULT || max_connections > QZP_MAX_CONN_LIMIT) {
            qz_log(QZP_API_MODULE, 3, nullptr,
                   "In function %s(), qzcl_max_conn_allowed value allowed is not in range of %u to %u connections. "
                   "Current value is at %u, requested value is %u",
                   name, QZP_MAX_CONN_DEFAULT, QZP_MAX_CONN_LIMIT, cur, max_connections);
            return qz_errno(qz_err_fmt(5008, "Invalid Input - value of max_connections needs to be in the range of %u & %u",
                                       QZP_MAX_CONN_DEFAULT, QZP_MAX_CONN_LIMIT));
        }
        // On failure the exchange reloads cur with the value now stored, and both tests run again.
        // With the limit at N and callers asking for N+10 and N+20, if N+20 lands first the other
        // one retries, sees N+20 and is refused.
        if (__atomic_compare_exchange_n(&qzcl_max_conn_allowed, &cur, max_connections, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            break;
    }
    // A successful exchange leaves cur alone, so it still holds the value that was replaced.
    qz_log(QZP_API_MODULE, 4, nullptr, "In function %s(), qzcl_max_conn_allowed value changed from %u to %u", name,
           cur, max_connections);
    return 0;
}

// Unlike the connection limit, this one may be lowered; any value from the minimum to the maximum,
// both included, is stored.
extern "C" QZP_EXPORT int qzpi_set_max_open_file_limit(uint32_t max_open_file_limit)
{
    static const char *const name = "qzpi_set_max_open_file_limit";
    // Used only in the log messages and not to decide anything, so a plain load and a later store
    // are enough here.
    qz_uint32_t cur = __atomic_load_n(&qzcl_max_open_file_limit, __ATOMIC_RELAXED);
    if (max_open_file_limit < QZP_OPEN_FILE_MIN || max_open_file_limit > QZP_OPEN_FILE_MAX) {
        qz_log(QZP_API_MODULE, 3, nullptr,
               "In function %s(), qzcl_max_open_file_limit value allowed is not in range of %u to %u open files. "
               "Current value is at %u, requested value is %u",
               name, QZP_OPEN_FILE_MIN, QZP_OPEN_FILE_MAX, cur, max_open_file_limit);
        return qz_errno(qz_err_fmt(5008, "Invalid Input value %u of max_open_file_limit needs to be in the range of %u & %u",
                                   max_open_file_limit, QZP_OPEN_FILE_MIN, QZP_OPEN_FILE_MAX));
    }
    // The client core reads this word whenever it sizes its file slots.
    __atomic_store_n(&qzcl_max_open_file_limit, max_open_file_limit, __ATOMIC_RELAXED);
    qz_log(QZP_API_MODULE, 6, nullptr, "In function %s(), qzcl_max_open_file_limit value changed from %u to %u", name,
           cur, max_open_file_limit);
    return 0;
}
