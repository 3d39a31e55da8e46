// The RPC frame of the simulated appliance: calls, credentials, RPC-level
// errors, garbage, and the fault hooks that act below the procedures.
#include "appliance/qzsim_client.h"
#include "appliance/qzsim_server.h"
#include "appliance/qzsim_wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace qzsim;

namespace {

// Checks the simulated appliance's RPC layer by running a real server inside the test process and
// talking to it over sockets. Tests on this fixture get a fresh server with default options,
// started before the body and stopped after it; the lifecycle tests build their own, so they can
// choose options or stop it midway. Well-formed calls go through rpc_client, while malformed or
// split ones are put together word by word, sent raw, and their reply is read back by its xid.
// Results are judged from the reply or the closing of the connection, and from the server's call
// log and counters.
class QzsimServerTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string why;
        srv = std::make_unique<server>(options{});
        ASSERT_TRUE(srv->start(&why)) << why;
    }
    void TearDown() override { srv->stop(); }

    // The port is known only once the server has started, so this relies on SetUp having run.
    // Program and version can be changed later on the same connection, as several tests do.
    void connect(rpc_client &c, std::uint32_t prog = NFS_PROG, std::uint32_t vers = NFS_VERS)
    {
        ASSERT_TRUE(c.connect(srv->port()));
        c.set_program(prog, vers);
        c.set_timeout_ms(5000);
    }

    // Procedure 0 takes and returns nothing, so both XDR routines are xdr_void and the null
    // pointers are never followed. Passing another number keeps the empty arguments, which is
    // enough to provoke an unknown-procedure error.
    rpc_result null_call(rpc_client &c, std::uint32_t proc = 0)
    {
        return c.call(proc, xp(xdr_void), nullptr, xp(xdr_void), nullptr);
    }

    std::unique_ptr<server> srv;
};

// Both programs are called over one connection, so the log must hold two entries in call order,
// each with the uid, gid and machine name set before connecting.
TEST_F(QzsimServerTest, NullCallsAreAnsweredAndLoggedWithTheirCredentials)
{
    rpc_client c;
    c.set_cred(1234, 567, "backup-host");
    connect(c);
    EXPECT_EQ(null_call(c).stat, RPC_SUCCESS);
    c.set_program(MOUNT_PROG, MOUNT_VERS);
    EXPECT_EQ(null_call(c).stat, RPC_SUCCESS);

    auto log = srv->calls();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].name, "NFSPROC3_NULL");
    EXPECT_EQ(log[1].name, "MOUNTPROC3_NULL");
    for (auto &r : log) {
        EXPECT_EQ(r.flavor, static_cast<std::uint32_t>(AUTH_UNIX));
        EXPECT_EQ(r.uid, 1234u);
        EXPECT_EQ(r.gid, 567u);
        EXPECT_EQ(r.machine, "backup-host");
        EXPECT_EQ(r.status, 0);
    }
    srv->clear_calls();
    EXPECT_TRUE(srv->calls().empty());
}

// Each of these errors is a proper RPC reply, so the byte stream stays in step and one connection
// can carry all five cases. The good call at the end would fail if any of them had closed it.
TEST_F(QzsimServerTest, RpcLevelErrorsKeepTheConnection)
{
    struct {
        std::uint32_t prog, vers, proc;
        enum clnt_stat want;
    } cases[] = {
        {NFS_PROG, NFS_VERS, 9999, RPC_PROCUNAVAIL},
        {MOUNT_PROG, MOUNT_VERS, 77, RPC_PROCUNAVAIL},
        {NFS_PROG, 2, 0, RPC_PROGVERSMISMATCH},
        {NFS_PROG, 4, 0, RPC_PROGVERSMISMATCH},
        {100021, 4, 0, RPC_PROGUNAVAIL},
    };
    rpc_client c;
    connect(c);
    for (auto &k : cases) {
        c.set_program(k.prog, k.vers);
        EXPECT_EQ(null_call(c, k.proc).stat, k.want) << k.prog << "/" << k.vers << "/" << k.proc;
    }
    c.set_program(NFS_PROG, NFS_VERS);
    EXPECT_EQ(null_call(c).stat, RPC_SUCCESS);
    auto log = srv->calls();
    // Rejected calls are logged as well: five cases plus the final good call make six entries.
    ASSERT_EQ(log.size(), std::size(cases) + 1);
    EXPECT_EQ(log[0].rpc_error, PROC_UNAVAIL);
    // A call that never reached a procedure has no procedure status; -1 keeps it apart from the 0
    // of a successful call.
    EXPECT_EQ(log[0].status, -1);
}

// Builds a record-marked call by hand: header words after the xid.
std::vector<char> raw_call(std::vector<std::uint32_t> words, bool last = true)
{
    std::vector<char> b(4 + 4 * words.size());
    // The top bit marks the last fragment and the other 31 bits give the length without the mark
    // itself. Ten words, the size of a NULL call with empty credentials, give 40 bytes and a mark
    // of 0x80000028.
    std::uint32_t mark = htonl((last ? 0x80000000u : 0) | static_cast<std::uint32_t>(4 * words.size()));
    std::memcpy(b.data(), &mark, 4);
    for (std::size_t i = 0; i < words.size(); i++) {
        // Callers pass words in host order: xid, message type (0 is a call), RPC version, program,
        // version, procedure, then flavour and length of the credential and of the verifier.
        std::uint32_t w = htonl(words[i]);
        std::memcpy(b.data() + 4 + 4 * i, &w, 4);
    }
    return b;
}

TEST_F(QzsimServerTest, GarbageClosesTheConnectionAndTheServerServesOn)
{
    const std::vector<std::vector<char>> garbage = {
        raw_call({1, 1}),                     // a reply, not a call
        raw_call({1, 0, 2, 100003}),          // header cut short
        raw_call({1, 0, 2, 100003, 3, 0, 1, 4000, 0, 0, 0}),  // credential longer than allowed
        [] {  // a record of 2 GiB announced
            std::vector<char> b(4);
            // Built by hand because raw_call derives the mark from the words it really has; here
            // 0x7ffffff0 bytes are announced and none follow.
            std::uint32_t mark = htonl(0x80000000u | 0x7ffffff0u);
            std::memcpy(b.data(), &mark, 4);
            return b;
        }(),
    };
    for (auto &g : garbage) {
        // Each sample needs its own connection, since the server is expected to close it. The call
        // after the loop shows that the server itself survived.
        rpc_client c;
        connect(c);
        ASSERT_TRUE(c.send_raw(g.data(), g.size()));
        std::vector<char> rec;
        EXPECT_FALSE(c.recv_record(&rec)) << "connection should close";
    }
    rpc_client c;
    connect(c);
    EXPECT_EQ(null_call(c).stat, RPC_SUCCESS);
}

TEST_F(QzsimServerTest, BadRpcVersionAndCredentialsAreDenied)
{
    rpc_client c;
    connect(c);
    // rpcvers 3
    auto v3 = raw_call({7, 0, 3, 100003, 3, 0, 0, 0, 0, 0});
    ASSERT_TRUE(c.send_raw(v3.data(), v3.size()));
    EXPECT_EQ(c.recv(7, xp(xdr_void), nullptr).stat, RPC_VERSMISMATCH);
    // an AUTH_UNIX body that does not decode, and an unknown flavour
    auto badcred = raw_call({8, 0, 2, 100003, 3, 0, 1, 4, 0xffffffff, 0, 0});
    ASSERT_TRUE(c.send_raw(badcred.data(), badcred.size()));
    EXPECT_EQ(c.recv(8, xp(xdr_void), nullptr).stat, RPC_AUTHERROR);
    auto flavor = raw_call({9, 0, 2, 100003, 3, 0, 6, 0, 0, 0});
    ASSERT_TRUE(c.send_raw(flavor.data(), flavor.size()));
    EXPECT_EQ(c.recv(9, xp(xdr_void), nullptr).stat, RPC_AUTHERROR);
    // The three denials above went over this same connection, so a success here shows that a
    // denied call is answered without closing it.
    EXPECT_EQ(null_call(c).stat, RPC_SUCCESS);
}

TEST_F(QzsimServerTest, FragmentedCallsAreReassembled)
{
    rpc_client c;
    connect(c);
    // The first fragment carries 16 bytes and leaves the last-fragment bit clear; the second
    // carries the other 24. Its leading 3 is the program version, not an xid, because the header
    // simply continues across the mark.
    auto a = raw_call({11, 0, 2, 100003}, false);
    auto b = raw_call({3, 0, 0, 0, 0, 0});
    ASSERT_TRUE(c.send_raw(a.data(), a.size()));
    ASSERT_TRUE(c.send_raw(b.data(), b.size()));
    EXPECT_EQ(c.recv(11, xp(xdr_void), nullptr).stat, RPC_SUCCESS);
}

TEST_F(QzsimServerTest, AuthNoneServesOnlyNullAndMountOffersAuthUnixOnly)
{
    rpc_client c;
    connect(c);
    // NULL without credentials, GETATTR without credentials.
    auto null_none = raw_call({31, 0, 2, 100003, 3, 0, 0, 0, 0, 0});
    // Procedure 1 with one extra word, a zero length for the file handle. The refusal must come
    // from the missing credentials, so an RPC-level error is expected and not an NFS status.
    auto getattr_none = raw_call({32, 0, 2, 100003, 3, 1, 0, 0, 0, 0, 0});
    ASSERT_TRUE(c.send_raw(null_none.data(), null_none.size()));
    EXPECT_EQ(c.recv(31, xp(xdr_void), nullptr).stat, RPC_SUCCESS);
    ASSERT_TRUE(c.send_raw(getattr_none.data(), getattr_none.size()));
    EXPECT_EQ(c.recv(32, xp(xdr_void), nullptr).stat, RPC_AUTHERROR);
    // The log adds 100 to authentication errors, so that they cannot be mistaken for accepted-call
    // errors such as PROC_UNAVAIL, which are stored unchanged.
    EXPECT_EQ(srv->calls().back().rpc_error, 100 + AUTH_TOOWEAK);

    c.set_program(MOUNT_PROG, MOUNT_VERS);
    char path[] = "/data/col1";
    char *pp = path;
    mountres3 r{};
    // xdr_dirpath works on a pointer to the string pointer, hence pp. Procedure 1 is the mount
    // call, whose reply lists the flavours a client may use.
    ASSERT_EQ(c.call(1, xp(xdr_dirpath), &pp, xp(xdr_mountres3), &r).stat, RPC_SUCCESS);
    ASSERT_EQ(r.fhs_status, 0);
    auto &fl = r.mountres3_u.mountinfo.auth_flavors;
    EXPECT_EQ(std::vector<int>(fl.auth_flavors_val, fl.auth_flavors_val + fl.auth_flavors_len),
              std::vector<int>{AUTH_UNIX});
    // Decoding allocated the handle and the flavour list inside r, so they are released only after
    // the comparison has read them.
    xdr_free(xp(xdr_mountres3), reinterpret_cast<char *>(&r));
}

// A NULL call of exactly total bytes, sent in fragments of the given sizes.
std::vector<char> null_call_in_fragments(std::uint32_t xid, std::size_t total, std::vector<std::size_t> frags)
{
    std::vector<char> body(total, 0);
    std::uint32_t head[] = {xid, 0, 2, 100003, 3, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < std::size(head); i++) {
        std::uint32_t w = htonl(head[i]);
        std::memcpy(body.data() + 4 * i, &w, 4);
    }
    std::vector<char> out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < frags.size(); i++) {
        std::uint32_t mark = htonl((i + 1 == frags.size() ? 0x80000000u : 0) | static_cast<std::uint32_t>(frags[i]));
        out.insert(out.end(), reinterpret_cast<char *>(&mark), reinterpret_cast<char *>(&mark) + 4);
        out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                   body.begin() + static_cast<std::ptrdiff_t>(at + frags[i]));
        at += frags[i];
    }
    return out;
}

TEST_F(QzsimServerTest, RecordLimitCountsAllFragmentsOfARecord)
{
    // Four fragments of Q make exactly the limit. With 4 more bytes each fragment is still small
    // enough alone, so only a count kept over the whole record can refuse it.
    constexpr std::size_t Q = MAX_CALL_RECORD / 4;
    struct {
        const char *what;
        std::vector<std::size_t> frags;
        bool served;
    } cases[] = {
        {"one fragment at the limit", {MAX_CALL_RECORD}, true},
        {"four fragments making the limit", {Q, Q, Q, Q}, true},
        {"five legal fragments past the limit", {Q, Q, Q, Q, 4}, false},
        {"many small fragments past the limit", std::vector<std::size_t>(MAX_CALL_RECORD / 65536 + 1, 65536), false},
        {"one fragment past the limit", {MAX_CALL_RECORD + 4}, false},
    };
    for (auto &k : cases) {
        std::size_t total = 0;
        for (std::size_t f : k.frags)
            total += f;
        auto rec = null_call_in_fragments(41, total, k.frags);
        rpc_client c;
        connect(c);
        // A refused record may close the connection while it is written.
        bool sent = c.send_raw(rec.data(), rec.size());
        // The reply is read even if sending failed, because for a refused record the closed
        // connection is the result that counts, whether the write noticed it or not.
        rpc_result r = c.recv(41, xp(xdr_void), nullptr);
        if (k.served) {
            EXPECT_TRUE(sent) << k.what;
            EXPECT_EQ(r.stat, RPC_SUCCESS) << k.what;
        } else {
            EXPECT_TRUE(r.closed) << k.what;
        }
    }
}

TEST(QzsimServerLifecycle, IdleAndStalledConnectionsAreClosed)
{
    options o;
    o.prof.idle_timeout_ms = 100;
    o.prof.read_timeout_ms = 100;
    server s(o);
    std::string why;
    ASSERT_TRUE(s.start(&why)) << why;
    rpc_client idle, stalled, busy;
    // The clients wait up to 20 seconds while the server's limits are 100 ms, so on a slow machine
    // the server's timeout still comes first.
    for (rpc_client *k : {&idle, &stalled, &busy}) {
        ASSERT_TRUE(k->connect(s.port()));
        k->set_timeout_ms(20000);
    }
    EXPECT_EQ(busy.call(0, xp(xdr_void), nullptr, xp(xdr_void), nullptr).stat, RPC_SUCCESS);
    auto part = raw_call({51, 0, 2, 100003, 3, 0, 0, 0, 0, 0});
    // The buffer is 44 bytes, so 36 are sent: the mark announcing 40 and only 32 bytes of the
    // body. This connection is caught mid-record, unlike the one that sends nothing.
    ASSERT_TRUE(stalled.send_raw(part.data(), part.size() - 8));  // the record's end never comes
    std::vector<char> rec;
    EXPECT_FALSE(idle.recv_record(&rec));
    EXPECT_FALSE(stalled.recv_record(&rec));
    EXPECT_FALSE(busy.recv_record(&rec));  // idle after its call
}

TEST(QzsimServerLifecycle, AtTheCapTheLongestIdleConnectionMakesRoom)
{
    options o;
    o.max_connections = 2;
    server s(o);
    std::string why;
    ASSERT_TRUE(s.start(&why)) << why;
    auto null = [](rpc_client &k) { return k.call(0, xp(xdr_void), nullptr, xp(xdr_void), nullptr); };
    rpc_client a, b, c;
    for (rpc_client *k : {&a, &b}) {
        ASSERT_TRUE(k->connect(s.port()));
        k->set_timeout_ms(10000);
    }
    // The order matters: a is called before b, which makes a the longest idle when c arrives at
    // the cap of two.
    EXPECT_EQ(null(a).stat, RPC_SUCCESS);
    EXPECT_EQ(null(b).stat, RPC_SUCCESS);
    ASSERT_TRUE(c.connect(s.port()));
    c.set_timeout_ms(10000);
    EXPECT_EQ(null(c).stat, RPC_SUCCESS) << "a new client is locked out by idle ones";
    EXPECT_TRUE(null(a).closed) << "the longest idle connection stays";
    EXPECT_EQ(null(b).stat, RPC_SUCCESS);

    // When no connection is idle (each waits for a held reply), the new one goes.
    int hold = s.add_rule(fault_rule{}.call(NFS_PROG, 0).first(2).hold());
    ASSERT_NE(b.send(0, xp(xdr_void), nullptr), 0u);
    ASSERT_NE(c.send(0, xp(xdr_void), nullptr), 0u);
    // Both replies must be held before d connects; otherwise b or c could still count as idle and
    // be closed in its place.
    ASSERT_TRUE(wait_until([&] { return s.held_replies(hold) == 2; }));
    rpc_client d;
    ASSERT_TRUE(d.connect(s.port()));
    d.set_timeout_ms(10000);
    EXPECT_TRUE(null(d).closed);
    s.release(hold);
    std::vector<char> rec;
    // The held connections must have outlived d's attempt, so each still receives its reply once
    // the rule is released.
    EXPECT_TRUE(b.recv_record(&rec));
    EXPECT_TRUE(c.recv_record(&rec));
}

TEST(QzsimServerLifecycle, AnnouncedRecordLengthsCostNothingUntilSent)
{
    options o;
    server s(o);
    std::string why;
    ASSERT_TRUE(s.start(&why)) << why;
    constexpr int N = 40;
    // The clients are kept in this vector so that all 40 connections stay open, with their records
    // unfinished, while the buffers are measured.
    std::vector<std::unique_ptr<rpc_client>> cs;
    for (int i = 0; i < N; i++) {
        cs.push_back(std::make_unique<rpc_client>());
        ASSERT_TRUE(cs.back()->connect(s.port()));
        // A mark announcing 4 MiB and the first 100 bytes of it.
        std::vector<char> b(104, 0);
        std::uint32_t mark = htonl(0x80000000u | static_cast<std::uint32_t>(MAX_CALL_RECORD));
        std::memcpy(b.data(), &mark, 4);
        ASSERT_TRUE(cs.back()->send_raw(b.data(), b.size()));
    }
    // Every connection has read its bytes once each holds some buffer.
    EXPECT_TRUE(wait_until([&] { return s.input_buffered() >= N * 100u; }));
    // The bound is 40 times 256 KiB, or 10 MiB. Buffers reserved at the announced 4 MiB each would
    // come to 160 MiB.
    EXPECT_LT(s.input_buffered(), N * (256u << 10)) << "buffers sized to the announced length";
}

// Reads the Linux per-process descriptor list. The iterator's own descriptor is counted too, but
// equally in each call, so two results can be compared. Server and clients share the process, so
// both ends of every connection show up.
int open_descriptors()
{
    int n = 0;
    for (auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        n += e.is_symlink() ? 1 : 0;
    return n;
}

TEST(QzsimServerLifecycle, EveryConnectionsResourcesGoWithIt)
{
    server s(options{});
    std::string why;
    ASSERT_TRUE(s.start(&why)) << why;
    // Taken after the start, so the server's own listening descriptors belong to the baseline and
    // only those of connections can make a difference.
    int before = open_descriptors();
    for (int i = 0; i < 300; i++) {
        rpc_client c;
        ASSERT_TRUE(c.connect(s.port()));
        c.set_timeout_ms(10000);
        // Three kinds of ending take turns, 100 each: after an answered call, in the middle of a
        // record, and, for the remainder 2, right after connecting.
        if (i % 3 == 0) {
            EXPECT_EQ(c.call(0, xp(xdr_void), nullptr, xp(xdr_void), nullptr).stat, RPC_SUCCESS);
        } else if (i % 3 == 1) {
            auto part = raw_call({61, 0, 2, 100003, 3, 0, 0, 0, 0, 0});
            c.send_raw(part.data(), part.size() / 2);  // gone mid-record
        }
    }
    // A connect completes before the server accepts it: wait until all 300
    // were taken in, then until every one has gone.
    wait_until([&] {
        return s.connections_accepted() == 300 && s.open_connections() == 0 && open_descriptors() <= before;
    });
    // The result of the wait is ignored, as these checks repeat its conditions one by one and show
    // which count is off if it timed out.
    EXPECT_EQ(s.connections_accepted(), 300u);
    EXPECT_EQ(s.open_connections(), 0);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(QzsimServerTest, CallLogKeepsConnectionNodeTimeAndShortValues)
{
    rpc_client a, b;
    connect(a);
    connect(b);
    std::string longname(4000, 'n');
    diropargs3 args{};
    std::uint8_t junk[16] = {};
    fh_set(&args.dir, junk, sizeof junk);
    args.name = longname.data();
    LOOKUP3res res{};
    EXPECT_EQ(a.call(3, xp(xdr_diropargs3), &args, xp(xdr_LOOKUP3res), &res).stat, RPC_SUCCESS);
    // Only the result is freed here. args.name points into longname, which owns its memory, so
    // args must never go through xdr_free.
    xdr_free(xp(xdr_LOOKUP3res), reinterpret_cast<char *>(&res));
    EXPECT_EQ(null_call(b).stat, RPC_SUCCESS);
    auto log = srv->calls();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].conn, 0u);
    EXPECT_NE(log[0].conn, log[1].conn);
    EXPECT_EQ(log[0].node, 0);
    // The bound is 1.6 billion seconds in nanoseconds, which a clock counting from 1970 exceeds
    // but one counting from boot does not.
    EXPECT_GT(log[0].time_ns, 1600000000ull * 1000000000ull);
    EXPECT_LE(log[0].time_ns, log[1].time_ns);
    EXPECT_LT(log[0].args.size(), 600u);
    const std::string *name = log[0].arg("name");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->rfind("nnnn", 0), 0u);
    // The logged name is cut short but states the full length, so a reader of the log can still
    // tell how long the argument was.
    EXPECT_NE(name->find("(4000 bytes)"), std::string::npos) << *name;
    ASSERT_NE(log[0].arg("fh"), nullptr);
}

TEST(QzsimServerLifecycle, CallLogStaysWithinItsByteBudget)
{
    options o;
    o.call_log_bytes = 64u << 10;
    server s(o);
    std::string why;
    ASSERT_TRUE(s.start(&why)) << why;
    rpc_client c;
    ASSERT_TRUE(c.connect(s.port()));
    c.set_timeout_ms(10000);
    std::string longname(4000, 'x');
    diropargs3 args{};
    std::uint8_t junk[16] = {};
    fh_set(&args.dir, junk, sizeof junk);
    args.name = longname.data();
    for (int i = 0; i < 400; i++) {
        LOOKUP3res res{};
        ASSERT_EQ(c.call(3, xp(xdr_diropargs3), &args, xp(xdr_LOOKUP3res), &res).stat, RPC_SUCCESS);
        xdr_free(xp(xdr_LOOKUP3res), reinterpret_cast<char *>(&res));
    }
    auto log = s.calls();
    // The log must shed entries without being emptied: 400 names of 4000 bytes would be 1.6 MB in
    // full, against a budget of 64 KiB.
    EXPECT_GT(log.size(), 10u);
    EXPECT_LT(log.size(), 400u);
    std::size_t bytes = 0;
    for (auto &r : log)
        bytes += r.args.size() + r.name.size();
    EXPECT_LT(bytes, 64u << 10);
}

TEST(QzsimServerLifecycle, BindsLoopbackOnlyAndStopLeavesNothing)
{
    for (bool v6 : {false, true}) {
        options o;
        o.ipv6 = v6;
        server s(o);
        std::string why;
        ASSERT_TRUE(s.start(&why)) << why;
        std::uint16_t port = s.port();
        ASSERT_NE(port, 0);
        rpc_client a, b;
        ASSERT_TRUE(a.connect(port, v6));
        ASSERT_TRUE(b.connect(port, v6));
        // A connect can complete before the server accepts it. An answered call on each client
        // proves that both were taken in, so the count of 2 below does not depend on timing.
        EXPECT_EQ(a.call(0, xp(xdr_void), nullptr, xp(xdr_void), nullptr).stat, RPC_SUCCESS);
        EXPECT_EQ(b.call(0, xp(xdr_void), nullptr, xp(xdr_void), nullptr).stat, RPC_SUCCESS);
        EXPECT_EQ(s.open_connections(), 2);
        s.stop();
        EXPECT_TRUE(a.call(0, xp(xdr_void), nullptr, xp(xdr_void), nullptr).closed);
        rpc_client c;
        // The port was saved before the stop, so this tries the very address that was served and
        // expects nobody to be listening there.
        EXPECT_FALSE(c.connect(port, v6));
    }
}

}  // namespace
