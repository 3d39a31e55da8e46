// Device layer of the Fibre-Channel transport: the appliance's target
// devices as SCSI generic devices, the outcome of each command as a request
// result, the device scan, the validation of an opened device and each
// target's device-scan cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/plat_scsi.h"
#include "runtime/qz_error.h"
#include "runtime/qz_mutex.h"
#include "rpc/qz_qfc_sio_wire.h"

#define QFC_SIO_LOG_MODULE 4

// Outcome of one SCSI command.
enum {
    QFC_SIO_SCSIREQ_OK = 0,
    QFC_SIO_SCSIREQ_ABORTED = 1,        // aborted before taking effect
    QFC_SIO_SCSIREQ_PARTIAL_WRITE = 2,  // word2: bytes accepted
    QFC_SIO_SCSIREQ_NO_DATA = 3,
    QFC_SIO_SCSIREQ_QFC_CHKCOND = 4,    // b4[0] ASC, b4[1] ASCQ, word2 information
    QFC_SIO_SCSIREQ_CHKCOND = 5,        // word1 residue, b8 response code, key, ASC, ASCQ
    QFC_SIO_SCSIREQ_DEV_RESET = 6,
    QFC_SIO_SCSIREQ_IO_ERROR = 7,       // word1 retryable, word2 errno
    QFC_SIO_SCSIREQ_HOST_STATUS = 8,    // word1 retryable, word2 host (or driver) status
    QFC_SIO_SCSIREQ_SCSI_STATUS = 9,    // b4[0] status >> 1, word2 residue
    QFC_SIO_SCSIREQ_ALL_PATHS_FAILED = 10,
};

struct qfc_sio_scsireq_result_t {
    uint32_t kind;
    union {
        uint32_t word1;
        uint8_t b4[4];
    };
    union {
        uint32_t word2;
        uint8_t b8[4];
    };
};
static_assert(sizeof(qfc_sio_scsireq_result_t) == 12);

#define QFC_SIO_GSDEV_NAME_LEN 32
#define QFC_SIO_GSDEV_OPENINFO_MAGIC 0x5FDD5671u

// An opened device.  Checked on every use; filled with 0xFF on close.
struct qfc_sio_gsdev_openinfo_t {
    uint32_t magic;
    char devname[QFC_SIO_GSDEV_NAME_LEN];
    int handle;
};

// Time-outs of the commands, seconds.
#define QFC_SIO_TMO_CONTROL 20u
#define QFC_SIO_TMO_DATA 180u
#define QFC_SIO_TMO_INQUIRY 10u

#define QFC_SIO_INQUIRY_LEN 36u

// Host name and process id for the login; false when the host name cannot be
// read.
bool qfc_sio_plat_init(char *host, size_t host_size, char *pid, size_t pid_size);
bool qfc_sio_plat_gsdev_name_valid(const char *name);
qz_err_t *qfc_sio_plat_gsdev_open(const char *name, qfc_sio_gsdev_openinfo_t **out);
void qfc_sio_plat_gsdev_close(qfc_sio_gsdev_openinfo_t *od);

// Standard INQUIRY of 36 bytes; *valid (may be null) the bytes transferred.
void qfc_sio_plat_do_std_inquiry(qfc_sio_gsdev_openinfo_t *od, uint8_t *buf36, unsigned timeout_s,
                                 qfc_sio_scsireq_result_t *res, unsigned *valid);
// READ(10)/WRITE(10) at the QFC LBA of `len` bytes (a non-zero multiple of
// 512).
void qfc_sio_plat_do_read10(qfc_sio_gsdev_openinfo_t *od, uint32_t lba, void *buf, unsigned len,
                            unsigned timeout_s, qfc_sio_scsireq_result_t *res);
void qfc_sio_plat_do_write10(qfc_sio_gsdev_openinfo_t *od, uint32_t lba, const void *buf, unsigned len,
                             unsigned timeout_s, qfc_sio_scsireq_result_t *res);

// The platform's outcome of a command as a request result; `rw` for
// READ(10)/WRITE(10), false for INQUIRY.
void qfc_sio_plat_scsireq_result(const plat_scsi_io_t *io, bool rw, qfc_sio_scsireq_result_t *res);

// Device scan: candidates the system lists as processor devices of the
// appliance's vendor and product, in numeric order.
struct qfc_sio_gsdev_scan_cookie_t {
    uint32_t count;
    uint32_t next;
    char (*names)[QFC_SIO_GSDEV_NAME_LEN];
};
qz_err_t *qfc_sio_plat_gsdev_scan_start(qfc_sio_gsdev_scan_cookie_t *cookie);
bool qfc_sio_plat_gsdev_scan_get_next(qfc_sio_gsdev_scan_cookie_t *cookie, char *name32);
void qfc_sio_plat_gsdev_scan_end(qfc_sio_gsdev_scan_cookie_t *cookie);

// INQUIRY (the appliance's vendor, product, qualifier 0, type 3) and then
// GET_SRV_INFO.
qz_err_t *qfc_sio_openhandle_validate(const char *devname, qfc_sio_gsdev_openinfo_t *od,
                                      char server_id[QFC_SRV_ID_LEN], char server_name[QFC_SRV_NAME_LEN],
                                      uint8_t path_id[QFC_PATH_ID_LEN]);

// Device-scan cache of a target.
#define QFC_SIO_MAX_PATHS 1024
#define QFC_SIO_DSCCACHE_MAX_AGE_MS 60000u

struct qfc_sio_dsccache_dev_t {
    char devname[QFC_SIO_GSDEV_NAME_LEN];
    uint8_t path_id[QFC_PATH_ID_LEN];
};

struct qfc_sio_dsccache_t {
    uint32_t invalid;
    uint64_t last_scan_ms;  // monotonic
    char server_id[QFC_SRV_ID_LEN];
    char server_name[QFC_SRV_NAME_LEN];
    uint32_t gsdev_count;
    // Up to QFC_SIO_MAX_PATHS entries, allocated as a scan needs them: a
    // target named by device keeps one.
    qfc_sio_dsccache_dev_t *dev;
    uint32_t dev_cap;
};

#define QFC_SIO_TGT_NAME_LEN 256

struct qfc_sio_tgt_t {
    char devname[QFC_SIO_TGT_NAME_LEN];
    uint32_t is_specific_gsdev;
    uint32_t pseudo_ipv4_addr;
    qz_mutex_t dsccache_mutex;  // "QFC_SIO tgt dsccache mutex"
    qfc_sio_dsccache_t dsccache;
};

// Target mutex held.
qz_err_t *qfc_sio_tgt_qfcsrv_dsccache_refresh(qfc_sio_tgt_t *tgt, uint32_t *fresh_scan);
void qfc_sio_tgt_qfcsrv_dsccache_set_invalid(qfc_sio_tgt_t *tgt);
// Releases the cache's device entries (the target is going away).
void qfc_sio_tgt_qfcsrv_dsccache_free(qfc_sio_tgt_t *tgt);
qz_err_t *qfc_sio_tgt_qfcsrv_dsccache_init(qfc_sio_tgt_t *tgt);
qz_err_t *qfc_sio_tgt_qfcsrv_dsccache_validate(qfc_sio_tgt_t *tgt);

// Milliseconds of the runtime's monotonic clock.
uint64_t qfc_sio_now_ms(void);
