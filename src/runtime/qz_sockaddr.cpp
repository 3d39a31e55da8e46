#include "runtime/qz_sockaddr.h"

#include <arpa/inet.h>

#include <cstring>

qz_bool_t qz_sockaddr_is_loopback(const qz_sockaddr_t *a)
{
    if (a->sa.sa_family == AF_INET)
        return (ntohl(a->sin.sin_addr.s_addr) >> 24) == 127;
    if (a->sa.sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&a->sin6.sin6_addr);
    return QZ_FALSE;
}

const struct addrinfo *qz_addrinfo_select(const struct addrinfo *list, int pref)
{
    const struct addrinfo *v4 = nullptr, *v6 = nullptr;
    for (const struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET6) {
            if (pref == 0 || pref == 3 || pref == 4)
                return ai;
            if (v6 == nullptr)
                v6 = ai;
        } else if (ai->ai_family == AF_INET) {
            if (pref == 0 || pref == 1 || pref == 2)
                return ai;
            if (v4 == nullptr)
                v4 = ai;
        }
    }
    // An "only" preference never falls back to the other family.
    if (v4 != nullptr && pref != 4)
        return v4;
    if (v6 != nullptr && pref != 2)
        return v6;
    return nullptr;
}

int qz_getaddrinfo(qz_sockaddr_t *out, const char *host, int pref)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = pref == 2 ? AF_INET : pref == 4 ? AF_INET6 : AF_UNSPEC;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0)
        return rc;
    const struct addrinfo *ai = qz_addrinfo_select(res, pref);
    if (ai == nullptr || ai->ai_addrlen > sizeof(*out)) {
        freeaddrinfo(res);
        return QZ_EAI_HOST_NOT_FOUND;
    }
    std::memset(out, 0, sizeof(*out));
    std::memcpy(out, ai->ai_addr, ai->ai_addrlen);
    if (out->sa.sa_family == AF_INET)
        out->sin.sin_port = 0;
    else
        out->sin6.sin6_port = 0;
    freeaddrinfo(res);
    return 0;
}

char *qz_sockaddr_to_str(const qz_sockaddr_t *a, char *buf, size_t len)
{
    if (buf == nullptr || len == 0)
        return nullptr;
    const void *src;
    if (a->sa.sa_family == AF_INET)
        src = &a->sin.sin_addr;
    else if (a->sa.sa_family == AF_INET6)
        src = &a->sin6.sin6_addr;
    else
        return nullptr;
    socklen_t n = len > INET6_ADDRSTRLEN ? INET6_ADDRSTRLEN : static_cast<socklen_t>(len);
    return inet_ntop(a->sa.sa_family, src, buf, n) != nullptr ? buf : nullptr;
}

qz_bool_t qz_str_to_sockaddr(qz_sockaddr_t *out, const char *text)
{
    if (text == nullptr)
        return QZ_FALSE;
    qz_sockaddr_t a;
    std::memset(&a, 0, sizeof(a));
    if (inet_pton(AF_INET, text, &a.sin.sin_addr) == 1) {
        a.sin.sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, text, &a.sin6.sin6_addr) == 1) {
        a.sin6.sin6_family = AF_INET6;
    } else {
        return QZ_FALSE;
    }
    *out = a;
    return QZ_TRUE;
}
