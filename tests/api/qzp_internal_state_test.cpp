// The instance state hand-over, on the core double: what one instance
// exports, a fresh one takes; hostile records change nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "api/qzp_plugin.h"
#include "qzp_plugin_test_env.h"

namespace {

using qzp_test::AppLog;
using qzp_test::LibTest;

// Moves state between two instances that live one after the other in the same inst handle. The
// exported record belongs to the test until it is passed to qzpi_set_internal_state, which frees
// it whether it accepts or refuses.
class StateTest : public LibTest {
protected:
    // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
    // Callers therefore check the pointer for null before they read it.
    qzpi_internal_state_t *export_state()
    {
        void *p = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(qzpi_get_internal_state(inst, &p, &size), 0);
        EXPECT_EQ(size, sizeof(qzpi_internal_state_t));
        return static_cast<qzpi_internal_state_t *>(p);
    }
    // The client info is all zero, so a type, description or callback seen afterwards can only
    // have come from an imported record.
    void fresh_instance()
    {
        ASSERT_EQ(qzp_instance_destroy(inst), 0);
        qzp_client_info_t ci{};
        ASSERT_EQ(qzp_instance_create(0, &ci, &inst), 0);
    }
};

TEST_F(StateTest, CarriesCallbacksLimitParametersAndCancel)
{
    make_instance(5, "app A");
    // The lambda captures nothing, so it converts to a plain function pointer and can be compared
    // with the stored callback later.
    auto ev = [](void *, int, void *) {};
    ASSERT_EQ(qzp_event_init(inst, reinterpret_cast<void *>(0x77), ev), 0);
    ASSERT_EQ(qzpi_set_max_connections(300), 0);
    // The flags and the three sizes differ from each other, so a mix-up between them would show.
    // The version goes in as 5 but is exported as 3, and 3 is what the core gets back.
    fake->params = {5, {0x3, 2048, 48, 16, 0, 0, 1, 1}};
    ASSERT_EQ(qzp_reconnect_cancel(inst), 0);
    qzpi_internal_state_t *s = export_state();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->version, 2u);
    EXPECT_EQ(s->params_version, 3u);
    EXPECT_EQ(s->max_connections, 300u);
    EXPECT_EQ(s->reconnect_cancel, 1);

    fresh_instance();
    // The first instance's parameters and cancel count are wiped from the double, so the flags,
    // sizes and cancel checked below come from the import.
    fake->params = {};
    fake->cancel_calls = 0;
    ASSERT_EQ(qzpi_set_internal_state(inst, s), 0);  // frees s
    qzp_instance_t *rec = _qzp_instance();
    EXPECT_EQ(rec->client_type, 5u);
    EXPECT_STREQ(rec->cl_info, "app A");
    EXPECT_EQ(rec->log_cb, static_cast<qzp_log_cb_t>(AppLog::cb));
    EXPECT_EQ(rec->event_cb, static_cast<qzp_event_cb_t>(ev));
    EXPECT_EQ(rec->event_ctx, reinterpret_cast<void *>(0x77));
    EXPECT_EQ(_qzp_max_connections(), 300u);
    const qz_uint32_t *w = fake->params.words;
    EXPECT_EQ(fake->params.version, 3u);
    EXPECT_EQ(w[QZCL_PARAM_FLAGS], 0x3u);
    EXPECT_EQ(w[QZCL_PARAM_SYNC_SIZE], 2048u);
    EXPECT_EQ(w[QZCL_PARAM_HA_BUFFER_SIZE], 48u);
    EXPECT_EQ(w[QZCL_PARAM_BUFFER_MIB], 16u);
    // The client core takes every word: those the state does not carry keep
    // their values (the trace ring stays on).
    EXPECT_EQ(w[QZCL_PARAM_TRACE_RING], 1u);
    EXPECT_EQ(w[QZCL_PARAM_TRACE_RING_MIB], 1u);
    // The exported flag is replayed as exactly one cancel call on the core.
    EXPECT_EQ(fake->cancel_calls, 1);
}

TEST_F(StateTest, HostileRecordsAreRefusedAndFreed)
{
    // Type 2 and the limit of 128 are the values that must survive every refused record.
    make_instance(2, "app");
    struct row {
        const char *what;
        void (*spoil)(qzpi_internal_state_t *);
        int rc;
    } rows[] = {
        {"version 3", [](qzpi_internal_state_t *s) { s->version = 3; }, 5045},
        {"client type 29", [](qzpi_internal_state_t *s) { s->client_type = 29; }, 5008},
        {"limit 100", [](qzpi_internal_state_t *s) { s->max_connections = 100; }, 5008},
        {"limit 2000", [](qzpi_internal_state_t *s) { s->max_connections = 2000; }, 5008},
        {"description unterminated", [](qzpi_internal_state_t *s) { std::memset(s->cl_info, 'x', 128); }, 5008},
        {"sync size 7", [](qzpi_internal_state_t *s) { s->sync_size = 7; }, 5008},
        {"flag 0x4", [](qzpi_internal_state_t *s) { s->flags = 0x4; }, 5008},
        {"buffer 30", [](qzpi_internal_state_t *s) { s->flags = 0x2; s->buffer_size = 30; }, 5008},
        {"fips", [](qzpi_internal_state_t *s) { s->fips = 1; }, 5045},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A new export for each row, because the import frees a refused record too. It also means
        // that a row carries only its own damage.
        qzpi_internal_state_t *s = export_state();
        ASSERT_NE(s, nullptr);
        r.spoil(s);
        fake->set_params_calls = 0;
        EXPECT_EQ(qzpi_set_internal_state(inst, s), r.rc);  // frees s (ASan would tell)
        // The refusal comes before any parameter is pushed to the core, so a bad record cannot be
        // applied halfway.
        EXPECT_EQ(fake->set_params_calls, 0);
        EXPECT_EQ(_qzp_instance()->client_type, 2u);
        EXPECT_EQ(_qzp_max_connections(), 128u);
    }
    // Type 28 is taken as 0.
    qzpi_internal_state_t *s = export_state();
    // 28 is accepted but stored as 0, while its neighbour 29 in the table is refused.
    s->client_type = 28;
    EXPECT_EQ(qzpi_set_internal_state(inst, s), 0);
    EXPECT_EQ(_qzp_instance()->client_type, 0u);
    void *p = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(qzpi_get_internal_state(inst, &p, nullptr), 5008);
    EXPECT_EQ(qzpi_get_internal_state(0x1234, &p, &size), 5008);
    // A missing record gets the same 5008 as a missing size or an unknown instance.
    EXPECT_EQ(qzpi_set_internal_state(inst, nullptr), 5008);
}

}  // namespace
