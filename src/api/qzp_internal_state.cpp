// The hand-over of an instance's state between two loaded copies of the
// library: the first exports it, the second checks it as its own setters
// would and applies it to its fresh instance.
#include <cstdlib>
#include <cstring>

#include "api/qzp_core_calls.h"
#include "api/qzp_frame.h"
#include "api/qzp_plugin.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

// The highest client type a record may carry. It passes check_state, but qzpi_set_internal_state
// stores it as 0.
#define QZP_CL_TYPE_LAST 28u

namespace {

// Everything the record asks for, checked before anything is applied.
qz_err_t *check_state(const qzpi_internal_state_t *s)
{
    // The type is unsigned, so one comparison covers the whole range: 28 passes and 29 is refused.
    if (s->client_type > QZP_CL_TYPE_LAST)
        return qz_err_fmt(5008, "Invalid client type %u in internal state", s->client_type);
    // cl_info is later copied as a whole array, so a terminator must lie inside the field for the
    // instance's copy to be usable as a string.
    if (std::memchr(s->cl_info, '\0', sizeof(s->cl_info)) == nullptr)
        return qz_err_fmt(5008, "Invalid client information in internal state");
    // The limit can only go up. A request below the current value is refused even when it lies
    // between the default and the upper bound.
    qz_uint32_t cur = _qzp_max_connections();
    if (s->max_connections < QZP_MAX_CONN_DEFAULT || s->max_connections > QZP_MAX_CONN_LIMIT ||
        s->max_connections < cur)
        return qz_err_fmt(5008, "Invalid connection limit %u in internal state", s->max_connections);
    qzp_params_t p{};
    p.version = 3;
    p.flags = s->flags;
    p.sync_size = s->sync_size;
    p.ha_buffer_size = s->ha_buffer_size;
    p.buffer_size = s->buffer_size;
    // The four tuning values pass through the shared parameter check as a version 3 block. The
    // name is given so that the check knows which call it is working for.
    return _qzp_check_params("qzpi_set_internal_state", &p);
}

}  // namespace

// On success the caller holds a record meant for one call of qzpi_set_internal_state, which frees
// it. On failure neither output is written.
extern "C" QZP_EXPORT int qzpi_get_internal_state(qzp_descriptor_t instd, void **state_ptr, uint32_t *state_size)
{
    static const char *const name = "qzpi_get_internal_state";
    if (!_qzp_dt_valid(instd) || state_ptr == nullptr || state_size == nullptr)
        return _qzpi_log_failure(name, qz_err_fmt(5008, "Invalid Parameter: instd %d, state_ptr %p, state_size %p",
                                                  instd, static_cast<void *>(state_ptr),
                                                  static_cast<void *>(state_size)));
    _qzp_api_set_time();
    qzp_call call;
    qzp_instance_t *inst = nullptr;
    if (call.instance(instd, &inst) != nullptr)
        return _qzpi_log_failure(name, qz_err_fmt(5008, "Invalid Parameter: instp %p", static_cast<void *>(inst)));
    // Plain calloc pairs with the std::free in qzpi_set_internal_state, which may run in the other
    // loaded copy of the library. The zero fill also covers fields that are not set below.
    auto *s = static_cast<qzpi_internal_state_t *>(std::calloc(1, sizeof(qzpi_internal_state_t)));
    if (s == nullptr)
        return _qzpi_log_failure(name, qz_err_fmt(5001, "Unable to allocate memory for internal state"));
    qzcl_param_block_t block{};
    block.version = 3;
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_get_params, &block);
    if (err != nullptr) {
        // The record has not been handed out yet, so this path must free it itself.
        std::free(s);
        return _qzpi_log_failure(name, err);
    }
    // The setter looks at fips only in a version 2 record. As fips is written as 0 below, a record
    // from here does not turn that mode on.
    s->version = 2;
    s->pool_size = inst->pool_size;
    // Loaded before log_ctx and with acquire order. This pairs with the setter, which stores the
    // context first, so a callback seen here comes with a context at least as new.
    s->log_cb = __atomic_load_n(&inst->log_cb, __ATOMIC_ACQUIRE);
    s->event_cb = inst->event_cb;
    s->exception_cb = inst->exception_cb;
    s->log_ctx = inst->log_ctx;
    s->event_ctx = inst->event_ctx;
    s->client_type = inst->client_type;
    std::memcpy(s->cl_info, inst->cl_info, sizeof(s->cl_info));
    s->handover_word = inst->handover_word;
    s->job_log = inst->job_log;
    s->max_connections = _qzp_max_connections();
    s->params_version = 3;
    s->flags = block.words[QZCL_PARAM_FLAGS];
    s->sync_size = block.words[QZCL_PARAM_SYNC_SIZE];
    s->ha_buffer_size = block.words[QZCL_PARAM_HA_BUFFER_SIZE];
    s->buffer_size = block.words[QZCL_PARAM_BUFFER_MIB];
    // Reduced to 0 or 1, because the setter acts on exactly 1. An absent core function counts as
    // not cancelled.
    s->reconnect_cancel = qzcl_get_cancel_reconnect != nullptr && qzcl_get_cancel_reconnect() != 0 ? 1 : 0;
    s->fips = 0;
    *state_ptr = s;
    *state_size = sizeof(qzpi_internal_state_t);
    return 0;
}

// Consumes the record: after this call, failed or not, the caller must not touch or free it. It
// must therefore come from the malloc family, as the one from qzpi_get_internal_state does.
extern "C" QZP_EXPORT int qzpi_set_internal_state(qzp_descriptor_t instd, void *state_ptr)
{
    static const char *const name = "qzpi_set_internal_state";
    // The record is ours to free whatever happens.
    struct freer {
        void *p;
        ~freer() { std::free(p); }
    } f{state_ptr};
    if (!_qzp_dt_valid(instd) || state_ptr == nullptr)
        return _qzpi_log_failure(name, qz_err_fmt(5008, "Invalid Parameter: instd %d, state_ptr %p", instd, state_ptr));
    _qzp_api_set_time();
    qzp_call call;
    qzp_instance_t *inst = nullptr;
    if (call.instance(instd, &inst) != nullptr)
        return _qzpi_log_failure(name, qz_err_fmt(5008, "Invalid Parameter: instp %p", static_cast<void *>(inst)));
    const auto *s = static_cast<const qzpi_internal_state_t *>(state_ptr);
    // The version is tested before the other fields are read, since it decides how the record is
    // to be understood.
    if (s->version != 1 && s->version != 2)
        return _qzpi_log_failure(name, qz_err_fmt(5045, "Unspported version for internal state: %d",
                                                  static_cast<int>(s->version)));
    qz_err_t *err = check_state(s);
    // This runs after the whole record has passed check_state, so a bad record cannot switch the
    // mode on.
    if (err == nullptr && s->version == 2 && s->fips == 1)
        err = qzcl_fips_mode_enable();
    if (err != nullptr)
        return _qzpi_log_failure(name, err);
    // The client core takes every word of a block whatever its version: the
    // words a version-3 block does not carry keep their current values.
    qzcl_param_block_t block{};
    // Reading at version 5 fetches the words beyond the version 3 set, so the write below hands
    // them back unchanged instead of as zeros.
    block.version = 5;
    if ((err = QZ_CALL_OPTIONAL(qzcl_get_params, &block)) != nullptr)
        return _qzpi_log_failure(name, err);
    block.version = 3;
    block.words[QZCL_PARAM_FLAGS] = s->flags;
    block.words[QZCL_PARAM_SYNC_SIZE] = s->sync_size;
    block.words[QZCL_PARAM_HA_BUFFER_SIZE] = s->ha_buffer_size;
    block.words[QZCL_PARAM_BUFFER_MIB] = s->buffer_size;
    if ((err = QZ_CALL_OPTIONAL(qzcl_set_params, &block)) != nullptr)
        return _qzpi_log_failure(name, err);
    if ((err = _qzp_raise_max_connections(s->max_connections)) != nullptr)
        return _qzpi_log_failure(name, err);
    if (s->reconnect_cancel == 1 && qzcl_cancel_reconnect != nullptr)
        (void)qzcl_cancel_reconnect();
    // The steps that can fail are behind us, so an error return leaves the instance's own fields
    // as they were.
    inst->pool_size = s->pool_size;
    inst->log_ctx = s->log_ctx;
    // The release store comes after log_ctx is written. A thread that loads the new callback with
    // acquire order then also sees its context; the other way round it could call the new callback
    // with the old one.
    __atomic_store_n(&inst->log_cb, s->log_cb, __ATOMIC_RELEASE);
    inst->event_cb = s->event_cb;
    inst->exception_cb = s->exception_cb;
    inst->event_ctx = s->event_ctx;
    // Type 28 becomes 0 while 27 stays 27, so an instance that took over a record does not hold
    // the last type.
    inst->client_type = s->client_type == QZP_CL_TYPE_LAST ? 0 : s->client_type;
    std::memcpy(inst->cl_info, s->cl_info, sizeof(inst->cl_info));
    inst->handover_word = s->handover_word;
    inst->job_log = s->job_log;
    return 0;
}
