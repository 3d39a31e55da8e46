// A file's active read and write statistics over a double of the client
// core's counters: the read record's copy, the direction each needs, and
// write figures that never fall when a stream's running copy starts over.
#include <cstring>
#include <map>

#include "remote/qzcl_nfs3_jobs_fixture.h"
#include "remote/qzcl_nfs3_query.h"

namespace {

// What the double keeps per open file.
struct counters {
    qz_uint64_t read[4] = {};
    qz_uint32_t flag = 0;
    qz_uint64_t totals[6] = {}, stream[6] = {}, reported[6] = {};
};
std::map<qzcl_file *, counters> g_counters;

void file_stats(qzcl_file *f, qzcl_file_stats_ref_t *out)
{
    counters &c = g_counters[f];
    out->read_counts = c.read;
    out->read_flag = &c.flag;
    out->write_totals = c.totals;
    out->write_stream = c.stream;
    out->write_reported = c.reported;
}

class StatsTest : public JobsTest {
protected:
    void SetUp() override
    {
        JobsTest::SetUp();
        g_counters.clear();
        mine_ = *qzcl_remote_core_ops();
        mine_.file_stats = file_stats;
        qzcl_remote_core_ops_register(&mine_);
    }
    void TearDown() override
    {
        g_counters.clear();
        JobsTest::TearDown();
    }
    counters &of(int fd) { return g_counters[reinterpret_cast<qzcl_file *>(&jobs_core::files[fd])]; }
    qzcl_remote_core_ops_t mine_{};
};

TEST_F(StatsTest, read_counters_are_copied_after_the_leading_words_of_a_file_open_for_reading)
{
    const int r = open_file("r", QZCL_JOBS_OF_READ), w = open_file("w", QZCL_JOBS_OF_WRITE);
    const int dir = open_file("d", QZCL_JOBS_OF_READ | QZCL_JOBS_OF_DIR);
    counters &c = of(r);
    const qz_uint64_t want[4] = {3, 0x100000000ull + 5, 1, 4096};
    std::memcpy(c.read, want, sizeof want);
    c.flag = 1;
    qzcl_read_stats_t rs;
    std::memset(&rs, 0xAA, sizeof rs);
    ASSERT_EQ(qzcl_get_read_stats(r, &rs), nullptr);
    EXPECT_EQ(std::memcmp(rs.counters, want, sizeof want), 0);
    EXPECT_EQ(rs.last, 1u);
    for (qz_uint32_t l : rs.lead)
        EXPECT_EQ(l, 0xAAAAAAAAu);
    struct row {
        int fd;
        bool read;
        int code;
        const char *text;
    } rows[] = {
        {w, true, 5034, "source file not opened for reading"},
        {r, false, 5034, "destination file not opened for writing"},
        {dir, true, 5066, "source is a directory"},
        {dir, false, 5066, "destination is a directory"},
    };
    for (const row &x : rows) {
        SCOPED_TRACE(x.text);
        qz_uint64_t ws[6] = {};
        qz_err_t *e = x.read ? qzcl_get_read_stats(x.fd, &rs) : qzcl_get_write_stats(x.fd, ws);
        EXPECT_EQ(code(e), x.code);
        EXPECT_EQ(msg(e), x.text);
    }
    EXPECT_EQ(code(qzcl_get_read_stats(r, nullptr)), 5008);
    EXPECT_EQ(code(qzcl_get_write_stats(w, nullptr)), 5008);
}

// Each figure is the larger of what it reported and totals + stream: a
// stream whose running copy starts over (a recovery resets it) lowers no
// figure, and later growth raises it again.
TEST_F(StatsTest, write_figures_never_fall)
{
    const int w = open_file("w", QZCL_JOBS_OF_WRITE);
    counters &c = of(w);
    struct step {
        qz_uint64_t totals, stream, reported;
    } steps[] = {
        {10, 5, 15},   // both running counters add up
        {10, 5, 15},   // no new writes: the same figures
        {10, 0, 15},   // the stream's copy starts over: no fall
        {12, 0, 15},   // still below what was reported
        {12, 9, 21},   // growth beyond it shows
    };
    for (const step &s : steps) {
        SCOPED_TRACE(std::to_string(s.totals) + " + " + std::to_string(s.stream));
        for (int i = 0; i < 6; i++) {
            c.totals[i] = s.totals * (i + 1);
            c.stream[i] = s.stream * (i + 1);
        }
        qz_uint64_t out[6] = {};
        ASSERT_EQ(qzcl_get_write_stats(w, out), nullptr);
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(out[i], s.reported * (i + 1)) << "figure " << i;
            EXPECT_EQ(c.reported[i], out[i]) << "kept for the next call";
        }
    }
}

TEST_F(StatsTest, without_the_cores_counters_both_report_5045_and_release_the_pin)
{
    mine_.file_stats = nullptr;
    const int rw = open_file("rw", QZCL_JOBS_OF_READ | QZCL_JOBS_OF_WRITE);
    qzcl_read_stats_t rs{};
    qz_uint64_t ws[6] = {};
    EXPECT_EQ(code(qzcl_get_read_stats(rw, &rs)), 5045);
    EXPECT_EQ(code(qzcl_get_write_stats(rw, ws)), 5045);
    EXPECT_EQ(jobs_core::files[rw].pins, 0);
}

}  // namespace
