// What the job tests share: slot 0 connected to the simulated appliance in
// vendor mode, a double of the client core's file records (open files by
// descriptor with their pins), path resolution against the appliance's
// namespace, a real "qzcl cache mutex" and counts of the cache calls, and
// the appliance's job state and call log.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "appliance/qzsim_jobs.h"
#include "appliance/qzsim_query.h"
#include "remote/qzcl_nfs3_files_fixture.h"
#include "remote/qzcl_nfs3_jobs.h"

// One open or claimed file in the double's table. Its address serves as the qzcl_file handle that
// client code passes back, so a record has to stay in place while anyone holds it; std::map keeps
// element addresses stable when other entries come and go.
struct jobs_file {
    int cd = 0;
    qzcl_fh_t fh{};
    qz_uint32_t flags = 0;
    std::string path;
    std::string remote;  // the remote-open host, empty for a local file
    // Raised by get_file and lowered by put_file; the fixture's TearDown expects 0 for each file
    // left in the table.
    int pins = 0;
    // False between remfile_claim and remfile_finish, when the descriptor is already taken but
    // get_file still refuses it.
    bool open = true;
    // A count rather than a flag, so that ending dedup twice on one file shows as 2.
    int dedup_closed = 0;
};

class JobsTest;

// The client core's side of the jobs' table.
struct jobs_core {
    // file_view, conn_of_file and resolve use this without a null check, so it must be set for as
    // long as the double's table is registered.
    static inline JobsTest *t = nullptr;
    // Guards the shape of the map and the handing out of descriptors; put_file and end_dedup
    // change a record without taking it.
    static inline std::mutex files_mu;
    static inline std::map<int, jobs_file> files;
    // Not recursive: a thread between cache_lock and cache_unlock has to call cache_flush_locked,
    // since cache_flush would wait for itself here.
    static inline std::mutex cache_mu;
    static inline int cache_locks = 0, flushes = 0, invalidations = 0, resolves = 0, syncs = 0;
    static inline std::vector<std::string> marks;
    static inline std::vector<qz_uint32_t> resolve_flags_seen;
    // Shared by open_file and remfile_claim, so local and remote files never get the same
    // descriptor within a test: the first is 100, the next 101.
    static inline int next_fd = 100;
    // The members are static and outlive a test, so counts would otherwise carry over into the
    // next one. It takes no lock and must run before a test starts threads.
    static void reset()
    {
        files.clear();
        cache_locks = flushes = invalidations = resolves = syncs = 0;
        marks.clear();
        resolve_flags_seen.clear();
        next_fd = 100;
    }
    static jobs_file *rec(qzcl_file *f) { return reinterpret_cast<jobs_file *>(f); }
    static qz_err_t *get_file(int fd, qzcl_file **out);
    static void put_file(qzcl_file *f) { rec(f)->pins--; }
    static void file_view(qzcl_file *f, qzcl_file_view_t *v);
    static qzcl_conn *conn_of_file(qzcl_file *f);
    static void end_dedup(qzcl_file *f)
    {
        // Clears just the dedup bit; the other open flags still show up in file_view.
        rec(f)->flags &= ~QZCL_JOBS_OF_DEDUP;
        rec(f)->dedup_closed++;
    }
    static qz_err_t *sync_and_commit(qzcl_file *, int)
    {
        syncs++;
        return nullptr;
    }
    static qz_err_t *resolve(qzcl_conn **conn, const char *path, qz_uint32_t flags, qzcl_fh_t *fh);
    static qz_err_t *resolve_follow(int, qzcl_conn **conn, const char *path, qzcl_fh_t *fh)
    {
        // Recorded as a resolution with flags 0, so resolve_flags_seen cannot tell it from a
        // resolve_flags call that passed 0.
        return resolve(conn, path, 0, fh);
    }
    static void cache_lock()
    {
        cache_mu.lock();
        // Counted once the mutex is owned, so the counter is itself protected by it.
        cache_locks++;
    }
    static void cache_unlock() { cache_mu.unlock(); }
    static void cache_flush_locked() { flushes++; }
    static void cache_flush()
    {
        // Takes the mutex directly, so this form raises flushes but leaves cache_locks alone.
        std::lock_guard<std::mutex> g(cache_mu);
        flushes++;
    }
    static void invalidate(qzcl_conn *, const char *, const qzcl_fh_t *) { invalidations++; }
    static void mark(const char *host, const char *path, int flag)
    {
        // Host, path and flag are joined by blanks: host "h", path "t/f" and flag 1 give "h t/f
        // 1".
        marks.push_back(std::string(host) + " " + path + " " + std::to_string(flag));
    }
    static qz_err_t *referral(qzcl_conn *, const qzcl_fh_t *, const char *) { return nullptr; }
    // First step of opening a remote file: reserves descriptor and record before a file handle is
    // known. Either remfile_finish completes the record or remfile_undo takes it out again.
    static qz_err_t *remfile_claim(qzcl_conn *, const char *path, const char *host, qzcl_file **f, int *fd)
    {
        std::lock_guard<std::mutex> g(files_mu);
        const int n = next_fd++;
        jobs_file &r = files[n];
        r.path = path;
        r.remote = host;
        r.flags = 0x202;
        r.open = false;
        *f = reinterpret_cast<qzcl_file *>(&r);
        *fd = n;
        return nullptr;
    }
    static void remfile_finish(qzcl_file *f, const qzcl_fh_t *fh)
    {
        rec(f)->fh = *fh;
        rec(f)->open = true;
    }
    static void remfile_undo(qzcl_file *f)
    {
        std::lock_guard<std::mutex> g(files_mu);
        // Searches by address because the caller passes the handle and not the descriptor. next_fd
        // is not wound back, so a descriptor that was undone is not given out again in the same
        // test.
        for (auto it = files.begin(); it != files.end(); ++it)
            if (&it->second == rec(f)) {
                files.erase(it);
                return;
            }
    }
    // The jobs' calls over the core double's table.
    static void install(qzcl_remote_core_ops_t &o)
    {
        // Replaces just these entries; whatever else the table holds keeps the value copied from
        // the base table.
        o.get_file = get_file;
        o.put_file = put_file;
        o.file_view = file_view;
        o.conn_of_file = conn_of_file;
        o.end_dedup = end_dedup;
        o.sync_file = sync_and_commit;
        o.resolve_flags = resolve;
        o.resolve_follow = resolve_follow;
        o.cache_lock = cache_lock;
        o.cache_unlock = cache_unlock;
        o.cache_flush_locked = cache_flush_locked;
        o.cache_flush = cache_flush;
        o.cache_invalidate_dir = invalidate;
        o.mark_files_under_path = mark;
        o.referral_info = referral;
        o.remfile_claim = remfile_claim;
        o.remfile_finish = remfile_finish;
        o.remfile_undo = remfile_undo;
    }
};

class JobsTest : public FilesTest {
protected:
    void SetUp() override
    {
        FilesTest::SetUp();
        mode(true, 60);
        jobs_core::reset();
        jobs_core::t = this;
        // Read after the base set-up, so the copy starts from the table in force at that point,
        // and TearDown can put the same one back.
        base_ = qzcl_remote_core_ops();
        ops_ = *base_;
        jobs_core::install(ops_);
        qzcl_remote_core_ops_register(&ops_);
        // Drops whatever set-up sent, so a test counts its own calls from zero.
        srv->clear_calls();
    }
    void TearDown() override
    {
        // A pin left over means that some exit path took a file with get_file and did not call
        // put_file.
        for (auto &[fd, f] : jobs_core::files)
            EXPECT_EQ(f.pins, 0) << "fd " << fd;
        // The base table goes back before t is cleared, because the double's functions dereference
        // t.
        qzcl_remote_core_ops_register(base_);
        jobs_core::t = nullptr;
        FilesTest::TearDown();
    }

public:
    qzsim::server &server() { return *srv; }
    qzsim::jobs_settings &js() { return qzsim::jobs(*srv).s; }
    // An open file of slot 0 at "t/<name>" (created with data when absent).
    int open_file(const std::string &name, qz_uint32_t flags, const std::vector<std::uint8_t> &data = {})
    {
        // An existing file keeps its content and data is ignored. That branch goes through
        // jobs_core::resolve, so it also adds one to resolves and a 0 to resolve_flags_seen.
        qzcl_fh_t fh = exists(name) ? resolve_fh("t/" + name) : make_file(name, data);
        std::lock_guard<std::mutex> g(jobs_core::files_mu);
        const int fd = jobs_core::next_fd++;
        jobs_file &r = jobs_core::files[fd];
        r.fh = fh;
        r.flags = flags;
        r.path = "t/" + name;
        return fd;
    }
    qzcl_fh_t resolve_fh(const std::string &path)
    {
        qzcl_fh_t fh{};
        qzcl_conn *c = h();
        qz_err_t *e = jobs_core::resolve(&c, path.c_str(), 0, &fh);
        EXPECT_EQ(e, nullptr);
        return fh;
    }
    static std::string field(const qzsim::call_record &c, const std::string &key)
    {
        const std::string *v = c.arg(key);
        // The marker keeps an argument that was not logged apart from one logged as an empty
        // string.
        return v != nullptr ? *v : std::string("<none>");
    }
    // The next call of the procedure is carried out and its answer lost:
    // the engine reconnects and sends it again.
    int lose_answer(std::uint32_t proc)
    {
        return srv->add_rule(qzsim::fault_rule().call(qzsim::NFS_PROG, proc).first(1).drop_before());
    }
    void restrict_to(const char *su) { qz_safe_strncpy(nc().saved_auth.storage_object, su, 52); }

private:
    const qzcl_remote_core_ops_t *base_ = nullptr;
    qzcl_remote_core_ops_t ops_{};
};

inline qz_err_t *jobs_core::get_file(int fd, qzcl_file **out)
{
    std::lock_guard<std::mutex> g(files_mu);
    auto it = files.find(fd);
    // A claimed file that is not finished gets the same error as an unknown descriptor.
    if (it == files.end() || !it->second.open)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "dfd (%d) not opened", fd);
    it->second.pins++;
    *out = reinterpret_cast<qzcl_file *>(&it->second);
    return nullptr;
}

inline void jobs_core::file_view(qzcl_file *f, qzcl_file_view_t *v)
{
    jobs_file *r = rec(f);
    *v = qzcl_file_view_t{};
    v->conn = t->h();
    v->cd = r->cd;
    v->fh = r->fh;
    v->open_flags = r->flags;
    // Path and host point into the record's own strings, so a view is good only while the record
    // stays in the table and they are unchanged.
    v->path = r->path.c_str();
    v->remote_host = r->remote.empty() ? nullptr : r->remote.c_str();
    v->system_name = "qzr1";
    v->node = "";
}

inline qzcl_conn *jobs_core::conn_of_file(qzcl_file *) { return t->h(); }

inline qz_err_t *jobs_core::resolve(qzcl_conn **, const char *path, qz_uint32_t flags, qzcl_fh_t *fh)
{
    // Counted before the lookup, so failed resolutions are included.
    resolves++;
    resolve_flags_seen.push_back(flags);
    qzsim::fs &f = t->server().namespace_();
    // Held from the walk until the handle is built, so the node is not used outside the
    // namespace's lock.
    std::lock_guard<std::mutex> g(f.mu);
    qzsim::node *n = nullptr;
    // Client paths are relative to the collection: "t/f" is looked up as "/data/col1/t/f".
    if (f.walk(std::string("/data/col1/") + path, &n) != qzsim::S_OK)
        return qz_err_fmt(QZ_ERR_UNMATCHED, "%s not found", path);
    std::uint8_t b[qzsim::FH_SIZE];
    f.make_fh(*n, b);
    fh->len = qzsim::FH_SIZE;
    std::memcpy(fh->data, b, qzsim::FH_SIZE);
    return nullptr;
}
