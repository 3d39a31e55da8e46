/*
 * Tests starting and stopping the library: argument checks, pool sizes, the state a start leaves
 * behind, failed allocations, TLS after a restart, and the layout of the shared records. A start
 * must either succeed or leave the lock and pool counts as they were, so many tests compare
 * registry counts around it. One fixture brings up only the runtime and lets each test call init
 * and uninit itself; the other builds on the core fixture for stops with a file or connection
 * open. A stop is refused until files, and then connections, are closed.
 */
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/qzcl_test_fixture.h"
#include "support/clnt_async_tls.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_pool.h"

namespace {

// Valid settings that the tests copy and then spoil one field at a time. The refusal texts below
// show the minimum and the increment, both 32.
qzcl_init_config_t default_config() { return {32, 512, 32, 0, 0}; }

class QzclStart : public testing::Test {
protected:
    void SetUp() override { qz_test_runtime_init(); }
    void TearDown() override
    {
        // Runs after every test, also those that never started the library or have already stopped
        // it, and relies on uninit being a successful no-op then.
        EXPECT_EQ(qzcl_uninit(), nullptr);
        qz_test_runtime_shutdown();
    }
};

TEST_F(QzclStart, ChecksRefuseWithTheirTextsAndChangeNothing)
{
    qzcl_init_config_t ok = default_config();
    // The copy named vtl is left unchanged: its increment of 32 is already enough to be refused
    // together with key 7.
    qzcl_init_config_t threads = ok, vtl = ok, minmax = ok;
    threads.create_threads = 1;
    minmax.max_files = 16;
    struct row {
        int key;
        qz_uint64_t size;
        qz_uint32_t flags;
        const qzcl_init_config_t *config;
        qz_errno_t code;
        const char *text;
    } rows[] = {
        {QZCL_KEY_REMOTE, 32768, 0, nullptr, 5008, "qzcl config pointer cannot be NULL"},
        {QZCL_KEY_REMOTE, 32768, 0, &threads, 5008, "config create threads flag cannot be TRUE"},
        {7, 32768, 0, &vtl, 5008, "Non zero Incr File (32) and QZCL_KEY_VTL are mutually exclusive"},
        {QZCL_KEY_REMOTE, 32768, 0, &minmax, 5008, "Max file size (16) <  Min file size (32)"},
        {QZCL_KEY_REMOTE, 32767, 0, &ok, 5008, "buffer_pool_size < min (32768)"},
        {QZCL_KEY_REMOTE, 0, 0, &ok, 5008, "buffer_pool_size < min (32768)"},
        {QZCL_KEY_REMOTE, 0x80000001ull, 0, &ok, 5008, "buffer_pool_size > max (2147483648)"},
        {QZCL_KEY_REMOTE, 32768, QZCL_INIT_REINIT, &ok, 5008,
         "QZCL_INIT_REINIT and QZCL_KEY_NONE/QZCL_KEY_REMOTE mutually exclusive"},
        {QZCL_KEY_REMOTE, 32768, QZCL_INIT_STICKY, &ok, 5008,
         "QZCL_INIT_STICKY and QZCL_KEY_NONE/QZCL_KEY_REMOTE mutually exclusive"},
    };
    // Taken before the first row and compared after each one, so a check that refused only after
    // registering a lock would be caught at its own row.
    qz_uint32_t locks = qz_lock_registry_count();
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        qz_err_t *err = qzcl_init_dynamic(r.key, r.size, r.flags, nullptr, r.config);
        EXPECT_EQ(code_of(err), r.code);
        EXPECT_EQ(text_of(err), r.text);
        EXPECT_EQ(qzcl->inited, 0u);
        EXPECT_EQ(qz_lock_registry_count(), locks);
    }
}

TEST_F(QzclStart, PoolSizesGiveWholePages)
{
    qzcl_init_config_t c = default_config();
    struct row {
        qz_uint64_t size;
        // Sizes round up to pages of 32768 bytes: 32769 needs 2 pages, and the maximum of
        // 0x80000000 gives 65536. The smallest and largest accepted sizes are both here; the
        // refusal test has their neighbours 32767 and 0x80000001.
        qz_uint32_t pages;
    } rows[] = {{32768, 1}, {32769, 2}, {0x80000000ull, 65536}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.size);
        ASSERT_EQ(qzcl_init_dynamic(QZCL_KEY_REMOTE, r.size, 0, nullptr, &c), nullptr);
        EXPECT_EQ(qzcl->nv->npages, r.pages);
        EXPECT_EQ(qzcl->free_pages.count, r.pages);
        EXPECT_LE(qzcl->num_shmptrs, static_cast<qz_uint32_t>(QZCL_SHM_SEGS_MAX));
        // Every page is 32 KiB-aligned and inside its segment.
        qzcl_buf_t *last = &qzcl->bufs[r.pages - 1];
        EXPECT_EQ(reinterpret_cast<uintptr_t>(last->page.data) % QZCL_PAGE_SIZE, 0u);
        // A buffer and its record in the NV region are paired by index.
        EXPECT_EQ(last->nv, &qzcl->nv->bufs[r.pages - 1]);
        // Each row has to stop the library, because a second start while it is running is refused
        // with 5037.
        ASSERT_EQ(qzcl_uninit(), nullptr);
    }
}

TEST_F(QzclStart, InitGivesOnePageAndThirtyTwoSlotsWhateverThePoolSize)
{
    // 1 GiB would be 32768 pages through qzcl_init_dynamic; this entry point ignores the size,
    // which is also why other tests can pass 0.
    ASSERT_EQ(qzcl_init(QZCL_KEY_REMOTE, 1u << 30, 0, nullptr), nullptr);
    EXPECT_EQ(qzcl->inited, 1u);
    EXPECT_EQ(qzcl->nv->magic, QZCL_NV_MAGIC);
    EXPECT_EQ(qzcl->nv->version, 4u);
    EXPECT_EQ(qzcl->nv->state, 1u);
    EXPECT_EQ(qzcl->nv->npages, 1u);
    EXPECT_EQ(qzcl->num_files, 32);
    EXPECT_EQ(qzcl->nv->shms[0].id, -1);
    EXPECT_EQ(qzcl->net_transport, 1u);
    EXPECT_EQ(qzcl->params.no_flag_0x20, 1u);
    EXPECT_EQ(qzcl->params.trace_ring_mib, 1u);
    // 2047 is the last slot of the connection table, so this shows that the numbering loop reached
    // the end.
    EXPECT_EQ(qzcl->conn[2047].cd, 2047);
    EXPECT_STREQ(qzcl->conn[7].rwlock_name, "qzcl conn 7 rwlock");
    // Compares pointers, not text: the connection uses the host buffer inside its NV record and
    // has no copy of its own.
    EXPECT_EQ(qzcl->conn[7].nfs_conn.host_name, qzcl->nv->conns[7].host);

    // The refused second start must leave the running instance alone, as the two checks after it
    // confirm.
    qz_err_t *again = qzcl_init(QZCL_KEY_REMOTE, 0, 0, nullptr);
    EXPECT_EQ(code_of(again), 5037);
    EXPECT_EQ(text_of(again), "qzcl already inited");
    EXPECT_EQ(qzcl->inited, 1u);
    EXPECT_EQ(qzcl->num_files, 32);
}

TEST_F(QzclStart, UninitWhenNotStartedIsNothing) { EXPECT_EQ(qzcl_uninit(), nullptr); }

TEST_F(QzclStart, RestartsAfterShutdown)
{
    qz_uint32_t locks = qz_lock_registry_count();
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(qzcl_init(QZCL_KEY_REMOTE, 0, 0, nullptr), nullptr);
        EXPECT_EQ(qz_lock_registry_count(), locks + 1); // "qzcl mutex" registered once
        ASSERT_EQ(qzcl_uninit(), nullptr);
        EXPECT_EQ(qz_lock_registry_count(), locks);
    }
}

// Each allocation of the start-up fails in turn: the start fails with
// 5001, leaves no lock registered (ASan reports any block left), and the
// next start succeeds.
TEST_F(QzclStart, EachFailedAllocationLeavesNothing)
{
    qz_uint32_t locks = qz_lock_registry_count();
    qz_uint32_t pools = qz_pool_registry_count();
    int failures = 0;
    // n selects which allocation fails. The loop ends at the first n the start-up doesn't reach,
    // so it covers every allocation without knowing their number; 10000 is only a bound against
    // running on.
    for (qz_uint64_t n = 1; n < 10000; n++) {
        qz_alloc_fail_nth(n);
        qz_err_t *err = qzcl_init(QZCL_KEY_REMOTE, 0, 0, nullptr);
        // Must be read before the next line disarms the hook, or every round would look as if the
        // failure had fired.
        bool fired = !qz_alloc_fail_armed();
        qz_alloc_fail_nth(0);
        if (!fired) {
            ASSERT_EQ(err, nullptr) << text_of(err);
            ASSERT_EQ(qzcl_uninit(), nullptr);
            break;
        }
        failures++;
        SCOPED_TRACE(n);
        EXPECT_EQ(code_of(err), 5001) << text_of(err);
        EXPECT_EQ(qzcl->inited, 0u);
        EXPECT_EQ(qz_lock_registry_count(), locks);
        EXPECT_EQ(qz_pool_registry_count(), pools);
        // Starting again at once shows that the failed attempt left no half-built state in the
        // way.
        qz_err_t *next = qzcl_init(QZCL_KEY_REMOTE, 0, 0, nullptr);
        ASSERT_EQ(next, nullptr) << text_of(next);
        ASSERT_EQ(qzcl_uninit(), nullptr);
    }
    // Also catches a hook that never fires, where the loop would end in its first round with
    // nothing tested.
    EXPECT_GE(failures, 5); // descriptors, file segment (3), TLS locks, NV region (2)
}

// One in-memory TLS handshake between the test's server and client
// contexts; true when both ends finished.
bool handshake(clnt_async_tls_mode mode)
{
    SSL_CTX *sctx = clnt_async_tls_server_ctx(mode), *cctx = clnt_async_tls_client_ctx(mode);
    SSL *s = SSL_new(sctx), *c = SSL_new(cctx);
    BIO *sb = nullptr, *cb = nullptr;
    BIO_new_bio_pair(&sb, 0, &cb, 0);
    // The same BIO serves for reading and writing, and the SSL object takes it over, so SSL_free
    // below releases it and the pair needs no freeing of its own.
    SSL_set_bio(s, sb, sb);
    SSL_set_bio(c, cb, cb);
    SSL_set_accept_state(s);
    SSL_set_connect_state(c);
    bool sdone = false, cdone = false;
    // Each side runs until it needs bytes from the other, so the two calls take turns. The limit
    // of 100 rounds ends a handshake that can't complete, and the result is then false.
    for (int round = 0; round < 100 && !(sdone && cdone); round++) {
        if (!cdone)
            cdone = SSL_do_handshake(c) == 1;
        if (!sdone)
            sdone = SSL_do_handshake(s) == 1;
    }
    SSL_free(s);
    SSL_free(c);
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    // Errors from a failed attempt would otherwise stay in the thread's queue and confuse later
    // OpenSSL calls.
    ERR_clear_error();
    return sdone && cdone;
}

// The TLS library stays usable across a shutdown and a new start.
TEST_F(QzclStart, TlsWorksAfterARestart)
{
    ASSERT_EQ(qzcl_init(QZCL_KEY_REMOTE, 0, 0, nullptr), nullptr);
    ASSERT_EQ(qzcl_uninit(), nullptr);
    ASSERT_EQ(qzcl_init(QZCL_KEY_REMOTE, 0, 0, nullptr), nullptr);
    EXPECT_TRUE(handshake(CAT_TLS_CERT));
    EXPECT_TRUE(handshake(CAT_TLS_ADH));
    // The lock callback keeps its range check, although OpenSSL never calls it.
    qzcl_ssl_locking_function(CRYPTO_LOCK, 0, __FILE__, __LINE__);
    // Without CRYPTO_LOCK in the mode the call unlocks, so this releases mutex 0 taken just above.
    qzcl_ssl_locking_function(0, 0, __FILE__, __LINE__);
    // Death tests run the statement in a child process, so the failed assertion ends the child and
    // not the test program.
    EXPECT_DEATH(qzcl_ssl_locking_function(CRYPTO_LOCK, 1000, __FILE__, __LINE__), "n < g_ssl_num_mutexes");
    EXPECT_DEATH(qzcl_ssl_locking_function(CRYPTO_LOCK, -1, __FILE__, __LINE__), "n >= 0");
}

class QzclStop : public QzclCore {};

TEST_F(QzclStop, RefusedWhileAFileOrConnectionIsOpen)
{
    qz_int32_t cd = connect();
    qzcl_file_t *f = open_file(cd, "/su1/a");
    // File and connection are both open here, and the file is reported: files are checked first.
    // Once it is closed the same call names the connection.
    qz_err_t *err = qzcl_uninit();
    EXPECT_EQ(code_of(err), 5008);
    EXPECT_EQ(text_of(err), "one or more files still open");
    EXPECT_EQ(qzcl->inited, 1u);
    close_file(f);
    err = qzcl_uninit();
    EXPECT_EQ(code_of(err), 5008);
    EXPECT_EQ(text_of(err), "one or more connections still open");
    // Everything still works.
    qzcl_conn_t *c;
    // The refused stops must not have torn anything down, so the connection can still be taken and
    // given back.
    ASSERT_EQ(qzcl_get_conn(cd, &c), nullptr);
    qzcl_put_conn(c);
    qzcl_fake_disconnect(cd);
    EXPECT_EQ(qzcl_uninit(), nullptr);
    EXPECT_EQ(qzcl->inited, 0u);
}

TEST_F(QzclStop, ApiTimeoutIsTheParameterBlocksWord)
{
    EXPECT_EQ(qzcl_api_timeout_secs(), 0u);
    qzcl->params.api_timeout = 5 * 60 - 5;
    EXPECT_EQ(qzcl_api_timeout_secs(), 295u);
}

TEST(QzclLayout, PointerFreeRecordsAndLp64Offsets)
{
    EXPECT_EQ(sizeof(qzcl_nv_conn_t), 1356u);
    EXPECT_EQ(offsetof(qzcl_nv_t, conns), 800u);
    // 800 + 2048 connections of 1356 bytes = 2777888, so the table is followed directly by this
    // field. A change to the connection record moves everything after it.
    EXPECT_EQ(offsetof(qzcl_nv_t, nv_files), 2777888u);
    EXPECT_EQ(offsetof(qzcl_nv_t, nv_bufs), 2777896u);
    EXPECT_EQ(offsetof(qzcl_nv_t, bufs), 2777904u);
    EXPECT_EQ(sizeof(qzcl_nv_buf_t), 40u);
    EXPECT_EQ(sizeof(qzcl_conn_stats_t), 552u);
    EXPECT_EQ(sizeof(qzcl_priv_t), 132u);
    EXPECT_EQ(sizeof(qzcl_fh_t), 68u);
    // At offset 0 the address of the embedded member equals that of the whole record, so one
    // pointer can be converted to the other. The page in a buffer has the same property.
    EXPECT_EQ(offsetof(qzcl_conn_t, nfs_conn), 0u);
    EXPECT_EQ(offsetof(qzcl_buf_t, page), 0u);
}

} // namespace
