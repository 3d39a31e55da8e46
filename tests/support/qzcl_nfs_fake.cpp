/*
 * Stands in for the remote calls of the client core, so tests can drive the core without a server.
 * Calls such as getinfo and getattr_v2 log a line of text and give the answer a test has set,
 * while a poll runs the completions queued for its connection. qzcl_fake_connect fills a slot in
 * the core's own connection table and opens it; qzcl_fake_disconnect empties it again. The fake's
 * state has its own mutex, separate from qzcl->mutex, which guards the slot states.
 */
#include "support/qzcl_nfs_fake.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "remote/qzcl_nfs3.h"
#include "runtime/qz_alloc.h"

namespace {
// mu guards the other fields and isn't recursive: code that holds it must not call log_call(),
// which locks it too.
struct fake_state {
    std::mutex mu;
    std::vector<std::string> calls;
    std::map<qz_int32_t, std::deque<std::function<void()>>> queued;
    // A code stays in force: each later poll of that descriptor fails until the code is set to 0
    // or qzcl_fake_reset() clears it.
    std::map<qz_int32_t, qz_errno_t> poll_fail;
    qz_uint32_t getinfo_flags = 0;
    qz_errno_t getinfo_code = 0;
    qz_uint64_t completions = 0;
    std::map<qz_int32_t, qz_uint64_t> polls;
    qzcl_location_t md_node{}, data_node{};
    qz_errno_t getattr_code = 0;
};

// Built on first use, so it is ready even for a call made while other static objects are being
// initialized.
fake_state &st()
{
    static fake_state s;
    return s;
}

void log_call(std::string line)
{
    std::lock_guard<std::mutex> g(st().mu);
    st().calls.push_back(std::move(line));
}

// Runs the completions queued for cd at this moment, outside the fake's lock.
qz_err_t *run_poll(qzcl_conn_t *conn)
{
    qz_int32_t cd = conn->cd;
    std::deque<std::function<void()>> run;
    qz_errno_t fail = 0;
    {
        std::lock_guard<std::mutex> g(st().mu);
        st().polls[cd]++;
        // Takes the whole queue at once, so two threads polling cd can't run the same completion
        // twice. What a completion queues for cd waits for the next poll: if A queues B, the first
        // poll runs A and the second runs B.
        run.swap(st().queued[cd]);
        auto it = st().poll_fail.find(cd);
        if (it != st().poll_fail.end())
            fail = it->second;
    }
    for (auto &fn : run) {
        // mu is free here, so a completion may itself queue work or make logged calls.
        fn();
        std::lock_guard<std::mutex> g(st().mu);
        st().completions++;
    }
    // Checked after the loop: a failing poll still runs its completions, then counts the error and
    // reports it.
    if (fail != 0) {
        qzcl_stat_add(conn, QZCL_ST_poll_errs, 1);
        return qz_err_fmt(QZ_ERR_IO, "%s:  %s", "qzcl_poll_conn", qz_errno_str(fail));
    }
    return nullptr;
}
} // namespace

// ---- The remote calls the client core makes. ----
// Weak: where the real remote operations are linked in, theirs are used.

__attribute__((weak)) qz_err_t *qzcl_poll_conn(struct qzcl_conn *conn, int /*may_block*/, qz_uint32_t /*msec*/) { return run_poll(conn); }

__attribute__((weak)) void qzcl_poll_all_conns(void)
{
    // The open connections are collected under qzcl->mutex and polled after it is released, so a
    // completion can take that mutex itself.
    std::vector<qzcl_conn_t *> connected;
    qz_mutex_lock(&qzcl->mutex);
    for (qzcl_conn_t &c : qzcl->conn)
        if (c.nv->state == QZCL_NV_CONN_OPEN)
            connected.push_back(&c);
    qz_mutex_unlock(&qzcl->mutex);
    for (qzcl_conn_t *c : connected)
        (void)run_poll(c);
}

__attribute__((weak)) qz_err_t *qzcl_nfs_set_ports(qz_uint32_t nfs_port, qz_uint32_t mount_port)
{
    log_call("set_ports " + std::to_string(nfs_port) + " " + std::to_string(mount_port));
    return nullptr;
}

__attribute__((weak)) qz_err_t *qzcl_nfs_remote_test_point(struct qzcl_conn **conn, qz_uint32_t a, qz_uint32_t b, const char *text)
{
    log_call("test_point " + std::to_string((*conn)->cd) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
             text);
    return nullptr;
}

__attribute__((weak)) qz_err_t *qzcl_nfs_ksv2_getinfo(struct qzcl_conn **conn, const qzcl_client_version_t * /*version*/,
                                QZP_STRAVO_INFO3resok **info)
{
    log_call("getinfo " + std::to_string((*conn)->cd));
    qz_uint32_t flags;
    qz_errno_t code;
    {
        std::lock_guard<std::mutex> g(st().mu);
        flags = st().getinfo_flags;
        code = st().getinfo_code;
    }
    if (code != 0)
        return qz_err_fmt(code, "getinfo refused");
    // Zeroed memory that passes to the caller, who returns it through qzcl_nfs_ksv2_getinfo_free.
    // After a refusal *info is left as it was.
    auto *r = static_cast<QZP_STRAVO_INFO3resok *>(std::calloc(1, sizeof(QZP_STRAVO_INFO3resok)));
    r->info.cap_flags = static_cast<nfsstat3>(flags);
    *info = r;
    return nullptr;
}

__attribute__((weak)) qz_err_t *qzcl_nfs_ksv2_log(struct qzcl_conn *conn, int kind, int level, const char *text)
{
    log_call("log " + std::to_string(conn->cd) + " " + std::to_string(kind) + " " + std::to_string(level) + " " +
             text);
    // The engine's own failure, which callers ignore.
    return qz_err_fmt(QZ_ERR_IO, "log call failed");
}

qz_err_t *qzcl_nfs_get_fisl_config(struct qzcl_conn *conn, void *record32)
{
    log_call("get_fisl_config " + std::to_string(conn->cd));
    // Fills in the bytes 1 to 32, each different, so a shifted or shortened copy shows. record32
    // must have room for all 32.
    for (int i = 0; i < 32; i++)
        static_cast<unsigned char *>(record32)[i] = static_cast<unsigned char>(i + 1);
    return nullptr;
}

qz_err_t *qzcl_nfs_send_compressed_fisl_logbuf(struct qzcl_conn *conn, const void *)
{
    log_call("send_fisl_log " + std::to_string(conn->cd));
    return nullptr;
}

// Weak: a program that links the remote operations takes theirs.
__attribute__((weak)) qz_err_t *qzcl_nfs_getattr_v2(struct qzcl_conn *conn, const qzcl_fh_t *, qzcl_stat_t *attr,
                                                    qzcl_location_t *md, qzcl_location_t *data)
{
    // Logged before mu is taken, since log_call() locks it as well.
    log_call("getattr_v2 " + std::to_string(conn->cd));
    std::lock_guard<std::mutex> g(st().mu);
    if (attr != nullptr)
        *attr = {};
    *md = st().md_node;
    *data = st().data_node;
    // The nodes are filled in even when an error is returned. attr may be null, but md and data
    // may not.
    return st().getattr_code != 0 ? qz_err_fmt(st().getattr_code, "getattr_v2 answered %d", st().getattr_code)
                                  : nullptr;
}

void qzcl_fake_set_nodes(const qzcl_location_t &md, const qzcl_location_t &data, qz_errno_t code)
{
    std::lock_guard<std::mutex> g(st().mu);
    st().md_node = md;
    st().data_node = data;
    st().getattr_code = code;
}

// Matches the calloc in qzcl_nfs_ksv2_getinfo.
__attribute__((weak)) void qzcl_nfs_ksv2_getinfo_free(QZP_STRAVO_INFO3resok *info) { std::free(info); }

// ---- Connecting and disconnecting. ----

void qzcl_fake_reset(void)
{
    std::lock_guard<std::mutex> g(st().mu);
    st().calls.clear();
    st().queued.clear();
    st().poll_fail.clear();
    st().getinfo_flags = 0;
    st().getinfo_code = 0;
    st().completions = 0;
    st().polls.clear();
}

// Takes the lowest free slot, or returns -1 when there is none. Search, marking and counting
// happen under one hold of qzcl->mutex, so two callers can't get the same slot.
qz_int32_t qzcl_fake_claim(void)
{
    qz_int32_t cd = -1;
    qz_mutex_lock(&qzcl->mutex);
    for (qz_int32_t i = 0; i < QZCL_MAX_CONNS; i++)
        if (qzcl->conn[i].nv->state == QZCL_NV_CONN_FREE) {
            qzcl->conn[i].nv->state = QZCL_NV_CONN_CLAIMED;
            qzcl->conn_count++;
            cd = i;
            break;
        }
    qz_mutex_unlock(&qzcl->mutex);
    return cd;
}

// Claims a slot, fills it in and only then opens it. When no slot is free it returns -1 and sets
// *err if err is given; on success *err isn't touched.
qz_int32_t qzcl_fake_connect(const qzcl_fake_conn_params &p, qz_err_t **err)
{
    qz_int32_t cd = qzcl_fake_claim();
    if (cd < 0) {
        if (err != nullptr)
            *err = qz_err_fmt(QZ_ERR_OVERFLOW, "no free connection slot");
        return -1;
    }
    qzcl_conn_t *c = &qzcl->conn[cd];
    qzcl_init_conn_for_ksv(c, p.timeout_minutes);
    qzcl_nfs_conn_t *nc = &c->nfs_conn;
    nc->cd = cd;
    nc->qzr_max_version = p.version;
    qz_safe_strncpy(c->nv->host, p.host.c_str(), sizeof c->nv->host);
    qz_safe_strncpy(c->nv->mount_path, p.mount_path.c_str(), sizeof c->nv->mount_path);
    qz_safe_strncpy(nc->host_ip, "127.0.0.1", sizeof nc->host_ip);
    qz_safe_strncpy(c->system_name, p.system_name.c_str(), sizeof c->system_name);
    qz_safe_strncpy(nc->saved_auth.storage_object, p.restricted_su.c_str(), sizeof nc->saved_auth.storage_object);
    // Eight bytes without a terminator; len alone tells where the handle ends.
    c->nv->root_fh.len = 8;
    std::memcpy(c->nv->root_fh.data, "rootfh00", 8);
    c->cds = p.cds;
    if (p.authenticated) {
        // Allocated only if the slot has none; qzcl_fake_disconnect frees it and sets the pointer
        // back to null.
        if (c->server_info == nullptr)
            c->server_info = static_cast<qzcl_server_info_t *>(std::calloc(1, sizeof(qzcl_server_info_t)));
        c->server_info->w[QZCL_SERVER_INFO_CAP_WORD] = p.cap_word;
        if (nc->caps == nullptr)
            nc->caps = static_cast<qzcl_caps_t *>(std::calloc(1, sizeof(qzcl_caps_t)));
        nc->caps->log_level = p.log_level;
    }
    qz_mutex_lock(&qzcl->mutex);
    // Opening comes after the fields are filled, since an open slot is one that
    // qzcl_poll_all_conns will poll. The release store makes those fields visible to a thread that
    // reads the state with an acquire load.
    __atomic_store_n(&c->nv->state, QZCL_NV_CONN_OPEN, __ATOMIC_RELEASE);
    qz_mutex_unlock(&qzcl->mutex);
    log_call("connect " + std::to_string(cd));
    return cd;
}

// cd must be a descriptor that qzcl_fake_connect returned, not its -1, because it indexes the
// table directly.
void qzcl_fake_disconnect(qz_int32_t cd)
{
    qzcl_conn_t *c = &qzcl->conn[cd];
    // The connection's lock is taken before qzcl->mutex; code that needs both must keep this order
    // or risk a deadlock.
    qz_rwlock_wrlock(&c->rwlock);
    qz_mutex_lock(&qzcl->mutex);
    c->nv->state = QZCL_NV_CONN_CLOSING;
    qz_mutex_unlock(&qzcl->mutex);
    std::free(c->server_info);
    c->server_info = nullptr;
    std::free(c->nfs_conn.caps);
    c->nfs_conn.caps = nullptr;
    c->nfs_conn.cd = -1;
    qz_mutex_lock(&qzcl->mutex);
    // Freed last: from here on qzcl_fake_claim may hand out the slot again, so nothing of the old
    // connection may remain to be released.
    c->nv->state = QZCL_NV_CONN_FREE;
    qz_mutex_unlock(&qzcl->mutex);
    qz_rwlock_wrunlock(&c->rwlock);
    qzcl_dec_conn_count();
    log_call("disconnect " + std::to_string(cd));
}

// fn runs in queue order on whichever thread polls cd, so whatever it refers to must live until
// then.
void qzcl_fake_queue_completion(qz_int32_t cd, std::function<void()> fn)
{
    std::lock_guard<std::mutex> g(st().mu);
    st().queued[cd].push_back(std::move(fn));
}

void qzcl_fake_fail_polls(qz_int32_t cd, qz_errno_t code)
{
    std::lock_guard<std::mutex> g(st().mu);
    st().poll_fail[cd] = code;
}

// With code 0 getinfo succeeds and carries flags; with another code it fails and flags go unused.
void qzcl_fake_set_getinfo(qz_uint32_t flags, qz_errno_t code)
{
    std::lock_guard<std::mutex> g(st().mu);
    st().getinfo_flags = flags;
    st().getinfo_code = code;
}

std::vector<std::string> qzcl_fake_calls(void)
{
    std::lock_guard<std::mutex> g(st().mu);
    // A copy, so the caller can read it while other threads go on logging.
    return st().calls;
}

qz_uint64_t qzcl_fake_completions_run(void)
{
    std::lock_guard<std::mutex> g(st().mu);
    // Counts over all connections since the last reset; a completion is added once it has
    // returned.
    return st().completions;
}

qz_uint64_t qzcl_fake_polls(qz_int32_t cd)
{
    std::lock_guard<std::mutex> g(st().mu);
    // A descriptor that was never polled gets a new entry here and reads as 0.
    return st().polls[cd];
}
