// The client core on the whole library against the simulated appliance:
// the runtime on a fake clock, an appliance with one user, its host name
// resolved to loopback, the core started and pointed at the appliance's
// port, and a real login at a protocol version.  Tests set sim_ in their
// constructor and override the hooks where their set-up differs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_server.h"
#include "core/qzcl_path.h"
#include "core/qzcl_write.h"
#include "remote/qzcl_nfs3.h"
#include "runtime/qz_init.h"
#include "support/qz_resolver_fake.h"
#include "support/qz_time_fake.h"

struct qzcl_core_sim_options {
    qz_uint32_t uid = 501, gid = 20; // the test user's
    bool make_su = false;            // su1 at set-up, not on first file
    qz_uint32_t connect_at = 0;      // connect at set-up at this version
    bool check_uninit = false;       // shutdown must succeed
};

class qzcl_core_sim : public ::testing::Test {
protected:
    static constexpr const char *kHost = "qzr1.test";
    static constexpr const char *kUser = "alice";
    static constexpr const char *kPassword = "correct horse";

    // Before the core starts: procedures the appliance lacks.
    virtual void on_server(qzsim::server &) {}
    virtual qz_err_t *init_core() { return qzcl_init(QZCL_KEY_REMOTE, 0, 0, nullptr); }

    void SetUp() override
    {
        qz_test_runtime_init();
        clock_ = std::make_unique<qz_fake_clock>(1700000000);
        qzsim::options o;
        std::string why;
        ASSERT_TRUE(o.prof.add_user(kUser, kPassword, {"admin"}, &why)) << why;
        o.prof.users.back().uid = sim_.uid;
        o.prof.users.back().gid = sim_.gid;
        srv_ = std::make_unique<qzsim::server>(o);
        ASSERT_TRUE(srv_->start(&why)) << why;
        on_server(*srv_);
        names_ = std::make_unique<qz_resolver_fake>();
        names_->map(kHost, "127.0.0.1");
        qz_err_t *err = init_core();
        ASSERT_EQ(err, nullptr) << qz_errstr(err);
        inited_ = true;
        qzcl_vplovi_init_host_saddr();
        qzcl_nfs_set_ports(srv_->port(), 0);
        qzcl_nfs_set_well_known_ports(0, 0);
        if (sim_.make_su) {
            qzsim::fs &f = srv_->namespace_();
            std::lock_guard<std::mutex> g(f.mu);
            (void)su1(f);
        }
        if (sim_.connect_at != 0)
            connect(sim_.connect_at);
    }
    void TearDown() override
    {
        disconnect();
        if (inited_) {
            qz_err_t *err = qzcl_uninit();
            if (sim_.check_uninit) {
                EXPECT_EQ(err, nullptr) << qz_errstr(err);
            }
        }
        if (srv_)
            srv_->stop();
        srv_.reset();
        names_.reset();
        qzcl_nfs_set_ports(0, 0);
        qzcl_nfs_set_well_known_ports(0, 0);
        clock_.reset();
        qz_test_runtime_shutdown();
    }

    // A connection to the appliance at a version, in cd_.
    void connect(qz_uint32_t version)
    {
        srv_->set_protocol_version(version);
        qzcl_ksv_auth_connection_info_t cred{};
        std::string password = kPassword;
        qz_safe_strncpy(cred.user_name, kUser, sizeof cred.user_name);
        cred.password = password.c_str();
        cred.host = kHost;
        cred.version = {3, 0};
        std::memset(cds_, -1, sizeof cds_);
        void *reserved = nullptr;
        int cd = -1;
        qz_err_t *err = qzcl_ksv2_connect_ext(nullptr, &cd, &cred, &reserved, 2, cds_, 0, 0, 0, 0, nullptr);
        qzcl_ksv_auth_free_saved_info(&cred);
        ASSERT_EQ(err, nullptr) << qz_errstr(err);
        cd_ = cd;
    }
    void disconnect()
    {
        if (cd_ >= 0) {
            EXPECT_EQ(qzcl_disconnect(cd_), nullptr);
        }
        cd_ = -1;
    }

    // The storage unit su1, made when absent; the caller holds f.mu.
    qzsim::node *su1(qzsim::fs &f)
    {
        qzsim::node *root = f.get(f.export_id);
        qzsim::node *su = nullptr;
        if (f.lookup(root, "su1", &su) != qzsim::S_OK) {
            su = f.create(qzsim::T_DIR, 0777, sim_.uid, sim_.gid);
            f.link(root, "su1", su);
        }
        return su;
    }
    // A file of su1 (made with the first) holding data.
    void make_file(const std::string &name, const std::vector<std::uint8_t> &data = {})
    {
        qzsim::fs &f = srv_->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *n = f.create(qzsim::T_REG, 0644, sim_.uid, sim_.gid);
        f.link(su1(f), name, n);
        if (!data.empty()) {
            ASSERT_EQ(f.write(n, 0, data.data(), data.size(), true), 0);
        }
    }
    void make_file(const std::string &name, const std::string &data)
    {
        make_file(name, std::vector<std::uint8_t>(data.begin(), data.end()));
    }

    // What the appliance holds for su1/name: committed and uncommitted
    // bytes, or nothing.
    bool content(const std::string &name, std::string *out)
    {
        qzsim::fs &f = srv_->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *su = nullptr, *n = nullptr;
        if (f.lookup(f.get(f.export_id), "su1", &su) != qzsim::S_OK || f.lookup(su, name, &n) != qzsim::S_OK)
            return false;
        out->assign(n->data.size, '\0');
        n->data.read(0, out->size(), reinterpret_cast<std::uint8_t *>(out->data()));
        return true;
    }

    // Writes bytes at offset from the file's own pages, as the Public API
    // does; *written, when asked, gets what the write took.
    qz_err_t *write(qz_int32_t dfd, qz_uint64_t offset, const std::string &bytes, qz_uint32_t *written = nullptr)
    {
        constexpr qz_uint32_t P = QZCL_PAGE_SIZE;
        dl_list_t pages;
        dl_init(&pages);
        qz_uint32_t n = static_cast<qz_uint32_t>((bytes.size() + P - 1) / P);
        if (qz_err_t *err = qzcl_alloc_fd_pages(dfd, &pages, n))
            return err;
        size_t off = 0;
        for (dl_elem_t *e = pages.head; e != nullptr; e = e->next) {
            size_t len = std::min<size_t>(P, bytes.size() - off);
            std::memcpy(qzcl_buf_from_elem(e)->page.data, bytes.data() + off, len);
            off += len;
        }
        qz_uint32_t took = 0;
        qz_err_t *err = qzcl_pwrite(dfd, &pages, static_cast<qz_uint32_t>(bytes.size()), offset, nullptr, &took);
        if (written != nullptr)
            *written = took;
        if (!dl_is_empty(&pages))
            (void)qzcl_free_pages(&pages);
        return err;
    }

    // n bytes that differ by position and by seed.
    static std::string seeded_bytes(size_t n, unsigned seed)
    {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i++)
            s[i] = static_cast<char>((i * 131u + seed * 7u + (i >> 15)) & 0xff);
        return s;
    }

    // The appliance's calls, one line each, for failure messages.
    std::string call_log() const
    {
        std::string out;
        for (auto &c : srv_->calls())
            out += c.name + " " + c.args + " -> " + std::to_string(c.status) + "\n";
        return out;
    }
    // Calls of a procedure the appliance logged, those with a field of
    // that value when one is named.
    int calls_of(std::uint32_t proc, const std::string &key = {}, const std::string &value = {}) const
    {
        int n = 0;
        for (auto &c : srv_->calls()) {
            if (c.prog != qzsim::NFS_PROG || c.proc != proc)
                continue;
            bool match = key.empty();
            for (auto &f : c.fields)
                match = match || (f.first == key && f.second == value);
            n += match ? 1 : 0;
        }
        return n;
    }

    qzcl_core_sim_options sim_;
    std::unique_ptr<qz_fake_clock> clock_;
    std::unique_ptr<qzsim::server> srv_;
    std::unique_ptr<qz_resolver_fake> names_;
    bool inited_ = false;
    qz_int32_t cds_[16];
    qz_int32_t cd_ = -1;
};
