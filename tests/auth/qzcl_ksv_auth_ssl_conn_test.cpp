// A connection's RPC client moved into TLS 1.2 against an in-process
// ONC RPC peer: anonymous, pre-shared key and certificate; calls work
// after the switch, and the TLS state is recorded only when all passed.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"
#include "rpc/clnt_async.h"
#include "support/clnt_async_peer.h"
#include "support/qzcl_auth_ops_fake.h"
#include "qzcl_tls_test_util.h"

namespace {

// Each test builds a TLS server context, gives it to a peer inside rpc_conn, and asks
// qzcl_ssl_client_enable to switch the RPC client that rpc_conn has connected to that peer. The
// fake connection slot is the shared state: a test fills in version, host or key material through
// ops.conn() before the switch and reads the recorded outcome back from there. Successful switches
// are proved by a real call, refused ones by the error number and ssl_link. The server context is
// freed after the rpc_conn that uses it has left its scope.
const struct timeval kTmo = {25, 0};

void echo(clnt_async_peer &p, const clnt_async_peer_call &c)
{
    // Fewer than four argument bytes count as 0, so a short request is answered with 1 rather than
    // read past its end.
    uint32_t v = c.args.size() >= 4 ? ntohl(*reinterpret_cast<const uint32_t *>(c.args.data())) : 0;
    p.reply(c.xid, clnt_async_peer::u32(v + 1));
}

// The destructor body runs before the members are destroyed, so the client is gone before the peer
// it is connected to.
struct rpc_conn {
    qzcl_auth_ops_fake ops;
    clnt_async_peer peer;
    explicit rpc_conn(SSL_CTX *server) : peer(false, server)
    {
        peer.on_call = echo;
        clnt_async_createerr_t ce{};
        // The client goes straight into the slot, where the function under test finds it; the
        // destructor skips a null left here.
        ops.conn().nfs_client = clnt_async_create(peer.addr(), 400100, 1, 0, 0, &ce, 0, 0, nullptr, nullptr,
                                                  nullptr, 0, nullptr, nullptr);
    }
    ~rpc_conn()
    {
        if (ops.conn().nfs_client) CLNT_DESTROY(ops.conn().nfs_client);
    }
    bool call_works()
    {
        uint32_t in = 41, out = 0;
        // Sends 41 and expects 42 from echo. Success alone would not show that argument and result
        // crossed intact, and out starts at 0 so that an undecoded result fails.
        return clnt_async_call(ops.conn().nfs_client, 4, cat_xdrproc(xdr_u_int), &in, cat_xdrproc(xdr_u_int), &out,
                               kTmo) == RPC_SUCCESS &&
               out == 42;
    }
};

TEST(QzclSslClientEnable, AnonymousThenCalls)
{
    SSL_CTX *srv = qz_tls_server_anon();
    {
        rpc_conn c(srv);
        ASSERT_NE(c.ops.conn().nfs_client, nullptr);
        // Mode 3, answer word 6 and strength 2 are all different, so a value recorded in the wrong
        // field shows in the checks below.
        qzcl_ksv_ssl_params_t p = {3, 6, 2, 0, 0};
        ASSERT_EQ(qzcl_ssl_client_enable(c.ops.conn_ptr(), &p), nullptr);
        EXPECT_TRUE(c.call_works());
        EXPECT_EQ(c.ops.conn().ssl_link, 1u);
        EXPECT_EQ(c.ops.conn().ssl_connect_state, 1u);
        EXPECT_EQ(c.ops.conn().auth_mode, 3u);
        EXPECT_EQ(c.ops.conn().answer_word, 6u);
        EXPECT_EQ(c.ops.conn().encr_strength, 2u);
        char text[32] = "";
        ASSERT_EQ(qzcl_form_ssl_string(c.ops.conn().ssl_connect_state, c.ops.conn().auth_mode,
                                       c.ops.conn().encr_strength, text, sizeof(text)),
                  nullptr);
        EXPECT_STREQ(text, "anon_high_enc=on");
    }
    SSL_CTX_free(srv);
}

TEST(QzclSslClientEnable, PreSharedKeyOfTheLogin)
{
    // The two versions lie on either side of a boundary: below 37 psk supplies both identity and
    // key, from 37 server_nonce supplies the identity and dh_secret the key.
    for (qz_uint32_t version : {36u, 37u}) {
        qzcl_ksv_auth_ctx_t auth{};
        for (int i = 0; i < 32; i++) {
            auth.psk[i] = static_cast<unsigned char>(i + 9);
            auth.server_nonce[i] = static_cast<unsigned char>(i + 100);
        }
        for (int i = 0; i < 64; i++) auth.dh_secret[i] = static_cast<unsigned char>(i * 3);
        std::string id = version < 37 ? qz_tls_psk_text(auth.psk, 32) : qz_tls_psk_text(auth.server_nonce, 32);
        // The terminating NUL belongs to the key: 32 bytes give 64 digits plus one, 64 bytes give
        // 128 plus one. Without it the two sides would hold different keys.
        std::string key = (version < 37 ? qz_tls_psk_text(auth.psk, 32) : qz_tls_psk_text(auth.dh_secret, 64)) + '\0';
        qz_psk_lookup lookup = [&](const std::string &i) { return i == id ? key : std::string(); };
        SSL_CTX *srv = qz_tls_server_psk(&lookup);
        {
            rpc_conn c(srv);
            // Key material and version must be in the slot before the switch, which picks identity
            // and key from them.
            c.ops.conn().auth_ctx = auth;
            c.ops.conn().qzr_max_version = version;
            qzcl_ksv_ssl_params_t p = {4, 0, 1, 0, 0};
            ASSERT_EQ(qzcl_ssl_client_enable(c.ops.conn_ptr(), &p), nullptr) << version;
            EXPECT_TRUE(c.call_works());
            EXPECT_EQ(c.ops.conn().auth_mode, 4u);
        }
        SSL_CTX_free(srv);
    }
    // A login that left no key: refused before any handshake, the
    // connection marked as failed to switch.
    SSL_CTX *srv = qz_tls_server_anon();
    {
        rpc_conn c(srv);
        c.ops.conn().qzr_max_version = 37;
        qzcl_ksv_ssl_params_t p = {4, 0, 1, 0, 0};
        EXPECT_EQ(qz_errno(qzcl_ssl_client_enable(c.ops.conn_ptr(), &p)), 5045);
        EXPECT_EQ(c.ops.conn().ssl_connect_state, 2u);
        EXPECT_EQ(c.ops.conn().ssl_link, 0u);
    }
    SSL_CTX_free(srv);
}

TEST(QzclSslClientEnable, CertificateNamesTheHost)
{
    SSL_CTX *srv = qz_tls_server_cert(false);
    std::string ca = qz_test_ca_file();
    for (const char *host : {"localhost", "qzr.example.com"}) {
        rpc_conn c(srv);
        c.ops.conn().host = host;
        // Mode 1 needs the CA in the slot's context before the switch, or the server's certificate
        // could not be verified.
        qzcl_ksv_ssl_info_t info = {1, 2, ca.c_str(), nullptr, nullptr, nullptr, nullptr, 1};
        ASSERT_EQ(qzcl_ksv_load_ssl_ctx(&c.ops.conn().ssl_ctx, &info), nullptr);
        qzcl_ksv_ssl_params_t p = {1, 0, 2, 0, 1};
        qz_err_t *e = qzcl_ssl_client_enable(c.ops.conn_ptr(), &p);
        bool right = std::strcmp(host, "localhost") == 0;
        // The handshake passed either way; a certificate of another name
        // is refused after it and no TLS state is recorded.
        EXPECT_EQ(qz_errno(e), right ? 0 : 5004) << host;
        EXPECT_EQ(c.ops.conn().ssl_link, right ? 1u : 0u);
        if (right) {
            EXPECT_TRUE(c.call_works());
        }
    }
    SSL_CTX_free(srv);
}

// No session for mode 0 (what a skipped query answers).
TEST(QzclSslClientEnable, ModeWithoutSessionIs5341)
{
    SSL_CTX *srv = qz_tls_server_anon();
    {
        rpc_conn c(srv);
        qzcl_ksv_ssl_params_t p = {0, 0, 0, 0, 0};
        EXPECT_EQ(qz_errno(qzcl_ssl_client_enable(c.ops.conn_ptr(), &p)), 5341);
        EXPECT_EQ(c.ops.conn().ssl_link, 0u);
    }
    SSL_CTX_free(srv);
}

}  // namespace
