// The in-memory appliance behind open, the write path and commit (see
// qzcl_nfs_fake.h).  Names, handles and attributes are the path double's
// (qzcl_nfs_fake_paths.cpp, which the real path resolution of the core
// walks); this double keeps the files' bytes and answers the calls that
// carry them.
#include <rpc/rpc.h>

#include <algorithm>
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
// A WRITE answered as unstable. It waits in its file, in the order applied, until a COMMIT copies
// it into the durable bytes or a reboot, failover or change of size drops it.
struct unstable_write {
    qz_uint64_t offset;
    std::string bytes;
};

// A file's bytes at three levels of safety: unstable writes are lost in a reboot, durable bytes
// survive it, and only committed bytes survive a failover.
struct fake_file {
    std::string durable;
    std::string committed; // what an HA partner holds: the bytes at the last COMMIT
    // When the path double's size differs from this, something other than this double changed the
    // size, and file_at brings the bytes into line.
    qz_uint64_t told_size = 0; // the size last given to the path double
    qz_uint64_t length = 0;    // the size written while bytes are not kept
    std::vector<unstable_write> unstable;
    bool dir = false;
    std::map<std::string, std::string> xattrs;
};

// All state of this double, guarded by mu. The helpers that touch it expect the caller to hold mu,
// except failover_now, fake_geterr and complete_write, which lock it themselves.
struct write_state {
    std::mutex mu;
    std::map<std::string, fake_file> files;
    // Given out as the write verifier. Reboots and failovers raise it, which is how a client
    // learns that its unstable writes may be gone.
    qz_uint64_t boot = 1;
    std::map<qz_int32_t, int> default_stability;
    std::deque<qzcl_fake_write_answer> write_script;
    std::deque<qzcl_fake_commit_answer> commit_script;
    bool commit_reboots = false;
    std::map<std::string, std::deque<qz_errno_t>> fail_next;
    std::map<std::string, qz_uint64_t> counts;
    std::vector<std::pair<qz_uint64_t, qz_uint32_t>> async_writes;
    // Raised at an asynchronous send and lowered when the reply is delivered, so a held reply
    // still counts.
    size_t in_flight = 0;
    bool ha_enabled = false;
    qz_uint32_t ha_mib = 0;
    std::map<qz_int32_t, int> client_status;
    bool hold_replies = false;
    bool keep_bytes = true;
    // The handles the path double gave, by their bytes, and the path they
    // name; the export root's is "".
    std::map<std::string, std::string> paths_by_handle;
    qzcl_fh_t root_fh{};
    qz_int32_t attached_cd = -1;
    // Subtracted from the path double's LOOKUP count when a test asks for "resolve".
    qz_uint64_t own_lookups = 0; // this double's, not the core's
    // Failovers due, by call name: the number of calls of that name to
    // let pass first.
    std::map<std::string, std::deque<int>> failovers;
    qz_uint64_t failovers_done = 0;
    // INCLUDE.
    qz_uint64_t include_max = 1048576;
    qz_uint32_t next_stream = 7;
    std::deque<qz_uint64_t> include_short;
    std::vector<qzcl_fake_include_call> includes;
    std::vector<qzcl_fake_ha_request> ha_requests;
    qz_uint64_t failover_time = 1000;
};

write_state &ws()
{
    static write_state s;
    return s;
}

// Fake RPC clients: only their error status is read.
struct fake_client {
    // Must stay the first member: fake_geterr casts the CLIENT pointer back to the whole struct.
    CLIENT cl;
    qz_int32_t cd;
};
// Static storage, because the connections keep pointers to these clients.
fake_client g_clients[QZCL_MAX_CONNS];

void fake_geterr(CLIENT *cl, struct rpc_err *e)
{
    auto *fc = reinterpret_cast<fake_client *>(cl);
    // Takes mu, so the error status must not be asked for while this double's lock is held.
    std::lock_guard<std::mutex> g(ws().mu);
    e->re_status = static_cast<enum clnt_stat>(ws().client_status[fc->cd]);
}
using clnt_ops_t = std::remove_const_t<std::remove_pointer_t<decltype(CLIENT::cl_ops)>>;
// Every operation but cl_geterr stays null, so such a client can report its error status but
// cannot carry a call.
clnt_ops_t g_ops = [] {
    clnt_ops_t o;
    std::memset(&o, 0, sizeof o);
    o.cl_geterr = fake_geterr;
    return o;
}();

qz_err_t *take_failure(const std::string &call)
{
    // Counts the call whether or not it fails, then uses up one scripted code. Codes for the same
    // name fail successive calls in the order they were added. The caller holds mu.
    write_state &s = ws();
    s.counts[call]++;
    auto it = s.fail_next.find(call);
    if (it == s.fail_next.end() || it->second.empty())
        return nullptr;
    qz_errno_t code = it->second.front();
    it->second.pop_front();
    return qz_err_fmt(code, "fake %s failed", call.c_str());
}

std::string key_of(const qzcl_fh_t *fh)
{
    // A length beyond the handle's storage is cut to it, so the key never reads past the data.
    size_t n = fh->len <= sizeof fh->data ? fh->len : sizeof fh->data;
    return std::string(reinterpret_cast<const char *>(fh->data), n);
}

// The path double's handle of a path, by a LOOKUP of the whole path from
// the export root; false when it has no such object.
bool lookup_handle(const std::string &path, qzcl_fh_t *fh)
{
    write_state &s = ws();
    *fh = s.root_fh;
    // The export root needs no LOOKUP: its handle was copied when the connection was attached.
    if (path.empty())
        return true;
    if (qzcl_nfs_lookup == nullptr || s.attached_cd < 0)
        return false;
    qzcl_conn_t *c = &qzcl->conn[s.attached_cd];
    // Counted before the call, so failed LOOKUPs are taken off the total too. The LOOKUP runs with
    // mu held and must not come back into a function here that locks it.
    s.own_lookups++;
    qz_err_t *e = qzcl_nfs_lookup(&c, fh, path.c_str());
    if (e == nullptr)
        s.paths_by_handle[key_of(fh)] = path;
    return e == nullptr;
}

// The path a handle names: the handles seen so far, else a LOOKUP of each
// file this double knows.
std::string path_of(const qzcl_fh_t *fh)
{
    write_state &s = ws();
    auto it = s.paths_by_handle.find(key_of(fh));
    if (it != s.paths_by_handle.end())
        return it->second;
    // The LOOKUPs in this loop add to paths_by_handle, not to files, so the iteration stays valid.
    // The handles they find answer later calls directly.
    for (auto &[p, f] : s.files) {
        qzcl_fh_t h;
        if (lookup_handle(p, &h) && key_of(&h) == key_of(fh))
            return p;
    }
    return std::string();
}

// A SETATTR of the size through the path double truncates or extends the
// bytes too (and forgets what was not committed).
fake_file &file_at(const std::string &path)
{
    // Makes the entry when the path is new. With 100 as the size last told and a node now at 40,
    // the durable bytes are cut to 40 and the unstable writes dropped. A new entry whose node says
    // 10 starts as ten zero bytes.
    fake_file &f = ws().files[path];
    if (qzcl_pfake_node *n = qzcl_pfake_find(path); n != nullptr && n->size != f.told_size) {
        f.durable.resize(n->size, '\0');
        f.unstable.clear();
        f.told_size = n->size;
        f.length = std::min(f.length, n->size);
    }
    return f;
}

// Bytes kept or only their extent, whichever is larger.
qz_uint64_t size_of(const fake_file &f) { return std::max<qz_uint64_t>(f.durable.size(), f.length); }

void tell_size(const std::string &path, fake_file &f)
{
    // Both sides are set together; otherwise the next file_at would take this double's own growth
    // for a SETATTR.
    f.told_size = size_of(f);
    if (qzcl_pfake_node *n = qzcl_pfake_find(path))
        n->size = f.told_size;
}

void put_bytes(std::string &dst, qz_uint64_t offset, const std::string &bytes)
{
    // A gap is filled with zeros: three bytes at offset 6 of a 4-byte string make it 9 long, with
    // bytes 4 and 5 zero.
    if (dst.size() < offset + bytes.size())
        dst.resize(offset + bytes.size(), '\0');
    std::memcpy(&dst[offset], bytes.data(), bytes.size());
}

void reboot_locked()
{
    // Unlike a failover, a reboot leaves the durable bytes alone. The caller holds mu.
    write_state &s = ws();
    s.boot++;
    for (auto &[p, f] : s.files)
        f.unstable.clear();
}

// The HA partner takes over: a new verifier, and every file back to what
// its last COMMIT made durable.
void failover_locked()
{
    write_state &s = ws();
    s.boot++;
    s.failovers_done++;
    for (auto &[p, f] : s.files) {
        if (f.dir)
            continue;
        f.unstable.clear();
        // Synchronous writes and included data that came after the last COMMIT are lost here, not
        // only the unstable writes.
        f.durable = f.committed;
        tell_size(p, f);
    }
}

// True when this call is the one a failover was scripted for: the
// failover happened and the recovery ran, as the call engine runs it
// (outside this double's lock).
bool failover_now(const std::string &call, struct qzcl_conn *conn)
{
    {
        std::lock_guard<std::mutex> g(ws().mu);
        auto it = ws().failovers.find(call);
        if (it == ws().failovers.end() || it->second.empty())
            return false;
        // A pass count of 2 lets two calls through, going to 1 and then 0, and the third fails
        // over. A later entry for the same name starts counting only after that.
        if (it->second.front() > 0) {
            it->second.front()--;
            return false;
        }
        it->second.pop_front();
        failover_locked();
    }
    // Run after mu is released, because the recovery can call back into functions here that lock
    // it.
    qzcl_HA_recovery(conn->nv->host);
    return true;
}

// The bytes a reader sees now: durable ones with the unstable writes over them.
std::string view_of(const fake_file &f)
{
    // Works on a copy, so the file is unchanged. The writes go on in the order applied, and the
    // later one wins where they overlap.
    std::string v = f.durable;
    for (const auto &w : f.unstable)
        put_bytes(v, w.offset, w.bytes);
    return v;
}

// Applies one WRITE; the stability answered (RFC 1813).
qz_uint32_t apply_write(const std::string &path, qz_uint64_t offset, const std::string &bytes,
                        const qzcl_fake_write_answer &a, qz_int32_t cd)
{
    write_state &s = ws();
    // The reboot comes before the write is stored: earlier unstable writes are lost, but this one
    // belongs to the new boot and stays.
    if (a.reboot_first)
        reboot_locked();
    // A scripted stability of 0 or more wins; a negative one falls back to the connection's
    // default.
    int stab = a.stability >= 0 ? a.stability : s.default_stability[cd];
    fake_file &f = file_at(path);
    // Both synchronous levels reach the durable bytes at once, and the path double learns the new
    // size. An unstable write leaves that size as it was until a COMMIT.
    if (stab == QZCL_FILE_SYNC || stab == QZCL_DATA_SYNC) {
        put_bytes(f.durable, offset, bytes);
        tell_size(path, f);
    } else {
        f.unstable.push_back({offset, bytes});
    }
    return static_cast<qz_uint32_t>(stab);
}

// A WRITE whose bytes are not kept: only the file's extent grows.
qz_uint32_t drop_write(const std::string &path, qz_uint64_t end, const qzcl_fake_write_answer &a, qz_int32_t cd)
{
    write_state &s = ws();
    if (a.reboot_first)
        reboot_locked();
    int stab = a.stability >= 0 ? a.stability : s.default_stability[cd];
    fake_file &f = file_at(path);
    // Grows for unstable writes too, while the path double hears of the size only after a
    // synchronous one or at the next COMMIT.
    f.length = std::max(f.length, end);
    if (stab == QZCL_FILE_SYNC || stab == QZCL_DATA_SYNC)
        tell_size(path, f);
    return static_cast<qz_uint32_t>(stab);
}

// Synchronous and asynchronous writes draw on the same script. An empty one gives the default
// answer.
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
// All that is needed to answer a write later. The bytes are a copy taken at the send, so the
// closure does not read the caller's buffer.
struct async_write {
    qz_int32_t cd;
    std::string path, bytes;
    qz_uint32_t count;
    qz_uint64_t offset;
    qz_uint64_t gen; // the connection's reconnect count at the send
    qzcl_fake_write_answer answer;
    qzcl_write_cb_t cb;
    void *ctx;
};

qz_uint64_t reconnects(qz_int32_t cd)
{
    // An atomic load, because the counter belongs to the connection and is not guarded by mu.
    return __atomic_load_n(&qzcl->conn[cd].nfs_conn.reconnect_gen, __ATOMIC_ACQUIRE);
}

// Runs inside a poll; a held reply waits for a later poll.
void complete_write(std::shared_ptr<async_write> w)
{
    qz_uint32_t stab = 0, count = 0;
    qz_uint64_t verf = 0;
    qzcl_fake_write_answer a = w->answer;
    {
        std::lock_guard<std::mutex> g(ws().mu);
        // A reset connection fails every call that was out on it.
        bool bounced = reconnects(w->cd) != w->gen;
        // The closure queues itself again at each poll until the hold ends. A reconnect breaks the
        // hold, so that a reset call fails instead of waiting.
        if (ws().hold_replies && !bounced) {
            qzcl_fake_queue_completion(w->cd, [w] { complete_write(w); });
            return;
        }
        ws().in_flight--;
        // Overrides the scripted answer, and nothing is applied to the file.
        if (bounced)
            a.rpc_status = RPC_CANTRECV;
        if (a.rpc_status == 0 && a.nfs_status == 0) {
            // A count of 100 with short_by 30 applies and reports the first 70 bytes.
            count = w->count - a.short_by;
            stab = ws().keep_bytes ? apply_write(w->path, w->offset, w->bytes.substr(0, count), a, w->cd)
                                   : drop_write(w->path, w->offset + count, a, w->cd);
        }
        // Read after the write is applied, so a reboot scripted for this write already shows in
        // its own verifier.
        verf = ws().boot;
    }
    // Called without mu, since the callback may go on to send another write.
    w->cb(w->ctx, static_cast<qz_uint32_t>(a.rpc_status), a.nfs_status, stab, count, &verf);
}
} // namespace

qz_err_t *qzcl_nfs_write_remote_async(qzcl_file_t *file, const void *data, qz_uint32_t count, qz_uint64_t offset,
                                      qz_uint32_t /*stable*/, qz_uint32_t /*kind*/, qzcl_write_cb_t cb, void *arg)
{
    auto w = std::make_shared<async_write>();
    w->cd = static_cast<qz_int32_t>(file->nv->cd);
    w->count = count;
    w->offset = offset;
    // Taken at the send, so any reconnect before the completion shows as a different count.
    w->gen = reconnects(w->cd);
    w->cb = cb;
    w->ctx = arg;
    {
        std::lock_guard<std::mutex> g(ws().mu);
        ws().counts["write_async"]++;
        ws().async_writes.emplace_back(offset, count);
        ws().in_flight++;
        w->path = path_of(&file->nv->fh);
        // Fixed at the send: scripted answers follow the order of sending, however long a reply is
        // held. Failures arrive through the callback, as the function itself returns null.
        w->answer = next_write_answer();
        if (ws().keep_bytes)
            w->bytes.assign(static_cast<const char *>(data), count);
    }
    qzcl_fake_queue_completion(w->cd, [w] { complete_write(w); });
    return nullptr;
}

qz_err_t *qzcl_nfs_write_remote(struct qzcl_conn **conn, const qzcl_fh_t *fh, qzcl_file_t *, const void *data,
                                qz_uint32_t count, qz_uint64_t offset, qz_uint32_t *stable, qz_uint32_t,
                                qz_uint32_t *bytes, qz_uint64_t *verf)
{
    *bytes = 0;
    // A failover answered as the engine turns it: status 0, nothing written.
    if (failover_now("write", *conn)) {
        // Counted here because this path returns before take_failure. The caller sees success with
        // 0 bytes and a new verifier.
        std::lock_guard<std::mutex> g(ws().mu);
        ws().counts["write"]++;
        *stable = 1;
        *verf = ws().boot;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(ws().mu);
    if (qz_err_t *e = take_failure("write"))
        return e;
    qzcl_fake_write_answer a = next_write_answer();
    if (a.rpc_status != 0)
        return qz_err_fmt(QZ_ERR_RPC_CONN_FAIL, "fake write rpc status %d", a.rpc_status);
    if (a.nfs_status != 0)
        return qz_err_fmt(QZ_ERR_SYSTEM, "nfs write remote failed (nfs: %u)", a.nfs_status);
    *bytes = count - a.short_by;
    // Only the bytes left after short_by are stored, and they are kept even when keep_bytes is
    // off. The stable flag becomes 1 for FILE_SYNC alone, although DATA_SYNC is stored as durable
    // as well.
    qz_uint32_t stab = apply_write(path_of(fh), offset, std::string(static_cast<const char *>(data), *bytes), a,
                                   (*conn)->cd);
    *stable = stab == QZCL_FILE_SYNC ? 1 : 0;
    *verf = ws().boot;
    return nullptr;
}

qz_err_t *qzcl_nfs_ksv_commit(struct qzcl_conn **conn, const qzcl_fh_t *fh, qz_uint64_t *verf, qz_uint32_t *option,
                              qz_uint32_t *size_valid, qz_uint64_t *size)
{
    if (failover_now("commit", *conn)) {
        // The commit script is not used up by a failover, and the file has already gone back to
        // its last committed bytes.
        std::lock_guard<std::mutex> g(ws().mu);
        ws().counts["commit"]++;
        return qz_err_fmt(5549, "HA failover");
    }
    std::lock_guard<std::mutex> g(ws().mu);
    write_state &s = ws();
    s.counts["commit"]++;
    // Sent or not, the include stream is used up.
    if (option != nullptr)
        *option = 0;
    qzcl_fake_commit_answer a;
    if (!s.commit_script.empty()) {
        a = s.commit_script.front();
        s.commit_script.pop_front();
    }
    // A reboot here drops the unstable writes before they can be copied. The call may still
    // succeed, and only the changed verifier tells the caller to write them again.
    if (a.reboot_first || s.commit_reboots)
        reboot_locked();
    if (a.code != 0)
        return qz_err_fmt(a.code, "nfs ksv commit failed");
    std::string path = path_of(fh);
    fake_file &f = file_at(path);
    // Copied in the order they were applied, so overlapping writes end up as view_of showed them.
    for (auto &w : f.unstable)
        put_bytes(f.durable, w.offset, w.bytes);
    f.unstable.clear();
    // The snapshot a failover returns to; COMMIT is the one call of the core that renews it.
    f.committed = f.durable;
    tell_size(path, f);
    *verf = s.boot;
    // The size is given only when both pointers are there. With no_size set, the reply marks it as
    // not valid and gives 0.
    if (size_valid != nullptr && size != nullptr) {
        *size_valid = a.no_size ? 0 : 1;
        *size = a.no_size ? 0 : size_of(f);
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
    // The allocation has one byte more than the value, so an empty value still gets a buffer. That
    // byte is not written, so the length has to come from len.
    std::memcpy(*value, it->second.data(), it->second.size());
    return nullptr;
}

qz_err_t *qzcl_nfs_delete_file_xattr(struct qzcl_conn *, const qzcl_fh_t *fh, const char *name)
{
    std::lock_guard<std::mutex> g(ws().mu);
    if (qz_err_t *e = take_failure("xattr_delete"))
        return e;
    // Deleting a name that is not there succeeds.
    ws().files[path_of(fh)].xattrs.erase(name);
    return nullptr;
}

qz_err_t *qzcl_set_file_xattr(qz_int32_t, qz_int32_t, const char *, const void *, qz_uint32_t, qz_uint32_t)
{
    // Stores nothing: the call is counted and may fail, but the attribute does not appear in the
    // file's list.
    std::lock_guard<std::mutex> g(ws().mu);
    return take_failure("xattr_set");
}

qz_err_t *qzcl_nfs_create_ext(struct qzcl_conn **, const qzcl_fh_t *parent, const char *name, qz_uint32_t,
                              qz_uint32_t, const qzcl_create_attr_t *, qzcl_fh_t *fh)
{
    std::lock_guard<std::mutex> g(ws().mu);
    if (qz_err_t *e = take_failure("create"))
        return e;
    std::string dir = path_of(parent);
    // A parent "a/b" and the name "c" give "a/b/c"; in the export root the path is the name alone.
    std::string path = dir.empty() ? std::string(name) : dir + "/" + name;
    // An existing object is kept, so creating over it succeeds and gives its handle.
    if (qzcl_pfake_find(path) == nullptr)
        qzcl_pfake_file(path);
    if (!lookup_handle(path, fh))
        return qz_err_fmt(QZ_ERR_UNMATCHED, "%s: not created", path.c_str());
    (void)file_at(path);
    return nullptr;
}

qz_err_t *qzcl_nfs_qzp_ha_info(struct qzcl_conn *, qzcl_ha_info_t *info)
{
    std::lock_guard<std::mutex> g(ws().mu);
    if (qz_err_t *e = take_failure("ha_info"))
        return e;
    info->local_state = ws().ha_enabled ? 1 : 0;  // the word the core reads as HA enabled
    info->enabled = ws().ha_mib;                 // and as the buffer size
    return nullptr;
}

qz_err_t *qzcl_qzcp_open(struct qzcl_conn **, qzcl_fh_t *, qzcl_file_t *, qz_uint32_t)
{
    std::lock_guard<std::mutex> g(ws().mu);
    // Never gives a stream: the result is a scripted code or the overflow error below.
    if (qz_err_t *e = take_failure("qzcp_open"))
        return e;
    return qz_err_fmt(QZ_ERR_OVERFLOW, "no write stream in the fake");
}

// ---- Test controls. ----

namespace {
// The calls the path double answers (and counts) for this one.
bool answered_by_paths(const std::string &call)
{
    // Failures and counts for these names go to the path double, so a name listed here never
    // reaches this double's own tables.
    static const char *const kPaths[] = {"access", "access_ext", "getattr", "setattr", "sync", "lookup", "bounce"};
    for (const char *p : kPaths)
        if (call == p)
            return true;
    return false;
}
} // namespace

void qzcl_fake_write_attach(qz_int32_t cd, int default_stability)
{
    // The connection must have its root handle before this runs, since it is copied below. When
    // several connections are attached, the last one carries this double's own LOOKUPs.
    fake_client &fc = g_clients[cd];
    std::memset(&fc.cl, 0, sizeof fc.cl);
    fc.cl.cl_ops = &g_ops;
    fc.cd = cd;
    qzcl->conn[cd].nfs_conn.nfs_client = &fc.cl;
    std::lock_guard<std::mutex> g(ws().mu);
    ws().default_stability[cd] = default_stability;
    ws().client_status[cd] = 0;
    ws().attached_cd = cd;
    ws().root_fh = qzcl->conn[cd].nv->root_fh;
    ws().paths_by_handle[key_of(&ws().root_fh)] = "";
}

void qzcl_fake_write_reset(void)
{
    // Done before mu is taken. Afterwards no connection is attached, so paths other than the root
    // resolve only after a new qzcl_fake_write_attach.
    qzcl_pfake_reset();
    std::lock_guard<std::mutex> g(ws().mu);
    write_state &s = ws();
    s.files.clear();
    s.paths_by_handle.clear();
    s.root_fh = {};
    s.attached_cd = -1;
    s.own_lookups = 0;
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
    s.hold_replies = false;
    s.keep_bytes = true;
    s.failovers.clear();
    s.failovers_done = 0;
    s.include_max = 1048576;
    s.next_stream = 7;
    s.include_short.clear();
    s.includes.clear();
    s.ha_requests.clear();
    s.failover_time = 1000;
}

void qzcl_fake_keep_bytes(bool on)
{
    // Change it with no asynchronous writes in flight: it is read at the send, to copy the bytes,
    // and again at completion, to apply them.
    std::lock_guard<std::mutex> g(ws().mu);
    ws().keep_bytes = on;
}

void qzcl_fake_hold_replies(bool on)
{
    std::lock_guard<std::mutex> g(ws().mu);
    ws().hold_replies = on;
}

void qzcl_fake_add_file(const std::string &path, const std::string &content, bool dir)
{
    std::lock_guard<std::mutex> g(ws().mu);
    if (dir)
        qzcl_pfake_dir(path);
    else
        qzcl_pfake_file(path, content.size());
    // Goes to the map directly: file_at would see the new node size and resize the old content
    // first.
    fake_file &f = ws().files[path];
    f.durable = content;
    // Content set by a test counts as committed, so a failover keeps it.
    f.committed = content;
    f.told_size = content.size();
    f.unstable.clear();
    f.dir = dir;
    // Done for its effect: it records the handle, so path_of later finds the path without a
    // search.
    qzcl_fh_t fh;
    (void)lookup_handle(path, &fh);
}

bool qzcl_fake_file_exists(const std::string &path)
{
    return qzcl_pfake_find(path) != nullptr;
}

std::string qzcl_fake_file_content(const std::string &path)
{
    std::lock_guard<std::mutex> g(ws().mu);
    // Checked first, because file_at would make an entry for an unknown path. The result leaves
    // out unstable writes, which qzcl_fake_file_view includes.
    if (ws().files.count(path) == 0)
        return std::string();
    return file_at(path).durable;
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
    // Holds for every COMMIT until switched off, while reboot_first in a script affects one.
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
    // Calls the path double answers have to fail there; the rest add a code to this double's own
    // queue.
    if (answered_by_paths(call)) {
        qzcl_pfake_fail(call, code, 1);
        return;
    }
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
    // The path resolution's LOOKUPs.
    if (call == "resolve") {
        // With 5 LOOKUPs in all, 2 of them made here to find handles, the answer is 3.
        qz_uint64_t all = static_cast<qz_uint64_t>(qzcl_pfake_count("lookup"));
        std::lock_guard<std::mutex> g(ws().mu);
        return all - ws().own_lookups;
    }
    if (answered_by_paths(call))
        return static_cast<qz_uint64_t>(qzcl_pfake_count(call));
    std::lock_guard<std::mutex> g(ws().mu);
    return ws().counts[call];
}

std::vector<std::pair<qz_uint64_t, qz_uint32_t>> qzcl_fake_async_writes(void)
{
    // In the order sent, with the counts asked for, so writes that failed or came out short are
    // listed in full.
    std::lock_guard<std::mutex> g(ws().mu);
    return ws().async_writes;
}

size_t qzcl_fake_writes_in_flight(void)
{
    std::lock_guard<std::mutex> g(ws().mu);
    return ws().in_flight;
}

// ---- INCLUDE, failovers ----

qz_err_t *qzcl_nfs_include(struct qzcl_conn **conn, const qzcl_fh_t *fh, const qzcl_fh_t *from_fh,
                           qz_uint64_t to_offset, qz_uint32_t flags, qz_uint32_t *stream, qz_uint32_t n_ext,
                           const qzp_extent *ext, qz_uint32_t *checksum, qz_uint64_t *result1, qz_uint64_t *result2,
                           qz_uint64_t *max_len, qz_uint32_t *counter)
{
    // Cleared first, so a call that fails or meets a failover reports 0 bytes included.
    if (result1 != nullptr)
        *result1 = 0;
    qzcl_fake_include_call call;
    call.offset = to_offset;
    call.flags = flags;
    call.count = n_ext;
    // The counter's value before it is raised below. The raise happens even when the call then
    // fails.
    call.seq = counter != nullptr ? *counter : 0;
    call.stream = stream != nullptr ? *stream : 0;
    for (qz_uint32_t i = 0; i < n_ext; i++)
        call.length += ext[i].length;
    if (counter != nullptr)
        (*counter)++;
    // Calls without extents neither trigger a scripted failover nor use up its pass count.
    if (n_ext != 0 && failover_now("include", *conn)) {
        std::lock_guard<std::mutex> g(ws().mu);
        ws().counts["include"]++;
        // A failover looks like success to the caller: 0 bytes done and the new verifier. The
        // record is marked so that tests can tell it apart.
        call.failover = true;
        ws().includes.push_back(call);
        if (result2 != nullptr)
            *result2 = ws().boot;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(ws().mu);
    write_state &s = ws();
    // A call failed by script returns before it is recorded, so it is counted but not in the list
    // of includes.
    if (qz_err_t *e = take_failure("include"))
        return e;
    // Bit 0x40 gives the caller a new stream number, and bit 0x8 the longest length allowed. Both
    // work without extents.
    if ((flags & 0x40u) && stream != nullptr)
        *stream = s.next_stream++;
    if ((flags & 0x8u) && max_len != nullptr)
        *max_len = s.include_max;
    if (checksum != nullptr)
        *checksum = 0;
    qz_uint64_t done = 0;
    if (n_ext != 0) {
        qz_uint64_t short_by = 0;
        if (!s.include_short.empty()) {
            short_by = s.include_short.front();
            s.include_short.pop_front();
        }
        std::string to = path_of(fh), from = path_of(from_fh);
        // Taken as a copy with the source's unstable writes over it, so writing to the same file
        // below does not change what is read.
        std::string src = view_of(file_at(from));
        std::string bytes;
        for (qz_uint32_t i = 0; i < n_ext; i++) {
            // Starts as zeros, so what lies past the end of the source reads as zero. From a
            // source of 10 bytes, 5 bytes at offset 8 give two real bytes and three zeros.
            std::string piece(ext[i].length, '\0');
            if (ext[i].from_offset < src.size())
                piece.replace(0, std::min<size_t>(ext[i].length, src.size() - ext[i].from_offset),
                              src.substr(ext[i].from_offset, ext[i].length));
            bytes += piece;
        }
        // Limited to what was gathered, so the length below cannot wrap below zero.
        if (short_by > bytes.size())
            short_by = bytes.size();
        bytes.resize(bytes.size() - short_by);
        done = bytes.size();
        // Included data is durable at once, but an HA partner holds it
        // only from the next COMMIT on.
        fake_file &tf = file_at(to);
        put_bytes(tf.durable, to_offset, bytes);
        tell_size(to, tf);
    }
    s.includes.push_back(call);
    if (result1 != nullptr)
        *result1 = done;
    if (result2 != nullptr)
        *result2 = s.boot;
    return nullptr;
}

qz_err_t *qzcl_nfs_relocate_file(struct qzcl_conn **, const qzcl_fh_t *, const qzcl_fh_t *)
{
    std::lock_guard<std::mutex> g(ws().mu);
    // Counts or fails the call and moves nothing.
    return take_failure("relocate");
}

void qzcl_fake_failover_at(const std::string &call, int pass)
{
    // Each entry is used once, so a test adds one for each failover it wants.
    std::lock_guard<std::mutex> g(ws().mu);
    ws().failovers[call].push_back(pass);
}

void qzcl_fake_failover(void)
{
    std::lock_guard<std::mutex> g(ws().mu);
    // Changes the state only. Unlike a scripted failover it does not run the core's recovery.
    failover_locked();
}

qz_uint64_t qzcl_fake_failovers(void)
{
    std::lock_guard<std::mutex> g(ws().mu);
    return ws().failovers_done;
}

void qzcl_fake_set_include_max(qz_uint64_t bytes)
{
    std::lock_guard<std::mutex> g(ws().mu);
    ws().include_max = bytes;
}

void qzcl_fake_short_include(qz_uint64_t short_by)
{
    std::lock_guard<std::mutex> g(ws().mu);
    // Used up one per INCLUDE that has extents, in the order added.
    ws().include_short.push_back(short_by);
}

std::vector<qzcl_fake_include_call> qzcl_fake_includes(void)
{
    std::lock_guard<std::mutex> g(ws().mu);
    return ws().includes;
}

std::string qzcl_fake_file_view(const std::string &path)
{
    std::lock_guard<std::mutex> g(ws().mu);
    if (ws().files.count(path) == 0)
        return std::string();
    return view_of(file_at(path));
}

qz_err_t *qzcl_qzcp_ha_recovery(struct qzcl_conn **, qz_uint32_t, qz_uint32_t *indexes, qz_uint32_t option)
{
    std::lock_guard<std::mutex> g(ws().mu);
    qzcl_fake_ha_request r;
    r.option = option;
    r.index = indexes != nullptr ? *indexes : 0;
    // Recorded before the scripted failure is looked up, so requests that fail are listed too.
    ws().ha_requests.push_back(r);
    if (qz_err_t *e = take_failure("ha_recovery"))
        return e;
    return nullptr;
}

qz_err_t *qzcl_qzcp_ha_failover_time(struct qzcl_conn **, qz_uint64_t *time)
{
    std::lock_guard<std::mutex> g(ws().mu);
    if (qz_err_t *e = take_failure("failover_time"))
        return e;
    *time = ws().failover_time;
    return nullptr;
}

std::vector<qzcl_fake_ha_request> qzcl_fake_ha_requests(void)
{
    std::lock_guard<std::mutex> g(ws().mu);
    return ws().ha_requests;
}

void qzcl_fake_set_failover_time(qz_uint64_t t)
{
    std::lock_guard<std::mutex> g(ws().mu);
    ws().failover_time = t;
}
