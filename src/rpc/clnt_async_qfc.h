// Hooks of the Fibre-Channel (QFC) transport used by the asynchronous RPC
// client.  The QFC layer registers its operations; until it does, a QFC
// pseudo address reports that no QFC target is registered.
#pragma once

#include <sys/socket.h>

#include <cstddef>

struct clnt_async_qfc_ops_t {
    int (*tgt_get_name)(const struct sockaddr *addr, char *buf, size_t size);
    int (*vc_create_connect)(const struct sockaddr *addr);   // descriptor or -1/errno
    int (*vc_close)(int vc);
};

void clnt_async_set_qfc_ops(const clnt_async_qfc_ops_t *ops);

// 127.x.y.z with x above 127: the pseudo address of a QFC target.
bool clnt_async_is_qfc_addr(const struct sockaddr *addr);
// Virtual-circuit descriptors carry 0x7F in their top byte.
bool clnt_async_is_qfc_fd(int fd);
int clnt_async_qfc_target_name(const struct sockaddr *addr, char *buf, size_t size);
int clnt_async_qfc_connect(const struct sockaddr *addr);
int clnt_async_qfc_close(int vc);
