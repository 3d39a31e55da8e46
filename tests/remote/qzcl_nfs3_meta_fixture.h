// What the metadata, retention, token and snapshot tests share: slot 0 on
// the simulated appliance in vendor mode, and the client core's open files,
// path resolution (through the appliance's own namespace) and handle cache
// registered beside the core double, counting pins, resolutions and the
// cache mutex (and whether a resolution ran while it was held).
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "appliance/qzsim_meta.h"
#include "remote/qzcl_nfs3_files_fixture.h"
#include "remote/qzcl_nfs3_meta.h"
#include "remote/qzcl_remote_ops.h"

// The core table takes plain functions, so the static callbacks below find the running test
// through self_ and keep their counts in its public members, where tests read them directly.
class MetaTest : public FilesTest {
protected:
    struct open_file {
        qzcl_fh_t fh{};
        qz_uint32_t flags = 0x3;
    };

    void SetUp() override
    {
        FilesTest::SetUp();
        mode(true, 60);
        self_ = this;
        base_ = qzcl_remote_core_ops();
        // Starting from a copy keeps the base entries that are not replaced and leaves the base
        // table itself untouched for TearDown.
        ops_ = *base_;
        ops_.get_file = get_file;
        ops_.put_file = put_file;
        ops_.file_view = file_view;
        ops_.sync_file = sync_file;
        ops_.resolve_flags = resolve_flags;
        ops_.resolve_follow = resolve_follow;
        ops_.cache_lock = cache_lock;
        ops_.cache_unlock = cache_unlock;
        ops_.cache_flush_locked = cache_flush_locked;
        ops_.cache_remove = cache_remove;
        ops_.referral_redirect = referral_redirect;
        qzcl_remote_core_ops_register(&ops_);
        // The connect's capability record, kept for the slot to free, and
        // a copy of it announcing tags in its place.
        connect_info_ = core->slot(0).server_info;
        // Without a record from the connect, info_ stays zeroed and announces nothing but the tag
        // bit set below.
        if (connect_info_ != nullptr)
            info_ = *connect_info_;
        info_.w[QZCL_SERVER_INFO_CAP_WORD] |= QZCL_MDTAG_CAP_BIT;
        // The slot now points into this fixture object, which it must not free; TearDown has to
        // swap the connect's record back first.
        core->slot(0).server_info = &info_;
    }
    void TearDown() override
    {
        EXPECT_EQ(file_pins, 0) << "every exit releases the files it pinned";
        EXPECT_FALSE(cache_held) << "the cache mutex is released on every exit";
        // Must come before FilesTest::TearDown, so that the slot frees the record it was given at
        // connect and not the member info_.
        core->slot(0).server_info = connect_info_;
        qzcl_remote_core_ops_register(base_);
        self_ = nullptr;
        FilesTest::TearDown();
    }

public:
    qzsim::meta_settings &m() { return qzsim::meta(*srv).s; }
    void restrict_to(const char *su) { qz_safe_strncpy(nc().saved_auth.storage_object, su, 52); }

    // An open file of the test directory ("t/<name>"), by descriptor.
    int open(const std::string &name, const std::vector<std::uint8_t> &data = {}, qz_uint32_t flags = 0x3)
    {
        open_file f;
        f.fh = make_file(name, data);
        f.flags = flags;
        const int fd = next_fd_++;
        // Map elements do not move, so a handle from get_file stays valid while further files are
        // opened.
        files_[fd] = f;
        return fd;
    }
    int open_dir()
    {
        open_file f;
        f.fh = dir;
        f.flags = 0x8 | 0x1;
        const int fd = next_fd_++;
        files_[fd] = f;
        return fd;
    }
    // Returns null when the path does not exist. The lock is released on return, so the node may
    // be used only while nothing can remove it from the namespace.
    qzsim::node *node_of(const std::string &path)
    {
        qzsim::fs &f = srv->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *n = nullptr;
        return f.walk("/data/col1/" + path, &n) == qzsim::S_OK ? n : nullptr;
    }
    // The calls of a procedure since the last clear.
    size_t sent(std::uint32_t proc) { return calls_of(proc).size(); }

    int file_pins = 0, syncs = 0, flushes = 0;
    // Once set, resolved_under_cache stays true for the rest of the test, so a single resolution
    // under the mutex is enough to show.
    bool cache_held = false, resolved_under_cache = false;
    int cache_locks = 0;
    // A resolve_flags call with flags 0 on "t/f" is kept as "0 t/f"; resolve_follow on the same
    // path is kept as "100 t/f".
    std::vector<std::string> resolves;  // "flags path"
    std::vector<std::string> removed;
    // When not 0, each sync_file call is still counted in syncs but fails with this code.
    qz_errno_t sync_error = 0;

private:
    static qz_err_t *get_file(int fd, qzcl_file **out)
    {
        auto it = self_->files_.find(fd);
        // The pin is taken only after the lookup succeeds, so a refused descriptor leaves nothing
        // for the caller to release.
        if (it == self_->files_.end())
            return qz_err_fmt(QZ_ERR_INVALID_ARG, "fd %d not opened", fd);
        self_->file_pins++;
        *out = reinterpret_cast<qzcl_file *>(&it->second);
        return nullptr;
    }
    static void put_file(qzcl_file *) { self_->file_pins--; }
    static void file_view(qzcl_file *f, qzcl_file_view_t *v)
    {
        auto *of = reinterpret_cast<open_file *>(f);
        *v = qzcl_file_view_t{};
        v->conn = self_->h();
        v->fh = of->fh;
        v->open_flags = of->flags;
    }
    static qz_err_t *sync_file(qzcl_file *, int)
    {
        self_->syncs++;
        return self_->sync_error != 0 ? qz_err_fmt(self_->sync_error, "commit failed") : nullptr;
    }
    static qz_err_t *resolve(qz_uint32_t flags, const char *path, qzcl_fh_t *fh)
    {
        // Logged before the lookup, so an empty resolves list proves that no resolution was even
        // tried.
        self_->resolves.push_back(std::to_string(flags) + " " + path);
        self_->resolved_under_cache |= self_->cache_held;
        qzsim::node *n = self_->node_of(path);
        if (n == nullptr)
            return qz_err_fmt(QZ_ERR_UNMATCHED, "%s does not exist", path);
        *fh = self_->fh_of(n);
        return nullptr;
    }
    static qz_err_t *resolve_flags(qzcl_conn **, const char *path, qz_uint32_t flags, qzcl_fh_t *fh)
    {
        return resolve(flags, path, fh);
    }
    static qz_err_t *resolve_follow(int, qzcl_conn **, const char *path, qzcl_fh_t *fh)
    {
        // The 100 is a marker of this fixture that tells following resolutions from flagged ones
        // in the log; it is not passed on to the namespace.
        return resolve(100, path, fh);
    }
    static void cache_lock()
    {
        self_->cache_mu_.lock();
        // Set after locking and cleared before unlocking, so the flag changes only while the mutex
        // is owned.
        self_->cache_held = true;
        self_->cache_locks++;
    }
    static void cache_unlock()
    {
        self_->cache_held = false;
        self_->cache_mu_.unlock();
    }
    static void cache_flush_locked()
    {
        // The caller must already hold the mutex; this function checks that and does not lock.
        EXPECT_TRUE(self_->cache_held) << "the flush runs under the cache mutex";
        self_->flushes++;
    }
    // Keeps the path as the caller passed it, in call order, so a test can compare the exact list
    // of removed entries.
    static void cache_remove(qzcl_conn *, const char *path) { self_->removed.push_back(path); }
    static qz_err_t *referral_redirect(qzcl_conn **, qzcl_fh_t *, const char *) { return nullptr; }

    static inline MetaTest *self_ = nullptr;
    const qzcl_remote_core_ops_t *base_ = nullptr;
    qzcl_remote_core_ops_t ops_{};
    qzcl_server_info_t info_{};
    qzcl_server_info_t *connect_info_ = nullptr;
    std::map<int, open_file> files_;
    // Descriptors count up from 3 and are not reused, for files and directories alike.
    int next_fd_ = 3;
    std::mutex cache_mu_;
};
