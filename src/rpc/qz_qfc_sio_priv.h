// Inside the Fibre-Channel transport: circuits, paths and the operations
// they run.
#pragma once

#include <cstdint>

#include "rpc/qz_qfc_sio.h"
#include "rpc/qz_qfc_sio_dev.h"
#include "runtime/qz_mutex.h"

#define QFC_SIO_VC_LOCAL_SEND_BUF_SIZE 1024u
#define QFC_SIO_VC_LOCAL_RECV_BUF_SIZE 4096u
#define QFC_SIO_VC_RECV_HISTORY 16
#define QFC_SIO_PAYLOAD_MAX (1024u * 1024u)
#define QFC_SIO_SEND_SHRINK_MAX 8112u
#define QFC_SIO_FAILOVER_MAX 8
#define QFC_SIO_RESCAN_MAX 4

enum {
    QFC_SIO_VC_STATE_CREATED = 1,
    QFC_SIO_VC_STATE_CONNECTED = 3,
    QFC_SIO_VC_STATE_CONNECT_FAILED = 5,
    QFC_SIO_VC_STATE_CLOSING = 6,
    QFC_SIO_VC_STATE_CLOSED = 7,
};

enum { QFC_SIO_VCPSM_STATE_AVAILABLE = 1, QFC_SIO_VCPSM_STATE_UNAVAILABLE = 2 };

// An opened device of a path, shared by the commands running on it: each
// holds a reference, the path holds one until it lets go of the device, and
// the last reference closes it.  Counted under the circuit's pathmgt_mutex.
struct qfc_sio_pathdev_t {
    qfc_sio_gsdev_openinfo_t *od;
    uint32_t refs;
};

struct qfc_sio_vcpsm_t {
    uint32_t vcpsm_state;
    char devname[QFC_SIO_GSDEV_NAME_LEN];
    uint8_t path_id[QFC_PATH_ID_LEN];
    qfc_sio_pathdev_t *dev;  // null when closed
};

struct qfc_sio_vc_assign_t {
    uint16_t vcid;
    uint32_t vc_tag;
    uint8_t vc_token[QFC_VC_TOKEN_LEN];
};

struct qfc_sio_vc_t {
    uint32_t sio_fd;
    uint32_t tgt_pseudo_ipv4_addr;
    qfc_sio_tgt_t *tgt;
    char server_id[QFC_SRV_ID_LEN];
    char server_name[QFC_SRV_NAME_LEN];
    qfc_sio_vc_assign_t as;
    uint32_t num_paths;
    qz_mutex_t general_mutex;  // "VC general_mutex"
    uint32_t send_busy;        // 1 a writer, 2 a reader or poll sending gathered bytes
    qz_cond_t send_cv;         // a writer waits out such a flush
    uint64_t send_op_seq, send_byte_seq;
    uint8_t local_send_buf[QFC_SIO_VC_LOCAL_SEND_BUF_SIZE];
    uint32_t local_send_buf_start_offset, local_send_buf_nbytes;
    uint32_t send_shrink;
    uint32_t recv_busy;
    uint64_t recv_op_seq, recv_byte_seq;
    uint8_t local_recv_buf[QFC_SIO_VC_LOCAL_RECV_BUF_SIZE];
    uint32_t local_recv_buf_start_offset, local_recv_buf_nbytes;
    uint32_t recv_history[QFC_SIO_VC_RECV_HISTORY];
    uint32_t pending;
    uint64_t last_recv_ms;  // monotonic
    uint32_t sent_since_recv;
    uint32_t state;
    qz_mutex_t pathmgt_mutex;  // "VC pathmgt_mutex"
    uint32_t cur_path_index;
    qfc_sio_vcpsm_t *paths;    // num_paths entries
};

// Host identity the login sends.
const char *qfc_sio_host_name(void);
const char *qfc_sio_pid_text(void);

// Operations (1 carried out and checked, else 0; reason in `res`).
int qfc_sio_vcid_assign_op(qfc_sio_vc_t *vc, qfc_sio_scsireq_result_t *res, qfc_sio_vc_assign_t *as,
                           char server_id[QFC_SRV_ID_LEN], char server_name[QFC_SRV_NAME_LEN]);
int qfc_sio_login1_cts_op(qfc_sio_vc_t *vc, uint16_t port, qfc_sio_scsireq_result_t *res);
int qfc_sio_login2_stc_op(qfc_sio_vc_t *vc, qfc_sio_scsireq_result_t *res, uint32_t *sel_path);
int qfc_sio_data_send_op(qfc_sio_vc_t *vc, uint32_t wait_class, uint64_t op_seq, uint64_t byte_seq, const void *p1,
                         uint32_t l1, const void *p2, uint32_t l2, uint8_t *staging, size_t staging_size,
                         qfc_sio_scsireq_result_t *res, uint32_t *accepted);
int qfc_sio_data_recv_op(qfc_sio_vc_t *vc, uint32_t wait_class, uint64_t op_seq, uint64_t byte_seq, void *buf,
                         uint32_t len, uint8_t *staging, size_t staging_size, qfc_sio_scsireq_result_t *res,
                         uint32_t *received, uint32_t *history, uint32_t *pending);
int qfc_sio_vc_shutdown_op(qfc_sio_vc_t *vc, qfc_sio_scsireq_result_t *res);

// Paths.
enum { QFC_SIO_DIR_READ = 1, QFC_SIO_DIR_WRITE = 2 };
qz_err_t *qfc_sio_vc_do_qfcop(qfc_sio_vc_t *vc, int dir, uint8_t opcode, uint32_t vcid, uint32_t vc_tag,
                              uint64_t op_seq, uint32_t wait_class, void *hdr, uint32_t hdr_len, void *p1,
                              uint32_t l1, void *p2, uint32_t l2, uint8_t *staging, size_t staging_size,
                              unsigned timeout_s, qfc_sio_scsireq_result_t *res);
qz_err_t *qfc_sio_path_info_verify_match(qfc_sio_vc_t *vc, uint32_t index, const char *server_id,
                                         const char *server_name, const uint8_t *path_id);
void qfc_sio_vc_try_si_migrate(qfc_sio_vc_t *vc, uint32_t index);
// Opens path `index`'s device and keeps it there (pathmgt_mutex not held).
qz_err_t *qfc_sio_path_open(qfc_sio_vc_t *vc, uint32_t index);
// Lets go of every path's device (pathmgt_mutex not held).
void qfc_sio_paths_close_all(qfc_sio_vc_t *vc);
void qfc_sio_path_close(qfc_sio_vc_t *vc, uint32_t index);
