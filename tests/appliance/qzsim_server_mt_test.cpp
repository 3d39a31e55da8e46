// Many clients at once: each connection has its own thread on the server,
// the namespace is shared, and stopping the server with clients still
// connected ends every connection.
#include "appliance/qzsim_client.h"
#include "appliance/qzsim_nfs_session.h"
#include "appliance/qzsim_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using namespace qzsim;

namespace {

// Each thread works through a session of its own, so the only things shared are the server's
// namespace and the directory handle. The final listing is compared with the number of files
// created.
TEST(QzsimServerMtTest, ConcurrentClientsShareOneNamespace)
{
    server srv{options{}};
    std::string why;
    ASSERT_TRUE(srv.start(&why)) << why;
    // The handles outlive the session that obtained them: the block closes that session, and the
    // threads use the shared handle over other connections.
    fh root, shared;
    {
        nfs_session s;
        ASSERT_TRUE(s.open(srv.port(), srv.port()));
        ASSERT_EQ(s.mount("/data/col1", &root), 0);
        ASSERT_EQ(s.mkdir(root, "shared", &shared), 0);
    }
    constexpr int THREADS = 8, FILES = 20;
    // Threads only count failures; the main thread checks the total once all are joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> th;
    for (int t = 0; t < THREADS; t++) {
        th.emplace_back([&, t] {
            nfs_session s;
            if (!s.open(srv.port(), srv.port())) {
                failures++;
                return;
            }
            for (int i = 0; i < FILES; i++) {
                std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                // Length and letter vary, so mixed-up content shows: thread 2's file 5 is 1005
                // bytes of 'c'. The longest, 1019 bytes, still fits the single 4096-byte read
                // below.
                std::string data(1000 + i, static_cast<char>('a' + t));
                fh f;
                std::string back;
                bool eof;
                if (s.create(shared, name, 1, &f) != 0 || s.write(f, 0, data, 0) != 0 ||
                    s.read(f, 0, 4096, &back, &eof) != 0 || back != data)
                    failures++;
                // Listings run while others create.
                std::vector<dir_entry> all;
                int calls;
                // Only the status is checked, since the names present depend on how far the other
                // threads have got.
                if (s.list_all(shared, 512, 2048, &all, &calls) != 0)
                    failures++;
            }
        });
    }
    for (auto &x : th)
        x.join();
    EXPECT_EQ(failures.load(), 0);
    nfs_session s;
    ASSERT_TRUE(s.open(srv.port(), srv.port()));
    std::vector<dir_entry> all;
    int calls;
    ASSERT_EQ(s.list_all(shared, 65536, 1 << 20, &all, &calls), 0);
    std::set<std::string> names;
    for (auto &e : all)
        names.insert(e.name);
    // 8 * 20 = 160 files plus the entries "." and "..", so 162. The set drops repeated names, so a
    // duplicate cannot hide a missing file.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(THREADS * FILES + 2));
    srv.stop();
}

TEST(QzsimServerMtTest, StopEndsConnectedClients)
{
    server srv{options{}};
    std::string why;
    ASSERT_TRUE(srv.start(&why)) << why;
    srv.add_rule(fault_rule{}.every(1).delay(60000));  // replies that would never come in time
    std::vector<std::unique_ptr<rpc_client>> clients;
    std::vector<std::thread> th;
    std::atomic<int> ended{0};
    for (int i = 0; i < 4; i++) {
        clients.push_back(std::make_unique<rpc_client>());
        ASSERT_TRUE(clients.back()->connect(srv.port()));
        clients.back()->set_timeout_ms(60000);
    }
    // The pointer is copied into each lambda because the loop variable is gone once its iteration
    // ends.
    for (auto &c : clients)
        th.emplace_back([&, cp = c.get()] {
            rpc_result r = cp->call(0, xp(xdr_void), nullptr, xp(xdr_void), nullptr);
            if (r.closed)
                ended++;
        });
    // Wait until every call has reached the server.
    ASSERT_TRUE(wait_until([&] { return srv.calls().size() >= clients.size(); }));
    // Must come before the joins: the clients are blocked on delayed replies, and closing their
    // connections is what wakes them.
    srv.stop();
    for (auto &x : th)
        x.join();
    EXPECT_EQ(ended.load(), 4);
    EXPECT_EQ(srv.open_connections(), 0);
}

// Rules, held replies and node states change while clients call on every
// node: each call still ends (answered, refused or closed), nothing races.
TEST(QzsimServerMtTest, RulesAndNodeStatesChangeUnderLoad)
{
    options o;
    o.nodes = 2;
    server srv(o);
    std::string why;
    ASSERT_TRUE(srv.start(&why)) << why;
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++) {
        th.emplace_back([&, t] {
            while (!done) {
                rpc_client c;
                // Node 1 may be refusing just now.
                if (!c.connect_to(t % 2 == 0 ? "127.0.0.1" : "127.0.0.2", srv.port()))
                    continue;
                c.set_timeout_ms(20000);
                for (int i = 0; i < 5; i++) {
                    rpc_result r = c.call(0, xp(xdr_void), nullptr, xp(xdr_void), nullptr);
                    // A drop rule can close the connection mid-series; the outer loop then
                    // connects afresh.
                    if (r.closed)
                        break;
                    answered++;
                }
            }
        });
    }
    for (int round = 0; round < 30; round++) {
        int hold = srv.add_rule(fault_rule{}.call(NFS_PROG, 0).first(3).hold());
        int drop = srv.add_rule(fault_rule{}.on_node(round % 2).every(4).drop_before());
        // Rounds 0, 3, ... 27 close node 1's listener and the round after each reopens it, while
        // the drop rule alternates between both nodes.
        srv.set_node_state(1, round % 3 == 0 ? node_state::refusing : node_state::up);
        srv.release(hold);
        srv.remove_rule(drop);
        srv.remove_rule(hold);
        (void)srv.calls();
    }
    srv.set_node_state(1, node_state::up);
    // Has to precede setting done, as the clients must still be calling for the count to grow.
    EXPECT_TRUE(wait_until([&] { return answered.load() >= 100; }));
    done = true;
    for (auto &x : th)
        x.join();
    srv.stop();
    EXPECT_EQ(srv.open_connections(), 0);
}

}  // namespace
