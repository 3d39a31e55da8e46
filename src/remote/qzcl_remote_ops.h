// What the remote operations need of the client core above them (slots,
// pins, "qzcl ssl ctx mutex", locations, redirection, HA and reconnect
// recovery), as one operations table the client core registers at
// start-up (tests register a double).  Until then every call through it
// reports 5045.  Registering it also registers, for the login and TLS code
// below, the operations table of src/auth/qzcl_auth_ops.h.
#pragma once

#include "remote/qzcl_nfs3.h"

#define QZCL_REMOTE_CORE_OPS_MAGIC 0x5A52434Fu

// An open file as the remote operations read it (valid while it is pinned).
typedef struct qzcl_file_view {
    struct qzcl_conn *conn;  // the file's connection slot
    qz_int32_t cd;
    qzcl_fh_t fh;
    qz_uint32_t open_flags;  // 0x1 read, 0x2 write, 0x8 directory, 0x80 deduplicating
    const char *path;
    const char *remote_host; // none for a file opened on this connection's appliance
    const char *system_name;
    const char *node;        // where the file lives on a scale-out system
} qzcl_file_view_t;

struct qzcl_remote_core_ops_t {
    qz_uint32_t magic;
    // Pin and release a connection slot by descriptor; close one.
    qz_err_t *(*get_conn)(int cd, struct qzcl_conn **conn);
    void (*put_conn)(struct qzcl_conn *conn);
    void (*disconnect)(int cd);
    // "qzcl mutex" (it also guards the host-address cache of this layer).
    void (*global_lock)(void);
    void (*global_unlock)(void);
    // "qzcl ssl ctx mutex".
    void (*ssl_ctx_lock)(void);
    void (*ssl_ctx_unlock)(void);
    // The slot's feature word (bit 0: the namespace-redirection service).
    qz_uint32_t *(*conn_features)(struct qzcl_conn *conn);
    // Where the connection's object lives on a scale-out system: the
    // current file's pair of locations, else the connection's own.
    void (*object_locations)(struct qzcl_conn *conn, qzcl_location_t *first, qzcl_location_t *second);
    // Moves the pinned handle to the logical connection's slot for that
    // node (made when there is none).
    qz_err_t *(*redirect_connection)(struct qzcl_conn **conn, const char *host, const char *ip);
    // Resolves the current file's path again into its handle (nothing when
    // there is no current file or its path is empty).
    qz_err_t *(*resolve_current_file)(struct qzcl_conn *conn);
    // The failover handling of an appliance (its result is not used).
    void (*ha_recovery)(const char *host_name);
    // The recovery of the open files after a reconnect.
    qz_err_t *(*recover_stravo)(struct qzcl_conn *conn);

    // ---- Connecting, reconnecting, describing and polling ----
    // The slot's connection-specific feature word (bit 0: a failed write or
    // commit is not fatal); conn_features above is the other word.
    qz_uint32_t *(*conn_spec_features)(struct qzcl_conn *conn);
    // The slot of a descriptor, not pinned (the connect sequence's own slot
    // while it is being connected); null outside the table.
    struct qzcl_conn *(*slot)(int cd);
    // Slot states (QZCL_SLOT_*) and the count of connections held against
    // the limit: read and written with "qzcl mutex" held.
    qz_uint32_t (*slot_state)(int cd);
    void (*set_slot_state)(int cd, qz_uint32_t state);
    qz_int32_t *(*conn_count)(void);
    qz_uint32_t (*conn_limit)(void);
    // Resets a slot for a new connection (the slot parameter: the reconnect
    // time in minutes, 0 for the default).
    void (*init_conn_for_ksv)(struct qzcl_conn *conn, qz_uint32_t param);
    qz_err_t *(*set_version)(int cd, const qzcl_client_version_t *version);
    // The client version the slot sends in its information request.
    const qzcl_client_version_t *(*conn_version)(struct qzcl_conn *conn);
    // The caller's 16 descriptors of one logical connection (or none).
    void (*set_conn_cds)(struct qzcl_conn *conn, qz_int32_t *cds);
    // Records the appliance in the HA recovery list.
    void (*ha_insert)(int cd);
    // The slot's capability record (allocated here on the first read, kept
    // by the slot) and its access-pattern settings.
    qzcl_server_info_t **(*server_info)(struct qzcl_conn *conn);
    void (*set_apd)(struct qzcl_conn *conn, const qzcl_apd_config_t *apd);
    // The appliance's system name (64 characters and the terminator).
    char *(*system_name)(struct qzcl_conn *conn);
    // Counts a failed poll in the slot's statistics.
    void (*count_poll_err)(struct qzcl_conn *conn);
    // The client core's recovery of a connection marked for it.
    qz_err_t *(*reconnect_if_needed)(struct qzcl_conn *conn, int *recovered);
    // The reconnect-cancel flag (read and written with "qzcl mutex" held).
    qz_uint32_t *(*reconnect_cancel)(void);
    // The parameter block's eight words in the order of qzcl_set_params
    // (QZCL_PARAM_*), API time-out in seconds; with "qzcl mutex" held.
    void (*get_params)(qz_uint32_t words[8]);
    void (*set_params)(const qz_uint32_t words[8]);
    // The client core's FIPS-mode flag.
    qz_uint32_t (*fips_mode)(void);

    // ---- Storage units on appliances without their own procedures ----
    // The client core's directory create and remove by path, its path
    // resolution on a pinned connection (which may move it), and a finished
    // line for the appliance's log and the local one.
    qz_err_t *(*mkdir)(int cd, const char *path, qz_uint32_t mode);
    qz_err_t *(*rmdir)(int cd, const char *path);
    qz_err_t *(*resolve_pathname)(struct qzcl_conn **conn, const char *path, qzcl_fh_t *fh);
    void (*log_qzr)(struct qzcl_conn *conn, qz_uint32_t type, qz_uint32_t level, const char *text);

    // ---- Open files, path resolution and the handle cache ----
    // Pins an open file by descriptor for shared use and releases it; the
    // pinned file as these operations read it.
    qz_err_t *(*get_file)(int fd, struct qzcl_file **file);
    void (*put_file)(struct qzcl_file *file);
    void (*file_view)(struct qzcl_file *file, qzcl_file_view_t *out);
    // Flushes and commits the file's pending writes; a failure also becomes
    // the file's sticky error.
    qz_err_t *(*sync_file)(struct qzcl_file *file, int flag);
    // Path resolution with flags (1: bypass the handle cache, 2: follow a
    // referral, which may move the handle), and following symbolic links.
    qz_err_t *(*resolve_flags)(struct qzcl_conn **conn, const char *path, qz_uint32_t flags, qzcl_fh_t *fh);
    qz_err_t *(*resolve_follow)(int cd, struct qzcl_conn **conn, const char *path, qzcl_fh_t *fh);
    // "qzcl cache mutex", the handle cache's flush under it, and the removal
    // of one path's entry (taking the mutex itself).
    void (*cache_lock)(void);
    void (*cache_unlock)(void);
    void (*cache_flush_locked)(void);
    void (*cache_remove)(struct qzcl_conn *conn, const char *path);
    // Moves the pinned handle to the node that holds the object named.
    qz_err_t *(*referral_redirect)(struct qzcl_conn **conn, qzcl_fh_t *fh, const char *name);

    // ---- Jobs (clone, diff, recursive delete, remote files, file copy) ----
    // The connection the file belongs to now (a redirection may move it).
    struct qzcl_conn *(*conn_of_file)(struct qzcl_file *file);
    // Closes the file's deduplicating-write context when it has one and
    // clears the mode flag.
    void (*end_dedup)(struct qzcl_file *file);
    // The handle cache's flush taking "qzcl cache mutex" itself, and the
    // invalidation of a directory's entries (with it held).
    void (*cache_flush)(void);
    void (*cache_invalidate_dir)(struct qzcl_conn *conn, const char *path, const qzcl_fh_t *fh);
    void (*mark_files_under_path)(const char *host, const char *path, int flag);
    // 5545 when the object lives on another node of a scale-out system.
    qz_err_t *(*referral_info)(struct qzcl_conn *conn, const qzcl_fh_t *fh, const char *path);
    // A file slot for a file on another appliance: claimed (remote host
    // kept, open flags 0x202), then finished with its handle (open) or
    // undone, under "qzcl mutex".
    qz_err_t *(*remfile_claim)(struct qzcl_conn *conn, const char *path, const char *host, struct qzcl_file **file,
                               int *fd);
    void (*remfile_finish)(struct qzcl_file *file, const qzcl_fh_t *fh);
    void (*remfile_undo)(struct qzcl_file *file);

    // ---- Active statistics of an open file ----
    void (*file_stats)(struct qzcl_file *file, struct qzcl_file_stats_ref *out);
};

// Where a pinned file keeps its active statistics: four 64-bit read
// counters and a flag word; per write figure its two running counters (the
// file's totals, its open stream's running copy) and the figure reported
// last, which the statistics call raises in place.
typedef struct qzcl_file_stats_ref {
    const qz_uint64_t *read_counts;   // 4
    const qz_uint32_t *read_flag;
    const qz_uint64_t *write_totals;  // 6
    const qz_uint64_t *write_stream;  // 6
    qz_uint64_t *write_reported;      // 6
} qzcl_file_stats_ref_t;

// Slot states.
#define QZCL_SLOT_FREE 0u
#define QZCL_SLOT_CONNECTING 1u
#define QZCL_SLOT_CONNECTED 2u
#define QZCL_SLOT_COUNT 2048

// Words of the parameter block.
enum qzcl_param_word {
    QZCL_PARAM_FLAGS = 0, QZCL_PARAM_SYNC_SIZE, QZCL_PARAM_HA_BUFFER_SIZE, QZCL_PARAM_BUFFER_MIB,
    QZCL_PARAM_API_TIMEOUT, QZCL_PARAM_BYPASS_CACHE_LOCK, QZCL_PARAM_TRACE_RING, QZCL_PARAM_TRACE_RING_MIB,
};

// Registers the table (null withdraws it); kept by pointer.
void qzcl_remote_core_ops_register(const qzcl_remote_core_ops_t *ops);
const qzcl_remote_core_ops_t *qzcl_remote_core_ops(void);

// Holds "qzcl mutex" for a scope; held() is false (nothing is held) while
// no client core is registered.
class qzcl_remote_global_guard {
public:
    qzcl_remote_global_guard();
    ~qzcl_remote_global_guard();
    qzcl_remote_global_guard(const qzcl_remote_global_guard &) = delete;
    qzcl_remote_global_guard &operator=(const qzcl_remote_global_guard &) = delete;
    bool held() const { return ops_ != nullptr; }

private:
    const qzcl_remote_core_ops_t *ops_;
};

// A shared pin of a connection slot for a scope.  c is null and err says
// why when the slot could not be pinned (no client core registered, or no
// such open slot).
class qzcl_remote_pin {
public:
    explicit qzcl_remote_pin(int cd);
    ~qzcl_remote_pin();
    qzcl_remote_pin(const qzcl_remote_pin &) = delete;
    qzcl_remote_pin &operator=(const qzcl_remote_pin &) = delete;
    qzcl_nfs_conn_t *nc() const { return qzcl_nfs_of(c); }

    struct qzcl_conn *c = nullptr;
    qz_err_t *err = nullptr;
};

// An open file pinned by descriptor for a scope, with its view; it
// releases exactly what it pinned.  A source must be open for reading, a
// destination for writing, and neither may be a directory (ANY checks
// nothing).  f is null and err says why when nothing is pinned.
class qzcl_remote_file_pin {
public:
    enum use { ANY, SOURCE, DESTINATION };
    qzcl_remote_file_pin() = default;
    explicit qzcl_remote_file_pin(int fd) { (void)pin(fd, ANY); }
    ~qzcl_remote_file_pin() { release(); }
    qzcl_remote_file_pin(const qzcl_remote_file_pin &) = delete;
    qzcl_remote_file_pin &operator=(const qzcl_remote_file_pin &) = delete;
    // Releases what is pinned, then pins fd; the error is also kept in err.
    qz_err_t *pin(int fd, use how);
    void release();
    // Reads the pinned file's view again (its flags may have changed).
    void refresh();
    // Gives up the pin without releasing it (the caller releases it).
    struct qzcl_file *detach();
    bool is_dir() const { return (v.open_flags & 0x8u) != 0; }

    struct qzcl_file *f = nullptr;
    qz_err_t *err = nullptr;
    qzcl_file_view_t v{};

private:
    // The table's calls the pin was taken with (its release goes there).
    const qzcl_remote_core_ops_t *ops_ = nullptr;
};

// The calls, each 5045 (or nothing) while no table or entry is registered.
qz_err_t *qzcl_remote_redirect_connection(struct qzcl_conn **conn, const char *host, const char *ip);
qz_err_t *qzcl_remote_resolve_current_file(struct qzcl_conn *conn);
qz_err_t *qzcl_remote_object_locations(struct qzcl_conn *conn, qzcl_location_t *first, qzcl_location_t *second);
void qzcl_remote_ha_recovery(const char *host_name);
qz_err_t *qzcl_remote_recover_stravo(struct qzcl_conn *conn);

// The table's entry, or null when no table or no such entry is registered.
template <typename M>
inline auto qzcl_remote_op(M qzcl_remote_core_ops_t::*member) -> M
{
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    return ops != nullptr ? ops->*member : nullptr;
}

// Drops the connection's transport and reconnects it in place.
qz_err_t *qzcl_nfs_bounce_connection(struct qzcl_conn *conn);
