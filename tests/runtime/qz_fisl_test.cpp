/*
 * Exercises a log that keeps lines in memory under the recording thread's tag and hands them to a
 * send callback when dumped. The callback here drains the ring it is given into g_shipped and
 * returns g_send_result, so a test can inspect a shipment or play a failed send. Set-up only fills
 * in a valid configuration; a test adjusts it and starts the log itself. Tear-down clears the tag
 * and stops the log, because one running log is shared by the whole process.
 */
#include "runtime/qz_fisl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Dequeuing removes the lines, so a ring can be read only once and the callback has to store what
// it finds.
std::vector<std::string> drain(qz_dring_t *ring)
{
    std::vector<std::string> out;
    char buf[QZ_FISL_LINE_MAX + 1] = {};  // the last byte stays the terminator
    while (qz_dring_deq(ring, buf, QZ_FISL_LINE_MAX) == 1)
        out.emplace_back(buf);
    return out;
}

struct Shipped {
    void *conn;
    std::vector<std::string> lines;
};
std::vector<Shipped> g_shipped;
int g_send_result = 1;

int record_send(void *conn, qz_dring_t *ring)
{
    // Logging from the send callback must neither deadlock nor reach the
    // shipment in flight.
    qz_fisl_log(1, 1, 0, 0, "%s", "logged while sending");
    g_shipped.push_back({conn, drain(ring)});
    return g_send_result;
}

class Fisl : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_shipped.clear();
        g_send_result = 1;
        // The remaining fields stay zero: no directory selects the kind's default, and a level
        // limit of zero keeps no level out.
        cfg.use_gethostname = 1;
        cfg.kind = QZ_FISL_KIND_SMS;
        cfg.buffer_size = QZ_FISL_MIN_SIZE;
        cfg.mode = 1;
        cfg.send_cb = record_send;
    }
    void TearDown() override
    {
        // Tags are addresses of a test's locals and all tests run on one thread, so a tag left set
        // would outlive its variable.
        qz_fisl_set_thread_tag(nullptr);
        qz_fisl_shutdown(0);
    }
    qz_fisl_config_t cfg{};
};

TEST_F(Fisl, SizesOutsideTheRangeStartNothing)
{
    // The upper limit is widened to 64 bits before 1 is added, so the sum is formed in the wide
    // type.
    for (qz_uint64_t size : {qz_uint64_t{QZ_FISL_MIN_SIZE - 1}, qz_uint64_t{QZ_FISL_MAX_SIZE} + 1}) {
        cfg.buffer_size = size;
        EXPECT_EQ(qz_fisl_init(&cfg), 0) << size;
        EXPECT_FALSE(qz_fisl_running());
        EXPECT_EQ(qz_fisl_log(1, 1, 0, 0, "x"), 0);
    }
    cfg.buffer_size = QZ_FISL_MIN_SIZE;
    EXPECT_EQ(qz_fisl_init(&cfg), 1);
    EXPECT_EQ(qz_fisl_init(&cfg), 0);  // one start only
}

TEST_F(Fisl, StopTwiceStopsOnce)
{
    ASSERT_EQ(qz_fisl_init(&cfg), 1);
    EXPECT_EQ(qz_fisl_shutdown(0), 1);
    EXPECT_EQ(qz_fisl_shutdown(0), 0);
    EXPECT_EQ(qz_fisl_log(1, 1, 0, 0, "after"), 0);
}

TEST_F(Fisl, LongLineKeepsItsFirst4095Characters)
{
    ASSERT_EQ(qz_fisl_init(&cfg), 1);
    int tag;
    qz_fisl_set_thread_tag(&tag);
    std::string line(5000, 'a');
    // Index 4094 is the 4095th character, the last one kept. A cut one place earlier or later
    // would end in 'a'.
    line[4094] = 'z';
    EXPECT_EQ(qz_fisl_log(1, 1, 0, 0, "%s", line.c_str()), 1);
    EXPECT_EQ(qz_fisl_log(1, 1, 0, 0, "%s", ""), 0);  // empty lines are not kept
    EXPECT_EQ(qz_fisl_dump_conn(&tag), 1);
    ASSERT_EQ(g_shipped.size(), 1u);
    ASSERT_EQ(g_shipped[0].lines.size(), 1u);
    EXPECT_EQ(g_shipped[0].lines[0].size(), 4095u);
    EXPECT_EQ(g_shipped[0].lines[0].back(), 'z');
}

TEST_F(Fisl, ModeAndLevelLimitKeepLinesOut)
{
    cfg.mode = 0;
    ASSERT_EQ(qz_fisl_init(&cfg), 1);
    EXPECT_EQ(qz_fisl_log(1, 1, 0, 0, "x"), 0);
    EXPECT_EQ(qz_fisl_dump(0, nullptr), 0);
    // A running log refuses a second start, so it is stopped before the new settings can take
    // effect.
    qz_fisl_shutdown(0);
    cfg.mode = 1;
    cfg.level_limit = 2;
    ASSERT_EQ(qz_fisl_init(&cfg), 1);
    // The limit is inclusive: with 2, level 2 is kept and level 3 is dropped.
    EXPECT_EQ(qz_fisl_log(3, 1, 0, 0, "x"), 0);
    EXPECT_EQ(qz_fisl_log(2, 1, 0, 0, "x"), 1);
}

// A shipment for one connection carries its lines only; the others' stay.
TEST_F(Fisl, ShipmentsCarryOnlyTheirConnectionsLines)
{
    ASSERT_EQ(qz_fisl_init(&cfg), 1);
    // Never given a value, as only their addresses are used to tell connections apart.
    int conn_a, conn_b;
    qz_fisl_set_thread_tag(&conn_a);
    qz_fisl_log(1, 1, 0, 0, "a%d", 1);
    qz_fisl_set_thread_tag(&conn_b);
    qz_fisl_log(1, 1, 0, 0, "b%d", 1);
    qz_fisl_set_thread_tag(&conn_a);
    qz_fisl_log(1, 1, 0, 0, "a%d", 2);
    qz_fisl_set_thread_tag(nullptr);
    qz_fisl_log(1, 1, 0, 0, "outside any call");

    EXPECT_EQ(qz_fisl_dump_conn(&conn_a), 1);
    ASSERT_EQ(g_shipped.size(), 1u);
    EXPECT_EQ(g_shipped[0].conn, &conn_a);
    EXPECT_EQ(g_shipped[0].lines, (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(qz_fisl_dump_conn(&conn_a), 0);  // nothing of A is left

    // A failed send comes back as the result of the dump, although the callback did receive the
    // lines.
    g_send_result = 0;
    EXPECT_EQ(qz_fisl_dump_conn(&conn_b), 0);  // the callback's failure
    ASSERT_EQ(g_shipped.size(), 2u);
    EXPECT_EQ(g_shipped[1].lines, (std::vector<std::string>{"b1"}));
    // Null does not stand for the untagged lines; one is still waiting and is shipped by the next
    // call.
    EXPECT_EQ(qz_fisl_dump_conn(nullptr), 0);
    EXPECT_EQ(_qz_fisl_dump_now(), 0);  // untagged lines: the one left
    ASSERT_EQ(g_shipped.size(), 3u);
    // The callback logged during both earlier shipments while this thread had no tag. Those lines
    // would appear here if they had been kept.
    EXPECT_EQ(g_shipped[2].lines, (std::vector<std::string>{"outside any call"}));
}

TEST_F(Fisl, ModeTwoShipsEveryLevelOneLine)
{
    cfg.mode = 2;
    ASSERT_EQ(qz_fisl_init(&cfg), 1);
    // In this mode the log call itself ships the line, so the callback has run by the time it
    // returns.
    EXPECT_EQ(qz_fisl_log(1, 1, 0, 0, "now"), 1);
    ASSERT_EQ(g_shipped.size(), 1u);
    EXPECT_EQ(g_shipped[0].lines, (std::vector<std::string>{"now"}));
}

TEST_F(Fisl, TargetPathByKind)
{
    struct Case {
        qz_uint32_t kind;
        const char *dir;
        const char *path;
        const char *name;
    } cases[] = {
        {QZ_FISL_KIND_SMS, "/qzr/var/log/debug/ksv/", "/qzr/var/log/debug/ksv/SMS_fisl", "SMS"},
        {QZ_FISL_KIND_CIFS, nullptr, "/qzr/var/log/debug/cifs/CIFS_fisl", "CIFS"},
        {QZ_FISL_KIND_STRAVO, nullptr, "/qzr/var/log/debug/STRAVO_fisl", "STRAVO"},
        {QZ_FISL_KIND_SMS, nullptr, "/qzr/var/log/debug/sm/SMS_fisl", "SMS"},
        {QZ_FISL_KIND_TEST, nullptr, "lib/test/TEST_fisl", "TEST"},
    };
    // The path is the directory followed by the kind's name and "_fisl". A given directory
    // replaces the default, so SMS lands in ksv in the first row and in sm when none is given.
    for (const auto &c : cases) {
        cfg.kind = c.kind;
        cfg.directory = const_cast<char *>(c.dir);
        ASSERT_EQ(qz_fisl_init(&cfg), 1);
        qz_fisl_config_t out{};
        char dir[256];
        ASSERT_EQ(qz_fisl_get_config(&out, dir, sizeof(dir)), 1);
        EXPECT_STREQ(dir, c.path);
        EXPECT_STREQ(out.kind_name, c.name);
        EXPECT_EQ(out.buffer_size, QZ_FISL_MIN_SIZE);
        qz_fisl_shutdown(0);
    }
    qz_fisl_config_t out{};
    // After the last stop there is no configuration to report.
    EXPECT_EQ(qz_fisl_get_config(&out, nullptr, 0), 0);
    // A kind without a target is refused at the start, even though the rest of the configuration
    // is valid.
    cfg.kind = 5;
    EXPECT_EQ(qz_fisl_init(&cfg), 0);
}

}  // namespace
