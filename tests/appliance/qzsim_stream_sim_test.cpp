// Deduplicated writes through the whole library into the appliance's
// streams: a second backup of mostly the same data sends few segment bytes,
// both read back whole over NFSv3 (the appliance's READ and an independent
// client, libnfs's nfs-cp, where installed), for each checksum and codec
// the appliance may offer.
#include "appliance/qzsim_connect.h"
#include "appliance/qzsim_stream_fixture.h"
#include "dedup/codec/qz_comp.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char **environ;

namespace {

namespace fsys = std::filesystem;

std::string find_in_path(const std::string &prog)
{
    const char *path = std::getenv("PATH");
    std::string all = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= all.size();) {
        std::size_t end = all.find(':', at);
        if (end == std::string::npos)
            end = all.size();
        fsys::path p = fsys::path(all.substr(at, end - at)) / prog;
        if (access(p.c_str(), X_OK) == 0)
            return p;
        at = end + 1;
    }
    return "";
}

// Runs a program to its end (bounded by timeout(1)); its exit code or -1.
int run(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its report line stays out of the test's output.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class StreamSim : public qzsim_stream_sim {
protected:
    void SetUp() override
    {
        qzsim_stream_sim::SetUp();
        if (!HasFatalFailure())
            connect(33);
    }
    // The bytes an independent NFSv3 client reads; empty when nfs-cp is
    // not installed (*skipped set).
    std::vector<std::uint8_t> nfs_cp_back(const std::string &name, bool *skipped)
    {
        const std::string cp = find_in_path("nfs-cp"), to = find_in_path("timeout");
        *skipped = cp.empty() || to.empty();
        if (*skipped)
            return {};
        char dir[] = "/tmp/qzsim-stream-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            return {};
        const std::string out = std::string(dir) + "/back";
        const std::string url = "nfs://127.0.0.1/data/col1/su1/" + name + "?version=3&nfsport=" +
                                std::to_string(srv_->port()) + "&mountport=" + std::to_string(srv_->port());
        std::vector<std::uint8_t> d;
        if (run({to, "60", cp, url, out}) == 0) {
            std::ifstream f(out, std::ios::binary);
            d.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        std::error_code ec;
        fsys::remove_all(dir, ec);
        return d;
    }
    void expect_read_back(const std::string &name, const std::vector<std::uint8_t> &want)
    {
        SCOPED_TRACE(name);
        std::uint64_t size = ~0ull;
        EXPECT_TRUE(read_back(name, &size) == want);
        EXPECT_EQ(size, want.size());
        EXPECT_TRUE(read_back(name, &size, 29) == want) << "the vendor READ";
    }
};

// Two backups of nearly the same 1.25 MB: a few bytes changed here and
// there and a run inserted. The second sends a small part of the first's
// segment bytes, the appliance counts the rest as duplicates, and both
// files read back as written.
TEST_F(StreamSim, SecondBackupOfSimilarDataSendsFewSegments)
{
    const std::vector<std::uint8_t> one = qzsim_pattern(40 * P);
    std::vector<std::uint8_t> two = one;
    for (size_t at : {size_t(100000), size_t(600000), size_t(1100000)})
        for (size_t i = 0; i < 64; i++)
            two[at + i] ^= 0x5A;
    const std::vector<std::uint8_t> run = qzsim_pattern(5000, 77);
    two.insert(two.begin() + 800000, run.begin(), run.end());

    ASSERT_EQ(dedup_write("backup1", one), 0) << call_log();
    const qzsim::stream_counters a = qzsim::stream_counts(*srv_);
    ASSERT_EQ(dedup_write("backup2", two), 0) << call_log();
    const qzsim::stream_counters b = qzsim::stream_counts(*srv_);
    SCOPED_TRACE(qzsim::stream_counts_text(b));
    RecordProperty("first", qzsim::stream_counts_text(a));
    RecordProperty("both", qzsim::stream_counts_text(b));

    EXPECT_EQ(a.logical_bytes, one.size());
    EXPECT_GE(a.segment_bytes, one.size() * 9 / 10);
    const std::uint64_t second = b.segment_bytes - a.segment_bytes;
    EXPECT_GT(second, 0u);
    EXPECT_LT(second * 10, a.segment_bytes) << "the second backup sent " << second << " segment bytes";
    EXPECT_LT((b.segment_wire_bytes - a.segment_wire_bytes) * 10, a.segment_wire_bytes);
    EXPECT_GT(b.duplicate_refs - a.duplicate_refs, (b.refs_received - a.refs_received) * 8 / 10);
    EXPECT_EQ(b.logical_bytes - a.logical_bytes, two.size());
    EXPECT_EQ(b.segments_refused, 0u);
    EXPECT_EQ(b.streams_closed, 2u);

    expect_read_back("backup1", one);
    expect_read_back("backup2", two);
    bool skipped = false;
    std::vector<std::uint8_t> cp = nfs_cp_back("backup2", &skipped);
    if (!skipped) {
        EXPECT_TRUE(cp == two) << "nfs-cp read " << cp.size() << " bytes";
    }
}

// Both stream checksums the appliance checks on its own, with each codec
// it may offer; and a rewrite of a file with fewer bytes leaves only those.
TEST_F(StreamSim, ChecksumsAndCodecsRoundTrip)
{
    struct row {
        qz_uint32_t algo, comp;
    };
    const row rows[] = {{1, QZ_LC_NONE}, {1, QZ_LC_GZ}, {2, QZ_LC_GZFAST}, {2, QZ_LC_NONE}};
    std::uint32_t seed = 11;
    for (const row &r : rows) {
        SCOPED_TRACE("algo " + std::to_string(r.algo) + " comp " + std::to_string(r.comp));
        qzsim::stream_settings v = qzsim::get_stream_settings(*srv_);
        v.chksum_algo = r.algo;
        v.comp_type = r.comp;
        qzsim::set_stream_settings(*srv_, v);
        const std::string name = "f" + std::to_string(seed);
        const std::vector<std::uint8_t> data = qzsim_pattern(3 * P + 77, seed++);
        EXPECT_EQ(dedup_write(name, data), 0) << call_log();
        expect_read_back(name, data);
        const std::vector<std::uint8_t> shorter = qzsim_pattern(P + 5, seed++);
        EXPECT_EQ(dedup_write(name, shorter), 0) << call_log();
        expect_read_back(name, shorter);
    }
    EXPECT_EQ(qzsim::stream_counts(*srv_).segments_refused, 0u);
    EXPECT_EQ(qzsim::open_streams(*srv_), 0u);
}

// An appliance that asks for checks (capability 0x80) gets the lists' and
// the data's checksums with every message, and finds them right.
TEST_F(StreamSim, ChecksAskedForArriveAndPass)
{
    disconnect();
    qzsim::offer_caps(*srv_, 0x80u);
    connect(33);
    if (HasFatalFailure())
        return;
    srv_->clear_calls();
    const std::vector<std::uint8_t> data = qzsim_pattern(8 * P + 999, 5);
    ASSERT_EQ(dedup_write("checked", data), 0) << call_log();
    expect_read_back("checked", data);
    EXPECT_GT(calls_of(62), 0);
    EXPECT_EQ(calls_of(62, "checked", "1"), calls_of(62)) << call_log();
    EXPECT_EQ(calls_of(59, "checked", "1"), calls_of(59)) << call_log();
    EXPECT_EQ(qzsim::stream_counts(*srv_).segments_refused, 0u);
}

}  // namespace
