// Hooks of the Fibre-Channel (QFC) transport used by the asynchronous RPC
// client.  The QFC layer registers its operations; until it does, a QFC
// pseudo address reports that no QFC target is registered.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

struct cat_socket_ops_t;

struct clnt_async_qfc_ops_t {
    int (*tgt_get_name)(const struct sockaddr *addr, char *buf, size_t size);
    int (*vc_create_connect)(const struct sockaddr *addr);   // descriptor or -1/errno
    int (*vc_close)(int vc);
    // The circuit as a byte stream (socket-style: -1 with errno).  `wait` is
    // the caller's patience in ms; the staging area is the record stream's
    // buffer with its reserved room (null, 0: none).
    int (*vc_read)(int vc, void *buf, size_t len, uint32_t wait, uint8_t *staging, size_t staging_size);
    int (*vc_write)(int vc, const void *buf, size_t len, uint32_t wait, uint8_t *staging, size_t staging_size);
    int (*vc_poll)(const int *vcs, int count, int timeout_ms, int *flags);
    // The room a circuit needs around the record streams' buffers: before
    // and after the send buffer, before and after the receive buffers.
    void (*get_sizes)(uint32_t *send_before, uint32_t *send_after, uint32_t *recv_before, uint32_t *recv_after);
};

void clnt_async_set_qfc_ops(const clnt_async_qfc_ops_t *ops);

// 127.x.y.z with x above 127: the pseudo address of a QFC target.
bool clnt_async_is_qfc_addr(const struct sockaddr *addr);
// Virtual-circuit descriptors carry 0x7F in their top byte.
bool clnt_async_is_qfc_fd(int fd);
int clnt_async_qfc_target_name(const struct sockaddr *addr, char *buf, size_t size);
int clnt_async_qfc_connect(const struct sockaddr *addr);
int clnt_async_qfc_close(int vc);

// The record stream's transport over a virtual circuit.
const cat_socket_ops_t *clnt_async_qfc_socket_ops(void);
// The room of a circuit's record streams, as the QFC layer gives it (the
// transport table's own sizes while no layer is registered).
void clnt_async_qfc_staging_sizes(uint32_t send[2], uint32_t recv[2]);
// poll(2) over sockets and virtual circuits alike (POLLIN only for
// circuits).
int clnt_async_qfc_poll(struct pollfd *fds, nfds_t n, int timeout_ms);
