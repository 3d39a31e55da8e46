/*
 * Routes the remote code's calls into the client core to an array of in-memory connection slots.
 * The constructor fills a table of static functions and registers it; those functions find the
 * object through self_, so one instance at a time can serve. A connection handle is a slot's
 * address cast to qzcl_conn *, and the callbacks cast it back without checking it. Tests set
 * fields and hooks on the object, run the remote code, then read counters and recorded lists. mu_
 * guards the redirect list, the last HA host and the log lines.
 */
#include "support/qzcl_remote_core_fake.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/qz_alloc.h"

namespace {
// Both locks sit at file scope because the callbacks that take them are static. Neither is
// recursive: disconnect() takes g_global_mu itself, so a thread must not call it between
// global_lock() and global_unlock().
std::mutex g_ssl_mu;
std::mutex g_global_mu;  // "qzcl mutex"
}

qzcl_remote_core_fake *qzcl_remote_core_fake::self_ = nullptr;

qzcl_remote_core_fake::qzcl_remote_core_fake()
{
    for (int i = 0; i < kSlots; i++) {
        qzcl_remote_slot &s = slots_[i];
        qzcl_nfs_conn_t &nc = s.nfs;
        // The names live in the slot, so the pointers given to qz_mutex_init stay valid as long as
        // the mutexes. The longest, with a two-digit index, takes 25 bytes with its terminator and
        // fits the 32.
        std::snprintf(s.mutex_names[0], sizeof s.mutex_names[0], "qzcl connection %d mutex", i);
        std::snprintf(s.mutex_names[1], sizeof s.mutex_names[1], "qzcl async conn %d mutex", i);
        qz_mutex_init(&nc.conn_mutex, s.mutex_names[0]);
        qz_mutex_init(&nc.async_mutex, s.mutex_names[1]);
        nc.cd = i;
        // The connection points into its own slot's buffers. That holds because slots_ is a fixed
        // array and the class can't be copied.
        nc.host_name = s.host_name;
        nc.root_fh = &s.root_fh;
        nc.mount_path = s.mount_path;
        nc.conn_timeout = nc.reconnect_timeout = 600;
        qz_safe_strncpy(nc.host_ip, "127.0.0.1", sizeof nc.host_ip);
    }
    // Entries are matched by position, so their order must follow the struct's declaration. The
    // compiler won't catch a swap of two entries with the same signature, such as global_lock and
    // ssl_lock.
    ops_ = qzcl_remote_core_ops_t{QZCL_REMOTE_CORE_OPS_MAGIC, get_conn, put_conn, disconnect, global_lock,
                                  global_unlock, ssl_lock, ssl_unlock,
                                  conn_features, object_locations, redirect_connection, resolve_current_file,
                                  ha_recovery, recover_stravo, conn_spec_features, slot_of, slot_state,
                                  set_slot_state, count, limit, init_conn_for_ksv, set_version, conn_version,
                                  set_conn_cds, ha_insert, server_info, set_apd, system_name, count_poll_err,
                                  reconnect_needed, reconnect_cancel, get_params, set_params, fips_mode,
                                  mkdir, rmdir, resolve_pathname, log_qzr,
                                  // Open files, resolution flags and the handle cache: a test
                                  // that needs them registers a table of its own.
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr,
                                  // The jobs' calls likewise.
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr,
                                  // And the files' active statistics.
                                  nullptr};
    // Set before registering, so that no call through the table can find self_ null.
    self_ = this;
    qzcl_remote_core_ops_register(&ops_);
}

qzcl_remote_core_fake::~qzcl_remote_core_fake()
{
    // Reverses the constructor: the table is withdrawn before self_ is cleared, and the mutexes go
    // last, after the teardown calls that are handed the connection.
    qzcl_remote_core_ops_register(nullptr);
    self_ = nullptr;
    for (int i = 0; i < kSlots; i++) {
        close_client(i);
        qzcl_nfs_disconnect(handle(i));
        // The slot owns what was stored through server_info(), so that must come from the matching
        // qz allocator.
        qz_free(slots_[i].server_info);
        qz_mutex_destroy(&slots_[i].nfs.async_mutex);
        qz_mutex_destroy(&slots_[i].nfs.conn_mutex);
    }
}

int qzcl_remote_core_fake::index_of(qzcl_conn *c) const
{
    // Compares addresses instead of subtracting pointers, so a handle from elsewhere gives -1.
    for (int i = 0; i < kSlots; i++)
        if (reinterpret_cast<const qzcl_conn *>(&slots_[i]) == c)
            return i;
    return -1;
}

bool qzcl_remote_core_fake::open_client(int i, const qz_sockaddr_t *addr, qz_uint32_t timeout_s)
{
    qzcl_remote_slot &s = slots_[i];
    // Reopening a slot first releases its old client and credentials. If creation then fails, the
    // slot is left closed, with all three pointers null.
    close_client(i);
    s.addr = *addr;
    clnt_async_createerr_t ce{};
    // 100003 is the RPC program number of NFS, and 3 the protocol version.
    CLIENT *cl = clnt_async_create(addr, 100003, 3, timeout_s, 0, &ce, 0, 0, nullptr, nullptr, nullptr, 0, nullptr,
                                   nullptr);
    if (cl == nullptr)
        return false;
    qzcl_nfs_conn_t &nc = s.nfs;
    nc.nfs_client = cl;
    // The cast is needed where authunix_create takes a non-const host name.
    nc.root_auth = authunix_create(const_cast<char *>("localhost"), 0, 0, 0, nullptr);
    nc.user_auth = authunix_create_default();
    // The client only borrows the credentials; the connection keeps both sets and can switch
    // between them.
    cl->cl_auth = nc.user_auth;
    qzcl_nfs_set_credentials(&nc);
    return true;
}

void qzcl_remote_core_fake::close_client(int i)
{
    qzcl_nfs_conn_t &nc = slots_[i].nfs;
    if (nc.nfs_client != nullptr) {
        // Detached first, so the client holds no pointer to credentials that are destroyed
        // separately below.
        nc.nfs_client->cl_auth = nullptr;
        clnt_async_destroy(nc.nfs_client);
        nc.nfs_client = nullptr;
    }
    if (nc.user_auth != nullptr)
        auth_destroy(nc.user_auth);
    if (nc.root_auth != nullptr)
        auth_destroy(nc.root_auth);
    // Nulling makes a second call harmless; the destructor calls this for slots already closed or
    // never opened.
    nc.user_auth = nc.root_auth = nullptr;
}

std::vector<std::string> qzcl_remote_core_fake::redirects()
{
    // The copy is made under the lock, so the caller can walk it while other threads append.
    std::lock_guard<std::mutex> g(mu_);
    return redirects_;
}

std::string qzcl_remote_core_fake::last_ha_host()
{
    std::lock_guard<std::mutex> g(mu_);
    return last_ha_host_;
}

void qzcl_remote_core_fake::free_all()
{
    // Slots start out connected; after this get_conn() refuses each one until set_slot_state()
    // marks it connected again.
    for (auto &s : slots_)
        s.state = QZCL_SLOT_FREE;
}

qz_err_t *qzcl_remote_core_fake::get_conn(int cd, qzcl_conn **out)
{
    // Accepts 0 to 15 and only connected slots. On error *out is left as it was.
    if (self_ == nullptr || cd < 0 || cd >= kSlots || self_->slots_[cd].state != QZCL_SLOT_CONNECTED)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "cd not opened");
    *out = self_->handle(cd);
    return nullptr;
}

// get_conn() takes no reference, so there is nothing to release.
void qzcl_remote_core_fake::put_conn(qzcl_conn *) {}
// The client core's disconnect: the remote state goes, the slot is free.
void qzcl_remote_core_fake::disconnect(int cd)
{
    if (self_ == nullptr || cd < 0 || cd >= kSlots)
        return;
    self_->disconnects++;
    qzcl_nfs_disconnect(self_->handle(cd));
    qzcl_ksv_ssl_ctx_free_all(&self_->slots_[cd].nfs.ssl_ctx);
    // Locked only after the teardown calls: if one of them took this mutex through global_lock(),
    // holding it here would hang the thread.
    std::lock_guard<std::mutex> g(g_global_mu);
    self_->slots_[cd].state = QZCL_SLOT_FREE;
}
void qzcl_remote_core_fake::global_lock() { g_global_mu.lock(); }
void qzcl_remote_core_fake::global_unlock() { g_global_mu.unlock(); }
void qzcl_remote_core_fake::ssl_lock() { g_ssl_mu.lock(); }
void qzcl_remote_core_fake::ssl_unlock() { g_ssl_mu.unlock(); }

qz_uint32_t *qzcl_remote_core_fake::conn_features(qzcl_conn *c)
{
    return &reinterpret_cast<qzcl_remote_slot *>(c)->features;
}

void qzcl_remote_core_fake::object_locations(qzcl_conn *c, qzcl_location_t *first, qzcl_location_t *second)
{
    qzcl_remote_slot *s = reinterpret_cast<qzcl_remote_slot *>(c);
    // The current file's locations take precedence over the connection's own pair.
    const qzcl_location_t *pair = s->has_file ? s->file : s->own;
    *first = pair[0];
    *second = pair[1];
}

qz_err_t *qzcl_remote_core_fake::redirect_connection(qzcl_conn **c, const char *host, const char *ip)
{
    {
        // Recorded before the lookup, so a redirect to an unknown host also shows in redirects().
        // Both strings must be non-null.
        std::lock_guard<std::mutex> g(self_->mu_);
        self_->redirects_.push_back(std::string(host) + " " + ip);
    }
    // nodes_ is read without mu_, so add_node() calls must be finished before other threads
    // redirect. After add_node("b", 3), a redirect to "b" turns *c into slot 3's handle; an
    // unknown host returns an error and leaves *c alone.
    auto it = self_->nodes_.find(host);
    if (it == self_->nodes_.end())
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: Invalid redirection host arguments", __func__);
    qzcl_remote_slot &from = *reinterpret_cast<qzcl_remote_slot *>(*c);
    qzcl_remote_slot &to = self_->slots_[it->second];
    // The current file moves with the call, as the client core's does.
    to.has_file = from.has_file;
    // Copied, so the source slot keeps its file as well.
    to.file_path = from.file_path;
    std::memcpy(to.file, from.file, sizeof to.file);
    *c = self_->handle(it->second);
    return nullptr;
}

qz_err_t *qzcl_remote_core_fake::resolve_current_file(qzcl_conn *c)
{
    qzcl_remote_slot *s = reinterpret_cast<qzcl_remote_slot *>(c);
    // Counts only when there is a current file with a path; the call succeeds either way.
    if (s->has_file && !s->file_path.empty())
        s->resolves++;
    return nullptr;
}

void qzcl_remote_core_fake::ha_recovery(const char *host)
{
    self_->ha_recoveries++;
    std::lock_guard<std::mutex> g(self_->mu_);
    // A std::string can't be assigned from a null pointer, hence the substitution.
    self_->last_ha_host_ = host != nullptr ? host : "";
}

qz_err_t *qzcl_remote_core_fake::recover_stravo(qzcl_conn *)
{
    self_->recovers++;
    // The attempt is counted even when recover_error makes it fail.
    if (self_->recover_error != 0)
        return qz_err_fmt(self_->recover_error, "recovery failed");
    return nullptr;
}


qz_uint32_t *qzcl_remote_core_fake::conn_spec_features(qzcl_conn *c)
{
    return &reinterpret_cast<qzcl_remote_slot *>(c)->spec_features;
}

qzcl_conn *qzcl_remote_core_fake::slot_of(int cd)
{
    // Unlike get_conn(), this ignores the slot state, so a connect can reach a slot that is still
    // free.
    return self_ != nullptr && cd >= 0 && cd < kSlots ? self_->handle(cd) : nullptr;
}

qz_uint32_t qzcl_remote_core_fake::slot_state(int cd)
{
    // An index out of range also reads as free, so a caller scanning for a free slot must stop at
    // its own bound.
    return self_ != nullptr && cd >= 0 && cd < kSlots ? self_->slots_[cd].state : QZCL_SLOT_FREE;
}

void qzcl_remote_core_fake::set_slot_state(int cd, qz_uint32_t state)
{
    if (self_ != nullptr && cd >= 0 && cd < kSlots)
        self_->slots_[cd].state = state;
}

// Hands out the counter itself; callers change it in place, and no lock is taken here.
qz_int32_t *qzcl_remote_core_fake::count() { return &self_->conn_count; }
qz_uint32_t qzcl_remote_core_fake::limit() { return self_->conn_limit; }

// As the client core resets a slot for a new connection.
void qzcl_remote_core_fake::init_conn_for_ksv(qzcl_conn *c, qz_uint32_t param)
{
    qzcl_remote_slot *s = reinterpret_cast<qzcl_remote_slot *>(c);
    qzcl_nfs_conn_t &nc = s->nfs;
    s->inits++;
    // Zero selects the constructor's default of 600; otherwise 5, for example, gives 300.
    nc.reconnect_timeout = nc.conn_timeout = param == 0 ? 600 : param * 60;
    nc.qzr_max_version = 0;
    nc.host_ip[0] = nc.job_ip[0] = nc.ifgroup_fail_ip[0] = nc.failover_name[0] = '\0';
    nc.job = nc.saved_job = nc.ifgroup_tried = 0;
    nc.addr_state = 0;
    nc.use_portmapper = nc.prog_unavail = 0;
    nc.ifgroup_ipv4 = nc.ifgroup_ipv4_alt = 0;
    std::memset(nc.ifgroup_ipv6, 0, sizeof nc.ifgroup_ipv6);
    std::memset(nc.ifgroup_ipv6_alt, 0, sizeof nc.ifgroup_ipv6_alt);
    std::memset(&nc.saved_auth, 0, sizeof nc.saved_auth);
    std::memset(&nc.auth_ctx, 0, sizeof nc.auth_ctx);
    qzcl_ksv_init_ssl_ctx(&nc.ssl_ctx);
    nc.ssl_connect_state = 0;
    nc.feature_bits[0] = nc.feature_bits[1] = 0;
    nc.server_flags = 0;
    nc.disconnecting = 0;
    // The slot state, features, host name, mount path, RPC client and its credentials are not
    // reset here.
    s->spec_features = 0;
}

qz_err_t *qzcl_remote_core_fake::set_version(int cd, const qzcl_client_version_t *v)
{
    if (self_ == nullptr || cd < 0 || cd >= kSlots || v == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "cd not opened");
    self_->slots_[cd].version = *v;
    return nullptr;
}

const qzcl_client_version_t *qzcl_remote_core_fake::conn_version(qzcl_conn *c)
{
    return &reinterpret_cast<qzcl_remote_slot *>(c)->version;
}

// Only the pointer is kept, so the caller's array must outlive its use through the slot.
void qzcl_remote_core_fake::set_conn_cds(qzcl_conn *c, qz_int32_t *cds) { reinterpret_cast<qzcl_remote_slot *>(c)->cds = cds; }
void qzcl_remote_core_fake::ha_insert(int) { self_->ha_inserts++; }

qzcl_server_info_t **qzcl_remote_core_fake::server_info(qzcl_conn *c)
{
    // Returns the address of the slot's pointer, so the caller can install or replace the block.
    return &reinterpret_cast<qzcl_remote_slot *>(c)->server_info;
}

void qzcl_remote_core_fake::set_apd(qzcl_conn *c, const qzcl_apd_config_t *apd)
{
    reinterpret_cast<qzcl_remote_slot *>(c)->apd = *apd;
}

// Callers write straight into the slot's 68-byte buffer, terminator included.
char *qzcl_remote_core_fake::system_name(qzcl_conn *c) { return reinterpret_cast<qzcl_remote_slot *>(c)->system_name; }
void qzcl_remote_core_fake::count_poll_err(qzcl_conn *c) { reinterpret_cast<qzcl_remote_slot *>(c)->poll_errs++; }

qz_err_t *qzcl_remote_core_fake::reconnect_needed(qzcl_conn *c, int *recovered)
{
    self_->recoveries_asked++;
    // Without a hook this reports success and leaves *recovered untouched, so the caller must have
    // initialised it.
    return self_->reconnect_if_needed ? self_->reconnect_if_needed(c, recovered) : nullptr;
}

qz_uint32_t *qzcl_remote_core_fake::reconnect_cancel() { return &self_->cancel; }
// The size comes from the member array because w, as a parameter, is only a pointer. The caller
// must supply all eight words.
void qzcl_remote_core_fake::get_params(qz_uint32_t w[8]) { std::memcpy(w, self_->params, sizeof self_->params); }
void qzcl_remote_core_fake::set_params(const qz_uint32_t w[8]) { std::memcpy(self_->params, w, sizeof self_->params); }
qz_uint32_t qzcl_remote_core_fake::fips_mode() { return self_->fips; }

qz_err_t *qzcl_remote_core_fake::mkdir(int cd, const char *path, qz_uint32_t mode)
{
    return self_->mkdir_fn ? self_->mkdir_fn(cd, path, mode) : qz_err_absent("qzcl_mkdir");
}
qz_err_t *qzcl_remote_core_fake::rmdir(int cd, const char *path)
{
    return self_->rmdir_fn ? self_->rmdir_fn(cd, path) : qz_err_absent("qzcl_rmdir");
}
qz_err_t *qzcl_remote_core_fake::resolve_pathname(qzcl_conn **c, const char *path, qzcl_fh_t *fh)
{
    // The hook gets the handle's address and may switch the caller to another slot.
    return self_->resolve_fn ? self_->resolve_fn(c, path, fh) : qz_err_absent("qzcl_resolve_pathname");
}
void qzcl_remote_core_fake::log_qzr(qzcl_conn *, qz_uint32_t, qz_uint32_t, const char *text)
{
    std::lock_guard<std::mutex> g(self_->mu_);
    // Keeps just the text, which must be non-null; connection, type and level are dropped.
    self_->qzr_lines_.push_back(text);
}
std::vector<std::string> qzcl_remote_core_fake::qzr_lines()
{
    std::lock_guard<std::mutex> g(mu_);
    return qzr_lines_;
}
