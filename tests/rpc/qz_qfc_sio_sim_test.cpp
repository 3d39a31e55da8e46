// The Fibre-Channel transport end to end over the simulated target devices:
// registration, circuits, the byte stream, faults and path failover.
#include "platform/plat_scsi.h"
#include "rpc/qz_qfc_sio.h"
#include "rpc/qz_qfc_sio_priv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appliance/qzsim_qfc.h"
#include "rpc/clnt_async_qfc.h"
#include "rpc/qz_oncrpc_ext.h"
#include "support/qz_time_fake.h"

#include "qz_qfc_sio_runtime_env.h"

namespace {

using qzsim::qfc_sim;

// Drives the transport through its socket-like calls, with no RPC client in between, against
// simulated appliances that echo what they receive. The usual path is to register a name, connect
// a circuit to the address that gives, write, read the echo back and close. Tests then compare the
// bytes, the return value with errno, and the simulator's log of the commands that reached its
// devices. Faults are planted in the simulator before the call they should hit. The fixture
// restarts the transport for each test, because registrations and circuits live in the transport
// and not in the simulator.
qfc_sim::stream_factory echo_for_nfs()
{
    return [](uint16_t port) -> std::unique_ptr<qzsim::qfc_stream> {
        // A null stream makes the appliance refuse the login, which is how the tests get an
        // unknown port; 2049 and 111 are the two that answer.
        if (port != 2049 && port != 111)
            return nullptr;
        return std::make_unique<qzsim::qfc_echo_stream>();
    };
}

std::vector<uint8_t> pattern(size_t n, unsigned seed)
{
    std::vector<uint8_t> v(n);
    // i * 131 repeats every 256 bytes, so the block number i >> 9 is added to make neighbouring
    // 512-byte blocks differ. With seed 1, byte 0 is 7 and byte 512 is 8, so a block that is lost
    // or sent twice shows.
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return v;
}

// Each test starts the transport afresh, so that targets of one test do not
// meet another's simulator.
class QfcSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        qfc_sio_shutdown();
        sim_ = std::make_unique<qfc_sim>();
        plat_scsi_set_ops(sim_->ops());
        a_ = sim_->add_appliance("SID-A", "appl-A", echo_for_nfs());
        sim_->add_path(a_, "/dev/sg1", 1);
        sim_->add_path(a_, "/dev/sg2", 2);
        // A second appliance with a name of its own, which a scan for the first has to pass over.
        const int b = sim_->add_appliance("SID-B", "appl-B", echo_for_nfs());
        sim_->add_path(b, "/dev/sg3", 3);
        sim_->add_path(a_, "/dev/sg5", 1);  // the same route as /dev/sg1
        // Devices that a scan meets but must not take for an appliance. One differs in its
        // identification strings, the others in the values given beside them.
        sim_->add_decoy("/dev/sg6", 0, "VMware  ", "Virtual disk    ", 0x00);
        sim_->add_decoy("/dev/sg7", 0, "PENTAR  ", "Orvalta QFC     ", 0x00);
        sim_->add_decoy("/dev/sg8", 3, "PENTAR  ", "Orvalta QFC     ", 0x42);
        // No command is held back at the appliance unless a test asks for it, so a receive with no
        // data is answered at once.
        sim_->set_hold_ms(1, 0);
        sim_->set_hold_ms(2, 0);
        sim_->set_hold_ms(3, 0);
        qfc_sio_init();
        ASSERT_EQ(qfc_sio_init_state(), QFC_SIO_INIT_STATE_INITIALIZED);
    }
    void TearDown() override
    {
        qfc_sio_shutdown();
        // Asked after the shutdown and while the simulator still exists: by then the transport
        // must have closed each device it opened.
        EXPECT_EQ(sim_->open_handles(), 0);
        plat_scsi_set_ops(nullptr);
        sim_.reset();
        qfc_sio_init();
    }
    uint32_t reg(const char *name = "APPL-a")
    {
        uint32_t addr = 0;
        qz_err_t *e = qfc_sio_tgt_register(name, &addr);
        // The default name differs from the appliance's own in letter case, so the tests that use
        // it rely on the lookup ignoring case. The address returned is in host byte order.
        EXPECT_EQ(e, nullptr) << qz_errstr(e);
        return addr;
    }
    int connect(uint32_t addr, uint16_t port = 2049)
    {
        int fd = qfc_sio_vc_create();
        EXPECT_GE(fd, 0);
        // An EXPECT, since gtest's ASSERT cannot be used in a function that returns a value. The
        // descriptor is returned even if connecting failed.
        EXPECT_EQ(qfc_sio_vc_connect(fd, addr, port), 0) << errno;
        return fd;
    }
    // Reads exactly n bytes (polling in between).
    std::vector<uint8_t> read_n(int fd, size_t n, uint8_t *staging = nullptr, size_t ssize = 0, size_t off = 0)
    {
        std::vector<uint8_t> out;
        std::vector<uint8_t> buf(n);
        for (int guard = 0; out.size() < n && guard < 10000; ++guard) {
            // With a staging buffer each read lands at the same offset in it, so the bytes are
            // moved to `out` before the next read overwrites them. A read that returns 0 just
            // leads to another try, up to the guard's limit.
            uint8_t *dst = staging ? staging + off : buf.data();
            int r = qfc_sio_vc_read(fd, dst, n - out.size(), 2000, staging, ssize);
            if (r < 0) {
                ADD_FAILURE() << "read failed, errno " << errno;
                break;
            }
            out.insert(out.end(), dst, dst + r);
        }
        return out;
    }
    void write_all(int fd, const std::vector<uint8_t> &v)
    {
        size_t done = 0;
        for (int guard = 0; done < v.size() && guard < 10000; ++guard) {
            // A write may take fewer bytes than offered, so the rest is offered again. Success
            // means that the transport took the bytes, not that they were sent, as small writes
            // are gathered.
            int w = qfc_sio_vc_write(fd, v.data() + done, v.size() - done, 2000, nullptr, 0);
            ASSERT_GE(w, 0) << errno;
            done += static_cast<size_t>(w);
        }
    }
    std::unique_ptr<qfc_sim> sim_;
    int a_ = 0;
};

TEST_F(QfcSim, RegistrationAddressNameAndDecoys)
{
    const uint32_t addr = reg("APPL-a");
    EXPECT_EQ(addr >> 24, 127u);
    EXPECT_NE((addr >> 16) & 0x80u, 0u);
    EXPECT_LT(addr & 0xFFFFu, 1024u);
    EXPECT_EQ(reg("appl-A"), addr);  // any letter case
    EXPECT_TRUE(qfc_sio_is_tgt_registered("Appl-a"));
    EXPECT_FALSE(qfc_sio_is_tgt_registered("appl-B"));
    EXPECT_TRUE(qfc_sio_is_tgt_v4addr(addr));
    // The decoys never see a READ(10) or WRITE(10); the repeated route is
    // dropped, the other appliance not taken.
    for (const auto &l : sim_->log())
        if (l.dev == "/dev/sg6" || l.dev == "/dev/sg7" || l.dev == "/dev/sg8") {
            // 0x12 is the SCSI INQUIRY, the one command a decoy may be sent; its answer has to be
            // enough to leave the device alone.
            EXPECT_EQ(l.scsi_op, 0x12) << l.dev << " " << l.outcome;
        }
    // The name lookup terminates a short buffer.
    char small[5];
    // Filled with 'x', so that a missing terminator would show. Five bytes hold "APPL" and the
    // closing zero. This lookup takes the address in network order, unlike qfc_sio_is_tgt_v4addr
    // above.
    std::memset(small, 'x', sizeof small);
    EXPECT_TRUE(qfc_sio_tgt_get_qfc_qzr_name(htonl(addr), small, sizeof small));
    EXPECT_STREQ(small, "APPL");
    char full[300];
    EXPECT_TRUE(qfc_sio_tgt_get_qfc_qzr_name(htonl(addr), full, sizeof full));
    // The name is kept as it was first registered; registering "appl-A" later gave the same
    // address and did not change it.
    EXPECT_STREQ(full, "APPL-a");
    // Bit 16 lies above the table index, so this address has the right index and still must not
    // match. The one after it is the ordinary loopback address.
    EXPECT_FALSE(qfc_sio_tgt_get_qfc_qzr_name(htonl(addr ^ 0x00010000u), full, sizeof full));
    EXPECT_FALSE(qfc_sio_tgt_get_qfc_qzr_name(htonl(0x7F000001u), full, sizeof full));
}

TEST_F(QfcSim, RegistrationFailures)
{
    uint32_t addr = 0;
    qz_err_t *e = qfc_sio_tgt_register("appl-none", &addr);
    EXPECT_EQ(qz_errno(e), 5008);
    EXPECT_FALSE(qfc_sio_is_tgt_registered("appl-none"));
    // One character more than the 255 that are allowed.
    const std::string longname(256, 'n');
    e = qfc_sio_tgt_register(longname.c_str(), &addr);
    EXPECT_EQ(qz_errno(e), 5001);
    EXPECT_STREQ(qz_errstr(e), ("TGT register, devname " + longname + " too long (255)").c_str());
    // Two server ids under one name.
    const int other = sim_->add_appliance("SID-Z", "appl-A", echo_for_nfs());
    // The second appliance reports the same name with another server id. The scan cannot tell
    // which is meant, so it fails and names one device of each, and nothing is registered.
    sim_->add_path(other, "/dev/sg9", 9);
    e = qfc_sio_tgt_register("appl-A", &addr);
    EXPECT_EQ(qz_errno(e), 5008);
    EXPECT_STREQ(qz_errstr(e), "QFC_SIO scan(appl-A): Different server ids /dev/sg1:SID-A, /dev/sg9:SID-Z");
    EXPECT_FALSE(qfc_sio_is_tgt_registered("appl-A"));
}

TEST_F(QfcSim, TargetTableFullAtTheThousandTwentyFifth)
{
    // A device name can be registered as a target too, so one appliance with many paths fills the
    // table. The names run from /dev/sg1000 to /dev/sg2024, and the last is left for the call that
    // must fail.
    for (int i = 0; i < 1025; ++i)
        sim_->add_path(a_, "/dev/sg" + std::to_string(1000 + i), static_cast<uint8_t>(i));
    for (int i = 0; i < 1024; ++i)
        ASSERT_NE(reg(("/dev/sg" + std::to_string(1000 + i)).c_str()), 0u) << i;
    uint32_t addr = 0;
    qz_err_t *e = qfc_sio_tgt_register("/dev/sg2024", &addr);
    EXPECT_EQ(qz_errno(e), 5040);
    EXPECT_STREQ(qz_errstr(e), "QFC_SIO tgt table full");
}

TEST_F(QfcSim, BeforeStartEveryCallRefuses)
{
    qfc_sio_shutdown();
    uint32_t addr = 0;
    qz_err_t *e = qfc_sio_tgt_register("appl-A", &addr);
    EXPECT_EQ(qz_errno(e), 5040);
    EXPECT_STREQ(qz_errstr(e), "QFC_SIO not initialized");
    EXPECT_FALSE(qfc_sio_is_tgt_registered("appl-A"));
    // A null buffer of size 0 is passed, so the refusal has to come before anything is written to
    // it.
    EXPECT_FALSE(qfc_sio_tgt_get_qfc_qzr_name(htonl(0x7F800001u), nullptr, 0));
    errno = 0;
    EXPECT_EQ(qfc_sio_vc_create(), -1);
    EXPECT_EQ(errno, EACCES);
    uint8_t b[4];
    // No circuit stands behind this number, yet the calls below must answer EACCES: that the
    // transport is not started is found before the descriptor is judged. On a started transport a
    // closed descriptor gives EINVAL.
    const int fd = 0x7F000001;
    errno = 0;
    EXPECT_EQ(qfc_sio_vc_read(fd, b, 4, 0, nullptr, 0), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(qfc_sio_vc_write(fd, b, 4, 0, nullptr, 0), -1);
    EXPECT_EQ(errno, EACCES);
    int flag = 0;
    EXPECT_EQ(qfc_sio_vc_poll_input(&fd, 1, 0, &flag), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(qfc_sio_vc_close(fd), -1);
    EXPECT_EQ(errno, EACCES);
    // Start, stop, start again: clean each time.
    qfc_sio_init();
    const uint32_t a1 = reg();
    qfc_sio_shutdown();
    qfc_sio_init();
    // A registration does not outlive a shutdown; the name has to be registered again to get an
    // address.
    EXPECT_FALSE(qfc_sio_is_tgt_registered("APPL-a"));
    EXPECT_TRUE(qfc_sio_is_tgt_v4addr(reg()));
    (void)a1;
}

TEST_F(QfcSim, ConnectGathersSmallWritesAndEchoes)
{
    const int fd = connect(reg());
    EXPECT_EQ(sim_->circuits_open(), 1u);
    EXPECT_EQ(sim_->count(QFCOP_VCID_ASSIGN), 1u);
    EXPECT_EQ(sim_->count(QFCOP_LOGIN1_CTS), 1u);
    EXPECT_EQ(sim_->count(QFCOP_LOGIN2_STC), 1u);
    // VCID_ASSIGN: one 512-byte READ(10) at LBA 0xFFF80600 (circuit 16382,
    // 192 padding bytes), whatever circuit asks.
    for (const auto &l : sim_->log()) {
        // Looks at each assignment in the log, so the address is checked for whichever device it
        // was sent to.
        if (l.qfc_op == QFCOP_VCID_ASSIGN) {
            EXPECT_EQ(l.scsi_op, 0x28);
            EXPECT_EQ(l.lba, 0xFFF80600u);
            EXPECT_EQ(l.len, 512u);
        }
    }
    const auto a = pattern(20, 1), b = pattern(100, 2);
    // The write reports all 20 bytes as taken, though no command goes out yet. The next write of
    // 100 pushes both out in a single DATA_SEND.
    EXPECT_EQ(qfc_sio_vc_write(fd, a.data(), a.size(), 2000, nullptr, 0), 20);
    EXPECT_EQ(sim_->count(QFCOP_DATA_SEND), 0u);
    EXPECT_EQ(qfc_sio_vc_write(fd, b.data(), b.size(), 2000, nullptr, 0), 100);
    ASSERT_EQ(sim_->count(QFCOP_DATA_SEND), 1u);
    for (const auto &l : sim_->log())
        if (l.qfc_op == QFCOP_DATA_SEND) {
            EXPECT_EQ(l.len, 512u);  // 80 + 120 bytes in one block
        }
    auto back = read_n(fd, 120);
    // The echo must return the two writes joined in the order they were made, with no mark where
    // one ended.
    std::vector<uint8_t> want(a);
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(back, want);
    EXPECT_EQ(qfc_sio_vc_close(fd), 0);
    EXPECT_EQ(sim_->count(QFCOP_VC_SHUTDOWN), 1u);
    // The runtime holds the same calls, in their order.
    const ct_custom_xport_t *ct = Ct_custom_xport_get();
    ASSERT_NE(ct, nullptr);
    u_int s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    ct->get_sizes(&s1, &s2, &s3, &s4);
    // The sum is compared, so this does not depend on the order in which get_sizes fills its four
    // results.
    EXPECT_EQ(s1 + s2 + s3 + s4, 1104u + 512u + 80u + 512u);
    EXPECT_TRUE(ct->fd_in_range(fd));
    EXPECT_EQ(ct->vc_close, &qfc_sio_vc_close);
    EXPECT_EQ(sim_->circuits_open(), 0u);
    // A stale descriptor.
    errno = 0;
    // A closed circuit's number is still recognised as one of the transport's and gives EINVAL,
    // while a number outside its range, as tried at the end, gives ENOTSOCK.
    EXPECT_EQ(qfc_sio_vc_write(fd, a.data(), a.size(), 0, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qfc_sio_vc_close(fd), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qfc_sio_vc_read(0x12345678, nullptr, 1, 0, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOTSOCK);
}

TEST_F(QfcSim, LoginPortsAndUnknownTargets)
{
    const uint32_t addr = reg();
    int fd = qfc_sio_vc_create();
    errno = 0;
    EXPECT_EQ(qfc_sio_vc_connect(fd, addr, 4000), -1);  // the appliance refuses the port
    EXPECT_EQ(errno, EHOSTUNREACH);
    // A refused connect does not free the descriptor; the caller still has to close it.
    EXPECT_EQ(qfc_sio_vc_close(fd), 0);
    fd = qfc_sio_vc_create();
    EXPECT_EQ(qfc_sio_vc_connect(fd, addr ^ 0x00010000u, 2049), -1);  // another generation
    EXPECT_EQ(errno, EHOSTUNREACH);
    EXPECT_EQ(qfc_sio_vc_connect(fd, 0x7F000001u, 2049), -1);
    EXPECT_EQ(errno, EHOSTUNREACH);
    // The same descriptor failed to connect twice just before, and can still be connected now.
    EXPECT_EQ(qfc_sio_vc_connect(fd, addr, 111), 0);
    EXPECT_EQ(qfc_sio_vc_connect(fd, addr, 111), -1);  // connected already
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qfc_sio_vc_close(fd), 0);
    // Created and never connected: closes without a command.
    sim_->clear_faults();
    // The log's length is taken here, so that a single command sent for the unused circuit would
    // be noticed.
    const size_t before = sim_->log().size();
    fd = qfc_sio_vc_create();
    EXPECT_EQ(qfc_sio_vc_close(fd), 0);
    EXPECT_EQ(sim_->log().size(), before);
}

TEST_F(QfcSim, LargeTransfersGoInPlaceAndArriveWhole)
{
    const int fd = connect(reg());
    uint32_t sb, sa, rb, ra;
    // The room a caller must leave before and after its data, first for sending and then for
    // receiving. A staging buffer that has it lets the transport work around the data in place.
    qfc_sio_get_sizes(&sb, &sa, &rb, &ra);
    EXPECT_EQ(sb, 1104u);
    EXPECT_EQ(sa, 512u);
    EXPECT_EQ(rb, 80u);
    EXPECT_EQ(ra, 512u);
    const auto data = pattern(300000, 3);
    // 1,104 + 300,000 + 512 bytes, with the data starting at 1,104. The stage is scratch space
    // once writing begins, so the echo is compared with `data`.
    std::vector<uint8_t> stage(sb + data.size() + sa);
    std::memcpy(stage.data() + sb, data.data(), data.size());
    size_t done = 0;
    while (done < data.size()) {
        // After the first pass the room in front of the remaining data covers bytes that were
        // already taken, so the one buffer serves the whole transfer.
        int w = qfc_sio_vc_write(fd, stage.data() + sb + done, data.size() - done, 2000, stage.data(), stage.size());
        ASSERT_GT(w, 0);
        done += static_cast<size_t>(w);
    }
    std::vector<uint8_t> rstage(rb + data.size() + ra);
    auto back = read_n(fd, data.size(), rstage.data(), rstage.size(), rb);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(qfc_sio_vc_close(fd), 0);
}

TEST_F(QfcSim, SendFaults)
{
    // A fault, planted after the connect, and whether the write must fail under it. The fault's
    // third value is how often it strikes, with -1 for no limit.
    struct Case {
        const char *what;
        qfc_sim::fault f;
        bool fails;
    } cases[] = {
        {"aborted once", {"", QFCOP_DATA_SEND, 1, qfc_sim::F_ABORTED}, false},
        {"partial write", {"", QFCOP_DATA_SEND, 1, qfc_sim::F_QFC_COND, 0x82, 300}, false},
        {"partial write of the count", {"", QFCOP_DATA_SEND, 1, qfc_sim::F_QFC_COND, 0x82, 2000}, true},
        {"reset every time", {"", QFCOP_DATA_SEND, -1, qfc_sim::F_UNIT_ATTENTION}, true},
        {"reset three times", {"", QFCOP_DATA_SEND, 3, qfc_sim::F_UNIT_ATTENTION}, false},
        {"other sense", {"", QFCOP_DATA_SEND, 1, qfc_sim::F_SENSE, 3, 0x11}, true},
        {"residue", {"", QFCOP_DATA_SEND, 1, qfc_sim::F_RESID, 512}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a circuit of its own, since a failed write may leave the old one
        // unusable; registering again returns the same target.
        const int fd = connect(reg());
        sim_->add_fault(c.f);
        const auto data = pattern(2000, 4);
        const size_t sends0 = sim_->count(QFCOP_DATA_SEND);
        int w = qfc_sio_vc_write(fd, data.data(), data.size(), 2000, nullptr, 0);
        if (c.fails) {
            EXPECT_EQ(w, -1);
            EXPECT_EQ(errno, EINVAL);
        } else {
            ASSERT_GE(w, 0);
            // The write may have taken only part of the data. The remainder is sent and the whole
            // echo compared, so a retry that lost or doubled bytes would be found.
            std::vector<uint8_t> rest(data.begin() + w, data.end());
            write_all(fd, rest);
            EXPECT_EQ(read_n(fd, data.size()), data);
        }
        if (std::string(c.what) == "reset every time") {
            // The first send and three repeats make four. That agrees with the case of three
            // resets, where the fourth send gets through.
            EXPECT_EQ(sim_->count(QFCOP_DATA_SEND) - sends0, 4u);
        }
        sim_->clear_faults();
        qfc_sio_vc_close(fd);
    }
}

// After a DATA_SEND that the appliance took nothing of, the next carries at
// most 8,112 bytes; the aborted one is sent again with the same sequences.
TEST_F(QfcSim, AbortedSendShrinksTheNextAndKeepsSequences)
{
    const int fd = connect(reg());
    // Strikes once, so it hits the first DATA_SEND and the repeat goes through.
    sim_->add_fault({"", QFCOP_DATA_SEND, 1, qfc_sim::F_ABORTED});
    const auto data = pattern(50000, 5);
    EXPECT_EQ(qfc_sio_vc_write(fd, data.data(), data.size(), 2000, nullptr, 0), 1024);  // gathered
    int w = qfc_sio_vc_write(fd, data.data() + 1024, data.size() - 1024, 2000, nullptr, 0);
    ASSERT_GT(w, 0);
    // The send carries the 1,024 gathered bytes together with the w new ones, so w itself can be
    // at most 7,088.
    EXPECT_LE(static_cast<size_t>(w) + 1024, 8112u);
    write_all(fd, std::vector<uint8_t>(data.begin() + 1024 + w, data.end()));
    EXPECT_EQ(read_n(fd, data.size()), data);  // no "out of sequence" from the appliance
    for (const auto &l : sim_->log())
        EXPECT_NE(l.outcome, "DATA_SEND out of sequence");
    qfc_sio_vc_close(fd);
}

TEST_F(QfcSim, ReceiveAnswersRefused)
{
    // Each case falsifies one thing in an otherwise normal DATA_RECV answer. The transport must
    // refuse the answer and not hand over its data.
    struct Case {
        const char *what;
        qfc_sim::fault f;
    } cases[] = {
        {"more than requested", {"", QFCOP_DATA_RECV, 1, qfc_sim::F_RETURN_MORE, 100000}},
        {"op sequence ahead", {"", QFCOP_DATA_RECV, 1, qfc_sim::F_WRONG_OPSEQ}},
        {"bytes requested", {"", QFCOP_DATA_RECV, 1, qfc_sim::F_WRONG_REQUESTED}},
        {"triple", {"", QFCOP_DATA_RECV, 1, qfc_sim::F_WRONG_TRIPLE}},
        {"opcode", {"", QFCOP_DATA_RECV, 1, qfc_sim::F_WRONG_OPCODE}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = connect(reg());
        const auto data = pattern(600, 6);
        write_all(fd, data);
        sim_->add_fault(c.f);
        std::vector<uint8_t> buf(600);
        errno = 0;
        EXPECT_EQ(qfc_sio_vc_read(fd, buf.data(), buf.size(), 2000, nullptr, 0), -1);
        EXPECT_EQ(errno, EINVAL);
        // The same refusal in a poll: it reports input, the read the failure.
        sim_->add_fault(c.f);
        // The fault strikes once and the read above has used it up, which is why it was planted
        // again for the poll.
        int flag = 0;
        EXPECT_EQ(qfc_sio_vc_poll_input(&fd, 1, 0, &flag), 1);
        EXPECT_EQ(flag, 1);
        sim_->clear_faults();
        qfc_sio_vc_close(fd);
    }
}

TEST_F(QfcSim, FailoverToTheSecondPathMidStream)
{
    const int fd = connect(reg());
    const auto first = pattern(40000, 7), second = pattern(40000, 8);
    write_all(fd, first);
    EXPECT_EQ(read_n(fd, first.size()), first);
    // From now on each command on the first path fails. /dev/sg5 has the same route and was
    // dropped at registration, so /dev/sg2 is the one path left.
    sim_->add_fault({"/dev/sg1", -1, -1, qfc_sim::F_CALL_ERRNO, EIO});
    write_all(fd, second);
    EXPECT_EQ(read_n(fd, second.size()), second);
    // Shows that the echo came by way of the second path; equal bytes alone would not prove the
    // change.
    EXPECT_GT(sim_->count(QFCOP_DATA_SEND, "/dev/sg2"), 0u);
    // All paths gone: the write fails.
    sim_->add_fault({"/dev/sg2", -1, -1, qfc_sim::F_HOST_STATUS, 0x01});
    const auto third = pattern(3000, 9);
    errno = 0;
    EXPECT_EQ(qfc_sio_vc_write(fd, third.data(), third.size(), 2000, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    qfc_sio_vc_close(fd);
}

TEST_F(QfcSim, ConnectFaultsRescanThenFail)
{
    const uint32_t addr = reg();  // the cache is fresh from here on
    struct Case {
        const char *what;
        qfc_sim::fault f;
    } cases[] = {
        {"VCID_ASSIGN names another server", {"", QFCOP_VCID_ASSIGN, -1, qfc_sim::F_OTHER_SERVER}},
        {"VCID_ASSIGN name unterminated", {"", QFCOP_VCID_ASSIGN, -1, qfc_sim::F_UNTERMINATED}},
        {"LOGIN2_STC path 3 of 2", {"", QFCOP_LOGIN2_STC, -1, qfc_sim::F_SEL_PATH, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim_->add_fault(c.f);
        // Taken after the registration, so that its own scan is not counted below.
        const size_t scans0 = sim_->count(QFCOP_GET_SRV_INFO);
        const int fd = qfc_sio_vc_create();
        errno = 0;
        EXPECT_EQ(qfc_sio_vc_connect(fd, addr, 2049), -1);
        EXPECT_EQ(errno, EHOSTUNREACH);
        // Each scan asks the four devices of the appliances' products.
        EXPECT_EQ(sim_->count(QFCOP_GET_SRV_INFO) - scans0, 4u * 4u);
        EXPECT_EQ(qfc_sio_vc_close(fd), 0);
        sim_->clear_faults();
        // The registration has survived the failed connects, so the same address works as soon as
        // the fault is gone.
        const int ok = connect(addr);  // and without the fault it connects
        EXPECT_EQ(qfc_sio_vc_close(ok), 0);
    }
}

TEST_F(QfcSim, MigrateOnRequest)
{
    const int fd = connect(reg());
    const auto data = pattern(1000, 10);
    // A migrate to the current path changes nothing; to path 1 moves there.
    for (uint32_t to : {0u, 1u}) {
        write_all(fd, data);
        sim_->add_fault({"", QFCOP_DATA_RECV, 1, qfc_sim::F_MIGRATE, to});
        EXPECT_EQ(read_n(fd, data.size()), data);
    }
    // Counted after the move, so the increase checked below comes from data sent once the circuit
    // had changed paths.
    const size_t on2 = sim_->count(QFCOP_DATA_SEND, "/dev/sg2");
    write_all(fd, data);
    EXPECT_EQ(read_n(fd, data.size()), data);
    EXPECT_GT(sim_->count(QFCOP_DATA_SEND, "/dev/sg2"), on2);
    qfc_sio_vc_close(fd);
}

TEST_F(QfcSim, PollWithNothingToWaitForIssuesNoCommand)
{
    // Time stands still unless the test advances it, so the number of commands does not depend on
    // how fast the machine is.
    qz_fake_clock clock;
    const int fd = connect(reg());
    int flag = 0;
    EXPECT_EQ(qfc_sio_vc_poll_input(&fd, 1, 0, &flag), 0);  // one DATA_RECV, no data
    const size_t recvs = sim_->count(QFCOP_DATA_RECV);
    EXPECT_EQ(qfc_sio_vc_poll_input(&fd, 1, 0, &flag), 0);  // straight after: none
    EXPECT_EQ(sim_->count(QFCOP_DATA_RECV), recvs);
    // Enough time has passed for the transport to ask again, and one poll sends exactly one more
    // DATA_RECV.
    clock.advance_ms(25);
    EXPECT_EQ(qfc_sio_vc_poll_input(&fd, 1, 0, &flag), 0);
    EXPECT_EQ(sim_->count(QFCOP_DATA_RECV), recvs + 1);
    const auto data = pattern(10, 11);
    write_all(fd, data);  // gathered, sent by the poll's flush
    EXPECT_EQ(qfc_sio_vc_poll_input(&fd, 1, 0, &flag), 0);  // within 1 ms of the send: no DATA_RECV
    EXPECT_EQ(sim_->count(QFCOP_DATA_SEND), 1u);
    // Past the short wait after a send, the poll asks the appliance and finds the echo.
    clock.advance_ms(2);
    EXPECT_EQ(qfc_sio_vc_poll_input(&fd, 1, 0, &flag), 1);
    EXPECT_EQ(read_n(fd, data.size()), data);
    qfc_sio_vc_close(fd);
}

// The client's poll of a circuit with nothing coming waits at most its
// time-out, and never more than a second, on the runtime's clock.
TEST_F(QfcSim, ClientPollWaitsAtMostASecond)
{
    qz_fake_clock clock;
    const int fd = connect(reg());
    // One time-out lies below the limit of a second and one above: the first must wait from 500 to
    // 800 ms, the second from 1,000 to 1,300 ms.
    for (const int tmo : {500, 5000}) {
        SCOPED_TRACE(tmo);
        std::atomic<bool> back{false};
        const uint64_t t0 = clock.now_ns();
        uint64_t waited_ms = 0;
        // The poll waits on the fake clock, which only moves when the loop below advances it, so
        // it needs a thread of its own.
        std::thread t([&] {
            struct pollfd p = {fd, POLLIN, 0};
            EXPECT_EQ(clnt_async_qfc_poll(&p, 1, tmo), 0);
            // Stored before `back` is set and read after the join, so a plain variable is enough.
            waited_ms = (clock.now_ns() - t0) / 1000000u;
            back = true;
        });
        while (!back) {
            // The clock runs on in steps of 10 ms until the poll's return is noticed, so the
            // measured wait can exceed the limit a little; the 300 ms allow for that.
            clock.advance_ms(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        t.join();
        EXPECT_LE(waited_ms, static_cast<uint64_t>(std::min(tmo, 1000) + 300));
        EXPECT_GE(waited_ms, static_cast<uint64_t>(std::min(tmo, 1000)));
    }
    qfc_sio_vc_close(fd);
}

TEST_F(QfcSim, CircuitTableFullAtTheFourThousandNinetySeventh)
{
    std::vector<int> fds;
    // Descriptors are taken without connecting, so the table can be filled without a target or a
    // command.
    for (int i = 0; i < 4096; ++i) {
        int fd = qfc_sio_vc_create();
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    errno = 0;
    EXPECT_EQ(qfc_sio_vc_create(), -1);
    EXPECT_EQ(errno, ENOMEM);
    for (int fd : fds)
        EXPECT_EQ(qfc_sio_vc_close(fd), 0);
}

// A second reader while one waits for data is refused; the reader, the
// writer, a failover and a close run at once without a double open or a
// command on a closed device.
TEST_F(QfcSim, ReaderWriterFailoverAndCloseAtOnce)
{
    sim_->set_hold_ms(3, 60000);  // until data comes
    const int fd = connect(reg());
    // -2 means that the read has not returned; the read itself gives -1 or a count of bytes.
    std::atomic<int> first{-2};
    std::thread reader([&] {
        uint8_t b[64];
        first = qfc_sio_vc_read(fd, b, sizeof b, 2000, nullptr, 0);
    });
    // Waits until the simulator holds the reader's command, or the read has ended early, so that
    // the second read surely meets a waiting one.
    for (int i = 0; i < 1000000 && sim_->held() == 0 && first == -2; ++i)
        std::this_thread::yield();
    ASSERT_EQ(sim_->held(), 1);
    uint8_t b2[8];
    errno = 0;
    EXPECT_EQ(qfc_sio_vc_read(fd, b2, sizeof b2, 0, nullptr, 0), -1);  // a second reader
    EXPECT_EQ(errno, EINVAL);
    const auto d = pattern(100, 13);
    write_all(fd, d);  // the writer runs beside the held reader and releases it
    reader.join();
    // The echo has 100 bytes and the reader's buffer 64. The other 36 must stay in the circuit for
    // the next read.
    EXPECT_EQ(first.load(), 64);
    EXPECT_EQ(read_n(fd, 36), std::vector<uint8_t>(d.begin() + 64, d.end()));
    sim_->set_hold_ms(3, 5);

    std::atomic<bool> stop{false};
    // Writer and reader stop at their first error without reporting it, because the close below is
    // expected to cut them off at some point.
    std::thread w([&] {
        const auto data = pattern(5000, 12);
        while (!stop)
            if (qfc_sio_vc_write(fd, data.data(), data.size(), 2000, nullptr, 0) < 0)
                break;
    });
    std::thread r([&] {
        std::vector<uint8_t> b(5000);
        while (!stop)
            if (qfc_sio_vc_read(fd, b.data(), b.size(), 20, nullptr, 0) < 0)
                break;
    });
    // The first path fails three commands while both threads run, so the change of paths happens
    // in the middle of their traffic.
    sim_->add_fault({"/dev/sg1", -1, 3, qfc_sim::F_CALL_ERRNO, EIO});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Closed before `stop` is set, so that the threads may still be inside a call, and the close
    // must succeed all the same.
    EXPECT_EQ(qfc_sio_vc_close(fd), 0);
    stop = true;
    w.join();
    r.join();
    // Read after both threads have ended, so the log is complete; no command may have reached a
    // device that was already closed.
    for (const auto &l : sim_->log())
        EXPECT_NE(l.outcome, "closed descriptor");
}

}  // namespace
