// On the whole library against the simulated appliance: open with create
// and truncation, asynchronous WRITEs (the file reaches the remote layer
// through the core's file-operations table), COMMIT with its verifier
// (COMMIT below protocol version 14, the vendor commit from it), fsync with
// SYNC, and close.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/qzcl_write.h"
#include "remote/qzcl_nfs3_files.h"
#include "support/qzcl_core_sim.h"

namespace {
constexpr qz_uint32_t P = QZCL_PAGE_SIZE;
constexpr qz_uint32_t kWrite = 1u | QZCL_O_ASYNC | QZCL_O_CREAT;

class WriteSim : public qzcl_core_sim {
protected:
    WriteSim() { sim_.make_su = true; }
    // Writes bytes at offset from the file's own pages, as the Public API does.
    qz_err_t *write(qz_int32_t dfd, qz_uint64_t offset, const std::string &bytes)
    {
        qz_uint32_t written = 0;
        qz_err_t *err = qzcl_core_sim::write(dfd, offset, bytes, &written);
        if (err == nullptr) {
            EXPECT_EQ(written, bytes.size());
        }
        return err;
    }
    qz_uint64_t stat(int idx) const { return qzcl->conn[cd_].stats->c[idx]; }
};

// By protocol version: the data goes out in asynchronous WRITEs of at most
// eight pages, the close commits it with the procedure of the version, and
// what the appliance holds afterwards survives its restart.
TEST_F(WriteSim, CreateWriteCommitAndCloseThroughTheRemoteLayer)
{
    const struct {
        qz_uint32_t version;
        std::uint32_t commit_proc;
    } cases[] = {{13, 21}, {40, 97}};
    unsigned seed = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        connect(c.version);
        if (HasFatalFailure())
            return;
        const std::string name = "f" + std::to_string(c.version);
        const std::string path = "su1/" + name;
        const std::string data = seeded_bytes(19 * P + 123, seed++);
        srv_->clear_calls();
        qz_int32_t dfd = -1;
        qz_err_t *err = qzcl_open(cd_, path.c_str(), kWrite, 0644, 0, &dfd);
        ASSERT_EQ(err, nullptr) << qz_errstr(err);
        ASSERT_EQ(err = write(dfd, 0, data.substr(0, 9 * P)), nullptr) << qz_errstr(err);
        ASSERT_EQ(err = write(dfd, 9 * P, data.substr(9 * P)), nullptr) << qz_errstr(err);
        ASSERT_EQ(err = qzcl_close(dfd), nullptr) << qz_errstr(err);
        EXPECT_EQ(stat(QZCL_ST_async_rpc_retries), 0u) << "every WRITE went out asynchronously";
        EXPECT_EQ(stat(QZCL_ST_async_completes), stat(QZCL_ST_async_sends));
        EXPECT_GE(stat(QZCL_ST_async_sends), 3u);
        EXPECT_GE(calls_of(c.commit_proc), 1);
        srv_->reboot();
        std::string held;
        ASSERT_TRUE(content(name, &held));
        EXPECT_EQ(held.size(), data.size());
        EXPECT_TRUE(held == data);
        disconnect();
    }
}

// The appliance restarts between the WRITEs and the COMMIT: the verifier
// differs, the flush writes the buffers again and commits them again.
TEST_F(WriteSim, RestartBeforeTheCommitResendsTheData)
{
    connect(40);
    ASSERT_FALSE(HasFatalFailure());
    const std::string data = seeded_bytes(12 * P, 5);
    qz_int32_t dfd = -1;
    qz_err_t *err = nullptr;
    ASSERT_EQ(err = qzcl_open(cd_, "su1/r", kWrite, 0644, 0, &dfd), nullptr) << qz_errstr(err);
    ASSERT_EQ(err = write(dfd, 0, data), nullptr) << qz_errstr(err);
    qzcl_file_t *f = nullptr;
    ASSERT_EQ(qzcl_get_file(dfd, &f), nullptr);
    ASSERT_EQ(qzcl_wait_all_rpcs(f), nullptr);
    qzcl_put_file(f);
    srv_->reboot();
    srv_->clear_calls();
    ASSERT_EQ(err = qzcl_fsync(dfd, 1), nullptr) << qz_errstr(err);
    EXPECT_EQ(calls_of(97), 2) << "the commit is sent again after the resend";
    EXPECT_GE(calls_of(30) + calls_of(7), 2);
    EXPECT_EQ(calls_of(104), 1) << "the vendor SYNC";
    srv_->reboot();
    std::string held;
    ASSERT_TRUE(content("r", &held));
    EXPECT_TRUE(held == data);
    ASSERT_EQ(err = qzcl_close(dfd), nullptr) << qz_errstr(err);
}

// Truncation at open goes out as a SETATTR of the size only; what is
// written then is all the file holds.  (Version 30: the path is looked up
// a component at a time, as the simulated appliance answers it.)
TEST_F(WriteSim, TruncateAtOpenThenWrite)
{
    connect(30);
    ASSERT_FALSE(HasFatalFailure());
    make_file("t", std::string(5 * P, 'x'));
    std::string held;
    ASSERT_TRUE(content("t", &held));
    ASSERT_EQ(held.size(), 5u * P);
    qz_int32_t dfd = -1;
    qz_err_t *err = qzcl_open(cd_, "su1/t", 1u | QZCL_O_ASYNC | QZCL_O_TRUNC, 0644, 0, &dfd);
    ASSERT_EQ(err, nullptr) << qz_errstr(err);
    ASSERT_TRUE(content("t", &held));
    EXPECT_EQ(held.size(), 0u);
    ASSERT_EQ(err = write(dfd, 0, "abc"), nullptr) << qz_errstr(err);
    ASSERT_EQ(err = qzcl_close(dfd), nullptr) << qz_errstr(err);
    ASSERT_TRUE(content("t", &held));
    EXPECT_EQ(held, "abc");
    // An existing file with create and exclusive is refused.
    EXPECT_EQ(qz_errno(qzcl_open(cd_, "su1/t", kWrite | QZCL_O_EXCL, 0644, 0, &dfd)), QZ_ERR_EXIST);
}
} // namespace
