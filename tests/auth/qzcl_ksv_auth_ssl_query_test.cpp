// The SSL query (procedure 107, sent straight on the RPC client) against a
// scripted ONC RPC peer, and the TLS set-ups that follow it: retries that
// clear the client's recorded failure, a refused credential refresh, QFC
// addresses, answers weaker than the configuration, the restoration after
// a reconnect.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"
#include "rpc/clnt_async.h"
#include "support/clnt_async_peer.h"
#include "support/qz_test_certs.h"
#include "support/qz_time_fake.h"
#include "support/qzcl_auth_ops_fake.h"

namespace {

// One SSL-query request as the peer decoded it.
struct seen_request {
    uint32_t mode = 0, recover = 0, answer_word = 0, strength = 0;
    std::string host;
};

uint32_t get32(const std::vector<uint8_t> &b, size_t &at)
{
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    at += 4;
    return ntohl(v);
}

seen_request decode(const std::vector<uint8_t> &b)
{
    seen_request r;
    size_t at = 0;
    r.mode = get32(b, at);
    r.recover = get32(b, at);
    uint32_t n = get32(b, at);
    if (at + n <= b.size()) r.host.assign(reinterpret_cast<const char *>(b.data() + at), n);
    at += (n + 3) & ~3u;
    r.answer_word = get32(b, at);
    r.strength = get32(b, at);
    return r;
}

// The answer: mode, answer word, strength, status and 32 words of 0.
std::vector<uint8_t> answer_body(uint32_t mode, uint32_t word, uint32_t strength, uint32_t status)
{
    std::vector<uint8_t> v;
    for (uint32_t w : {mode, word, strength, status}) {
        auto b = clnt_async_peer::u32(w);
        v.insert(v.end(), b.begin(), b.end());
    }
    v.resize(v.size() + 32 * 4, 0);
    return v;
}

struct query_env {
    qzcl_auth_ops_fake ops;
    clnt_async_peer peer;
    std::mutex m;
    std::deque<std::vector<uint8_t>> script;  // empty body: a system error
    std::vector<seen_request> seen;
    std::vector<uint8_t> fallback = answer_body(3, 9, 2, 0);

    query_env()
    {
        peer.on_call = [this](clnt_async_peer &p, const clnt_async_peer_call &c) {
            std::vector<uint8_t> body;
            {
                std::lock_guard<std::mutex> g(m);
                seen.push_back(decode(c.args));
                if (!script.empty()) {
                    body = script.front();
                    script.pop_front();
                } else {
                    body = fallback;
                }
            }
            if (body.empty())
                p.send_records({clnt_async_peer::accepted(c.xid, SYSTEM_ERR)});
            else
                p.reply(c.xid, body);
        };
        clnt_async_createerr_t ce{};
        ops.conn().nfs_client = clnt_async_create(peer.addr(), 100003, 3, 0, 0, &ce, 0, 0, nullptr, nullptr, nullptr,
                                                  0, nullptr, nullptr);
        ops.conn().host = "127.0.0.1";
    }
    ~query_env()
    {
        if (ops.conn().nfs_client) CLNT_DESTROY(ops.conn().nfs_client);
    }
    size_t calls()
    {
        std::lock_guard<std::mutex> g(m);
        return seen.size();
    }
};

TEST(QzclSslQuery, AnswerAndRequestWords)
{
    query_env env;
    ASSERT_NE(env.ops.conn().nfs_client, nullptr);
    qzcl_ksv_ssl_params_t req = {1, 7, 2, 1, 1}, ans = {0, 0, 0, 55, 0};
    int skipped = 1;
    ASSERT_EQ(qzcl_nfs_ksv2_query_ssl(env.ops.conn_ptr(), &req, &ans, &skipped), nullptr);
    EXPECT_EQ(skipped, 0);
    EXPECT_EQ(ans.auth_mode, 3u);
    EXPECT_EQ(ans.answer_word, 9u);
    EXPECT_EQ(ans.encr_strength, 2u);
    EXPECT_EQ(ans.recover, 55u);
    EXPECT_EQ(ans.cert_verify_flag, 1u);
    ASSERT_EQ(env.calls(), 1u);
    char host[256];
    qzcl_nfs_get_full_host_name(host, sizeof(host));
    EXPECT_EQ(env.seen[0].mode, 1u);
    EXPECT_EQ(env.seen[0].recover, 1u);
    EXPECT_EQ(env.seen[0].answer_word, 7u);
    EXPECT_EQ(env.seen[0].strength, 2u);
    EXPECT_EQ(env.seen[0].host, host);
    EXPECT_EQ(env.ops.conn().refreshes, 1);

    struct row {
        uint32_t status;
        qz_errno_t code;
    } rows[] = {{1, 5034}, {2, 5008}};
    for (const auto &r : rows) {
        env.script.push_back(answer_body(3, 0, 1, r.status));
        EXPECT_EQ(qz_errno(qzcl_nfs_ksv2_query_ssl(env.ops.conn_ptr(), &req, &ans, &skipped)), r.code);
    }
}

TEST(QzclSslQuery, RetriesUntilAnAnswer)
{
    qz_fake_clock clock;
    query_env env;
    qzcl_ksv_ssl_params_t req{}, ans{};
    int skipped = 0;
    env.script = {{}};  // one failure, then the answer
    qz_uint64_t t0 = clock.now_ns();
    ASSERT_EQ(qzcl_nfs_ksv2_query_ssl(env.ops.conn_ptr(), &req, &ans, &skipped), nullptr);
    EXPECT_EQ(env.calls(), 2u);
    EXPECT_EQ(ans.auth_mode, 3u);
    EXPECT_EQ((clock.now_ns() - t0) / 1000000000u, 1u);

    // A lasting failure: nine calls, eight sleeps, then 5040.
    env.script.assign(20, {});
    t0 = clock.now_ns();
    qz_err_t *e = qzcl_nfs_ksv2_query_ssl(env.ops.conn_ptr(), &req, &ans, &skipped);
    EXPECT_EQ(qz_errno(e), 5040);
    EXPECT_NE(std::strstr(qz_errstr(e), "Stravo KSV_SSL_QUERY failed"), nullptr);
    EXPECT_EQ(env.calls(), 11u);
    EXPECT_EQ((clock.now_ns() - t0) / 1000000000u, 8u);
}

TEST(QzclSslQuery, NoQueryWithoutFreshCredentialsOrOverQfc)
{
    query_env env;
    qzcl_ksv_ssl_params_t req{}, ans{};
    int skipped = 0;
    env.ops.conn().refresh_error = 5028;
    EXPECT_EQ(qz_errno(qzcl_nfs_ksv2_query_ssl(env.ops.conn_ptr(), &req, &ans, &skipped)), 5040);
    EXPECT_EQ(env.calls(), 0u);
    env.ops.conn().host = "127.128.0.9";  // a QFC pseudo address
    ans.auth_mode = 7;
    ASSERT_EQ(qzcl_nfs_ksv2_query_ssl(env.ops.conn_ptr(), &req, &ans, &skipped), nullptr);
    EXPECT_EQ(skipped, 1);
    EXPECT_EQ(ans.auth_mode, 0u);
    EXPECT_EQ(env.calls(), 0u);
}

// A certificate set-up refuses an answer ranking below its mode: the
// connection is closed before any TLS.
TEST(QzclSslSetUp, CertificateSetUpRefusesADowngrade)
{
    std::string ca = qz_test_ca_file();
    qzcl_ksv_ssl_info_t info = {1, 2, ca.c_str(), nullptr, nullptr, nullptr, nullptr, 1};
    {
        query_env env;
        env.ops.conn().qzr_max_version = 30;
        env.fallback = answer_body(3, 0, 2, 0);
        int cd = 0;
        qz_err_t *e = qzcl_ksv_set_ssl_link(&cd, &info);
        EXPECT_EQ(qz_errno(e), 5034);
        EXPECT_EQ(cd, -1);
        EXPECT_EQ(env.ops.conn().disconnects, 1);
        EXPECT_EQ(env.ops.conn().ssl_link, 0u);
        EXPECT_EQ(env.seen.at(0).mode, 1u);
    }
    {
        // The namespace-redirection service may settle on PSK (which fails
        // here on the key the test left empty, not on the rank).
        query_env env;
        env.ops.conn().qzr_max_version = 30;
        env.ops.conn().conn_features = 1;
        env.fallback = answer_body(4, 0, 2, 0);
        int cd = 0;
        EXPECT_EQ(qz_errno(qzcl_ksv_set_ssl_link(&cd, &info)), 5045);
        EXPECT_EQ(cd, -1);
    }
    {
        query_env env;
        env.ops.conn().qzr_max_version = 16;
        int cd = 0;
        EXPECT_EQ(qz_errno(qzcl_ksv_set_ssl_link(&cd, &info)), 5045);
        EXPECT_EQ(env.calls(), 0u);
        EXPECT_EQ(cd, -1);
    }
}

TEST(QzclSslSetUp, AnonymousAndPskSetUps)
{
    {
        // Versions 17 to 20 without the capability send no query.
        query_env env;
        env.ops.conn().qzr_max_version = 19;
        int cd = 0;
        EXPECT_EQ(qzcl_ksv_set_ssl_anon(&cd), nullptr);
        EXPECT_EQ(env.calls(), 0u);
        EXPECT_EQ(cd, 0);
    }
    {
        // From 21 the appliance decides; mode 0 leaves plain TCP.
        query_env env;
        env.ops.conn().qzr_max_version = 21;
        env.fallback = answer_body(0, 0, 0, 0);
        int cd = 0;
        EXPECT_EQ(qzcl_ksv_set_ssl_anon(&cd), nullptr);
        EXPECT_EQ(env.seen.at(0).mode, 0u);
        char text[32];
        qzcl_form_ssl_string(env.ops.conn().ssl_connect_state, 0, 0, text, sizeof(text));
        EXPECT_STREQ(text, "enc=off");
    }
    {
        // PSK asks for mode 4 and switches with the mode asked for; a login
        // that left no key is refused and the connection closed.
        query_env env;
        env.ops.conn().qzr_max_version = 32;
        env.fallback = answer_body(3, 5, 1, 0);
        int cd = 0;
        qzcl_ksv_ssl_params_t req = {4, 0, 2, 0, 0};
        EXPECT_EQ(qz_errno(qzcl_ksv_set_ssl_psk(&cd, &req)), 5045);
        EXPECT_EQ(env.seen.at(0).mode, 4u);
        EXPECT_EQ(env.seen.at(0).strength, 2u);
        EXPECT_EQ(cd, -1);
        EXPECT_EQ(env.ops.conn().ssl_connect_state, 2u);
    }
}

TEST(QzclSslSetUp, RestoreAfterReconnectSendsTheRecordedMode)
{
    query_env env;
    EXPECT_EQ(qzcl_reconnect_ssl_conn(env.ops.conn_ptr(), 1), nullptr);  // no TLS before: nothing
    EXPECT_EQ(env.calls(), 0u);
    env.ops.conn().ssl_link = 1;
    env.ops.conn().ssl_connect_state = 0;
    env.ops.conn().auth_mode = 4;
    env.ops.conn().answer_word = 8;
    env.ops.conn().encr_strength = 2;
    env.ops.conn().qzr_max_version = 37;
    env.fallback = answer_body(3, 0, 1, 0);  // another mode: not taken
    EXPECT_EQ(qz_errno(qzcl_reconnect_ssl_conn(env.ops.conn_ptr(), 1)), 5045);  // the test left no key
    ASSERT_EQ(env.calls(), 1u);
    EXPECT_EQ(env.seen[0].mode, 4u);
    EXPECT_EQ(env.seen[0].recover, 1u);
    EXPECT_EQ(env.seen[0].answer_word, 8u);
    EXPECT_EQ(env.ops.conn().disconnects, 0);  // the restoration only reports
}

}  // namespace
