// A double of the client core as the remote operations see it, registered
// for its lifetime: a few connection slots (the remote half first, named,
// locked), their location pairs and current file, redirection between
// them, counted HA and reconnect recovery; slot states, the connection count and
// its limit, the parameter block and the cancel flag for the connect
// sequence.  A slot is pinned only while connected.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_remote_ops.h"
#include "rpc/clnt_async.h"

struct qzcl_remote_slot {
    qzcl_nfs_conn_t nfs{};
    qzcl_location_t own[2]{};
    bool has_file = false;
    qzcl_location_t file[2]{};
    std::string file_path;
    qz_uint32_t features = 0;
    qz_sockaddr_t addr{};  // where its RPC client was opened
    char host_name[257] = "qzr1.example";
    qzcl_fh_t root_fh{};
    char mount_path[1025] = "/data/col1/su1";
    char mutex_names[2][32] = {};
    int resolves = 0;
    // Connecting: the slot state, what the connect sequence hands the core.
    qz_uint32_t state = QZCL_SLOT_CONNECTED;
    qz_uint32_t spec_features = 0;
    qzcl_client_version_t version{};
    qz_int32_t *cds = nullptr;
    qzcl_server_info_t *server_info = nullptr;
    qzcl_apd_config_t apd{};
    char system_name[68] = {};
    int poll_errs = 0;
    int inits = 0;
};

class qzcl_remote_core_fake {
public:
    static constexpr int kSlots = 16;
    qzcl_remote_core_fake();
    ~qzcl_remote_core_fake();
    qzcl_remote_core_fake(const qzcl_remote_core_fake &) = delete;
    qzcl_remote_core_fake &operator=(const qzcl_remote_core_fake &) = delete;

    qzcl_remote_slot &slot(int i) { return slots_[i]; }
    qzcl_conn *handle(int i) { return reinterpret_cast<qzcl_conn *>(&slots_[i]); }
    int index_of(qzcl_conn *c) const;
    // Opens slot i's RPC client to the NFS program at addr with AUTH_UNIX
    // credentials as the transport set-up makes them (user = the process's
    // ids, root = "localhost" 0 0).  False when creation failed.
    bool open_client(int i, const qz_sockaddr_t *addr, qz_uint32_t timeout_s = 330);
    void close_client(int i);
    // Redirection to a host name lands on that slot.
    void add_node(const std::string &host, int slot) { nodes_[host] = slot; }

    qz_errno_t recover_error = 0;
    // Marks every slot free (a connect then claims them in order).
    void free_all();
    qz_int32_t conn_count = 0;
    qz_uint32_t conn_limit = 128;
    qz_uint32_t cancel = 0;
    qz_uint32_t fips = 0;
    qz_uint32_t params[8] = {};
    std::function<qz_err_t *(qzcl_conn *, int *)> reconnect_if_needed;
    std::atomic<int> disconnects{0}, ha_inserts{0}, recoveries_asked{0};

    std::atomic<int> ha_recoveries{0}, recovers{0};
    std::vector<std::string> redirects();  // "host ip", in order
    std::string last_ha_host();
    // The client core's path calls of the storage-unit operations (5045
    // while unset) and the lines sent to the appliance's log.
    std::function<qz_err_t *(int, const char *, qz_uint32_t)> mkdir_fn;
    std::function<qz_err_t *(int, const char *)> rmdir_fn;
    std::function<qz_err_t *(qzcl_conn **, const char *, qzcl_fh_t *)> resolve_fn;
    std::vector<std::string> qzr_lines();

    static qzcl_remote_core_fake *current() { return self_; }

private:
    static qz_err_t *get_conn(int cd, qzcl_conn **out);
    static void put_conn(qzcl_conn *c);
    static void disconnect(int cd);
    static void global_lock();
    static void global_unlock();
    static void ssl_lock();
    static void ssl_unlock();
    static qz_uint32_t *conn_features(qzcl_conn *c);
    static void object_locations(qzcl_conn *c, qzcl_location_t *first, qzcl_location_t *second);
    static qz_err_t *redirect_connection(qzcl_conn **c, const char *host, const char *ip);
    static qz_err_t *resolve_current_file(qzcl_conn *c);
    static void ha_recovery(const char *host);
    static qz_err_t *recover_stravo(qzcl_conn *c);
    static qz_uint32_t *conn_spec_features(qzcl_conn *c);
    static qzcl_conn *slot_of(int cd);
    static qz_uint32_t slot_state(int cd);
    static void set_slot_state(int cd, qz_uint32_t state);
    static qz_int32_t *count();
    static qz_uint32_t limit();
    static void init_conn_for_ksv(qzcl_conn *c, qz_uint32_t param);
    static qz_err_t *set_version(int cd, const qzcl_client_version_t *v);
    static const qzcl_client_version_t *conn_version(qzcl_conn *c);
    static void set_conn_cds(qzcl_conn *c, qz_int32_t *cds);
    static void ha_insert(int cd);
    static qzcl_server_info_t **server_info(qzcl_conn *c);
    static void set_apd(qzcl_conn *c, const qzcl_apd_config_t *apd);
    static char *system_name(qzcl_conn *c);
    static void count_poll_err(qzcl_conn *c);
    static qz_err_t *reconnect_needed(qzcl_conn *c, int *recovered);
    static qz_uint32_t *reconnect_cancel();
    static void get_params(qz_uint32_t w[8]);
    static void set_params(const qz_uint32_t w[8]);
    static qz_uint32_t fips_mode();
    static qz_err_t *mkdir(int cd, const char *path, qz_uint32_t mode);
    static qz_err_t *rmdir(int cd, const char *path);
    static qz_err_t *resolve_pathname(qzcl_conn **c, const char *path, qzcl_fh_t *fh);
    static void log_qzr(qzcl_conn *c, qz_uint32_t type, qz_uint32_t level, const char *text);

    static qzcl_remote_core_fake *self_;
    qzcl_remote_core_ops_t ops_;
    qzcl_remote_slot slots_[kSlots];
    std::map<std::string, int> nodes_;
    std::mutex mu_;
    std::vector<std::string> redirects_;
    std::string last_ha_host_;
    std::vector<std::string> qzr_lines_;
};
