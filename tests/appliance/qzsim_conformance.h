// The conformance suites' fixture: each test runs against the simulated
// appliance and against nfs-ganesha (VFS back end), through the library's
// RPC client, in a storage-unit directory of its own (the simulated
// appliance exports "/data/col1" with storage units as its top-level
// directories, the real server a temporary directory).
#pragma once

#include "appliance/qzsim_nfs_session.h"
#include "appliance/qzsim_server.h"
#include "support/qz_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qzsim_conformance {

using namespace qzsim;

// These are the NFSv3 status numbers sent on the wire, not the host's errno values: NAMETOOLONG is
// 63 here but 36 in Linux's errno.h. The enum is unscoped so that they compare directly with the
// int results of the session calls.
enum : int {
    OK = 0, PERM = 1, NOENT = 2, ACCES = 13, EXIST = 17, NOTDIR = 20, ISDIR = 21, INVAL = 22,
    NAMETOOLONG = 63, NOTEMPTY = 66, STALE = 70, BADHANDLE = 10001, BADTYPE = 10007,
};

// The test parameter picks the server. The servers are static, started by the first test that
// needs them and shared by later ones, while the session and handles are new for each test.
class ConformancePeerTest : public ::testing::TestWithParam<std::string> {
  public:
    // Ganesha is stopped before the rpcbind it was started after. Clearing each member lets a
    // later suite start its server afresh.
    static void TearDownTestSuite()
    {
        if (sim_) {
            sim_->stop();
            sim_.reset();
        }
        if (ganesha_) {
            qz_peer_ganesha_stop(ganesha_.get());
            ganesha_.reset();
        }
        if (rpcbind_) {
            qz_peer_rpcbind_stop();
            rpcbind_ = false;
        }
    }

  protected:
    void SetUp() override
    {
        std::string why, export_path;
        std::uint16_t nfs_port, mnt_port;
        if (GetParam() == "ganesha") {
            if (std::string skip = qz_peer_unavailable_reason(); !skip.empty())
                GTEST_SKIP() << skip;
            if (!rpcbind_) {
                ASSERT_TRUE(qz_peer_rpcbind_start(&why)) << why;
                rpcbind_ = true;
            }
            if (!ganesha_) {
                // Held locally until the start succeeds, so a failed start leaves ganesha_ null:
                // the next test tries again and the teardown stops nothing that never ran.
                auto g = std::make_unique<qz_peer_ganesha_t>();
                ASSERT_TRUE(qz_peer_ganesha_start(g.get(), &why)) << why;
                ganesha_ = std::move(g);
            }
            nfs_port = ganesha_->nfs_port;
            mnt_port = ganesha_->mnt_port;
            export_path = ganesha_->export_path;
        } else {
            if (!sim_) {
                sim_ = std::make_unique<server>(options{});
                ASSERT_TRUE(sim_->start(&why)) << why;
            }
            // The simulated appliance answers NFS and MOUNT on one port, ganesha on two.
            nfs_port = mnt_port = sim_->port();
            export_path = std::string(EXPORT_ROOT) + "/";
        }
        // Through the library's own RPC client.
        ASSERT_TRUE(s.open(nfs_port, mnt_port, rpc_transport::library));
        ASSERT_EQ(s.mount(export_path, &root), 0);
        // A storage unit per test, so tests share nothing.
        std::string su = std::string("su-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A parameterized test's name holds a slash, which no file name may:
        // "DifferByDesign/qzsim" gives the directory "su-DifferByDesign-qzsim".
        std::replace(su.begin(), su.end(), '/', '-');
        ASSERT_EQ(s.mkdir(root, su, &w), OK);
    }

    bool ganesha() const { return GetParam() == "ganesha"; }
    // Valid only once SetUp has started the server, as it dereferences the pointer.
    std::uint16_t nfs_port() const { return ganesha() ? ganesha_->nfs_port : sim_->port(); }

    static inline std::unique_ptr<server> sim_;
    static inline std::unique_ptr<qz_peer_ganesha_t> ganesha_;
    static inline bool rpcbind_ = false;
    nfs_session s;
    fh root, w;
};

// Later NFS calls of the session carry this AUTH_UNIX identity.
inline void as_user(nfs_session &s, std::uint32_t uid, std::uint32_t gid, std::vector<gid_t> gids = {})
{
    // The client handle holds a single credential and does not free the one it replaces, so the
    // old one is destroyed first.
    auth_destroy(s.nfs()->cl_auth);
    s.nfs()->cl_auth = authunix_create(const_cast<char *>("qzsim-permissions"), uid, gid,
                                       static_cast<int>(gids.size()), gids.data());
}

inline int setattr(nfs_session &s, const fh &f, const sattr3 &attrs)
{
    SETATTR3args a{};
    fh_set(&a.object, f.data(), f.size());
    a.new_attributes = attrs;
    SETATTR3res r{};
    enum clnt_stat st = nfsproc3_setattr_3(&a, &r, s.nfs());
    // A failed RPC gives a value below any NFS status: a timeout, RPC_TIMEDOUT = 5, returns -1005.
    if (st != RPC_SUCCESS)
        return -1000 - st;
    int v = r.status;
    xdr_free(xp(xdr_SETATTR3res), reinterpret_cast<char *>(&r));
    return v;
}

// Only attributes whose set_it is on are changed; the zeroed rest tell the server to leave them
// alone.
inline sattr3 owner_attr(std::uint32_t uid, std::uint32_t gid)
{
    sattr3 a{};
    a.uid.set_it = 1;
    a.uid.set_uid3_u.uid = uid;
    a.gid.set_it = 1;
    a.gid.set_gid3_u.gid = gid;
    return a;
}
inline sattr3 uid_attr(std::uint32_t uid)
{
    sattr3 a = owner_attr(uid, 0);
    // The 0 passed as gid is just a filler: with set_it off it is not sent.
    a.gid.set_it = 0;
    return a;
}
inline sattr3 gid_attr(std::uint32_t gid)
{
    sattr3 a = owner_attr(0, gid);
    a.uid.set_it = 0;
    return a;
}
inline sattr3 mode_attr(std::uint32_t mode)
{
    sattr3 a{};
    a.mode.set_it = 1;
    a.mode.set_mode3_u.mode = mode;
    return a;
}
inline sattr3 size_attr(std::uint64_t size)
{
    sattr3 a{};
    a.size.set_it = 1;
    a.size.set_size3_u.size = size;
    return a;
}
// The time of 1000 seconds is sent only when how is 2 (client time); 1 asks for the server's
// clock.
inline sattr3 mtime_attr(std::uint32_t how)
{
    sattr3 a{};
    a.mtime.set_it = how;
    a.mtime.set_mtime_u.mtime = {1000, 0};
    return a;
}

}  // namespace qzsim_conformance
