// Parameters and limits: the record's checks by version, the block the
// client core gets, the read-back, the thread configuration and the limits.
#include <gtest/gtest.h>

#include "api/qzp_dt.h"
#include "api/qzp_frame.h"
#include "api/qzp_plugin.h"
#include "core/qzcl_core.h"
#include "qzp_plugin_test_env.h"
#include "runtime/qz_alloc.h"

namespace {

using qzp_test::LibTest;

// Each test starts with a library that has been initialised and holds one instance, so inst is a
// live descriptor from the first line of the test body.
class ParamsTest : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        make_instance();
    }
};

TEST_F(ParamsTest, RecordChecksAndTheBlock)
{
    // A refused row gives only the return code, and the block columns keep their zero defaults
    // unread. Accepted rows list what the core must receive, which can differ from the record: "v5
    // ring off" passes a ring size of 0 and expects 1 in the block.
    struct row {
        const char *what;
        qzp_params_t p;
        int rc;
        // The block's buffer size, time-out, path-lock word, trace switch and size.
        uint32_t buf = 0, timeout = 0, bypass = 0, fisl_on = 0, fisl_mib = 0;
    } rows[] = {
        {"v1 plain", {1, 0, 0, 0, 0, nullptr, 0, 0}, 0, 24, 0, 0, 0, 0},
        {"v1 buffer flag", {1, 0x2, 0, 0, 24, nullptr, 0, 0}, 5008},
        {"v2 buffer 24", {2, 0x2, 0, 0, 24, nullptr, 0, 0}, 0, 24, 0, 0, 0, 0},
        {"v2 buffer 4", {2, 0x2, 0, 0, 4, nullptr, 0, 0}, 0, 4, 0, 0, 0, 0},
        {"v2 buffer 3", {2, 0x2, 0, 0, 3, nullptr, 0, 0}, 5008},
        {"v2 buffer ignored", {2, 0, 0, 0, 3, nullptr, 0, 0}, 0, 24, 0, 0, 0, 0},
        {"download flag", {5, 0x4, 0, 0, 0, nullptr, 0, 0}, 5008},
        {"sync 1024", {1, 0, 1024, 0, 0, nullptr, 0, 0}, 5008},
        {"sync 2048 repl", {1, 0x1, 2048, 0, 0, nullptr, 0, 0}, 0, 24, 0, 0, 0, 0},
        {"repl without sync", {1, 0x1, 0, 0, 0, nullptr, 0, 0}, 5008},
        {"ha 96", {1, 0, 0, 96, 0, nullptr, 0, 0}, 0, 24, 0, 0, 0, 0},
        {"ha 64", {1, 0, 0, 64, 0, nullptr, 0, 0}, 5008},
        {"v3 timeout not read", {3, 0x8, 0, 0, 0, nullptr, 7, 0}, 0, 24, 0, 0, 0, 0},
        {"v4 timeout 7", {4, 0x8, 0, 0, 0, nullptr, 7, 0}, 5008},
        {"v4 timeout 15", {4, 0x18, 0, 0, 0, nullptr, 15, 0}, 0, 24, 15, 0x10, 0, 0},
        {"v4 timeout unflagged", {4, 0, 0, 0, 0, nullptr, 15, 0}, 0, 24, 0, 0, 0, 0},
        {"v5 ring off", {5, 0x20, 0, 0, 0, nullptr, 0, 0}, 0, 24, 0, 0, 0, 1},
        {"v5 ring 100", {5, 0x40, 0, 0, 0, nullptr, 0, 100}, 0, 24, 0, 0, 1, 100},
        {"v5 ring 101", {5, 0x40, 0, 0, 0, nullptr, 0, 101}, 5008},
        {"v5 ring 0", {5, 0x40, 0, 0, 0, nullptr, 0, 0}, 5008},
        {"v5 bit 0x80", {5, 0x80, 0, 0, 0, nullptr, 0, 0}, 5008},
        {"version 0", {0, 0, 0, 0, 0, nullptr, 0, 0}, 5045},
        {"version 6", {6, 0, 0, 0, 0, nullptr, 0, 0}, 5045},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The core double lives through the whole loop, so the counter must go back to zero for a
        // refused row to prove that its own call reached nothing.
        fake->set_params_calls = 0;
        // The call works on a copy, which leaves the row untouched as the reference for the
        // comparisons below.
        qzp_params_t p = r.p;
        ASSERT_EQ(qzp_set_params(inst, &p), r.rc);
        if (r.rc != 0) {
            EXPECT_EQ(fake->set_params_calls, 0);  // nothing applied
            continue;
        }
        const qzcl_param_block_t &b = fake->params;
        // The block is version 5 whatever version the record had; a version-1 record is widened,
        // with defaults in the words it cannot carry.
        EXPECT_EQ(b.version, 5u);
        EXPECT_EQ(b.words[QZCL_PARAM_FLAGS], r.p.flags);
        EXPECT_EQ(b.words[QZCL_PARAM_SYNC_SIZE], r.p.sync_size);
        EXPECT_EQ(b.words[QZCL_PARAM_HA_BUFFER_SIZE], r.p.ha_buffer_size);
        // Without flag 0x2 the record's buffer size is ignored and 24 is sent, which is why a size
        // of 3 passes unflagged but gives 5008 when flagged.
        EXPECT_EQ(b.words[QZCL_PARAM_BUFFER_MIB], r.buf);
        EXPECT_EQ(b.words[QZCL_PARAM_API_TIMEOUT], r.timeout);
        // The word carries the flag bit itself and not a 1: flags 0x18 hold 0x8 for the time-out
        // and 0x10, and 0x10 is what arrives.
        EXPECT_EQ(b.words[QZCL_PARAM_BYPASS_CACHE_LOCK], r.bypass);
        EXPECT_EQ(b.words[QZCL_PARAM_TRACE_RING], r.fisl_on);
        EXPECT_EQ(b.words[QZCL_PARAM_TRACE_RING_MIB], r.fisl_mib);
    }
    EXPECT_EQ(qzp_set_params(inst, nullptr), 5008);
    qzp_params_t p{1, 0, 0, 0, 0, nullptr, 0, 0};
    EXPECT_EQ(qzp_set_params(0, &p), 5008);
}

TEST_F(ParamsTest, ReadBackByVersion)
{
    // The leading values differ from one another, so two fields swapped in the read-back would be
    // noticed.
    fake->params = {5, 0x1b, 2048, 48, 12, 10, 0x10, 1, 1};
    // The value 7 does not occur in the block above, so reading 7 back at version 5 shows that the
    // ring size is taken from this separate field of the double.
    fake->fisl_param_mib = 7;
    for (uint32_t v = 1; v <= 5; v++) {
        SCOPED_TRACE(v);
        qzp_params_t p{};
        p.version = v;
        // 99 marks fields the caller's version does not have. A version-1 caller must find all
        // three unchanged, since its record may end before them.
        p.buffer_size = p.api_timeout = p.fisl_buffer_size = 99;
        ASSERT_EQ(qzp_get_params(inst, &p), 0);
        EXPECT_EQ(p.version, v);
        EXPECT_EQ(p.flags, 0x1bu);
        EXPECT_EQ(p.sync_size, 2048u);
        EXPECT_EQ(p.ha_buffer_size, 48u);
        EXPECT_EQ(p.buffer_size, v >= 2 ? 12u : 99u);
        EXPECT_EQ(p.api_timeout, v >= 4 ? 10u : 99u);
        EXPECT_EQ(p.fisl_buffer_size, v == 5 ? 7u : 99u);
    }
    qzp_params_t p{};
    p.version = 6;
    p.flags = 0x55;
    EXPECT_EQ(qzp_get_params(inst, &p), 5045);
    EXPECT_EQ(p.flags, 0x55u);  // nothing written
}

TEST_F(ParamsTest, Limits)
{
    EXPECT_EQ(qzpi_set_max_connections(127), 5008);
    EXPECT_EQ(qzpi_set_max_connections(1025), 5008);
    // The order matters from here: 128 lies within the accepted range and is refused only because
    // 256 is already in force.
    EXPECT_EQ(qzpi_set_max_connections(256), 0);
    EXPECT_EQ(qzpi_set_max_connections(128), 5008);  // never lowered
    EXPECT_EQ(_qzp_max_connections(), 256u);
    EXPECT_EQ(qzpi_set_max_connections(1024), 0);
    EXPECT_EQ(qzpi_set_max_open_file_limit(16), 5008);
    EXPECT_EQ(qzpi_set_max_open_file_limit(1025), 5008);
    EXPECT_EQ(qzpi_set_max_open_file_limit(1024), 0);
    EXPECT_EQ(qzpi_set_max_open_file_limit(64), 0);  // may be lowered
    EXPECT_EQ(qzcl_max_open_file_limit, 64u);
    // Unlike the connection limit, this one moves both ways, here from 64 back up to 512.
    EXPECT_EQ(qzpi_set_max_open_file_limit(512), 0);
}

TEST_F(ParamsTest, ThreadConfigMakesTheFileCurrentAndReconnectCancel)
{
    qzp_conn_config_t c = v5();
    qzp_descriptor_t conn = 0;
    ASSERT_EQ(connect5(&c, &conn), 0);
    qzp_call call;
    qzp_conn_t *rec = nullptr;
    ASSERT_EQ(call.conn(conn, &rec), nullptr);
    // The file record is built by hand instead of being opened through the core. It needs only its
    // owner and a core descriptor, 7, which the double must later report as current.
    qzp_file_t *file = _qzp_allocate_file();
    file->conn = rec;
    file->cl_fd = 7;
    call.release();
    qzp_descriptor_t fd = -1;
    // The record has to be in the descriptor table before an export can resolve fd to it.
    ASSERT_EQ(_qzp_dt_insert(&file->hdr, &fd), 0);
    qzp_thread_config_t tc{1, 1, 1};
    EXPECT_EQ(qzp_thread_config(fd, &tc), 0);
    EXPECT_EQ(fake->current_file[0], 7);
    // Each refusal changes one thing from the accepted call, so the code returned belongs to that
    // change alone.
    tc.version = 2;
    EXPECT_EQ(qzp_thread_config(fd, &tc), 5045);
    tc = {1, 0, 1};
    EXPECT_EQ(qzp_thread_config(fd, &tc), 5008);
    tc = {1, 1, 1};
    EXPECT_EQ(qzp_thread_config(conn, &tc), 5008);  // not a file
    EXPECT_EQ(qzp_thread_config(fd, nullptr), 5008);
    qzp_dt_hdr_t *out = nullptr;
    // Removal hands the record back to the caller, who must free it. Freeing through the header
    // pointer relies on the header standing at the start of the file record.
    ASSERT_EQ(_qzp_dt_remove(fd, &out), 0);
    qz_free(out);

    EXPECT_EQ(qzp_reconnect_cancel(inst), 0);
    EXPECT_EQ(fake->cancel_calls, 1);
    EXPECT_EQ(qzp_reconnect_cancel(0), 5008);
}

}  // namespace
