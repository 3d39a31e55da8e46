// A connection switched to TLS after a plain reply: the procedure that asks
// for it answers in plain RPC, the handshake follows on the same socket and
// the next calls travel in TLS, with the library's TLS transport and with
// openssl s_client.
#include "appliance/qzsim_client.h"
#include "appliance/qzsim_server.h"
#include "appliance/qzsim_wire.h"

#include "rpc/clnt_async.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace qzsim;

namespace {

// Limit of each NULL call made through the library's client: 25 seconds and no microseconds.
const struct timeval TMO = {25, 0};
// An array, not a pointer, so that sizeof counts the closing NUL too: 14 characters make 15 bytes.
// client_psk relies on this.
const char PSK_ID[] = "qzsim-psk-test";
// The s_client test spells this key out again in hex on its command line, so the two must change
// together.
const unsigned char PSK_KEY[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// The appliance's SSL query as far as this test needs it: the mode asked
// for (0: anonymous) is the mode answered, and the switch follows the reply.
void register_ssl_query(server &s)
{
    // plain_ssl_query calls the same number, 107. Registration comes before start() in each test.
    s.register_proc(NFS_PROG, NFS_VERS, 107,
                    make<QZP_SSL_QUERY3args, QZP_SSL_QUERY3res>(
                        "NFSPROC3_QZP_SSL_QUERY", xdr_QZP_SSL_QUERY3args, xdr_QZP_SSL_QUERY3res,
                        [](call_ctx &c, QZP_SSL_QUERY3args *a, QZP_SSL_QUERY3res *r) {
                            // Only 0 is translated; any other value goes to start_tls as it came,
                            // with no check of its range.
                            int mode = a->auth_mode == 0 ? TLS_ANON : static_cast<int>(a->auth_mode);
                            r->auth_mode = static_cast<qz_uint32_t>(mode);
                            r->encr_strength = 2;
                            server *srv = c.srv;
                            // The switch has to wait for the reply: started earlier, the client
                            // would get TLS bytes where it still expects a plain answer. Server
                            // and mode are captured by value because the handler has returned, and
                            // its locals are gone, when this runs.
                            c.after_reply([srv, mode](connection &cn) { return srv->start_tls(cn, mode); });
                            return 0;
                        })
                        .vendor());
}

options tls_options()
{
    // Only the PSK lookup is set here. The two-way test adds its client CA to the same options.
    options o;
    o.tls.psk = [](const std::string &id, std::vector<unsigned char> *key) {
        // Compares as a C string, so the NUL that sizeof PSK_ID counts plays no part. An unknown
        // identity yields false and leaves the key untouched.
        if (id != PSK_ID)
            return false;
        key->assign(PSK_KEY, PSK_KEY + sizeof PSK_KEY);
        return true;
    };
    return o;
}

unsigned client_psk(SSL *, const char *, char *id, unsigned max_id, unsigned char *psk, unsigned max_psk)
{
    // OpenSSL calls this during the handshake and takes the result as the key's length. 0 means no
    // key and fails the handshake, which is better than overrunning a buffer that is too small.
    if (max_id < sizeof PSK_ID || max_psk < sizeof PSK_KEY)
        return 0;
    // Copies the NUL as well, since OpenSSL reads the identity as a terminated string.
    std::memcpy(id, PSK_ID, sizeof PSK_ID);
    std::memcpy(psk, PSK_KEY, sizeof PSK_KEY);
    return sizeof PSK_KEY;
}

// A client context of the mode, TLS 1.2 as the library's contexts are.
SSL_CTX *client_ctx(int mode, const std::string &server_cert_pem)
{
    // The caller owns the returned context and frees it. The certificate text matters only in the
    // last branch, which both certificate modes take.
    SSL_CTX *c = SSL_CTX_new(TLS_client_method());
    // Both ends of the range are pinned because the cipher lists below apply up to TLS 1.2 only;
    // TLS 1.3 would choose from its own suites and bypass them.
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
    // A transport that retries a write may pass the same bytes from another address. Without the
    // moving-buffer mode OpenSSL rejects such a retry.
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (mode == TLS_ANON) {
        // Anonymous suites authenticate nobody, and OpenSSL's default security level leaves them
        // out; level 0 lets them in.
        SSL_CTX_set_cipher_list(c, "ADH-AES256-GCM-SHA384:ADH-AES128-GCM-SHA256:@SECLEVEL=0");
    } else if (mode == TLS_PSK) {
        // With PSK suites alone on offer, the handshake cannot succeed by way of a certificate
        // instead.
        SSL_CTX_set_cipher_list(c, "PSK-AES256-CBC-SHA:PSK-AES128-CBC-SHA");
        SSL_CTX_set_psk_client_callback(c, client_psk);
    } else {
        // The BIO reads the string's memory in place, so the string must outlive it; it is freed
        // before the function returns.
        BIO *b = BIO_new_mem_buf(server_cert_pem.data(), static_cast<int>(server_cert_pem.size()));
        X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        // The server's own certificate becomes the trust anchor. The store takes its own
        // reference, so the free below drops just the local one.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(c), x);
        X509_free(x);
        // On a client this makes a certificate that does not verify end the handshake.
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    }
    return c;
}

// The SSL query in plain RPC on the test client's connection.
enum clnt_stat plain_ssl_query(rpc_client &raw, std::uint16_t port, int mode)
{
    // Only the RPC status is returned, and a failed connect is reported as RPC_CANTSEND. The
    // connection stays open in raw, since the caller goes on with the same socket.
    if (!raw.connect(port))
        return RPC_CANTSEND;
    raw.set_timeout_ms(20000);
    QZP_SSL_QUERY3args q{};
    // Anonymous is asked for as 0, which the handler turns back into TLS_ANON.
    q.auth_mode = mode == TLS_ANON ? 0 : static_cast<qz_uint32_t>(mode);
    q.client_fqdn = const_cast<char *>("client.example");
    QZP_SSL_QUERY3res r{};
    return raw.call(107, xp(xdr_QZP_SSL_QUERY3args), &q, xp(xdr_QZP_SSL_QUERY3res), &r).stat;
}

// The parameter is the TLS mode to ask for.
class QzsimTlsTest : public ::testing::TestWithParam<int> {};

TEST_P(QzsimTlsTest, PlainAnswerThenTheNextCallsInTlsWithTheLibrarysTransport)
{
    int mode = GetParam();
    server srv(tls_options());
    register_ssl_query(srv);
    std::string why;
    ASSERT_TRUE(srv.start(&why)) << why;
    CLIENT *c = library_client("127.0.0.1", srv.port());
    ASSERT_NE(c, nullptr);
    QZP_SSL_QUERY3args q{};
    q.auth_mode = mode == TLS_ANON ? 0 : static_cast<qz_uint32_t>(mode);
    q.client_fqdn = const_cast<char *>("client.example");
    QZP_SSL_QUERY3res r{};
    ASSERT_EQ(nfsproc3_qzp_ssl_query_3(&q, &r, c), RPC_SUCCESS);
    ASSERT_EQ(r.auth_mode, static_cast<qz_uint32_t>(mode));
    SSL_CTX *ctx = client_ctx(mode, srv.tls().certificate_pem());
    SSL *ssl = SSL_new(ctx);
    // Adds a check of the name in the certificate to the check of its chain. The other modes here
    // present no certificate to compare.
    if (mode == TLS_CERT_1WAY)
        SSL_set1_host(ssl, "localhost");
    // Null means success. The message after the assertion is evaluated only when it fails, so
    // e->msg never reads through null.
    qz_err_t *e = qz_async_clnttcp_enable_ssl(c, ssl);
    ASSERT_EQ(e, nullptr) << e->msg;
    EXPECT_STREQ(SSL_get_version(ssl), "TLSv1.2");
    // Procedure 0 carries no arguments or results, so these ten calls exercise just the transport.
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(clnt_async_call(c, 0, cat_xdrproc(xdr_void), nullptr, cat_xdrproc(xdr_void), nullptr, TMO),
                  RPC_SUCCESS);
    destroy_library_client(c);  // frees the session
    SSL_CTX_free(ctx);
    auto log = srv.calls();
    // One plain query and ten NULL calls make 11.
    ASSERT_EQ(log.size(), 11u);
    // The query itself is logged as plain although it brings on the switch, so the modes are
    // compared from entry 1.
    EXPECT_EQ(log[0].tls_mode, 0);
    for (std::size_t i = 1; i < log.size(); i++)
        EXPECT_EQ(log[i].tls_mode, mode) << i;
}

// Two-way is left out because it needs a client CA and a client certificate, which its own test
// sets up.
INSTANTIATE_TEST_SUITE_P(Modes, QzsimTlsTest, ::testing::Values(TLS_ANON, TLS_PSK, TLS_CERT_1WAY));

// Two-way: the client's certificate is checked against the appliance's
// client CA; without one the handshake fails and the connection goes.
TEST(QzsimTlsSwitch, TwoWayCertificatesAreCheckedBothWays)
{
    // Builds a self-signed certificate that serves both as the client's identity and as the CA the
    // server checks it against.
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    // Valid from an hour ago until a day ahead, so a small clock difference does not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("backup-client"), -1, -1, 0);
    // The issuer is a copy of the subject, so the name entry has to be added first.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    // Signing comes last because the signature covers all the fields above. It returns the
    // signature's length, hence the comparison with 0.
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    // The process id keeps test programs running at the same time out of each other's file.
    std::string ca = std::filesystem::temp_directory_path() / ("qzsim-client-ca-" + std::to_string(getpid()));
    FILE *f = std::fopen(ca.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert);
    std::fclose(f);
    options o = tls_options();
    o.tls.client_ca_file = ca;
    server srv(o);
    register_ssl_query(srv);
    std::string why;
    ASSERT_TRUE(srv.start(&why)) << why;
    // One server takes both connections, so the refused client is judged by the same settings that
    // accepted the first.
    for (bool with_cert : {true, false}) {
        CLIENT *c = library_client("127.0.0.1", srv.port());
        ASSERT_NE(c, nullptr);
        QZP_SSL_QUERY3args q{};
        q.auth_mode = TLS_CERT_2WAY;
        q.client_fqdn = const_cast<char *>("client.example");
        QZP_SSL_QUERY3res r{};
        ASSERT_EQ(nfsproc3_qzp_ssl_query_3(&q, &r, c), RPC_SUCCESS);
        SSL_CTX *ctx = client_ctx(TLS_CERT_2WAY, srv.tls().certificate_pem());
        if (with_cert) {
            // The context takes its own references, so cert and key stay usable and are freed once
            // at the end.
            SSL_CTX_use_certificate(ctx, cert);
            SSL_CTX_use_PrivateKey(ctx, key);
        }
        qz_err_t *e = qz_async_clnttcp_enable_ssl(c, SSL_new(ctx));
        if (with_cert) {
            ASSERT_EQ(e, nullptr) << e->msg;
            EXPECT_EQ(clnt_async_call(c, 0, cat_xdrproc(xdr_void), nullptr, cat_xdrproc(xdr_void), nullptr, TMO),
                      RPC_SUCCESS);
            EXPECT_EQ(srv.calls().back().tls_mode, TLS_CERT_2WAY);
        } else {
            // TLS 1.2: the server refuses in the handshake, or closes right after.
            EXPECT_TRUE(e != nullptr ||
                        clnt_async_call(c, 0, cat_xdrproc(xdr_void), nullptr, cat_xdrproc(xdr_void), nullptr,
                                        TMO) != RPC_SUCCESS);
        }
        destroy_library_client(c);
        SSL_CTX_free(ctx);
    }
    // The server notices closed sockets in its own time, so the count is waited for before it is
    // checked.
    wait_until([&] { return srv.open_connections() == 0; });
    EXPECT_EQ(srv.open_connections(), 0);
    srv.stop();
    X509_free(cert);
    EVP_PKEY_free(key);
    std::filesystem::remove(ca);
}

TEST(QzsimTlsSwitch, AFailedHandshakeClosesTheConnection)
{
    server srv(tls_options());
    register_ssl_query(srv);
    std::string why;
    ASSERT_TRUE(srv.start(&why)) << why;
    rpc_client raw;
    ASSERT_EQ(plain_ssl_query(raw, srv.port(), TLS_ANON), RPC_SUCCESS);
    // Plain RPC where the handshake should be: the server gives up on it.
    EXPECT_TRUE(raw.call(0, xp(xdr_void), nullptr, xp(xdr_void), nullptr).closed);
    wait_until([&] { return srv.open_connections() == 0; });
    EXPECT_EQ(srv.open_connections(), 0);
}

// Copies bytes both ways between two sockets until one side closes.
void relay(int a, int b)
{
    // Neither socket is closed here; that is left to the caller. Besides a close, an error, a
    // short send or 20 seconds of silence ends the copying.
    char buf[16384];
    for (;;) {
        struct pollfd pf[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(pf, 2, 20000) <= 0)
            return;
        for (int i = 0; i < 2; i++) {
            // Any event counts, not just POLLIN: after a hang-up or error recv reports the end.
            if (!pf[i].revents)
                continue;
            int from = i == 0 ? a : b, to = i == 0 ? b : a;
            ssize_t n = recv(from, buf, sizeof buf, 0);
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would kill the test program.
            if (n <= 0 || send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                return;
        }
    }
}

TEST(QzsimTlsSwitch, OpensslSClientTakesOverAfterThePlainAnswer)
{
    // The quotes around the first cipher list are for the shell that std::system runs.
    struct {
        int mode;
        std::string args;
        const char *cipher;
    } cases[] = {
        {TLS_ANON, "-cipher 'ADH-AES256-GCM-SHA384:@SECLEVEL=0'", "ADH-AES256-GCM-SHA384"},
        {TLS_PSK, std::string("-cipher PSK-AES256-CBC-SHA -psk_identity ") + PSK_ID + " -psk 09080706050403020100010203040506",
         "PSK-AES256-CBC-SHA"},
    };
    std::string dir = std::filesystem::temp_directory_path() / ("qzsim-sclient-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // A NULL call record for s_client to send inside the session.
    {
        // xid, CALL, RPC 2, NFS 3 NULL, AUTH_UNIX of 20 bytes (stamp, empty
        // machine name, uid 0, gid 0, no gids), empty verifier.
        std::uint32_t words[] = {htonl(0x80000000u | 60), htonl(77), 0, htonl(2), htonl(100003), htonl(3), 0,
                                 htonl(1), htonl(20), 0, 0, 0, 0, 0, 0, 0};
        // The record is 16 words: the mark, with its top bit for the last fragment, and 15 words
        // of call, which are the 60 bytes the mark announces. Leaving this block closes the file,
        // so s_client finds it complete.
        std::ofstream in(dir + "/call", std::ios::binary);
        in.write(reinterpret_cast<const char *>(words), sizeof words);
    }
    for (auto &k : cases) {
        // A fresh server for each case keeps the log to that case's two calls.
        server srv(tls_options());
        register_ssl_query(srv);
        std::string why;
        ASSERT_TRUE(srv.start(&why)) << why;
        rpc_client raw;
        ASSERT_EQ(plain_ssl_query(raw, srv.port(), k.mode), RPC_SUCCESS);

        // s_client connects to a relay that carries on the connection the
        // plain answer came on.
        int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0, so the kernel picks a free one; getsockname below reads it back for
        // the command line.
        ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(lfd, 1), 0);
        socklen_t al = sizeof a;
        getsockname(lfd, reinterpret_cast<struct sockaddr *>(&a), &al);
        // From here the descriptor belongs to the pump thread, which closes it whether or not
        // s_client ever connects.
        int appliance_fd = raw.release_fd();
        // The relay needs its own thread because std::system blocks until s_client ends. The
        // bounded poll lets join() return even if nobody connects.
        std::thread pump([&] {
            struct pollfd pf = {lfd, POLLIN, 0};
            if (poll(&pf, 1, 20000) == 1) {
                int s = accept(lfd, nullptr, nullptr);
                relay(s, appliance_fd);
                close(s);
            }
            close(appliance_fd);
        });
        // Input comes from the file, so s_client reaches its end and quits, which also ends the
        // relay. Both output streams go to one file for the checks below.
        std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                          " -tls1_2 " + k.args + " < " + dir + "/call > " + dir + "/out 2>&1";
        int rc = std::system(cmd.c_str());
        // Joined before lfd is closed, since the thread uses it by reference.
        pump.join();
        close(lfd);
        std::ifstream out(dir + "/out");
        std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
        EXPECT_EQ(rc, 0) << text;
        EXPECT_NE(text.find(k.cipher), std::string::npos) << text;
        EXPECT_NE(text.find("TLSv1.2"), std::string::npos) << text;
        // The NULL call s_client sent came in TLS.
        wait_until([&] { return srv.calls().size() >= 2; });
        auto log = srv.calls();
        // The plain query and the NULL call inside the session.
        ASSERT_EQ(log.size(), 2u) << text;
        EXPECT_EQ(log[1].name, "NFSPROC3_NULL");
        EXPECT_EQ(log[1].tls_mode, k.mode);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
