// The library and instance life cycle: start and end of the library, the
// one instance of the process with the application's callbacks, and the
// version calls.
#include "api/qzp_plugin.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "api/qzp_core_calls.h"
#include "api/qzp_error.h"
#include "api/qzp_fi.h"
#include "api/qzp_fisl.h"
#include "api/qzp_frame.h"
#include "api/qzp_location_cache.h"
#include "api/qzp_precert.h"
#include "core/qzcl_core.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_time.h"

// Brings the client library up and down and holds the one instance a process may have. The calls
// build on each other: qzp_init, then qzp_instance_create, then the callback registrations, with
// qzp_instance_destroy required before qzp_shutdown. Changes of state run under g_startup, while
// g_inited and g_instance are atomics so that readers need no lock. The log registration keeps its
// own reference to the instance, which destroying the instance gives back. The connection limit,
// the random source and the port override live here too, the last applied while an instance is
// being created.
#define QZP_MTYPE_INSTANCE 37
// Used when the caller passes a pool_size of 0; other sizes are rounded up to a multiple of
// QZP_POOL_UNIT.
#define QZP_POOL_DEFAULT (64u * 1024u * 1024u)
#define QZP_POOL_UNIT 32768u
// The highest cl_type that passes the parameter check. Only types below it are recorded on the
// instance, together with the client's info text.
#define QZP_CL_TYPE_MAX 28u

namespace {

// Serialises the life-cycle calls; exists before qzp_init.
pthread_mutex_t g_startup = PTHREAD_MUTEX_INITIALIZER;
// Holds g_startup for a scope, so the early returns in the exports release it too. The mutex is
// not recursive: code under a guard must not call another function that takes one, such as
// _qzp_raise_max_connections.
struct startup_guard {
    startup_guard() { pthread_mutex_lock(&g_startup); }
    ~startup_guard() { pthread_mutex_unlock(&g_startup); }
    startup_guard(const startup_guard &) = delete;
    startup_guard &operator=(const startup_guard &) = delete;
};

// Written only under g_startup, and set to true as the last step of the set-up, so a reader
// without the lock that sees true also sees g_version filled in.
std::atomic<bool> g_inited{false};
// Null while there is no instance. Stored and cleared under g_startup, which is what keeps two
// creates from both succeeding.
std::atomic<qzp_instance_t *> g_instance{nullptr};
// The instance whose log callback is registered (holds one reference).
qzp_instance_t *g_log_registered;
// Kept beside the pointer because giving the reference back takes the descriptor as well as the
// header.
qzp_descriptor_t g_log_registered_desc = -1;
qzp_version_t g_version;

// Guards g_rand, whose state changes with each number drawn. A replacement source is called
// without it.
std::mutex g_rand_mu;
std::minstd_rand g_rand;
// Null means the built-in generator.
std::atomic<qzp_rand_fn_t> g_rand_source{nullptr};

// Guards g_admin_dir; readers copy the string out and let go before touching the file system.
std::mutex g_admin_mu;
std::string g_admin_dir = "/etc/stravo/";

// Ends with a null pointer because qzpi_profile_names hands out the bare array with no count: a
// caller walks it until null. New names go before that last entry.
const char *const kProfileNames[] = {"KSV_DEFAULT_ACCESS_PATTERN",      "KSV_APD_DATA_SEQ_THRESHOLD",
                                     "KSV_INIT_IO_REGION_SIZE",         "KSV_MAX_IO_REGIONS",
                                     "KSV_APD_ACCESS_SEQ_THRESHOLD",    "KSV_APD_ACCESS_RANDOM_THRESHOLD",
                                     "KSV_APD_ACCESS_RANDOM_INC_THRESHOLD", nullptr};

// A macro rather than a function so that the file, function and line recorded are those of the
// failing export.
#define STATIC_ERR(code, ...) _qzp_static_err_fmt(__FILE__, __func__, __LINE__, code, __VA_ARGS__)

}  // namespace

void _qzp_fill_version(qzp_version_t *v)
{
    v->v_major = 7;
    v->v_minor = 13;
    v->v_patch = 1;
    v->v_engineering = 10;
    qz_safe_strncpy(v->v_build, "stravo-linux-x86_64", sizeof(v->v_build));
}

namespace {

// Undoes the log registration of inst; the start-up mutex is held.
void withdraw_log_callback(qzp_instance_t *inst)
{
    // Instances without a log callback pass through here as well when they are destroyed; they
    // have no registration and no extra reference to give back.
    if (g_log_registered != inst)
        return;
    // Detached before the wait below, so that the wait is for callbacks already under way. The
    // callback fields are cleared only after it, since a running callback may still be using them.
    _qzp_log_instance_set(nullptr);
    // No callback may still be running into the application's function
    // when the instance goes.
    _qzp_log_cb_wait_idle();
    inst->log_cb = nullptr;
    inst->log_ctx = nullptr;
    g_log_registered = nullptr;
    // Gives back the reference taken in qzp_log_init. The instance stays valid here because
    // qzp_instance_destroy still holds a reference from its own lookup.
    _qzp_dt_put(g_log_registered_desc, &inst->hdr);
    g_log_registered_desc = -1;
}

// The common exit of exports that return only a status: a failure gets its own log line before the
// exit line, a null err just the exit line. Exports that log a version or a descriptor on exit
// write the failure line themselves.
int report(const char *name, qz_err_t *err)
{
    if (err != nullptr)
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

}  // namespace

qz_bool_t _qzp_initialised(void) { return g_inited.load(); }
qzp_instance_t *_qzp_instance(void) { return g_instance.load(); }
const qzp_version_t *_qzp_version(void) { return &g_version; }

void _qzp_version_text(char *out, size_t len)
{
    std::snprintf(out, len, "%d.%d.%d.%d-%s", g_version.v_major, g_version.v_minor, g_version.v_patch,
                  g_version.v_engineering, g_version.v_build);
}

void _qzp_srand(qz_uint32_t seed)
{
    std::lock_guard<std::mutex> g(g_rand_mu);
    // A multiplicative generator would stay at zero for ever, so seed 0 is taken as 1. Both seeds
    // therefore give the same sequence, starting with 48271.
    g_rand.seed(seed == 0 ? 1u : seed);
}

qz_uint32_t _qzp_rand(void)
{
    // Loaded once into a local, so a concurrent change of source cannot turn the pointer null
    // between the test and the call.
    qzp_rand_fn_t fn = g_rand_source.load();
    if (fn != nullptr)
        return fn();
    std::lock_guard<std::mutex> g(g_rand_mu);
    // The built-in numbers run from 1 to 2147483646, so the mask changes none of them; it states
    // that the result fits in 31 bits. Numbers from a replacement source are returned unmasked.
    return static_cast<qz_uint32_t>(g_rand() & 0x7FFFFFFFu);
}

// Null goes back to the built-in generator, which continues from where it was left.
void _qzp_set_rand_source(qzp_rand_fn_t fn) { g_rand_source.store(fn); }

// Relaxed is enough: the limit is a single number and no other data is published through it.
qz_uint32_t _qzp_max_connections(void) { return __atomic_load_n(&qzcl_max_conn_allowed, __ATOMIC_RELAXED); }

qz_err_t *_qzp_raise_max_connections(qz_uint32_t limit)
{
    // Makes the comparison and the store one step, so of two concurrent raises the smaller cannot
    // overwrite the larger.
    startup_guard g;
    qz_uint32_t cur = _qzp_max_connections();
    // The limit can only go up; passing the current value is accepted and changes nothing. The
    // default is a separate lower bound because the current value is set to it only by qzp_init.
    if (limit < cur || limit < QZP_MAX_CONN_DEFAULT || limit > QZP_MAX_CONN_LIMIT)
        return qz_err_fmt(5008, "Invalid connection limit %u (current %u, range %u to %u)", limit, cur,
                          QZP_MAX_CONN_DEFAULT, QZP_MAX_CONN_LIMIT);
    __atomic_store_n(&qzcl_max_conn_allowed, limit, __ATOMIC_RELAXED);
    return nullptr;
}

// ---- port override ----

void _qzp_set_admin_dir(const char *dir)
{
    std::lock_guard<std::mutex> g(g_admin_mu);
    g_admin_dir = dir != nullptr ? dir : "/etc/stravo/";
}

// Returns 0 for anything that is not a whole number from 1 to 65535, so 0 can never be a parsed
// port. Base 0 also admits hexadecimal and octal: "2049" and "0x801" both give 2049, "010" gives
// 8, and "2049x" gives 0.
qz_uint32_t _qzp_parse_port(const char *text)
{
    // strtoul would accept a sign or a leading space. It negates after a minus, so a large enough
    // negative number would wrap round to a valid port.
    if (text == nullptr || text[0] == '\0' || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return 0;
    char *end = nullptr;
    // strtoul reports overflow only through errno and does not clear it on success, so an old
    // value would look like a failure.
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v == 0 || v > 65535)
        return 0;
    return static_cast<qz_uint32_t>(v);
}

void _qzp_port_override(void)
{
    std::string marker;
    {
        std::lock_guard<std::mutex> g(g_admin_mu);
        marker = g_admin_dir + "/qzplugin.test";
    }
    // Only a regular file an administrator placed: anyone else could send
    // every connection of the process to ports of their choosing.
    struct stat st;
    // lstat does not follow links, so a symbolic link fails the test even when it points to a
    // regular file. Without the marker the environment is not looked at.
    if (lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const char *nfs_text = std::getenv("NFSPORT");
    const char *mount_text = std::getenv("MOUNTPORT");
    if (nfs_text == nullptr && mount_text == nullptr)
        return;
    qz_uint32_t nfs = nfs_text != nullptr ? _qzp_parse_port(nfs_text) : 0;
    qz_uint32_t mount = mount_text != nullptr ? _qzp_parse_port(mount_text) : 0;
    // A port of 0 stands both for a variable that is not set and for one that does not parse;
    // looking at the text again tells them apart. One bad value drops both: NFSPORT=2049 with
    // MOUNTPORT=abc changes neither port.
    bool bad = (nfs_text != nullptr && nfs == 0) || (mount_text != nullptr && mount == 0);
    if (bad) {
        std::fprintf(stderr, "Unable to set nfs (%d) or mount (%d) ports: %s\n", static_cast<int>(nfs),
                     static_cast<int>(mount), "invalid port value");
        return;
    }
    // A variable that is not set is passed on as 0. A failure is only printed, and creating the
    // instance goes on.
    qz_err_t *err = qzcl_set_ports(nfs, mount);
    if (err == nullptr)
        std::fprintf(stderr, "Set nfs (%d) or mount (%d) ports ok\n", static_cast<int>(nfs), static_cast<int>(mount));
    else
        std::fprintf(stderr, "Unable to set nfs (%d) or mount (%d) ports: %s\n", static_cast<int>(nfs),
                     static_cast<int>(mount), qz_errstr(err));
}

// ---- the exports ----

extern "C" QZP_EXPORT int qzp_init(const char *module_name)
{
    static const char *const name = "qzp_init";
    if (module_name == nullptr)
        return qz_errno(STATIC_ERR(5008, "Module name is NULL"));
    qz_err_t *err = nullptr;
    {
        startup_guard g;
        __atomic_store_n(&qzcl_max_conn_allowed, QZP_MAX_CONN_DEFAULT, __ATOMIC_RELAXED);
        if (g_inited.load())
            return qz_errno(STATIC_ERR(5012, "Stravo Library Already initialized"));
        // The logging calls further down come after qz_init and the time registration;
        // qzp_shutdown undoes these in the opposite order, logging its exit before it unregisters
        // the time and ends the runtime.
        _qzp_api_set_time();
        int rc = qz_init(module_name);
        if (rc != 0)
            return qz_errno(STATIC_ERR(5014, "Stravo Library pthread_once failed: %d", rc));
        _qzp_api_time_register();
        (void)qzppc_load_config();
        if (_qzp_fi_mode() == 1) {
            qzppc_init_fault_tables();
            if (qzppc_injection_on())
                _qzp_api_log_text("*** ERROR INJECTION ENABLED ***");
            _qzp_api_log("Function: %s, Params: module_name [%s]", name, module_name);
        }
        _qzp_fisl_init(nullptr);
        _qzp_err_ring_init();
        qzpi_location_cache_lock_init();
        _qzp_dt_init();
        _qzp_fill_version(&g_version);
        // Last under the mutex: from here other threads pass the initialised checks and may use
        // the descriptor table, the error ring and the version.
        g_inited.store(true);
    }
    err = _qzp_inject(1);
    if (err != nullptr)
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit_version(name, err, &g_version);
}

extern "C" QZP_EXPORT int qzp_shutdown(void)
{
    static const char *const name = "qzp_shutdown";
    startup_guard g;
    // Tested first, so the instance must be destroyed before the library can end. The mutex is
    // held to the end, so no instance can be created while the tables are taken down.
    if (g_instance.load() != nullptr)
        return qz_errno(STATIC_ERR(5012, "Stravo Library instance is still in use"));
    if (!g_inited.load())
        return qz_errno(STATIC_ERR(5014, "Stravo Library is NOT initialized"));
    if (_qzp_fisl_is_on())
        _qzp_fisl_stop();
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: void", name);
    if (_qzp_fi_mode() == 1)
        qzppc_shutdown();
    _qzp_dt_shutdown();
    _qzp_err_ring_shutdown();
    _qzp_log_exit(name, nullptr);
    _qzp_api_time_unregister();
    qz_shutdown();
    // Cleared only when everything is down, after which qzp_init can succeed again.
    g_inited.store(false);
    return 0;
}

extern "C" QZP_EXPORT int qzp_instance_create(int32_t pool_size, qzp_client_info_t *client_info,
                                              qzp_descriptor_t *ret_inst)
{
    static const char *const name = "qzp_instance_create";
    // With fault injection on, the seed comes from its configuration, so a run can be repeated
    // with the same random numbers; otherwise the clock varies it.
    _qzp_srand(qzppc_injection_on() ? qzppc_seed() : static_cast<qz_uint32_t>(qz_time_now()));
    if (pool_size < 0 || client_info == nullptr || ret_inst == nullptr || client_info->cl_type > QZP_CL_TYPE_MAX) {
        qz_err_t *err = qz_err_fmt(5008, "Invalid Parameter: pool_size %d, client_info %p, ret_inst %p", pool_size,
                                   static_cast<void *>(client_info), static_cast<void *>(ret_inst));
        _qzp_param_failed(name, err);
        report(name, err);
        return qz_errno(err);
    }
    _qzp_api_set_time();
    char info[QZP_CL_INFO_LEN];
    // The text is copied once, and this copy is both logged and stored on the instance; the
    // caller's buffer is not read again.
    qz_safe_strncpy(info, client_info->cl_info, sizeof(info));
    _qzp_api_log("Function: %s, Params: pool_size[%d], client_info->cl_type[%d], client_info->cl_info[%s], "
                 "ret_inst[%p]",
                 name, pool_size, static_cast<int>(client_info->cl_type), info, static_cast<void *>(ret_inst));
    qz_err_t *err = _qzp_inject(4);
    if (err != nullptr) {
        report(name, err);
        return qz_errno(err);
    }
    qzp_descriptor_t desc = -1;
    {
        startup_guard g;
        if (!g_inited.load())
            err = qz_err_fmt(5014, "The Stravo Library is not initialized.");
        else if (g_instance.load() != nullptr)
            err = qz_err_fmt(5012, "Stravo Instance already created");
        // Up to here the caller's ret_inst is untouched, so a second create does not overwrite a
        // descriptor kept in the same variable. Later failures leave it at -1.
        if (err != nullptr) {
            report(name, err);
            return qz_errno(err);
        }
        *ret_inst = -1;
        auto *inst = static_cast<qzp_instance_t *>(qz_calloc(1, sizeof(qzp_instance_t), QZP_MTYPE_INSTANCE));
        if (inst == nullptr) {
            err = qz_err_fmt(5001, "Failed to allocate memory.");
            report(name, err);
            return qz_errno(err);
        }
        // Rounded up to whole units of 32768 bytes: 1 becomes 32768, 32768 stays, 32769 becomes
        // 65536. The sum is unsigned, so the largest pool_size, 2147483647, does not overflow and
        // gives 2147483648.
        qz_uint32_t pool = pool_size == 0 ? QZP_POOL_DEFAULT
                                          : (static_cast<qz_uint32_t>(pool_size) + QZP_POOL_UNIT - 1) / QZP_POOL_UNIT *
                                                QZP_POOL_UNIT;
        qzpi_location_cache_init();
        qz_uint32_t ret = 0;
        err = qzcl_init(QZCL_KEY_NONE, pool, QZCL_INIT_NET_TRANSPORT, &ret);
        if (err != nullptr) {
            _qzp_log_api_error(nullptr, 3, err, "%s() failed qzcl_init, Err: %d-%s", name, qz_errno(err),
                               qz_errstr(err));
        } else {
            // The header is filled in before the insert below, since from then on the record can
            // be looked up by its descriptor.
            inst->hdr.magic = QZP_INSTANCE_MAGIC;
            inst->pool_size = pool;
            qzcl_vplovi_init_host_saddr();
            inst->job_log = 1;
            if (client_info->cl_type < QZP_CL_TYPE_MAX) {
                inst->client_type = client_info->cl_type;
                qz_safe_strncpy(inst->cl_info, info, sizeof(inst->cl_info));
            }
            // The client core is already running at this point, so a failed insert must stop it
            // again; the location cache and the memory are released in the shared failure branch
            // below.
            if (_qzp_dt_insert(&inst->hdr, &desc) != 0) {
                (void)qzcl_uninit();
                err = qz_err_fmt(5001, "%s() QZP_INSERT_PTR failed", name);
            }
        }
        if (err == nullptr) {
            _qzp_port_override();
            // Published after the port override, so whoever finds the instance through
            // _qzp_instance also finds the ports already set.
            g_instance.store(inst);
            *ret_inst = desc;
        } else {
            qzpi_location_cache_destroy();
            qz_free(inst);
        }
    }
    if (err != nullptr)
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit_desc(name, err, desc);
}

extern "C" QZP_EXPORT int qzp_instance_destroy(qzp_descriptor_t instd)
{
    static const char *const name = "qzp_instance_destroy";
    // An early check without the mutex, only to report a bad descriptor. The instance may go
    // before the mutex is taken, so the descriptor is looked up again under it.
    if (!_qzp_dt_valid(instd)) {
        qz_err_t *err = qz_err_fmt(5008, "Invalid Parameter: instd %d", instd);
        _qzp_param_failed(name, err);
        return report(name, err);
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: instd[%d]", name, instd);
    qz_err_t *err = nullptr;
    {
        startup_guard g;
        qzp_instance_t *inst = g_instance.load();
        // A successful lookup takes a reference, and each branch below that has a record gives it
        // back.
        qzp_dt_hdr_t *rec = inst != nullptr ? _qzp_dt_get(instd) : nullptr;
        if (inst == nullptr) {
            // Also taken when the lookup found nothing. A valid descriptor of another kind, such
            // as a connection, has a record that differs from the instance's header and is
            // released before the refusal.
            err = qz_err_fmt(5014, "Stravo Instance was NOT previously created");
        } else if (rec != &inst->hdr) {
            if (rec != nullptr)
                _qzp_dt_put(instd, rec);
            err = qz_err_fmt(5008, "Invalid Input");
        } else {
            // New connects are refused from here; the client core's refusal
            // (files or connections still open) leaves everything as it was.
            __atomic_store_n(&inst->closing, 1u, __ATOMIC_SEQ_CST);
            err = qzcl_uninit();
            if (err != nullptr) {
                __atomic_store_n(&inst->closing, 0u, __ATOMIC_SEQ_CST);
                _qzp_dt_put(instd, rec);
            } else {
                // Cleared once the client core has agreed to stop. A new create still waits for
                // g_startup, so it cannot start until the clean-up below is done.
                g_instance.store(nullptr);
                qzpi_location_cache_destroy();
                // The runtime's log is cut off from the client callback before the instance's own
                // registration is withdrawn.
                qz_log_client_deregister_cbfn(_qzp_client_log_cb);
                withdraw_log_callback(inst);
                // Out of the table now; freed by the last reference.
                (void)_qzp_dt_retire(instd, rec);
                _qzp_dt_put(instd, rec);
            }
        }
    }
    return report(name, err);
}

extern "C" QZP_EXPORT int qzp_log_init(qzp_descriptor_t instd, void *session_ptr, qzp_log_cb_fn_t log_cb_fn)
{
    static const char *const name = "qzp_log_init";
    if (!_qzp_dt_valid(instd) || log_cb_fn == nullptr) {
        qz_err_t *err = qz_err_fmt(5008, "Invalid Parameter: instd %d, log_cb_fn %p", instd,
                                   reinterpret_cast<void *>(log_cb_fn));
        _qzp_param_failed(name, err);
        report(name, err);
        return qz_errno(err);
    }
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: instd[%d], session_ptr[%p], log_cb_fn[%p] ", name, instd, session_ptr,
                 reinterpret_cast<void *>(log_cb_fn));
    qz_err_t *err = nullptr;
    {
        startup_guard g;
        // Declared after the guard and so destroyed before it: whatever the call frame holds is
        // released while the mutex is still locked.
        qzp_call call;
        qzp_instance_t *inst = nullptr;
        err = call.instance(instd, &inst);
        if (err == nullptr) {
            if (g_log_registered == nullptr) {
                // The context and function are in place before _qzp_log_instance_set makes the
                // instance visible to the logger.
                inst->log_ctx = session_ptr;
                inst->log_cb = log_cb_fn;
                // The registration keeps a reference of its own.
                (void)_qzp_dt_get(instd);
                g_log_registered = inst;
                g_log_registered_desc = instd;
                _qzp_log_instance_set(inst);
                qz_log_client_register_cbfn(_qzp_client_log_cb);
            } else if (g_log_registered == inst) {
                // Registering again on the same instance replaces the function and context but
                // takes no second reference, since withdraw_log_callback gives back only one.
                inst->log_ctx = session_ptr;
                inst->log_cb = log_cb_fn;
            } else {
                err = qz_err_fmt(5012, "We only support one Stravo Instance per process");
            }
        }
    }
    if (err == nullptr && qzppc_injection_on())
        qz_log(QZP_API_MODULE, 3, nullptr, "*** ERROR INJECTION ENABLED ***");
    if (err != nullptr)
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit_desc(name, err, instd);
}

namespace {
// The two callback registrations that only store on the instance.
template <typename Store>
int store_on_instance(const char *name, qzp_descriptor_t instd, qz_uint32_t api_id, Store store)
{
    _qzp_api_set_time();
    qz_err_t *err = _qzp_inject(api_id);
    if (err == nullptr) {
        startup_guard g;
        qzp_call call;
        qzp_instance_t *inst = nullptr;
        err = call.instance(instd, &inst);
        if (err == nullptr)
            store(inst);
    }
    return report(name, err);
}
}  // namespace

extern "C" QZP_EXPORT int qzp_event_init(qzp_descriptor_t instd, void *session_ptr, qzp_event_cb_fn_t event_cb_fn)
{
    static const char *const name = "qzp_event_init";
    if (!_qzp_dt_valid(instd) || event_cb_fn == nullptr) {
        qz_err_t *err = qz_err_fmt(5008, "Invalid Parameter: instd %d, event_cb_fn %p", instd,
                                   reinterpret_cast<void *>(event_cb_fn));
        _qzp_param_failed(name, err);
        return report(name, err);
    }
    _qzp_api_log("Function: %s, Params: instd[%d], session_ptr[%p], event_cb_fn[%p] ", name, instd, session_ptr,
                 reinterpret_cast<void *>(event_cb_fn));
    return store_on_instance(name, instd, 7, [&](qzp_instance_t *inst) {
        inst->event_cb = event_cb_fn;
        inst->event_ctx = session_ptr;
    });
}

extern "C" QZP_EXPORT int qzp_exception_init(qzp_descriptor_t instd, qzp_exception_cb_fn_t exception_cb_fn)
{
    static const char *const name = "qzp_exception_init";
    if (!_qzp_dt_valid(instd) || exception_cb_fn == nullptr) {
        qz_err_t *err = qz_err_fmt(5008, "Invalid Parameter: instd %d, exception_cb_fn %p", instd,
                                   reinterpret_cast<void *>(exception_cb_fn));
        _qzp_param_failed(name, err);
        return report(name, err);
    }
    _qzp_api_log("Function: %s, Params: instd[%d], exception_cb_fn[%p]", name, instd,
                 reinterpret_cast<void *>(exception_cb_fn));
    return store_on_instance(name, instd, 8, [&](qzp_instance_t *inst) {
        inst->exception_cb = exception_cb_fn;
        // The panic code is given the function directly, in addition to the copy on the instance.
        qz_panic_set_exception_cb(exception_cb_fn);
    });
}

extern "C" QZP_EXPORT int qzp_get_version(qzp_version_t *qzp_ver)
{
    static const char *const name = "qzp_get_version";
    qz_err_t *err = _qzp_inject(3);
    if (err != nullptr)
        return qz_errno(err);
    if (qzp_ver == nullptr) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter: Bad Pointer, qzp_ver [%p]", name,
                     static_cast<void *>(qzp_ver));
        return qz_errno(qz_err_fmt(5008, "Invalid Input"));
    }
    // No mutex is needed: g_version is complete before g_inited becomes true, so it can be copied
    // after this test.
    if (!g_inited.load())
        return qz_errno(STATIC_ERR(5014, "Stravo Library is NOT initialized"));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s, Params: qzp_ver [*%p]", name, static_cast<void *>(qzp_ver));
    *qzp_ver = g_version;
    return _qzp_log_exit_version(name, nullptr, qzp_ver);
}

extern "C" QZP_EXPORT int qzp_fips_mode_set(void)
{
    static const char *const name = "qzp_fips_mode_set";
    _qzp_api_set_time();
    startup_guard g;
    if (!g_inited.load())
        return qz_errno(STATIC_ERR(5014, "Stravo Library is NOT initialized"));
    // Never succeeds: an initialised library answers 5045, any other 5014.
    return report(name, qz_err_fmt(5045, "FIPS mode not supported"));
}

// Answers 5045 whatever the argument, without checking that the library is initialised.
extern "C" QZP_EXPORT int qzp_generic_api(int /*unused*/)
{
    return report("qzp_generic_api", qz_err_fmt(5045, "Unsupported API"));
}

// The bare error number is the whole answer; nothing is logged.
extern "C" QZP_EXPORT int qzpi_download_client_lib(void) { return 5007; }

// Only type 1 has a list. The array is static, so the caller must not free it, and any other type
// gives null.
extern "C" QZP_EXPORT const char *const *qzpi_profile_names(int type) { return type == 1 ? kProfileNames : nullptr; }
