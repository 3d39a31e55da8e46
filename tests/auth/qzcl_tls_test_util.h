// In-process TLS 1.2 servers for the TLS context tests: one handshake over
// a socket pair, the server on its own thread.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "support/qz_test_certs.h"

struct qz_tls_result {
    bool ok = false;
    std::string version, cipher;
};

// Runs the handshake of `client` against a session of `server`; after it
// the server sends two bytes that the client must read.
inline qz_tls_result qz_tls_handshake(SSL *client, SSL_CTX *server)
{
    int sv[2];
    qz_tls_result r;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return r;
    std::thread t([&] {
        SSL *s = SSL_new(server);
        SSL_set_fd(s, sv[1]);
        if (SSL_accept(s) == 1) SSL_write(s, "ok", 2);
        SSL_free(s);
        ERR_clear_error();
    });
    SSL_set_fd(client, sv[0]);
    char buf[2] = {};
    if (SSL_connect(client) == 1 && SSL_read(client, buf, 2) == 2 && std::memcmp(buf, "ok", 2) == 0) {
        r.ok = true;
        r.version = SSL_get_version(client);
        r.cipher = SSL_get_cipher_name(client);
    }
    shutdown(sv[0], SHUT_RDWR);
    t.join();
    close(sv[0]);
    close(sv[1]);
    ERR_clear_error();
    return r;
}

inline SSL_CTX *qz_tls_server_base(const char *ciphers)
{
    SSL_CTX *c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(c, ciphers);
    return c;
}

inline SSL_CTX *qz_tls_server_anon()
{
    SSL_CTX *c = qz_tls_server_base("ADH-AES256-GCM-SHA384:ADH-AES128-SHA:@SECLEVEL=0");
    SSL_CTX_set_dh_auto(c, 1);
    return c;
}

// A certificate server for "localhost"; with `client_ca` it asks for and
// verifies a client certificate of the test CA.
inline SSL_CTX *qz_tls_server_cert(bool client_ca)
{
    SSL_CTX *c = qz_tls_server_base("ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA");
    SSL_CTX_use_certificate_file(c, qz_test_localhost_cert_file().c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(c, qz_test_leaf_key_file().c_str(), SSL_FILETYPE_PEM);
    if (client_ca) {
        SSL_CTX_load_verify_locations(c, qz_test_ca_file().c_str(), nullptr);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return c;
}

// A PSK server whose callback finds the key of an identity through `lookup`
// (empty: unknown identity).
using qz_psk_lookup = std::function<std::string(const std::string &identity)>;

inline unsigned qz_tls_psk_server_cb(SSL *s, const char *identity, unsigned char *psk, unsigned max)
{
    auto *lookup = static_cast<qz_psk_lookup *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(s)));
    std::string key = (*lookup)(identity ? identity : "");
    if (key.empty() || key.size() > max) return 0;
    std::memcpy(psk, key.data(), key.size());
    return static_cast<unsigned>(key.size());
}

inline SSL_CTX *qz_tls_server_psk(qz_psk_lookup *lookup)
{
    SSL_CTX *c = qz_tls_server_base("PSK-AES256-CBC-SHA:PSK-AES128-CBC-SHA");
    SSL_CTX_set_app_data(c, lookup);
    SSL_CTX_set_psk_server_callback(c, qz_tls_psk_server_cb);
    return c;
}

// The key TLS uses for a pre-shared secret: its lower-case hex text and NUL.
inline std::string qz_tls_psk_text(const unsigned char *bytes, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[bytes[i] >> 4];
        s += d[bytes[i] & 15];
    }
    return s;
}
