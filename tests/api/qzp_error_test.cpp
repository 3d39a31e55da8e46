/*
 * Follows an API failure to the places it can end up: the local log, the process-wide ring of
 * recent errors, the appliance's log and the trace shipment. Most tests report errors with
 * _qzp_log_api_error and then look at one of these. The error code and the connection decide how
 * far a report travels, while the ring takes entries only between its init and its shutdown. Ring
 * contents outlive a single test, so just the first ring test may count on finding it empty.
 */
#include "api/qzp_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/qzp_frame.h"
#include "qzp_api_test_env.h"
#include "runtime/qz_fisl.h"
#include "stravo.h"

namespace {

using qzp_test::ApiTest;

class ErrorTest : public ApiTest {
protected:
    // The ring is started after the base environment and shut down before it, the reverse of the
    // order here.
    void SetUp() override
    {
        ApiTest::SetUp();
        _qzp_err_ring_init();
    }
    void TearDown() override
    {
        _qzp_err_ring_shutdown();
        ApiTest::TearDown();
    }
    static void fail(int i) { _qzp_log_api_error(nullptr, 3, qz_err_fmt(5010, "x"), "failure %d", i); }
    // The messages of the entries read back (behind the time text).
    static std::vector<std::string> read(uint32_t *n)
    {
        // Filled with a non-zero byte, so any terminator found below was written by the call.
        std::vector<char> buf(QZP_ERR_RING_SLOTS * QZP_ERR_ENTRY_LEN, 'Z');
        int rc = qzp_get_error_info(n, buf.data());
        std::vector<std::string> out;
        if (rc != 0)
            out.push_back("rc " + std::to_string(rc));
        for (uint32_t i = 0; rc == 0 && i < *n; i++) {
            std::string e(buf.data() + i * QZP_ERR_ENTRY_LEN);
            // Keeps what lies between the tab and the last character. For "T\tabc\n" the size is 6
            // and the tab is at 1, so 3 characters are taken from 2: "abc".
            out.push_back(e.substr(e.find('\t') + 1, e.size() - e.find('\t') - 2));
        }
        return out;
    }
    static std::vector<std::string> failures(int from, int to)
    {
        std::vector<std::string> v;
        for (int i = from; i <= to; i++)
            v.push_back("failure " + std::to_string(i));
        return v;
    }
};

// The ring is process-wide and never reset: one test walks its life.
TEST_F(ErrorTest, RingFillsWrapsAndReadsBackOldestFirst)
{
    uint32_t n = 5;
    // Asking an empty ring fails, and that failure is itself recorded. The next read therefore
    // succeeds and returns it as entry one.
    EXPECT_EQ(read(&n), (std::vector<std::string>{"rc 5006"}));
    EXPECT_EQ(n, 0u);
    n = 16;
    EXPECT_EQ(read(&n),
              (std::vector<std::string>{"qzp_get_error_info() failed: Invalid Sequence, no errors have been reported"}));
    EXPECT_EQ(n, 1u);
    for (int i = 2; i <= 3; i++)
        fail(i);
    n = 16;
    auto three = read(&n);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::vector<std::string>(three.begin() + 1, three.end()), failures(2, 3));
    // The self-report took slot 0 and failures 2 to 16 fill slots 1 to 15, so all 16 are in use.
    // Asking for 15 leaves out the oldest.
    for (int i = 4; i <= 16; i++)
        fail(i);
    n = 15;
    EXPECT_EQ(read(&n), failures(2, 16));  // 16 entries, not wrapped yet
    fail(17);                              // slot 0 again
    n = 16;
    EXPECT_EQ(read(&n), failures(2, 17));
    for (int i = 18; i <= 20; i++)
        fail(i);
    n = 16;
    EXPECT_EQ(read(&n), failures(5, 20));
    n = 2;
    EXPECT_EQ(read(&n), failures(19, 20));
    // Failures 15 and 16 sit in slots 14 and 15, and 17 to 20 in slots 0 to 3, so these six have
    // to be joined from both ends of the ring.
    n = 6;
    EXPECT_EQ(read(&n), failures(15, 20));  // across the wrap
}

TEST_F(ErrorTest, BadRequestsAreRefusedAndBecomeEntries)
{
    char buf[QZP_ERR_ENTRY_LEN];
    uint32_t n = 17;
    EXPECT_EQ(qzp_get_error_info(&n, nullptr), 5008);
    EXPECT_EQ(qzp_get_error_info(nullptr, buf), 5008);
    std::vector<char> big(17 * QZP_ERR_ENTRY_LEN);
    EXPECT_EQ(qzp_get_error_info(&n, big.data()), 5008);
    EXPECT_EQ(n, 0u);
    // n came back as 0, so this asks for no entries at all. It is the last failure, and so the
    // newest entry that the read below gets.
    EXPECT_EQ(qzp_get_error_info(&n, buf), 5008);
    n = 1;
    ASSERT_EQ(qzp_get_error_info(&n, buf), 0);
    EXPECT_NE(std::string(buf).find("qzp_get_error_info() failed: Invalid Input, specified number of entries is too small"),
              std::string::npos);
}

struct Relayed {
    int conn, kind, level;
    std::string msg;
};
// Global because the relay hook is a plain function without a context argument.
std::vector<Relayed> g_relayed;
qz_err_t *keep_relay(int conn, int kind, int level, const char *msg)
{
    // The text is copied into a string, so it can be checked after the logging call has ended.
    g_relayed.push_back({conn, kind, level, msg});
    return nullptr;
}

// Four reports, two relays. 5004 is lowered from level 3 to 6 and sent as INFO, while 5010 keeps
// its level; a report without a connection stays in the local log.
TEST_F(ErrorTest, RelayToTheAppliancesLog)
{
    g_relayed.clear();
    qz_log_set_qzos_fn(keep_relay);
    qzp_conn_t *c = _qzp_allocate_conn(nullptr);
    c->cd[0] = 12;
    _qzp_log_api_error(c, 3, qz_err_fmt(5004, "x"), "%s() failed", "qzp_a");
    _qzp_log_api_error(c, 3, qz_err_fmt(5010, "x"), "%s() failed", "qzp_b");
    _qzp_log_api_error(nullptr, 3, qz_err_fmt(5010, "x"), "%s() failed", "qzp_c");
    c->cd[0] = -1;  // dead: nothing reaches an appliance
    _qzp_log_api_error(c, 3, qz_err_fmt(5010, "x"), "%s() failed", "qzp_d");
    // Unhooked before the checks, so that a failing ASSERT can't leave the relay set for later
    // tests.
    qz_log_set_qzos_fn(nullptr);
    ASSERT_EQ(g_relayed.size(), 2u);
    EXPECT_EQ(g_relayed[0].conn, 12);
    EXPECT_EQ(g_relayed[0].kind, 2);
    EXPECT_EQ(g_relayed[0].level, 6);
    EXPECT_EQ(g_relayed[0].msg, "stravo_api INFO: qzp_a() failed");
    EXPECT_EQ(g_relayed[1].level, 3);
    EXPECT_EQ(g_relayed[1].msg, "stravo_api ERROR: qzp_b() failed");
    EXPECT_TRUE(qzp_test::LogCapture::has(6, "] qzp_a() failed"));
    EXPECT_TRUE(qzp_test::LogCapture::has(3, "] qzp_c() failed"));
    qz_mutex_destroy(&c->conn_mutex);
    qz_free(c);
}

int g_shipments;
int count_shipment(void *, qz_dring_t *)
{
    g_shipments++;
    return 1;
}

// Codes such as 5004 and 5006 are ordinary answers to a caller and send nothing. 5010 sends the
// ring once, provided that the report names a connection.
TEST_F(ErrorTest, OnlyRealFailuresShipTheTraceRing)
{
    qz_fisl_config_t cfg{};
    cfg.kind = QZ_FISL_KIND_SMS;
    cfg.buffer_size = QZ_FISL_MIN_SIZE;
    cfg.mode = 1;
    cfg.send_cb = count_shipment;
    ASSERT_EQ(qz_fisl_init(&cfg), 1);
    _qzp_fisl_set_on(1);
    qzp_conn_t *c = _qzp_allocate_conn(nullptr);
    c->cd[0] = 1;
    struct Case {
        qz_errno_t e;
        int ships;
    } cases[] = {{5008, 0}, {5049, 0}, {5004, 0}, {5006, 0}, {5043, 0}, {5056, 0}, {5066, 0}, {5010, 1}};
    for (const auto &k : cases) {
        g_shipments = 0;
        // The trace line is tagged with the same connection that the error is reported on, and
        // each round writes a new one so that there is something to ship.
        qz_fisl_set_thread_tag(c);
        qz_fisl_log(1, 1, 0, 0, "a line of this call");
        _qzp_log_api_error(c, 3, qz_err_fmt(k.e, "x"), "failed");
        EXPECT_EQ(g_shipments, k.ships) << k.e;
    }
    g_shipments = 0;
    _qzp_log_api_error(nullptr, 3, qz_err_fmt(5010, "x"), "failed");  // no connection
    EXPECT_EQ(g_shipments, 0);
    // The tag points at c, so it is cleared before c is freed.
    qz_fisl_set_thread_tag(nullptr);
    _qzp_fisl_set_on(0);
    qz_fisl_shutdown(0);
    qz_mutex_destroy(&c->conn_mutex);
    qz_free(c);
}

TEST_F(ErrorTest, NotInitialisedSkipsTheRingEntry)
{
    _qzp_err_ring_shutdown();
    _qzp_log_api_error(nullptr, 3, qz_err_fmt(5010, "x"), "while down");
    // Started again both for the read below and for the fixture's shutdown. An empty ring makes
    // read() return the single text "rc 5006", so the test also holds when run alone.
    _qzp_err_ring_init();
    uint32_t n = 1;
    auto newest = read(&n);
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_NE(newest[0], "while down");
}

// Needs no fixture, as neither call uses the ring. Code 0 means no error and gives null, while a
// code without a text still gets a printable string.
TEST(ErrorStatic, StaticRecordAndTextsOutsideTheRange)
{
    EXPECT_EQ(_qzp_static_err_fmt("f.c", "fn", 3, 0, "x"), nullptr);
    qz_err_t *e = _qzp_static_err_fmt("f.c", "fn", 3, 5014, "not %s", "started");
    EXPECT_EQ(qz_errno(e), 5014);
    EXPECT_STREQ(qz_errstr(e), "not started");
    for (int code : {4999, 6037, 0})
        EXPECT_STREQ(qzp_errstr(code), "Error not set");
}

}  // namespace
