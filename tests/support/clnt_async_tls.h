// TLS contexts for the asynchronous client's tests: anonymous DH, PSK and a
// certificate made by the test, each as a server and a client context.
#pragma once

#include <openssl/ssl.h>

enum clnt_async_tls_mode { CAT_TLS_ADH, CAT_TLS_PSK, CAT_TLS_CERT };

// Both are TLS 1.2 at most; the caller frees them with SSL_CTX_free.
SSL_CTX *clnt_async_tls_server_ctx(clnt_async_tls_mode mode);
SSL_CTX *clnt_async_tls_client_ctx(clnt_async_tls_mode mode);
