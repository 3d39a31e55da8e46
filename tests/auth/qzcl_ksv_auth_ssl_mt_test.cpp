// Pre-shared-key handshakes of many connections at once: each session
// carries its own identity and key, so no handshake waits for another.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"
#include "support/qzcl_auth_ops_fake.h"
#include "qzcl_tls_test_util.h"

namespace {

// Sixteen client threads run a PSK handshake against one shared server context, and the test fails
// unless all of them are in progress together. The main thread fills auths and the identity-to-key
// map first; the threads then just read them, so these need no lock. On the server side the lookup
// stops at the rendezvous before it returns a key. Results go into one element per thread and are
// read after the joins.
constexpr int kConns = 16;

// Every server waits in its PSK callback until all handshakes have reached
// that point (bounded): handshakes serialised by one lock never get there.
struct rendezvous {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool all_met = true;
    void arrive()
    {
        std::unique_lock<std::mutex> g(m);
        arrived++;
        cv.notify_all();
        // Waiting releases m, so later arrivals can count themselves. After 20 s a waiter gives up
        // and clears all_met under the lock, so that serialised handshakes end in a failure and
        // not in a hang.
        if (!cv.wait_for(g, std::chrono::seconds(20), [&] { return arrived >= kConns; })) all_met = false;
    }
};

TEST(QzclKsvSslMt, SixteenPskHandshakesRunTogether)
{
    qzcl_auth_ops_fake ops;
    std::map<std::string, std::string> keys;
    std::vector<qzcl_ksv_auth_ctx_t> auths(kConns);
    for (int c = 0; c < kConns; c++) {
        for (int i = 0; i < 32; i++) {
            // The first byte differs from one connection to the next, which keeps the identities
            // distinct as map keys.
            auths[c].psk[i] = static_cast<unsigned char>(c * 31 + i + 1);
            auths[c].server_nonce[i] = static_cast<unsigned char>(c * 7 + i + 1);
        }
        for (int i = 0; i < 64; i++) auths[c].dh_secret[i] = static_cast<unsigned char>(c * 3 + i + 1);
        qz_uint32_t v = c % 2 ? 37 : 36;
        std::string id = v < 37 ? qz_tls_psk_text(auths[c].psk, 32) : qz_tls_psk_text(auths[c].server_nonce, 32);
        keys[id] = (v < 37 ? qz_tls_psk_text(auths[c].psk, 32) : qz_tls_psk_text(auths[c].dh_secret, 64)) + '\0';
    }
    rendezvous meet;
    qz_psk_lookup lookup = [&](const std::string &id) {
        meet.arrive();
        auto it = keys.find(id);
        return it == keys.end() ? std::string() : it->second;
    };
    SSL_CTX *server = qz_tls_server_psk(&lookup);

    std::vector<qzcl_ksv_ssl_ctx_t> recs(kConns);
    // Elements are int because vector<bool> packs its bits, and threads writing neighbouring ones
    // would race.
    std::vector<int> ok(kConns, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConns; c++) {
        // c is captured by value since the loop goes on changing it while the thread runs.
        threads.emplace_back([&, c] {
            qzcl_ksv_init_ssl_ctx(&recs[c]);
            SSL *s = qzcl_ksv_ssl_session_create(&recs[c], QZCL_SSL_MODE_PSK);
            if (s && !qzcl_ksv_auth_set_psk_credentials(s, &auths[c], c % 2 ? 37 : 36))
                ok[c] = qz_tls_handshake(s, server).ok;
            SSL_free(s);
            qzcl_ksv_ssl_ctx_free_all(&recs[c]);
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_TRUE(meet.all_met);
    for (int c = 0; c < kConns; c++) EXPECT_TRUE(ok[c]) << c;
    SSL_CTX_free(server);
}

}  // namespace
