// The appliance as one node of an HA pair, driven call by call: HA
// information and the capability bit before and after the pair is made,
// what a failover loses (uncommitted data, and what was included since a
// file's last COMMIT; never what was answered FILE_SYNC), the 5549 answers
// it arms, the failover time HA_RECOVERY reports, the pair that answers
// every WRITE FILE_SYNC, and the include streams and their recovery.
#include "appliance/qzsim_client.h"
#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_ha.h"
#include "appliance/qzsim_wire.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

class HaPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        srv_ = std::make_unique<qzsim::server>(qzsim::options{});
        std::string why;
        ASSERT_TRUE(srv_->start(&why)) << why;
        ASSERT_TRUE(cl_.connect(srv_->port()));
        cl_.set_cred(0, 0, "qzsim-test");
    }
    void TearDown() override
    {
        cl_.close();
        srv_->stop();
    }

    struct file {
        std::uint8_t fh[qzsim::FH_SIZE];
        nfs_fh3 h()
        {
            nfs_fh3 x{};
            x.data.data_len = qzsim::FH_SIZE;
            x.data.data_val = reinterpret_cast<char *>(fh);
            return x;
        }
    };
    file make_file(const std::string &name, const bytes &data = {})
    {
        file out;
        qzsim::fs &f = srv_->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *n = f.create(qzsim::T_REG, 0644, 0, 0);
        f.link(f.get(f.export_id), name, n);
        if (!data.empty()) {
            EXPECT_EQ(f.write(n, 0, data.data(), data.size(), true), qzsim::S_OK);
        }
        f.make_fh(*n, out.fh);
        return out;
    }
    std::uint64_t size_of(file &x)
    {
        qzsim::fs &f = srv_->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *n = nullptr;
        return f.from_fh(x.fh, qzsim::FH_SIZE, &n) == qzsim::S_OK ? n->data.size : ~0ull;
    }
    bytes content_of(file &x)
    {
        qzsim::fs &f = srv_->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *n = nullptr;
        bytes out;
        if (f.from_fh(x.fh, qzsim::FH_SIZE, &n) == qzsim::S_OK) {
            out.resize(n->data.size);
            n->data.read(0, out.size(), out.data());
        }
        return out;
    }
    // An INCLUDE of [from, from + len) of base at `at` of target (none
    // when len is 0); its status, and the include stream it answered.
    int include(file &target, file &base, std::uint64_t at, std::uint64_t from, std::uint64_t len,
                std::uint32_t flags, std::uint32_t stream, std::uint32_t *new_stream = nullptr)
    {
        qzp_extent e{from, len};
        QZP_SYN_WR3args a{};
        a.file = target.h();
        a.from_file = base.h();
        a.to_offset = at;
        a.extents.extents_len = len != 0 ? 1 : 0;
        a.extents.extents_val = &e;
        a.include_flags = static_cast<nfsstat3>(flags | 0x100);
        a.stream = stream;
        QZP_SYN_WR3res r{};
        EXPECT_EQ(cl_.call(55, qzsim::xp(xdr_QZP_SYN_WR3args), &a, qzsim::xp(xdr_QZP_SYN_WR3res), &r).stat,
                  RPC_SUCCESS);
        const int st = r.status;
        if (new_stream != nullptr)
            *new_stream = r.new_stream;
        xdr_free(qzsim::xp(xdr_QZP_SYN_WR3res), reinterpret_cast<char *>(&r));
        return st;
    }
    int set_size(file &x, std::uint64_t size)
    {
        SETATTR3args a{};
        a.object = x.h();
        a.new_attributes.size.set_it = 1;
        a.new_attributes.size.set_size3_u.size = size;
        SETATTR3res r{};
        EXPECT_EQ(cl_.call(2, qzsim::xp(xdr_SETATTR3args), &a, qzsim::xp(xdr_SETATTR3res), &r).stat, RPC_SUCCESS);
        const int st = r.status;
        xdr_free(qzsim::xp(xdr_SETATTR3res), reinterpret_cast<char *>(&r));
        return st;
    }
    // HA_RECOVERY with one index; its status.
    int ha_recovery(std::uint32_t option, std::uint32_t idx)
    {
        HA_RECOVERY3args a{};
        a.version = static_cast<nfsstat3>(1);
        a.option = static_cast<nfsstat3>(option);
        a.files.files_len = 1;
        a.files.files_val = &idx;
        HA_RECOVERY3res r{};
        EXPECT_EQ(cl_.call(131, qzsim::xp(xdr_HA_RECOVERY3args), &a, qzsim::xp(xdr_HA_RECOVERY3res), &r).stat,
                  RPC_SUCCESS);
        const int st = r.status;
        xdr_free(qzsim::xp(xdr_HA_RECOVERY3res), reinterpret_cast<char *>(&r));
        return st;
    }
    // A WRITE's status and the stability it was answered with.
    int write(file &x, std::uint64_t off, std::size_t len, int stable, int *committed = nullptr)
    {
        bytes d(len, static_cast<std::uint8_t>(off / 512 + 1));
        WRITE3args a{};
        a.file = x.h();
        a.offset = off;
        a.count = static_cast<count3>(len);
        a.stable = static_cast<stable_how>(stable);
        a.data.data_len = static_cast<u_int>(len);
        a.data.data_val = reinterpret_cast<char *>(d.data());
        WRITE3res r{};
        EXPECT_EQ(cl_.call(7, qzsim::xp(xdr_WRITE3args), &a, qzsim::xp(xdr_WRITE3res), &r).stat, RPC_SUCCESS);
        const int st = r.status;
        if (committed != nullptr)
            *committed = st == 0 ? r.WRITE3res_u.resok.committed : -1;
        xdr_free(qzsim::xp(xdr_WRITE3res), reinterpret_cast<char *>(&r));
        return st;
    }
    int commit(file &x, std::uint32_t proc = 21, std::uint32_t stream = 0)
    {
        int st = -1;
        if (proc == 21) {
            READ3args a{x.h(), 0, 0};
            COMMIT3res r{};
            EXPECT_EQ(cl_.call(21, qzsim::xp(xdr_READ3args), &a, qzsim::xp(xdr_COMMIT3res), &r).stat, RPC_SUCCESS);
            st = r.status;
            xdr_free(qzsim::xp(xdr_COMMIT3res), reinterpret_cast<char *>(&r));
        } else {
            QZP_COMMIT3args a{};
            a.file = x.h();
            a.ext_words.ext_words_len = stream != 0 ? 1 : 0;
            a.ext_words.ext_words_val = &stream;
            QZP_COMMIT3res r{};
            EXPECT_EQ(cl_.call(97, qzsim::xp(xdr_QZP_COMMIT3args), &a, qzsim::xp(xdr_QZP_COMMIT3res), &r).stat,
                      RPC_SUCCESS);
            st = r.reply.status;
            xdr_free(qzsim::xp(xdr_QZP_COMMIT3res), reinterpret_cast<char *>(&r));
        }
        return st;
    }
    // HA information, version 3: local state, buffer size, the two names.
    struct ha_answer {
        int status = -1;
        std::uint32_t local_state = 0, buffer = 0;
        std::string first, second;
    };
    ha_answer ha_info()
    {
        HA_INFO3args a{};
        a.ha_version = static_cast<nfsstat3>(3);
        HA_INFO3res r{};
        ha_answer out;
        EXPECT_EQ(cl_.call(130, qzsim::xp(xdr_HA_INFO3args), &a, qzsim::xp(xdr_HA_INFO3res), &r).stat, RPC_SUCCESS);
        EXPECT_EQ(r.ha_version, 3);
        const auto &v = r.HA_INFO3res_u.v3;
        out.status = v.status;
        out.local_state = v.ha_state1;
        out.buffer = v.ha_word1;
        out.first = v.ha_text1 != nullptr ? v.ha_text1 : "";
        out.second = v.ha_text2 != nullptr ? v.ha_text2 : "";
        xdr_free(qzsim::xp(xdr_HA_INFO3res), reinterpret_cast<char *>(&r));
        return out;
    }
    std::uint64_t failover_time()
    {
        HA_RECOVERY3args a{};
        a.version = static_cast<nfsstat3>(1);
        a.option = static_cast<nfsstat3>(2);
        HA_RECOVERY3res r{};
        EXPECT_EQ(cl_.call(131, qzsim::xp(xdr_HA_RECOVERY3args), &a, qzsim::xp(xdr_HA_RECOVERY3res), &r).stat,
                  RPC_SUCCESS);
        EXPECT_EQ(r.status, 0);
        const std::uint64_t t = r.failover_time;
        xdr_free(qzsim::xp(xdr_HA_RECOVERY3res), reinterpret_cast<char *>(&r));
        return t;
    }
    std::uint32_t cap_word()
    {
        qzsim::profile p = srv_->get_profile();
        return p.capabilities.empty() ? 0u : p.capabilities.front();
    }

    std::unique_ptr<qzsim::server> srv_;
    qzsim::rpc_client cl_;
};

TEST_F(HaPair, InformationAndCapabilityTellThePairAndItsActiveNode)
{
    ha_answer before = ha_info();
    EXPECT_EQ(before.local_state, 0u) << "no pair until one is made";
    EXPECT_EQ(cap_word() & qzsim::CAP_HA, 0u);

    qzsim::ha_pair p;
    p.buffer_mib = 24;
    qzsim::enable_ha_pair(*srv_, p);
    ha_answer on = ha_info();
    EXPECT_EQ(on.status, 0);
    EXPECT_EQ(on.local_state, 1u);
    EXPECT_EQ(on.buffer, 24u);
    EXPECT_EQ(on.first, "qzsim-ha-a");
    EXPECT_EQ(on.second, "qzsim-ha-b");
    EXPECT_NE(cap_word() & qzsim::CAP_HA, 0u);

    (void)qzsim::failover(*srv_, qzsim::failover_plan{{}, true});
    ha_answer after = ha_info();
    EXPECT_EQ(after.first, "qzsim-ha-b") << "the partner answers with its own name";
    EXPECT_EQ(after.second, "qzsim-ha-a");
    EXPECT_EQ(qzsim::ha_state(*srv_).active, "qzsim-ha-b");
    EXPECT_EQ(qzsim::ha_state(*srv_).failovers, 1u);
}

// What each file holds after a failover, with and without the loss of
// what the failed node had not mirrored: data answered FILE_SYNC is on
// both nodes; includes since the file's last COMMIT are not (a FILE_SYNC
// write past an include leaves the partner a hole of zeros there); data
// never committed goes with the restart either way.
TEST_F(HaPair, FailoverKeepsWhatThePartnerWasGiven)
{
    qzsim::enable_ha_pair(*srv_);
    const bytes base_data = [] {
        bytes d(64 * 1024);
        for (std::size_t i = 0; i < d.size(); i++)
            d[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return d;
    }();
    file base = make_file("base", base_data);
    struct row {
        const char *what;
        bool lose;
    };
    const row rows[] = {{"unmirrored data lost", true}, {"only uncommitted data lost", false}};
    int k = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string n = std::to_string(k++);
        file a = make_file("a" + n), b = make_file("b" + n), c = make_file("c" + n, bytes(3000, 7));
        ASSERT_EQ(write(a, 0, 8192, FILE_SYNC), 0);
        ASSERT_EQ(commit(a, 97), 0);
        ASSERT_EQ(write(a, 8192, 8192, FILE_SYNC), 0);
        const bytes mirrored = content_of(a);
        ASSERT_EQ(include(a, base, 0, 0, 4096, 0, 0), 0);
        ASSERT_EQ(include(a, base, 16384, 4096, 4096, 0, 0), 0);
        ASSERT_EQ(write(a, 20480, 4096, FILE_SYNC), 0);
        const bytes before = content_of(a);
        ASSERT_EQ(write(b, 0, 4096, UNSTABLE), 0);
        const std::uint64_t verf = srv_->write_verifier();
        const std::uint64_t lost_before = qzsim::ha_state(*srv_).bytes_lost;
        std::vector<int> rules = qzsim::failover(*srv_, qzsim::failover_plan{{7}, r.lose});
        EXPECT_NE(srv_->write_verifier(), verf);
        bytes want = before;
        if (r.lose) {
            // The partner: the mirrored 16 KiB, a hole where the second
            // include went, then the FILE_SYNC write past it.
            want = mirrored;
            want.resize(20480, 0);
            want.insert(want.end(), before.begin() + 20480, before.end());
        }
        EXPECT_EQ(content_of(a), want);
        EXPECT_EQ(size_of(b), 0u);
        EXPECT_EQ(size_of(c), 3000u);
        EXPECT_EQ(qzsim::ha_state(*srv_).bytes_lost - lost_before > 0, r.lose);
        EXPECT_EQ(failover_time(), qzsim::ha_state(*srv_).failover_time);
        // The first WRITE after it is answered 5549 and not carried out
        // (the failed node received it), the next one served.
        EXPECT_EQ(write(c, 3000, 512, FILE_SYNC), qzsim::HA_FAILOVER_STATUS);
        EXPECT_EQ(size_of(c), 3000u);
        EXPECT_EQ(write(c, 3000, 512, FILE_SYNC), 0);
        EXPECT_EQ(size_of(c), 3512u);
        EXPECT_EQ(srv_->rule_counts(rules[0]).acted, 1u);
    }
}

// A size change is mirrored as it is answered: the partner's copy is cut
// (or grown) with the file, the include after the mirror point is not.
TEST_F(HaPair, SizeChangesReachThePartner)
{
    qzsim::enable_ha_pair(*srv_);
    file base = make_file("base", bytes(8192, 9));
    file a = make_file("a");
    ASSERT_EQ(write(a, 0, 8192, FILE_SYNC), 0);
    ASSERT_EQ(include(a, base, 8192, 0, 8192, 0, 0), 0);
    ASSERT_EQ(set_size(a, 4096), 0);
    ASSERT_EQ(set_size(a, 6144), 0);
    bytes want = content_of(a);
    ASSERT_EQ(want.size(), 6144u);
    ASSERT_EQ(include(a, base, 6144, 0, 2048, 0, 0), 0);
    (void)qzsim::failover(*srv_, qzsim::failover_plan{{}, true});
    EXPECT_EQ(content_of(a), want);
}

TEST_F(HaPair, MirroringPairAnswersEveryWriteFileSync)
{
    qzsim::ha_pair p;
    p.stable_writes = true;
    qzsim::enable_ha_pair(*srv_, p);
    file f = make_file("f");
    int committed = -1;
    ASSERT_EQ(write(f, 0, 4096, UNSTABLE, &committed), 0);
    EXPECT_EQ(committed, FILE_SYNC);
    srv_->reboot();
    EXPECT_EQ(size_of(f), 4096u) << "FILE_SYNC data outlives a restart";
}

// Include streams: one per target file, asked for with flag 0x40 and
// ended by the file's KSVCOMMIT naming it.  Their recovery: a begin
// (option 5) is answered 0 when the failover put the stream's file back,
// 5006 when it did not or when the stream carried includes after the
// failover; done (6) and failed (7) end a recovery.
TEST_F(HaPair, IncludeStreamsAndTheirRecovery)
{
    qzsim::enable_ha_pair(*srv_);
    file base = make_file("base", bytes(65536, 5));
    file t = make_file("t"), u = make_file("u"), w = make_file("w");
    std::uint32_t st_t = 0, st_t2 = 0, st_u = 0, st_w = 0;
    ASSERT_EQ(include(t, base, 0, 0, 0, 0x48, 0, &st_t), 0);
    ASSERT_EQ(include(t, base, 0, 0, 0, 0x48, 0, &st_t2), 0);
    ASSERT_EQ(include(u, base, 0, 0, 0, 0x48, 0, &st_u), 0);
    EXPECT_GE(st_t, qzsim::HA_FIRST_INCLUDE_STREAM);
    EXPECT_EQ(st_t2, st_t) << "one stream per file";
    EXPECT_NE(st_u, st_t);
    ASSERT_EQ(include(w, base, 0, 0, 0, 0x48, 0, &st_w), 0);
    EXPECT_EQ(qzsim::ha_state(*srv_).include_streams, 3u);
    ASSERT_EQ(include(t, base, 0, 0, 4096, 0, st_t), 0);
    ASSERT_EQ(include(u, base, 0, 0, 4096, 0, st_u), 0);
    // w's include was committed: the failover takes nothing of it.
    ASSERT_EQ(include(w, base, 0, 0, 4096, 0, st_w), 0);
    ASSERT_EQ(commit(w, 21), 0);

    (void)qzsim::failover(*srv_, qzsim::failover_plan{{}, true});
    // u goes on including after the failover: its recovery may be skipped.
    ASSERT_EQ(include(u, base, 0, 0, 4096, 0, st_u), 0);
    EXPECT_EQ(ha_recovery(5, st_u), qzsim::HA_SKIP_STATUS);
    EXPECT_EQ(ha_recovery(5, st_w), qzsim::HA_SKIP_STATUS);
    EXPECT_EQ(ha_recovery(5, st_t), 0);
    // The replay's own includes, inside the recovery, are not "after".
    ASSERT_EQ(include(t, base, 0, 0, 4096, 0, st_t), 0);
    EXPECT_EQ(ha_recovery(6, st_t), 0);
    EXPECT_EQ(ha_recovery(7, st_u), 0);
    qzsim::ha_pair_state h = qzsim::ha_state(*srv_);
    EXPECT_EQ(h.include_begins, 1u);
    EXPECT_EQ(h.include_skips, 2u);
    EXPECT_EQ(h.include_dones, 1u);
    EXPECT_EQ(h.include_fails, 1u);

    // The commit naming t's stream ends it; t's next ask gets a new one.
    ASSERT_EQ(commit(t, 97, st_t), 0);
    std::uint32_t again = 0;
    ASSERT_EQ(include(t, base, 0, 0, 0, 0x48, 0, &again), 0);
    EXPECT_NE(again, st_t);
    EXPECT_EQ(qzsim::ha_state(*srv_).include_streams, 4u);
}

}  // namespace
