/*
 * Tests the logging towards the appliance, the text helpers behind it, the trace configuration and
 * the copying of referral nodes. Messages go through the fake remote layer, which records each as
 * a text line with connection, two numbers and message, and the tests compare those lines. Logging
 * must be invisible to its caller: it filters by the connection's level, does nothing without a
 * connection and keeps the caller's last error. The helpers are checked at their buffer limits,
 * where text is cut but still terminated.
 */
#include "core/qzcl_log.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/qzcl_test_fixture.h"
#include "runtime/qz_log.h"

namespace {

class QzclLog : public QzclCore {
protected:
    // The fake records all remote calls in one list; rfind with position 0 matches only at the
    // start, so other calls that merely contain the word are left out.
    std::vector<std::string> logs()
    {
        std::vector<std::string> out;
        for (auto &c : qzcl_fake_calls())
            if (c.rfind("log ", 0) == 0)
                out.push_back(c);
        return out;
    }
};

TEST_F(QzclLog, LevelFilter)
{
    qzcl_fake_conn_params p;
    p.log_level = 6;
    qz_int32_t cd = connect(p);
    // The connection's level is 6: a message of level 7 is dropped and one of level 6 still goes,
    // so the limit itself is included.
    qzcl_log_qzr(&qzcl->conn[cd], 2, 7, "debug %d", 1);
    EXPECT_TRUE(logs().empty());
    qzcl_log_qzr(&qzcl->conn[cd], 2, 6, "info %d", 2);
    EXPECT_EQ(logs(), std::vector<std::string>{"log " + std::to_string(cd) + " 2 6 info 2"});
    // Without server information everything goes.
    qzcl_fake_conn_params anon;
    anon.authenticated = false;
    qz_int32_t cd2 = connect(anon);
    // This variant takes finished text, not a format. The percent sign must arrive as it is; read
    // as a format, it would start a conversion with no argument behind it.
    qzcl_log_qzr_msg(&qzcl->conn[cd2], 2, 7, "100% finished text");
    EXPECT_EQ(logs().back(), "log " + std::to_string(cd2) + " 2 7 100% finished text");
    qzcl_log_qzr(nullptr, 2, 0, "nothing"); // no connection: nothing
}

TEST_F(QzclLog, KeepsTheLastError)
{
    qz_int32_t cd = connect();
    (void)qz_err_fmt(5075, "the caller's own error");
    // A failing send sets an error of its own, so the logger has to save the caller's error and
    // put it back.
    qzcl_log_qzr(&qzcl->conn[cd], 2, 0, "JOB START %s", "x"); // the fake's send fails
    qz_err_t last;
    qz_err_get_last(&last);
    EXPECT_EQ(last.code, 5075);
    EXPECT_STREQ(last.msg, "the caller's own error");
}

TEST_F(QzclLog, RuntimeLogCallsReachTheAppliance)
{
    qz_int32_t cd = connect();
    EXPECT_EQ(qzcl_log_to_qzos(cd, 2, 3, "from the runtime"), nullptr);
    EXPECT_EQ(logs().back(), "log " + std::to_string(cd) + " 2 3 from the runtime");
    // Three refusals with different codes: -1 is outside the table (5002), 2047 is a valid slot
    // with no connection (5008), and after the stop the hook itself is gone (5031).
    EXPECT_EQ(code_of(qzcl_log_to_qzos(-1, 2, 3, "x")), 5002);
    EXPECT_EQ(code_of(qzcl_log_to_qzos(2047, 2, 3, "x")), 5008);
    qzcl_fake_disconnect(cd);
    ASSERT_EQ(qzcl_uninit(), nullptr);
    EXPECT_EQ(code_of(qzcl_log_to_qzos(cd, 2, 3, "x")), 5031); // unplugged
    // Starts the library again so that the fixture finds it running, as it left it.
    ASSERT_EQ(qzcl_init(QZCL_KEY_REMOTE, 0, 0, nullptr), nullptr);
}

TEST(QzclLogText, HostTexts)
{
    struct row {
        const char *host, *want;
    } rows[] = {
        {"10.1.2.3", "ip=10.1.2.3"},
        {"qzr1.example.com", "qzr1.example.com"},
        {"fe80::1", "ip=fe80::1"},
        {"127.128.0.5", "QFCserver=Unknown QFC Server (127.128.0.5)"},
        {"127.0.0.1", "ip=127.0.0.1"},
    };
    for (const row &r : rows) {
        char buf[128];
        EXPECT_STREQ(qzcl_logmsg_host_to_qzrnamestr(r.host, buf, sizeof buf), r.want) << r.host;
    }
    char small[8];
    EXPECT_STREQ(qzcl_logmsg_host_to_qzrnamestr("10.1.2.3", small, sizeof small), "ip=10.1");
    EXPECT_STREQ(qzcl_logmsg_host_to_qzrnamestr("averylonghostname", small, sizeof small), "averylo");
}

// Declared apart from the definition because GCC does not accept the format attribute after the
// declarator of a function definition. With it the compiler checks the arguments against the
// format.
int vfmt(char *buf, size_t size, const char *fmt, ...) QZ_PRINTF_FMT(3, 4);
int vfmt(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = qzcl_safe_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

TEST(QzclLogText, SafeVsnprintf)
{
    char buf[4];
    // Filled with a visible character so that a missing terminator would not pass by luck.
    std::memset(buf, '#', sizeof buf);
    // Unlike the standard vsnprintf, which would return 6 here, a cut text gives -1; the buffer
    // still holds the first three characters and a terminator.
    EXPECT_EQ(vfmt(buf, sizeof buf, "%s", "abcdef"), -1);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(vfmt(buf, sizeof buf, "%s", "ab"), 2);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(vfmt(nullptr, 4, "%s", "x"), -1);
}

TEST_F(QzclLog, TraceConfigNeedsVersionSixtyAndNoLookupService)
{
    struct row {
        qz_uint32_t version, flags;
        qz_errno_t code;
    } rows[] = {{59, 0, 5045}, {60, 0, 0}, {60, 0x1, 5045}, {61, 0, 0}};
    // 59 is one version too old and 60 the first that works. The third row has a good version but
    // flag 0x1 set, and is refused all the same.
    for (const row &r : rows) {
        SCOPED_TRACE(r.version);
        qzcl_fake_conn_params p;
        p.version = r.version;
        qz_int32_t cd = connect(p);
        qzcl->conn[cd].flags = r.flags;
        unsigned char rec[32];
        // The fill differs from the expected 1 at the start and 32 at the end, so those checks
        // prove that the whole record of 32 bytes was written.
        std::memset(rec, 0xEE, sizeof rec);
        qz_err_t *err = qzcl_get_fisl_config_by_conn(cd, rec);
        EXPECT_EQ(code_of(err), r.code);
        if (err != nullptr) {
            EXPECT_EQ(text_of(err), "qzcl_get_fisl_config_by_conn: get_fisl_config not supported on qzr1.example");
            EXPECT_EQ(code_of(qzcl_send_compressed_fisl_logbuf(cd, "x")), 5045);
        } else {
            EXPECT_EQ(rec[0], 1);
            EXPECT_EQ(rec[31], 32);
            // The answer is also kept in the connection, byte for byte the same as the caller's
            // copy.
            EXPECT_EQ(std::memcmp(qzcl->conn[cd].fisl_config, rec, sizeof rec), 0);
            EXPECT_EQ(qzcl_send_compressed_fisl_logbuf(cd, "x"), nullptr);
        }
        qzcl_fake_disconnect(cd);
    }
    // The bad descriptor has to be refused before the record is touched, as the pointer is null.
    EXPECT_EQ(code_of(qzcl_get_fisl_config_by_conn(-1, nullptr)), 5008);
}

TEST_F(QzclLog, ReferralNodesCopiedBoundedIntoConnectionAndFile)
{
    qz_int32_t cd = connect();
    qzcl_conn_t *c = &qzcl->conn[cd];
    qzcl_file_t *f = open_file(cd, "/su1/r");
    // The nodes are stored in the connection and in the file it is currently working on; this link
    // is how the call finds the file.
    c->cur_file = f;
    qzcl_location_t md, data;
    std::memset(&md, 'm', sizeof md); // unterminated, full width
    std::memset(&data, 'd', sizeof data);
    qzcl_fh_t fh{};
    qzcl_stat_t attr;
    struct row {
        qz_errno_t answer, result;
    } rows[] = {{0, 0}, {5545, 5545}, {5009, 5009}};
    // Both error answers still expect the nodes to be copied, so the copy must not depend on the
    // result code.
    for (const row &r : rows) {
        SCOPED_TRACE(r.answer);
        // Cleared for each row so that the length check on this field measures the row's own copy.
        std::memset(c->md_loc.host, 0, sizeof c->md_loc.host);
        qzcl_fake_set_nodes(md, data, r.answer);
        EXPECT_EQ(code_of(qzcl_get_referral_info(c, &fh, "/su1/r", &attr)), r.result);
        // The source has no terminator, so the copy must stop at the size of the field and end it
        // itself: the text is one shorter than the array.
        EXPECT_EQ(std::strlen(c->md_loc.host), sizeof c->md_loc.host - 1);
        EXPECT_EQ(std::strlen(c->data_loc.ip), sizeof c->data_loc.ip - 1);
        EXPECT_EQ(std::strlen(f->data_loc.host), sizeof f->data_loc.host - 1);
        EXPECT_EQ(f->md_loc.ip[0], 'm');
    }
    EXPECT_EQ(text_of(qzcl_get_referral_info(c, &fh, nullptr, &attr)), "NULL pathname");
}

} // namespace
