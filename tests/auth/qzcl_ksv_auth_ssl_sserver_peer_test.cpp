// The TLS contexts of the four modes against `openssl s_server` on
// 127.0.0.1 (a port of its own choosing).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"
#include "support/qz_test_certs.h"
#include "support/qzcl_auth_ops_fake.h"
#include "qzcl_tls_test_util.h"

// Spawns `openssl s_server` as a child process and connects sessions made by the code under test
// to it, so the client settings are judged by a separate program. The s_server constructor starts
// the child and reads its output until the port is known; connect_with then opens a socket, runs
// the handshake and reports version and cipher. Credentials and certificates must be in place
// before connect_with is called. The tests free their sessions before the record that made them is
// released.
extern char **environ;

namespace {

// One s_server; its standard input stays open (it ends at end of input).
class s_server {
public:
    // A constructor cannot return an error, so a failure on the way leaves port_ at 0, which tests
    // check with ASSERT_GT.
    explicit s_server(const std::vector<std::string> &extra)
    {
        std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-tls1_2"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        // argv points into the strings of args, so args must be complete before this loop and stay
        // alive until the spawn.
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // If the child kept this write end, it would hold its own standard input open and could
        // not see end of input.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // posix_spawnp returns an error number and may leave pid_ undefined on failure; -1 makes
        // the loop below and the destructor skip the child.
        if (posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        // With the parent's copy closed, read returns 0 once the child exits, instead of poll
        // waiting out its timeout.
        close(out[1]);
        stdin_ = in[1];
        out_ = out[0];
        // "ACCEPT 127.0.0.1:<port>" once it listens; at most 20 s.
        std::string text;
        const char *at = nullptr;
        // Output may come in pieces, so the text is gathered and searched again after each read.
        // The loop stops once at is set, so no later append can move the text under it.
        while (pid_ > 0 && !(at = std::strstr(text.c_str(), "ACCEPT 127.0.0.1:"))) {
            pollfd pfd = {out_, POLLIN, 0};
            char buf[512];
            ssize_t n = poll(&pfd, 1, 20000) == 1 ? read(out_, buf, sizeof(buf)) : 0;
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        unsigned p = 0;
        if (at && std::sscanf(at, "ACCEPT 127.0.0.1:%u", &p) == 1) port_ = static_cast<int>(p);
    }
    ~s_server()
    {
        if (pid_ > 0) {
            // The child's standard input is still open here, so it has to be told to stop before
            // waitpid can return.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) close(stdin_);
        if (out_ >= 0) close(out_);
    }
    int port() const { return port_; }

    int connect() const
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The leading :: selects the socket call; without it the name would find this member
        // function.
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int stdin_ = -1;
    int out_ = -1;
};

struct result {
    bool ok;
    std::string version, cipher;
};

result connect_with(SSL *s, const s_server &srv)
{
    result r{false, "", ""};
    int fd = srv.connect();
    if (fd < 0) return r;
    SSL_set_fd(s, fd);
    // Version and cipher are read after both handshake and write have succeeded, so a failed
    // result keeps its empty strings.
    if (SSL_connect(s) == 1 && SSL_write(s, "hello\n", 6) == 6) {
        r.ok = true;
        r.version = SSL_get_version(s);
        r.cipher = SSL_get_cipher_name(s);
    }
    // Errors of a failed handshake stay in the thread's OpenSSL queue and could be taken for those
    // of a later call.
    ERR_clear_error();
    // SSL_set_fd does not hand over ownership of the socket, so SSL_free would leave it open.
    close(fd);
    return r;
}

struct sserver : ::testing::Test {
    qzcl_auth_ops_fake ops;
    qzcl_ksv_ssl_ctx_t rec{};
    // The contexts are released in the destructor body, while ops still exists.
    ~sserver() override { qzcl_ksv_ssl_ctx_free_all(&rec); }
};

TEST_F(sserver, Anonymous)
{
    // OpenSSL refuses suites without authentication above security level 0, so the server has to
    // lower its level to offer this one.
    s_server srv({"-nocert", "-cipher", "ADH-AES256-GCM-SHA384:@SECLEVEL=0"});
    ASSERT_GT(srv.port(), 0);
    SSL *s = qzcl_ksv_ssl_session_create(&rec, 3);
    result r = connect_with(s, srv);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.version, "TLSv1.2");
    EXPECT_EQ(r.cipher, "ADH-AES256-GCM-SHA384");
    SSL_free(s);
}

TEST_F(sserver, PreSharedKeyAt36And37)
{
    qzcl_ksv_auth_ctx_t auth{};
    for (int i = 0; i < 32; i++) {
        auth.psk[i] = static_cast<unsigned char>(0x11 * (i % 15) + i);
        auth.server_nonce[i] = static_cast<unsigned char>(255 - i);
    }
    for (int i = 0; i < 64; i++) auth.dh_secret[i] = static_cast<unsigned char>(i * 5 + 3);
    for (qz_uint32_t v : {36u, 37u}) {
        std::string identity = v < 37 ? qz_tls_psk_text(auth.psk, 32) : qz_tls_psk_text(auth.server_nonce, 32);
        std::string key_text = v < 37 ? qz_tls_psk_text(auth.psk, 32) : qz_tls_psk_text(auth.dh_secret, 64);
        key_text += '\0';
        // s_server takes the key as hexadecimal of its bytes.
        std::string key_hex = qz_tls_psk_text(reinterpret_cast<const unsigned char *>(key_text.data()), key_text.size());
        // Identity and key are fixed on the command line, so each version needs a server of its
        // own.
        s_server srv({"-nocert", "-psk", key_hex, "-psk_identity", identity, "-cipher", "PSK-AES256-CBC-SHA"});
        ASSERT_GT(srv.port(), 0);
        SSL *s = qzcl_ksv_ssl_session_create(&rec, 4);
        ASSERT_EQ(qzcl_ksv_auth_set_psk_credentials(s, &auth, v), nullptr);
        result r = connect_with(s, srv);
        EXPECT_TRUE(r.ok) << v;
        EXPECT_EQ(r.version, "TLSv1.2");
        EXPECT_EQ(r.cipher, "PSK-AES256-CBC-SHA");
        SSL_free(s);
    }
}

TEST_F(sserver, OneWayAndTwoWayCertificates)
{
    X509 *c = qz_test_cert_make({"client", {"client.example.com"}});
    std::string client = qz_test_write_certs("sserver_client.pem", {c});
    X509_free(c);
    std::string ca = qz_test_ca_file(), cert = qz_test_localhost_cert_file(), key = qz_test_leaf_key_file();
    qzcl_ksv_ssl_info_t one = {1, 2, ca.c_str(), nullptr, nullptr, nullptr, nullptr, 1};
    qzcl_ksv_ssl_info_t two = {2, 2, ca.c_str(), nullptr, client.c_str(), key.c_str(), "", 1};
    ASSERT_EQ(qzcl_ksv_load_ssl_ctx(&rec, &one), nullptr);
    // Both set-ups go into one record, so the mode 1 session below also shows that loading mode 2
    // left the first context usable.
    ASSERT_EQ(qzcl_ksv_load_ssl_ctx(&rec, &two), nullptr);
    struct row {
        qz_uint32_t mode;
        std::vector<std::string> args;
    } rows[] = {{1, {"-cert", cert, "-key", key}},
                {2, {"-cert", cert, "-key", key, "-Verify", "11", "-CAfile", ca}}};
    for (const auto &row : rows) {
        s_server srv(row.args);
        ASSERT_GT(srv.port(), 0);
        SSL *s = qzcl_ksv_ssl_session_create(&rec, row.mode);
        result r = connect_with(s, srv);
        EXPECT_TRUE(r.ok) << row.mode;
        EXPECT_EQ(r.version, "TLSv1.2");
        // The socket is already closed; the check works on the peer certificate the session still
        // holds, which is why one session can be tested against two names.
        EXPECT_EQ(qzcl_ksv_verify_server_cert(s, "localhost", 1, row.mode), nullptr);
        EXPECT_EQ(qz_errno(qzcl_ksv_verify_server_cert(s, "qzr.example.com", 1, row.mode)), 5004);
        SSL_free(s);
    }
    // Mode 2 without a client certificate is refused by the server.
    s_server srv(rows[1].args);
    // A fresh record is needed because rec already holds the client certificate.
    qzcl_ksv_ssl_ctx_t bare{};
    qzcl_ksv_ssl_info_t no_client = one;
    ASSERT_EQ(qzcl_ksv_load_ssl_ctx(&bare, &no_client), nullptr);
    SSL *s = qzcl_ksv_ssl_session_create(&bare, 1);
    EXPECT_FALSE(connect_with(s, srv).ok);
    SSL_free(s);
    qzcl_ksv_ssl_ctx_free_all(&bare);
}

}  // namespace
