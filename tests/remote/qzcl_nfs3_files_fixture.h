// What the file, read/write, attribute and deduplication wrapper tests
// share: slot 0 opened to the simulated appliance through the real call
// engine, in standard mode (the process's credential) or vendor mode (the
// granted ids 1000/1000) at a protocol version; a directory the test user
// may write; a file record double with its spare pages and counters,
// registered as the client core's file operations; and the appliance's
// call log.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_vendor.h"
#include "remote/qzcl_engine_fixture.h"
#include "remote/qzcl_nfs3_dedup.h"
#include "remote/qzcl_nfs3_files.h"
#include "support/qz_page_testlist.h"

constexpr qz_uint32_t kUser = 1000;

// The client core's file record as the reads and writes see it.
struct fake_file {
    qzcl_fh_t fh{};
    qzcl_conn *conn = nullptr;
    qz_page_testlist spares{std::vector<qz_uint32_t>(8, QZCL_READEXT_UNIT)};
    qz_uint64_t replies = 0, wire = 0, read = 0, seq = 0;
    qz_uint32_t open_state = 0, ha_on = 0, include_stream = 0;
};

// The client core's read-ahead context: its file and page list, and what
// its completion saw.
struct fake_ra {
    fake_file *file = nullptr;
    dl_list_t *pages = nullptr;
    int calls = 0;
    int err = -1;
    qz_uint32_t bytes = 0;
};

// The library error an appliance status becomes.
inline int err_of(qz_uint32_t status)
{
    qz_errno_t c = 0;
    qzcl_nfs_err_map(status, nullptr, &c);
    return static_cast<int>(c);
}

inline bool fake_file_view(qzcl_file *f, qzcl_remote_file_view_t *v)
{
    fake_file *ff = reinterpret_cast<fake_file *>(f);
    *v = qzcl_remote_file_view_t{ff->conn,  &ff->fh,       &ff->spares.list, &ff->replies,    &ff->wire,
                                 &ff->read, &ff->seq,      &ff->open_state,  &ff->ha_on,      &ff->include_stream};
    return true;
}
inline void fake_alloc_nowait(qzcl_file *, dl_list_t *, qz_uint32_t) {}
inline bool fake_ra_view(void *ra, qzcl_file **file, dl_list_t **pages)
{
    fake_ra *r = static_cast<fake_ra *>(ra);
    *file = reinterpret_cast<qzcl_file *>(r->file);
    *pages = r->pages;
    return r->file != nullptr;
}
inline const qzcl_remote_file_ops_t kFakeFileOps{QZCL_REMOTE_FILE_OPS_MAGIC, fake_file_view, fake_alloc_nowait,
                                                 fake_ra_view};

class FilesTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        qzcl_remote_file_ops_register(&kFakeFileOps);
        dir = make_dir("t", 0777, kUser, kUser);
    }
    void TearDown() override
    {
        qzcl_remote_file_ops_register(nullptr);
        qzcl_nfs_ctx_pool_destroy(&nc());
        EngineTest::TearDown();
    }

public:
    // Vendor mode with the granted ids, or standard mode, at a version.
    void mode(bool vendor, qz_uint32_t version, bool scale_out = false)
    {
        qzcl_nfs_conn_t &c = nc();
        c.qzr_max_version = version;
        c.server_flags = scale_out ? 0x2 : 0;
        srv->set_protocol_version(version);
        if (vendor) {
            c.saved_auth.cred.granted_uid = kUser;
            c.saved_auth.cred.granted_gid = kUser;
        }
        c.nfs_protocol = vendor ? 1 : 0;
    }
    qzcl_conn *h() { return core->handle(0); }
    qzcl_conn **hp()
    {
        handle_ = core->handle(0);
        return &handle_;
    }

    // ---- the appliance's namespace, set up behind the client's back ----
    qzcl_fh_t fh_of(qzsim::node *n)
    {
        qzcl_fh_t out{};
        std::uint8_t b[qzsim::FH_SIZE];
        srv->namespace_().make_fh(*n, b);
        out.len = qzsim::FH_SIZE;
        std::memcpy(out.data, b, qzsim::FH_SIZE);
        return out;
    }
    qzcl_fh_t make_dir(const std::string &name, std::uint32_t mode, std::uint32_t uid, std::uint32_t gid)
    {
        qzsim::fs &f = srv->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *root = f.get(f.export_id);
        qzsim::node *d = f.create(qzsim::T_DIR, mode, uid, gid);
        f.link(root, name, d);
        return fh_of(d);
    }
    // A regular file in the test directory holding data.
    qzcl_fh_t make_file(const std::string &name, const std::vector<std::uint8_t> &data, std::uint32_t mode = 0644)
    {
        qzsim::fs &f = srv->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *d = nullptr;
        f.from_fh(dir.data, dir.len, &d);
        qzsim::node *n = f.create(qzsim::T_REG, mode, kUser, kUser);
        f.link(d, name, n);
        if (!data.empty())
            f.write(n, 0, data.data(), data.size(), true);
        return fh_of(n);
    }
    std::vector<std::uint8_t> content(const qzcl_fh_t &fh)
    {
        qzsim::fs &f = srv->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *n = nullptr;
        if (f.from_fh(fh.data, fh.len, &n) != qzsim::S_OK)
            return {};
        std::vector<std::uint8_t> out(n->data.size);
        n->data.read(0, out.size(), out.data());
        return out;
    }
    bool exists(const std::string &name)
    {
        qzsim::fs &f = srv->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *d = nullptr, *n = nullptr;
        f.from_fh(dir.data, dir.len, &d);
        return f.lookup(d, name, &n) == qzsim::S_OK;
    }

    // ---- the call log ----
    std::vector<qzsim::call_record> calls_of(std::uint32_t proc)
    {
        std::vector<qzsim::call_record> out;
        for (auto &r : srv->calls())
            if (r.prog == qzsim::NFS_PROG && r.proc == proc)
                out.push_back(r);
        return out;
    }
    // The last call of the NFS program.
    qzsim::call_record last()
    {
        qzsim::call_record out;
        for (auto &r : srv->calls())
            if (r.prog == qzsim::NFS_PROG)
                out = r;
        return out;
    }
    std::string last_arg(const std::string &key)
    {
        qzsim::call_record r = last();
        const std::string *v = r.arg(key);
        return v != nullptr ? *v : std::string("<none>");
    }
    qzsim::vendor_settings &settings() { return qzsim::vendor(*srv).s; }

    // Data that compresses well but is not trivial.
    static std::vector<std::uint8_t> text(std::size_t n, std::uint32_t seed = 1)
    {
        std::vector<std::uint8_t> v(n);
        std::uint32_t x = seed;
        for (std::size_t i = 0; i < n; i++) {
            if (i % 64 == 0)
                x = x * 1103515245u + 12345u;
            v[i] = static_cast<std::uint8_t>("abcdefgh"[(x >> ((i % 8) * 3)) & 7]);
        }
        return v;
    }

    qzcl_fh_t dir{};
    qzcl_conn *handle_ = nullptr;
};

// The error's code, 0 for none.
inline int code(const qz_err_t *e) { return e != nullptr ? static_cast<int>(qz_errno(e)) : 0; }
inline std::string msg(const qz_err_t *e) { return e != nullptr ? std::string(e->msg) : std::string(); }
