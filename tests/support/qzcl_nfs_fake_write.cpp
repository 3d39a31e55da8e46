// The in-memory appliance behind open, the write path and commit (see
// qzcl_nfs_fake.h).
#include <rpc/rpc.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

#include "core/qzcl_remote_calls.h"
#include "core/qzcl_write.h"
#include "runtime/qz_alloc.h"
#include "support/qzcl_nfs_fake.h"

namespace {
struct unstable_write {
    qz_uint64_t offset;
    std::string bytes;
};

struct fake_file {
    std::string durable;
    std::vector<unstable_write> unstable;
    bool dir = false;
    std::map<std::string, std::string> xattrs;
};

struct write_state {
    std::mutex mu;
    std::map<std::string, fake_file> files;
    std::map<qz_uint32_t, std::string> by_fh;
    qz_uint32_t next_fh = 1;
    qz_uint64_t boot = 1;
    std::map<qz_int32_t, int> default_stability;
    std::deque<qzcl_fake_write_answer> write_script;
    std::deque<qzcl_fake_commit_answer> commit_script;
    bool commit_reboots = false;
    std::map<std::string, std::deque<qz_errno_t>> fail_next;
    std::map<std::string, qz_uint64_t> counts;
    std::vector<std::pair<qz_uint64_t, qz_uint32_t>> async_writes;
    size_t in_flight = 0;
    bool ha_enabled = false;
    qz_uint32_t ha_mib = 0;
    std::map<qz_int32_t, int> client_status;
    std::map<qz_int32_t, bool> bounced;
    bool hold_replies = false;
};

write_state &ws()
{
    static write_state s;
    return s;
}

// Fake RPC clients: only their error status is read.
struct fake_client {
    CLIENT cl;
    qz_int32_t cd;
};
fake_client g_clients[QZCL_MAX_CONNS];

void fake_geterr(CLIENT *cl, struct rpc_err *e)
{
    auto *fc = reinterpret_cast<fake_client *>(cl);
    std::lock_guard<std::mutex> g(ws().mu);
    e->re_status = static_cast<enum clnt_stat>(ws().client_status[fc->cd]);
}
using clnt_ops_t = std::remove_const_t<std::remove_pointer_t<decltype(CLIENT::cl_ops)>>;
clnt_ops_t g_ops = [] {
    clnt_ops_t o;
    std::memset(&o, 0, sizeof o);
    o.cl_geterr = fake_geterr;
    return o;
}();

qz_err_t *take_failure(const std::string &call)
{
    write_state &s = ws();
    s.counts[call]++;
    auto it = s.fail_next.find(call);
    if (it == s.fail_next.end() || it->second.empty())
        return nullptr;
    qz_errno_t code = it->second.front();
    it->second.pop_front();
    return qz_err_fmt(code, "fake %s failed", call.c_str());
}

void fill_verf(qz_uint8_t *verf, qz_uint64_t boot) { std::memcpy(verf, &boot, 8); }

std::string path_of(const qzcl_fh_t *fh)
{
    qz_uint32_t id = 0;
    std::memcpy(&id, fh->data, sizeof id);
    auto it = ws().by_fh.find(id);
    return it == ws().by_fh.end() ? std::string() : it->second;
}

qzcl_fh_t fh_for(const std::string &path)
{
    write_state &s = ws();
    qzcl_fh_t fh{};
    fh.len = 4;
    for (auto &[id, p] : s.by_fh)
        if (p == path) {
            std::memcpy(fh.data, &id, 4);
            return fh;
        }
    qz_uint32_t id = s.next_fh++;
    s.by_fh[id] = path;
    std::memcpy(fh.data, &id, 4);
    return fh;
}

void put_bytes(std::string &dst, qz_uint64_t offset, const std::string &bytes)
{
    if (dst.size() < offset + bytes.size())
        dst.resize(offset + bytes.size(), '\0');
    std::memcpy(&dst[offset], bytes.data(), bytes.size());
}

void reboot_locked()
{
    write_state &s = ws();
    s.boot++;
    for (auto &[p, f] : s.files)
        f.unstable.clear();
}

// Applies one WRITE; the stability answered (RFC 1813).
qz_uint32_t apply_write(const std::string &path, qz_uint64_t offset, const std::string &bytes,
                        const qzcl_fake_write_answer &a, qz_int32_t cd)
{
    write_state &s = ws();
    if (a.reboot_first)
        reboot_locked();
    int stab = a.stability >= 0 ? a.stability : s.default_stability[cd];
    fake_file &f = s.files[path];
    if (stab == QZCL_FILE_SYNC || stab == QZCL_DATA_SYNC)
        put_bytes(f.durable, offset, bytes);
    else
        f.unstable.push_back({offset, bytes});
    return static_cast<qz_uint32_t>(stab);
}

qzcl_fake_write_answer next_write_answer()
{
    write_state &s = ws();
    if (s.write_script.empty())
        return {};
    qzcl_fake_write_answer a = s.write_script.front();
    s.write_script.pop_front();
    return a;
}
} // namespace

// ---- The calls the core makes. ----

namespace {
struct async_write {
    qz_int32_t cd;
    std::string path, bytes;
    qz_uint64_t offset;
    qzcl_fake_write_answer answer;
    qzcl_nfs_write_cb_t cb;
    void *ctx;
};

// Runs inside a poll; a held reply waits for a later poll.
void complete_write(std::shared_ptr<async_write> w)
{
    qz_uint32_t stab = 0, count = 0;
    qz_uint8_t verf[8];
    qzcl_fake_write_answer a = w->answer;
    {
        std::lock_guard<std::mutex> g(ws().mu);
        // A reset connection fails every call that was out on it.
        bool bounced = ws().bounced[w->cd];
        if (ws().hold_replies && !bounced) {
            qzcl_fake_queue_completion(w->cd, [w] { complete_write(w); });
            return;
        }
        ws().in_flight--;
        if (bounced)
            a.rpc_status = RPC_CANTRECV;
        if (a.rpc_status == 0 && a.nfs_status == 0) {
            count = static_cast<qz_uint32_t>(w->bytes.size()) - a.short_by;
            stab = apply_write(w->path, w->offset, w->bytes.substr(0, count), a, w->cd);
        }
        fill_verf(verf, ws().boot);
    }
    w->cb(w->ctx, a.rpc_status, a.nfs_status, stab, count, verf);
}
} // namespace

qz_err_t *qzcl_nfs_write_remote_async(qzcl_file_t *file, const void *data, qz_uint32_t len, qz_uint64_t offset,
                                      qz_uint32_t /*stable*/, qz_uint32_t /*fss_code*/, qzcl_nfs_write_cb_t cb,
                                      void *ctx)
{
    auto w = std::make_shared<async_write>();
    w->cd = static_cast<qz_int32_t>(file->nv->cd);
    w->bytes.assign(static_cast<const char *>(data), len);
    w->offset = offset;
    w->cb = cb;
    w->ctx = ctx;
    {
        std::lock_guard<std::mutex> g(ws().mu);
        ws().counts["write_async"]++;
        ws().async_writes.emplace_back(offset, len);
        ws().in_flight++;
        w->path = path_of(&file->nv->fh);
        w->answer = next_write_answer();
    }
    qzcl_fake_queue_completion(w->cd, [w] { complete_write(w); });
    return nullptr;
}

qz_err_t *qzcl_nfs_write_remote(struct qzcl_conn *conn, const qzcl_fh_t *fh, qzcl_file_t *, const void *data,
                                qz_uint32_t len, qz_uint64_t offset, qz_uint32_t *stable, qz_uint32_t,
                                qz_uint32_t *written, qz_uint8_t *verf)
{
    std::lock_guard<std::mutex> g(ws().mu);
    *written = 0;
    if (qz_err_t *e = take_failure("write"))
        return e;
    qzcl_fake_write_answer a = next_write_answer();
    if (a.rpc_status != 0)
        return qz_err_fmt(QZ_ERR_RPC_CONN_FAIL, "fake write rpc status %d", a.rpc_status);
    if (a.nfs_status != 0)
        return qz_err_fmt(QZ_ERR_SYSTEM, "nfs write remote failed (nfs: %u)", a.nfs_status);
    *written = len - a.short_by;
    qz_uint32_t stab = apply_write(path_of(fh), offset, std::string(static_cast<const char *>(data), *written), a,
                                   conn->cd);
    *stable = stab == QZCL_FILE_SYNC ? 1 : 0;
    fill_verf(verf, ws().boot);
    return nullptr;
}

qz_err_t *qzcl_nfs_ksv_commit(struct qzcl_conn *, const qzcl_fh_t *fh, qz_uint8_t *verf, qz_uint32_t *ha_ctx_idx,
                              qz_uint32_t *size_valid, qz_uint64_t *size)
{
    std::lock_guard<std::mutex> g(ws().mu);
    write_state &s = ws();
    s.counts["commit"]++;
    qzcl_fake_commit_answer a;
    if (!s.commit_script.empty()) {
        a = s.commit_script.front();
        s.commit_script.pop_front();
    }
    if (a.reboot_first || s.commit_reboots)
        reboot_locked();
    if (a.code != 0)
        return qz_err_fmt(a.code, "nfs ksv commit failed");
    fake_file &f = s.files[path_of(fh)];
    for (auto &w : f.unstable)
        put_bytes(f.durable, w.offset, w.bytes);
    f.unstable.clear();
    fill_verf(verf, s.boot);
    if (ha_ctx_idx != nullptr)
        *ha_ctx_idx = 0;
    *size_valid = a.no_size ? 0 : 1;
    *size = f.durable.size();
    return nullptr;
}

qz_err_t *qzcl_nfs_sync(struct qzcl_conn *, const qzcl_fh_t *)
{
    std::lock_guard<std::mutex> g(ws().mu);
    return take_failure("sync");
}

qz_err_t *qzcl_nfs_setattr(struct qzcl_conn *, const qzcl_fh_t *fh, const sattr3 *attr)
{
    std::lock_guard<std::mutex> g(ws().mu);
    if (qz_err_t *e = take_failure("setattr"))
        return e;
    if (attr->size.set_it) {
        fake_file &f = ws().files[path_of(fh)];
        f.durable.resize(attr->size.set_size3_u.size);
        f.unstable.clear();
    }
    return nullptr;
}

qz_err_t *qzcl_nfs_get_file_xattr(struct qzcl_conn *, const qzcl_fh_t *fh, const char *name, void **value,
                                  qz_uint32_t *len)
{
    std::lock_guard<std::mutex> g(ws().mu);
    if (qz_err_t *e = take_failure("xattr_get"))
        return e;
    auto &x = ws().files[path_of(fh)].xattrs;
    auto it = x.find(name);
    if (it == x.end())
        return qz_err_fmt(5189, "attribute %s does not exist", name);
    *len = static_cast<qz_uint32_t>(it->second.size());
    *value = qz_malloc(it->second.size() + 1, QZ_MTYPE_BUF);
    std::memcpy(*value, it->second.data(), it->second.size());
    return nullptr;
}

qz_err_t *qzcl_nfs_delete_file_xattr(struct qzcl_conn *, const qzcl_fh_t *fh, const char *name)
{
    std::lock_guard<std::mutex> g(ws().mu);
    if (qz_err_t *e = take_failure("xattr_delete"))
        return e;
    ws().files[path_of(fh)].xattrs.erase(name);
    return nullptr;
}

qz_err_t *qzcl_set_file_xattr(qz_int32_t, qz_int32_t, const char *, const void *, qz_uint32_t, qz_uint32_t)
{
    std::lock_guard<std::mutex> g(ws().mu);
    return take_failure("xattr_set");
}

qz_err_t *qzcl_nfs_access(struct qzcl_conn *, const qzcl_fh_t *, qz_uint32_t)
{
    std::lock_guard<std::mutex> g(ws().mu);
    return take_failure("access");
}

qz_err_t *qzcl_nfs_access_ext(struct qzcl_conn *, const qzcl_fh_t *, qz_uint32_t)
{
    std::lock_guard<std::mutex> g(ws().mu);
    return take_failure("access_ext");
}

qz_err_t *qzcl_nfs_getattr(struct qzcl_conn *, const qzcl_fh_t *fh, qzcl_stat_t *attr)
{
    std::lock_guard<std::mutex> g(ws().mu);
    if (qz_err_t *e = take_failure("getattr"))
        return e;
    fake_file &f = ws().files[path_of(fh)];
    std::memset(attr, 0, sizeof *attr);
    attr->mode = f.dir ? 0x41edu : 0x81a4u;
    attr->size = f.durable.size();
    return nullptr;
}

qz_err_t *qzcl_nfs_create_ext(struct qzcl_conn **, const qzcl_fh_t *parent, const char *name, qz_uint32_t,
                              qz_uint32_t, const void *, qzcl_fh_t *fh)
{
    std::lock_guard<std::mutex> g(ws().mu);
    if (qz_err_t *e = take_failure("create"))
        return e;
    std::string dir = path_of(parent);
    std::string path = dir.empty() ? std::string(name) : dir + "/" + name;
    ws().files[path];
    *fh = fh_for(path);
    return nullptr;
}

qz_err_t *qzcl_nfs_qzp_ha_info(struct qzcl_conn *, qzcl_ha_info_t *info)
{
    std::lock_guard<std::mutex> g(ws().mu);
    if (qz_err_t *e = take_failure("ha_info"))
        return e;
    info->enabled = ws().ha_enabled ? 1 : 0;
    info->buffer_mib = ws().ha_mib;
    return nullptr;
}

qz_err_t *qzcl_qzcp_open(struct qzcl_conn **, const qzcl_fh_t *, qzcl_file_t *, qz_uint32_t)
{
    std::lock_guard<std::mutex> g(ws().mu);
    if (qz_err_t *e = take_failure("qzcp_open"))
        return e;
    return qz_err_fmt(QZ_ERR_OVERFLOW, "no write stream in the fake");
}

qz_err_t *qzcl_resolve_pathname_flags(struct qzcl_conn **, const char *path, qz_uint32_t, qzcl_fh_t *fh)
{
    std::lock_guard<std::mutex> g(ws().mu);
    ws().counts["resolve"]++;
    if (ws().files.find(path) == ws().files.end())
        return qz_err_fmt(QZ_ERR_UNMATCHED, "%s: No such file or directory", path);
    *fh = fh_for(path);
    return nullptr;
}

qz_err_t *qzcl_basename(const char *path, char **dir, char **base)
{
    std::string p(path);
    size_t slash = p.rfind('/');
    *dir = nullptr;
    std::string b = slash == std::string::npos ? p : p.substr(slash + 1);
    *base = static_cast<char *>(qz_malloc(b.size() + 1, QZ_MTYPE_BUF));
    std::memcpy(*base, b.c_str(), b.size() + 1);
    if (slash != std::string::npos && slash > 0) {
        std::string d = p.substr(0, slash);
        *dir = static_cast<char *>(qz_malloc(d.size() + 1, QZ_MTYPE_BUF));
        std::memcpy(*dir, d.c_str(), d.size() + 1);
    }
    return nullptr;
}

qz_err_t *qzcl_nfs_bounce_connection(struct qzcl_conn *conn)
{
    {
        std::lock_guard<std::mutex> g(ws().mu);
        ws().counts["bounce"]++;
        ws().bounced[conn->cd] = true;
    }
    qzcl_fake_fail_polls(conn->cd, 0);
    return nullptr;
}

// ---- Test controls. ----

void qzcl_fake_write_attach(qz_int32_t cd, int default_stability)
{
    fake_client &fc = g_clients[cd];
    std::memset(&fc.cl, 0, sizeof fc.cl);
    fc.cl.cl_ops = &g_ops;
    fc.cd = cd;
    qzcl->conn[cd].nfs_conn.nfs_client = &fc.cl;
    std::lock_guard<std::mutex> g(ws().mu);
    ws().default_stability[cd] = default_stability;
    ws().client_status[cd] = 0;
}

void qzcl_fake_write_reset(void)
{
    std::lock_guard<std::mutex> g(ws().mu);
    write_state &s = ws();
    s.files.clear();
    s.by_fh.clear();
    s.next_fh = 1;
    s.boot = 1;
    s.default_stability.clear();
    s.write_script.clear();
    s.commit_script.clear();
    s.commit_reboots = false;
    s.fail_next.clear();
    s.counts.clear();
    s.async_writes.clear();
    s.in_flight = 0;
    s.ha_enabled = false;
    s.ha_mib = 0;
    s.client_status.clear();
    s.bounced.clear();
    s.hold_replies = false;
}

void qzcl_fake_hold_replies(bool on)
{
    std::lock_guard<std::mutex> g(ws().mu);
    ws().hold_replies = on;
}

void qzcl_fake_add_file(const std::string &path, const std::string &content, bool dir)
{
    std::lock_guard<std::mutex> g(ws().mu);
    fake_file &f = ws().files[path];
    f.durable = content;
    f.dir = dir;
    (void)fh_for(path);
}

bool qzcl_fake_file_exists(const std::string &path)
{
    std::lock_guard<std::mutex> g(ws().mu);
    return ws().files.count(path) != 0;
}

std::string qzcl_fake_file_content(const std::string &path)
{
    std::lock_guard<std::mutex> g(ws().mu);
    auto it = ws().files.find(path);
    return it == ws().files.end() ? std::string() : it->second.durable;
}

void qzcl_fake_script_write(const qzcl_fake_write_answer &a)
{
    std::lock_guard<std::mutex> g(ws().mu);
    ws().write_script.push_back(a);
}

void qzcl_fake_script_commit(const qzcl_fake_commit_answer &a)
{
    std::lock_guard<std::mutex> g(ws().mu);
    ws().commit_script.push_back(a);
}

void qzcl_fake_commit_reboots(bool on)
{
    std::lock_guard<std::mutex> g(ws().mu);
    ws().commit_reboots = on;
}

void qzcl_fake_reboot(void)
{
    std::lock_guard<std::mutex> g(ws().mu);
    reboot_locked();
}

void qzcl_fake_fail_next(const std::string &call, qz_errno_t code)
{
    std::lock_guard<std::mutex> g(ws().mu);
    ws().fail_next[call].push_back(code);
}

void qzcl_fake_set_xattr(const std::string &path, const std::string &name, const std::string &value)
{
    std::lock_guard<std::mutex> g(ws().mu);
    ws().files[path].xattrs[name] = value;
}

bool qzcl_fake_has_xattr(const std::string &path, const std::string &name)
{
    std::lock_guard<std::mutex> g(ws().mu);
    return ws().files[path].xattrs.count(name) != 0;
}

void qzcl_fake_set_ha(bool enabled, qz_uint32_t mib)
{
    std::lock_guard<std::mutex> g(ws().mu);
    ws().ha_enabled = enabled;
    ws().ha_mib = mib;
}

void qzcl_fake_set_client_status(qz_int32_t cd, int status)
{
    std::lock_guard<std::mutex> g(ws().mu);
    ws().client_status[cd] = status;
}

qz_uint64_t qzcl_fake_count(const std::string &call)
{
    std::lock_guard<std::mutex> g(ws().mu);
    return ws().counts[call];
}

std::vector<std::pair<qz_uint64_t, qz_uint32_t>> qzcl_fake_async_writes(void)
{
    std::lock_guard<std::mutex> g(ws().mu);
    return ws().async_writes;
}

size_t qzcl_fake_writes_in_flight(void)
{
    std::lock_guard<std::mutex> g(ws().mu);
    return ws().in_flight;
}
