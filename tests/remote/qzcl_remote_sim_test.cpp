// On the whole library against the simulated appliance: the remote
// operations through the real client core's files, pins, resolution and
// caches.  A file's active read and write statistics, the node identifier
// and the stream information it completes, and the appliance's jobs (clone,
// fast copy, recursive delete, diff of a remote file, files on a second
// appliance, file copy with its status and statistics).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appliance/qzsim_connect.h"
#include "appliance/qzsim_jobs.h"
#include "appliance/qzsim_query.h"
#include "appliance/qzsim_stream_fixture.h"
#include "core/qzcl_path.h"
#include "core/qzcl_read.h"
#include "core/qzcl_write.h"
#include "remote/qzcl_nfs3_jobs.h"
#include "remote/qzcl_nfs3_meta.h"
#include "remote/qzcl_nfs3_query.h"

namespace {

constexpr qz_uint32_t kRead = 0u, kWrite = 1u | QZCL_O_ASYNC | QZCL_O_CREAT;
constexpr std::uint32_t kSystemInfoExt = 163, kDiffStart = 127, kFilecopyStats = 91;

int code(qz_err_t *e) { return e == nullptr ? 0 : static_cast<int>(qz_errno(e)); }
std::string msg(qz_err_t *e) { return e == nullptr ? std::string() : std::string(e->msg); }

class RemoteSim : public qzsim_stream_sim {
protected:
    RemoteSim() { sim_.make_su = true; }

    qz_int32_t open(const std::string &name, qz_uint32_t flags)
    {
        qz_int32_t fd = -1;
        qz_err_t *err = qzcl_open(cd_, ("su1/" + name).c_str(), flags, 0644, 0, &fd);
        EXPECT_EQ(err, nullptr) << name << ": " << qz_errstr(err) << "\n" << call_log();
        return fd;
    }
    qz_err_t *read(qz_int32_t fd, qz_uint32_t count, qz_uint64_t offset, qz_uint32_t *got)
    {
        dl_list_t pages;
        dl_init(&pages);
        qz_err_t *err = qzcl_pread(fd, &pages, count, offset, got);
        if (pages.count != 0) {
            EXPECT_EQ(qzcl_free_pages(&pages), nullptr);
        }
        return err;
    }
    qzsim::jobs_settings &js() { return qzsim::jobs(*srv_).s; }
    std::string stored_text(const std::string &name)
    {
        std::vector<std::uint8_t> d = stored(name);
        return std::string(d.begin(), d.end());
    }
    // Open files of the process, as the core counts them.
    qz_int32_t open_files() const { return __atomic_load_n(&qzcl->num_open_files, __ATOMIC_ACQUIRE); }
    bool gone(qz_int32_t fd)
    {
        qzcl_file_t *f = nullptr;
        if (qzcl_get_file(fd, &f) != nullptr)
            return false;
        const bool g = __atomic_load_n(&f->gone, __ATOMIC_ACQUIRE) != 0;
        qzcl_put_file(f);
        return g;
    }
};

// ---- Active statistics ----

// The read counters count the calls and the bytes they delivered (a short
// read at the end of the file too) and leave the record's leading words
// alone; the write figures are the NFS path's bytes, its post-compression
// bytes and its wire bytes, the same twice without new writes.  Each needs
// the file open for its direction.
TEST_F(RemoteSim, ActiveStatisticsOfAnOpenFile)
{
    connect(40);
    constexpr qz_uint32_t P = QZCL_PAGE_SIZE;
    make_file("r", seeded_bytes(3 * P + 5, 1));
    const qz_int32_t rfd = open("r", kRead);
    qzcl_read_stats_t rs;
    std::memset(&rs, 0xAA, sizeof rs);
    ASSERT_EQ(qzcl_get_read_stats(rfd, &rs), nullptr);
    EXPECT_EQ(rs.counters[0], 0u) << "cleared at open";
    qz_uint32_t got = 0;
    ASSERT_EQ(read(rfd, 2 * P, 0, &got), nullptr);
    ASSERT_EQ(read(rfd, 2 * P, 2 * P, &got), nullptr);
    EXPECT_EQ(got, P + 5);
    ASSERT_EQ(qzcl_get_read_stats(rfd, &rs), nullptr);
    EXPECT_EQ(rs.counters[0], 2u);
    EXPECT_EQ(rs.counters[1], 3u * P + 5);
    for (qz_uint32_t w : rs.lead)
        EXPECT_EQ(w, 0xAAAAAAAAu) << "the four leading words are not touched";
    qz_uint64_t ws[6] = {};
    qz_err_t *e = qzcl_get_write_stats(rfd, ws);
    EXPECT_EQ(code(e), 5034);
    EXPECT_EQ(msg(e), "destination file not opened for writing");

    const qz_int32_t wfd = open("w", kWrite);
    const std::string data = seeded_bytes(2 * P + 7, 2);
    ASSERT_EQ(write(wfd, 0, data), nullptr);
    const qz_uint64_t n = data.size();
    const qz_uint64_t want[6] = {n, n, 0, 0, 0, n + 96};
    for (int pass = 0; pass < 2; pass++) {
        std::memset(ws, 0, sizeof ws);
        ASSERT_EQ(qzcl_get_write_stats(wfd, ws), nullptr);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(ws[i], want[i]) << "pass " << pass << " figure " << i;
    }
    e = qzcl_get_read_stats(wfd, &rs);
    EXPECT_EQ(code(e), 5034);
    EXPECT_EQ(msg(e), "source file not opened for reading");
    EXPECT_EQ(code(qzcl_get_read_stats(4095, &rs)), 5008);
    EXPECT_EQ(qzcl_close(wfd), nullptr);
    EXPECT_EQ(qzcl_close(rfd), nullptr);
}

// A stream's running figures count while it is open; its close moves them
// into the file's totals and no figure falls.
TEST_F(RemoteSim, WriteFiguresCountTheOpenStreamAndNeverFall)
{
    connect(33);
    make_file("d");
    const qz_int32_t fd = open("d", 2u | QZCL_O_ASYNC);
    qzcl_conn_t *conn = nullptr;
    ASSERT_EQ(qzcl_get_conn(cd_, &conn), nullptr);
    // Enough writes that the stream has sent references while it is open.
    constexpr int kWrites = 8;
    const std::vector<std::uint8_t> data = qzsim_pattern(size_t(kWrites) * kPagesPerWrite * P);
    qzcl_file_t *file = nullptr;
    ASSERT_EQ(qzcl_get_file_excl(fd, &file), nullptr);
    qzcl_conn *c = conn;
    qz_err_t *err = qzcl_qzcp_open(&c, &file->nv->fh, file, QZCL_OF_KRN);
    ASSERT_EQ(err, nullptr) << qz_errstr(err) << "\n" << call_log();
    for (size_t at = 0; err == nullptr && at < data.size();) {
        dl_list_t pages;
        dl_init(&pages);
        ASSERT_EQ(qzcl_alloc_file_pages(file, &pages, kPagesPerWrite, 1), nullptr);
        const size_t from = at;
        for (dl_elem_t *e = pages.head; e != nullptr; e = e->next, at += P) {
            qz_page_t *pg = qz_page_from_elem(e);
            std::memcpy(pg->data, data.data() + at, P);
            pg->size = P;
        }
        qz_uint32_t written = 0;
        err = qzcl_qzcp_pwrite(conn, file, &pages, kPagesPerWrite * P, from, &written);
        ASSERT_EQ(err, nullptr) << qz_errstr(err);
    }
    qzcl_put_file_excl(file);

    qz_uint64_t open_figs[6] = {};
    ASSERT_EQ(qzcl_get_write_stats(fd, open_figs), nullptr);
    EXPECT_GT(open_figs[0], 0u) << "the open stream's bytes count";

    ASSERT_EQ(qzcl_get_file_excl(fd, &file), nullptr);
    err = qzcl_qzcp_close(conn, file, 0);
    qzcl_put_file_excl(file);
    ASSERT_EQ(err, nullptr) << qz_errstr(err);
    qz_uint64_t closed[6] = {};
    ASSERT_EQ(qzcl_get_write_stats(fd, closed), nullptr);
    EXPECT_EQ(closed[0], data.size());
    EXPECT_GT(closed[2], 0u) << "segments";
    for (int i = 0; i < 6; i++)
        EXPECT_GE(closed[i], open_figs[i]) << "figure " << i;
    qzcl_put_conn(conn);
    EXPECT_EQ(qzcl_close(fd), nullptr);
}

// ---- Node identifier and stream information ----

// Below version 40 the identifier is all ones and an empty name without a
// call; from 40 it is the system information's node name and id (flags 48),
// and the stream information by path ends with it.
TEST_F(RemoteSim, NodeIdentifierAndStreamInformation)
{
    qzsim::connect_settings cs = qzsim::connect_settings_of(*srv_);
    cs.node_id = 7;
    cs.node_name = "node-b";
    qzsim::set_connect_settings(*srv_, cs);
    make_file("f", "bytes");
    struct row {
        qz_uint32_t version;
        qz_uint32_t id;
        const char *name;
        int ext_calls;
    } rows[] = {{39, 0xFFFFFFFFu, "", 0}, {40, 7, "node-b", 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.version);
        connect(r.version);
        if (HasFatalFailure())
            return;
        srv_->clear_calls();
        qzcl_node_id_t node;
        std::memset(&node, 0x5A, sizeof node);
        ASSERT_EQ(qzcl_qzp_get_node_identifier(cd_, &node), nullptr);
        EXPECT_EQ(node.id, r.id);
        EXPECT_STREQ(node.name, r.name);
        EXPECT_EQ(calls_of(kSystemInfoExt), r.ext_calls);
        EXPECT_EQ(calls_of(kSystemInfoExt, "flags", "48"), r.ext_calls);

        qzcl_stream_counts_t counts{};
        std::memset(&node, 0, sizeof node);
        const qzcl_file_ref_t ref{nullptr, "su1/f"};
        qz_err_t *e = qzcl_get_file_stream_info(cd_, 1, &ref, &counts, &node);
        ASSERT_EQ(e, nullptr) << qz_errstr(e) << "\n" << call_log();
        EXPECT_EQ(counts.w[0], 1u);
        EXPECT_EQ(counts.w[13], 14u);
        EXPECT_EQ(node.id, r.id);
        EXPECT_STREQ(node.name, r.name);
        const qzcl_file_ref_t missing{nullptr, "su1/none"};
        EXPECT_EQ(code(qzcl_get_file_stream_info(cd_, 1, &missing, &counts, &node)), 5004);
        disconnect();
    }
    EXPECT_EQ(code(qzcl_qzp_get_node_identifier(cd_, nullptr)), 5008);
}

// ---- Jobs ----

// A FORCE clone over a destination this client has open and resolved:
// the appliance copies, the open destination is marked gone and the
// handle cache no longer serves the old attributes; status follows the
// key until done.  A key the appliance forgot is never guessed done.
TEST_F(RemoteSim, CloneOverAnOpenDestinationAndItsStatus)
{
    connect(60);
    make_file("a", "abc");
    make_file("b", "old-old");
    const qz_int32_t bfd = open("b", kRead);
    qzcl_stat_t st{};
    ASSERT_EQ(qzcl_stat(cd_, "su1/b", &st), nullptr);
    EXPECT_EQ(st.size, 7u);
    char key[QZCL_JOB_KEY_MIN];
    EXPECT_EQ(code(qzcl_clone_start(cd_, "su1/a", "su1/b", 0, key, sizeof key)), 5056);
    qz_err_t *e = qzcl_clone_start(cd_, "su1/a", "su1/b", QZCL_CLONE_FLAG_FORCE, key, sizeof key);
    ASSERT_EQ(e, nullptr) << qz_errstr(e) << "\n" << call_log();
    EXPECT_EQ(std::string(key).rfind("dynamic.sfs.clone.", 0), 0u) << key;
    EXPECT_EQ(stored_text("b"), "abc");
    EXPECT_TRUE(gone(bfd));
    ASSERT_EQ(qzcl_stat(cd_, "su1/b", &st), nullptr);
    EXPECT_EQ(st.size, 3u) << "the cache was flushed";
    qz_uint32_t done = 0;
    for (int i = 0; i < 10 && !done; i++) {
        e = qzcl_clone_status(cd_, key, &done, "su1/a", "su1/b");
        ASSERT_EQ(e, nullptr) << qz_errstr(e);
    }
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(std::string(key).find("_ocpt"), std::string::npos) << "the caller's key stays";
    js().forget_keys = true;
    e = qzcl_clone_status(cd_, key, &done, "su1/a", "su1/b");
    EXPECT_EQ(code(e), 5004);
    EXPECT_NE(msg(e).find("status unknown"), std::string::npos) << msg(e);
    EXPECT_EQ(qzcl_close(bfd), nullptr);
}

// Fast copy of two open files waits for the clone on the fake clock and
// leaves the destination holding the source's bytes.
TEST_F(RemoteSim, FastcopyOfTwoOpenFiles)
{
    connect(60);
    make_file("src", seeded_bytes(5000, 3));
    make_file("dst", "x");
    const qz_int32_t s = open("src", kRead), d = open("dst", kWrite);
    qz_err_t *e = qzcl_fastcopy(s, d);
    ASSERT_EQ(e, nullptr) << qz_errstr(e) << "\n" << call_log();
    EXPECT_EQ(stored_text("dst"), seeded_bytes(5000, 3));
    EXPECT_EQ(code(qzcl_fastcopy(d, s)), 5034) << "the source must be open for reading";
    EXPECT_EQ(qzcl_close(d), nullptr);
    EXPECT_EQ(qzcl_close(s), nullptr);
}

// A recursive delete whose key the appliance forgot is judged by the path,
// past the handle cache: still there is 5009, gone is done.
TEST_F(RemoteSim, RecursiveDeleteJudgedByThePathPastTheCache)
{
    connect(60);
    ASSERT_EQ(qzcl_mkdir(cd_, "su1/d", 0755), nullptr);
    ASSERT_EQ(qzcl_mkdir(cd_, "su1/d/e", 0755), nullptr);
    qzcl_stat_t st{};
    ASSERT_EQ(qzcl_stat(cd_, "su1/d/e", &st), nullptr);
    char key[QZCL_JOB_KEY_MIN];
    qz_err_t *e = qzcl_rmdir_rf_start(cd_, "su1/d", key, sizeof key);
    ASSERT_EQ(e, nullptr) << qz_errstr(e) << "\n" << call_log();
    EXPECT_EQ(std::string(key).rfind("dynamic.sfs.rmdirrf.", 0), 0u) << key;
    js().forget_keys = true;
    qz_uint32_t state = 0;
    e = qzcl_rmdir_rf_status(cd_, key, &state, "su1/d");
    EXPECT_EQ(code(e), 5009) << "the tree is still there";
    EXPECT_EQ(state, 0u);
    e = qzcl_rmdir_rf_status(cd_, key, &state, "su1/d");
    ASSERT_EQ(e, nullptr) << qz_errstr(e);
    EXPECT_EQ(state, 1u);
    EXPECT_EQ(code(qzcl_stat(cd_, "su1/d", &st)), 5004);
}

// Files on a second appliance: made there with a slot of this core (a
// failed create claims none), refused by diff before any call, removed
// there.
TEST_F(RemoteSim, FilesOnASecondAppliance)
{
    qzsim::options o;
    std::string why;
    ASSERT_TRUE(o.prof.add_user("bob", "pw", {"admin"}, &why)) << why;
    qzsim::server peer(o);
    ASSERT_TRUE(peer.start(&why)) << why;
    struct unregister {
        ~unregister() { qzsim::register_peer("qzr2.test", nullptr); }
    } u;
    qzsim::register_peer("qzr2.test", &peer);
    {
        qzsim::fs &f = peer.namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *col1 = nullptr;
        f.walk("/data/col1", &col1);
        f.link(col1, "su2", f.create(qzsim::T_DIR, 0755, 0, 0));
    }
    auto on_peer = [&](const char *path) {
        qzsim::fs &f = peer.namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *n = nullptr;
        return f.walk(path, &n) == qzsim::S_OK;
    };
    connect(60);
    make_file("local", "local bytes");
    const qz_int32_t before = open_files();
    qz_int32_t rfd = -1;
    qz_err_t *e = qzcl_remfilecreate(cd_, "/data/col1/su2/f", "qzr2.test", &rfd);
    ASSERT_EQ(e, nullptr) << qz_errstr(e) << "\n" << call_log();
    EXPECT_TRUE(on_peer("/data/col1/su2/f"));
    EXPECT_EQ(open_files(), before + 1);
    qz_int32_t none = -1;
    EXPECT_EQ(code(qzcl_remfilecreate(cd_, "/data/col1/nosuch/g", "qzr2.test", &none)), 5004);
    EXPECT_EQ(open_files(), before + 1) << "a failed create leaves no slot";

    const qz_int32_t lfd = open("local", kRead);
    srv_->clear_calls();
    e = qzcl_diff_start(lfd, 0, rfd, 0, 11, 11, 0);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(calls_of(kDiffStart), 0) << call_log();
    EXPECT_EQ(qzcl_close(lfd), nullptr);
    EXPECT_EQ(qzcl_close(rfd), nullptr);

    ASSERT_EQ(qzcl_remfiledelete(cd_, "/data/col1/su2/f", "qzr2.test"), nullptr);
    EXPECT_FALSE(on_peer("/data/col1/su2/f"));
    disconnect();
    peer.stop();
}

// A whole-file copy between two open files: status waits on the fake
// clock until the appliance has copied every byte, the destination holds
// the source's bytes, and statistics of the finished copy come from the
// progress cache the second time, without a call.
TEST_F(RemoteSim, FileCopyStatusAndStatistics)
{
    connect(60);
    js().copy_bytes_per_tick = 1000;
    const std::string bytes = seeded_bytes(4500, 4);
    make_file("csrc", bytes);
    make_file("cdst");
    const qz_int32_t s = open("csrc", kRead), d = open("cdst", kWrite);
    qz_err_t *e = qzcl_filecopy_region_start(s, 0, 0, d, nullptr);
    ASSERT_EQ(e, nullptr) << qz_errstr(e) << "\n" << call_log();
    qz_uint64_t copied = 0;
    e = qzcl_filecopy_status_by_fd(s, d, 0, bytes.size(), &copied, 0);
    ASSERT_EQ(e, nullptr) << qz_errstr(e) << "\n" << call_log();
    EXPECT_EQ(copied, bytes.size());
    EXPECT_EQ(stored_text("cdst"), bytes);
    qzcl_filecopy_stats_t fs{};
    ASSERT_EQ(qzcl_get_filecopy_stats_by_fd(s, d, &fs), nullptr);
    EXPECT_EQ(fs.size, bytes.size());
    EXPECT_EQ(fs.pre_lc_bytes, bytes.size());
    const int calls = calls_of(kFilecopyStats);
    EXPECT_EQ(calls, 1);
    qzcl_filecopy_stats_t again{};
    ASSERT_EQ(qzcl_get_filecopy_stats_by_fd(s, d, &again), nullptr);
    EXPECT_EQ(calls_of(kFilecopyStats), calls) << "a finished copy needs no call";
    EXPECT_EQ(again.size, fs.size);
    EXPECT_EQ(qzcl_close(d), nullptr);
    EXPECT_EQ(qzcl_close(s), nullptr);
}

}  // namespace
