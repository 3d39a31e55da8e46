// The appliance as one node of an HA pair, driven call by call: HA
// information and the capability bit before and after the pair is made,
// what a failover loses (uncommitted data, and what each file got since
// its last COMMIT), the 5549 answers it arms, the failover time
// HA_RECOVERY reports, and the pair that answers every WRITE FILE_SYNC.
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
    int commit(file &x, std::uint32_t proc = 21)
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
// what the failed node had not mirrored since the file's last COMMIT.
TEST_F(HaPair, FailoverKeepsWhatEachFileHadAtItsLastCommit)
{
    struct row {
        const char *what;
        bool lose;
        std::uint64_t committed_then_stable, unstable_only, untouched;
    };
    const row rows[] = {
        {"unmirrored data lost", true, 8192, 0, 3000},
        {"only uncommitted data lost", false, 16384, 0, 3000},
    };
    qzsim::enable_ha_pair(*srv_);
    int k = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string n = std::to_string(k++);
        file a = make_file("a" + n), b = make_file("b" + n), c = make_file("c" + n, bytes(3000, 7));
        ASSERT_EQ(write(a, 0, 8192, FILE_SYNC), 0);
        ASSERT_EQ(commit(a, 97), 0);
        ASSERT_EQ(write(a, 8192, 8192, FILE_SYNC), 0);
        ASSERT_EQ(write(b, 0, 4096, UNSTABLE), 0);
        const std::uint64_t verf = srv_->write_verifier();
        const std::uint64_t lost_before = qzsim::ha_state(*srv_).bytes_lost;
        std::vector<int> rules = qzsim::failover(*srv_, qzsim::failover_plan{{7}, r.lose});
        EXPECT_NE(srv_->write_verifier(), verf);
        EXPECT_EQ(size_of(a), r.committed_then_stable);
        EXPECT_EQ(size_of(b), r.unstable_only);
        EXPECT_EQ(size_of(c), r.untouched);
        EXPECT_EQ(qzsim::ha_state(*srv_).bytes_lost - lost_before, r.lose ? 8192u : 0u);
        EXPECT_EQ(failover_time(), qzsim::ha_state(*srv_).failover_time);
        // The first WRITE after it is answered 5549, the next one served.
        EXPECT_EQ(write(c, 0, 512, FILE_SYNC), qzsim::HA_FAILOVER_STATUS);
        EXPECT_EQ(write(c, 0, 512, FILE_SYNC), 0);
        EXPECT_EQ(srv_->rule_counts(rules[0]).acted, 1u);
    }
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

}  // namespace
