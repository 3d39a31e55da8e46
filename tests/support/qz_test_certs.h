// Certificates made by the tests: a test CA, keys, leaf certificates with
// chosen subject alternative names and common names (embedded NULs
// included), and PEM files of them in a directory of the process's own
// that is removed when the process ends.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

struct qz_test_cert_desc {
    std::string cn;                // empty: no common name
    std::vector<std::string> dns;  // subject alternative DNS names (may hold NULs)
    bool ip_san = false;           // add an IP-address entry (127.0.0.1)
};

// The process's test CA (key and self-signed certificate), made once.
EVP_PKEY *qz_test_ca_key();
X509 *qz_test_ca_cert();
// One leaf key for every certificate the tests make (EC P-256), made once.
EVP_PKEY *qz_test_leaf_key();
// A certificate for the leaf key signed by the test CA; the caller frees it.
X509 *qz_test_cert_make(const qz_test_cert_desc &desc);

// The directory the files go to, made on first use.
std::string qz_test_certs_dir();
// Writes PEM files into that directory and returns their paths.
std::string qz_test_write_certs(const std::string &name, const std::vector<X509 *> &certs);
std::string qz_test_write_key(const std::string &name, EVP_PKEY *key, const char *passphrase = nullptr);
std::string qz_test_write_text(const std::string &name, const std::string &text);
// The CA's certificate file, and a server pair for "localhost" (SAN and CN).
std::string qz_test_ca_file();
std::string qz_test_localhost_cert_file();
std::string qz_test_leaf_key_file();
