// Branch points of the asynchronous RPC client for QFC addresses.
#include "rpc/clnt_async_qfc.h"

#include <netinet/in.h>

#include <atomic>
#include <cerrno>

static std::atomic<const clnt_async_qfc_ops_t *> g_qfc_ops{nullptr};

void clnt_async_set_qfc_ops(const clnt_async_qfc_ops_t *ops) { g_qfc_ops.store(ops); }

bool clnt_async_is_qfc_addr(const struct sockaddr *addr)
{
    if (addr->sa_family != AF_INET) return false;
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr);
    return (a >> 24) == 127 && ((a >> 16) & 0xFF) > 127;
}

bool clnt_async_is_qfc_fd(int fd) { return fd >= 0 && (static_cast<unsigned>(fd) >> 24) == 0x7F; }

int clnt_async_qfc_target_name(const struct sockaddr *addr, char *buf, size_t size)
{
    const clnt_async_qfc_ops_t *ops = g_qfc_ops.load();
    return ops && ops->tgt_get_name ? ops->tgt_get_name(addr, buf, size) : -1;
}

int clnt_async_qfc_connect(const struct sockaddr *addr)
{
    const clnt_async_qfc_ops_t *ops = g_qfc_ops.load();
    if (!ops || !ops->vc_create_connect) {
        errno = EHOSTUNREACH;  // no QFC target registered
        return -1;
    }
    return ops->vc_create_connect(addr);
}

int clnt_async_qfc_close(int vc)
{
    const clnt_async_qfc_ops_t *ops = g_qfc_ops.load();
    return ops && ops->vc_close ? ops->vc_close(vc) : 0;
}
