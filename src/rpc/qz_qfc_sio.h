// The Fibre-Channel transport: targets registered by name get a pseudo IPv4
// address, and virtual circuits to them are used like sockets (calls return
// -1 with errno on failure).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/qz_error.h"
#include "runtime/qz_types.h"

enum {
    QFC_SIO_INIT_STATE_NOT_INITIALIZED = 1,
    QFC_SIO_INIT_STATE_INITIALIZED = 2,
    QFC_SIO_INIT_STATE_INIT_FAILED = 3,
};

#define QFC_SIO_TGT_TABLE_SIZE 1024u
#define QFC_SIO_VC_TABLE_SIZE 4096u

void qfc_sio_init(void);
void qfc_sio_shutdown(void);
int qfc_sio_init_state(void);

// The pseudo address in host order (127.(0x80|generation).(index>>8).(index&0xFF)).
qz_err_t *qfc_sio_tgt_register(const char *target, qz_uint32_t *pseudo_addr);
qz_bool_t qfc_sio_is_tgt_registered(const char *target);
// True when `addr` (network order, as in a sockaddr_in) is a registered
// target's pseudo address; its appliance name is copied (always terminated)
// when a buffer is given.
int qfc_sio_tgt_get_qfc_qzr_name(qz_uint32_t addr, char *name, size_t size);

// The room record streams keep around their buffers: before and after the
// send buffer, before and after the receive buffer.
void qfc_sio_get_sizes(uint32_t *send_before, uint32_t *send_after, uint32_t *recv_before, uint32_t *recv_after);
// Address in host order.
bool qfc_sio_is_tgt_v4addr(uint32_t addr);
bool qfc_sio_fd_in_range(int fd);

int qfc_sio_vc_create(void);
// Address in host order.
int qfc_sio_vc_connect(int fd, uint32_t addr, uint16_t port);
int qfc_sio_vc_read(int fd, void *buf, size_t len, uint32_t wait, uint8_t *staging, size_t staging_size);
int qfc_sio_vc_write(int fd, const void *buf, size_t len, uint32_t wait, uint8_t *staging, size_t staging_size);
int qfc_sio_vc_poll_input(const int *fds, int count, int timeout_ms, int *flags);
int qfc_sio_vc_close(int fd);
