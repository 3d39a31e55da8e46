// SCSI carriage of the Fibre-Channel transport's operations: the LBA that
// carries an operation's parameters, the transfer buffer (a local one, the
// record stream's reserved room, or an allocated one), and the retries of a
// command after a device reset or a transient error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rpc/qz_qfc_sio_dev.h"

#define QFC_SIO_SCSI_LOCAL_BUF_SIZE 8192u
#define QFC_SIO_SCSI_SAVE_BUF_SIZE 8192u

// Bits 31-18 circuit id, 17-16 op sequence, 15-12 tag, 11-3 padding, 2-0
// wait class.
uint32_t qfc_sio_qfcop_lba(uint32_t vcid, uint64_t op_seq, uint32_t vc_tag, uint32_t pad, uint32_t wait_class);
// Bytes of zero padding that make n a multiple of 512.
uint32_t qfc_sio_qfcop_pad_len(uint32_t n);
// 0 for 0, 1 for 1-10, 2 for 11-20, 3 above.
uint32_t qfc_sio_get_wait_class(uint32_t wait);

// How a transfer was laid out (for tests and the benchmark's figures).
enum { QFC_SIO_SCSI_BUF_FLAT_LOCAL = 1, QFC_SIO_SCSI_BUF_STAGING = 2, QFC_SIO_SCSI_BUF_ALLOCATED = 3 };
struct qfc_sio_scsi_stats_t {
    uint32_t last_strategy;
    uint64_t bytes_copied;  // bytes of header, pieces and padding moved by the carriage
    uint64_t commands;
    // Transfers above the local buffer's 8 KiB, and the bytes of their data
    // pieces (not header, not padding) the carriage copied: 0 while every
    // large transfer goes in place.
    uint64_t large_transfers;
    uint64_t large_payload_copied;
};
// Counters of the calling thread.
qfc_sio_scsi_stats_t *qfc_sio_scsi_thread_stats(void);

// Staging entry: flags 1 copy in before, 2 copy out after, 4 save and restore.
enum { QFC_SIO_SA_COPY_IN = 1, QFC_SIO_SA_COPY_OUT = 2, QFC_SIO_SA_SAVE = 4 };
struct qfc_sio_sa_entry_t {
    uint8_t *payload_data_addr;
    uint32_t len;
    uint8_t *staging_buf_addr;
    uint8_t *save_buf_addr;
    uint32_t flags;
};
void qfc_sio_scsi_sa_copy(qfc_sio_sa_entry_t *entries, int count, int phase, uint8_t *save, size_t save_size);

// One QFC command.  For reads the header and pieces are filled from the
// answer.  Either piece may be empty.
void qfc_sio_scsi_do_qfcop_read10(qfc_sio_gsdev_openinfo_t *od, const char *srvname, const char *devname,
                                  uint8_t opcode, uint32_t vcid, uint32_t vc_tag, uint32_t op_seq_lo,
                                  uint32_t op_seq_hi, uint32_t wait_class, void *hdr, uint32_t hdr_len, void *p1,
                                  uint32_t l1, void *p2, uint32_t l2, uint8_t *staging, size_t staging_size,
                                  unsigned timeout_s, qfc_sio_scsireq_result_t *res);
void qfc_sio_scsi_do_qfcop_write10(qfc_sio_gsdev_openinfo_t *od, const char *srvname, const char *devname,
                                   uint8_t opcode, uint32_t vcid, uint32_t vc_tag, uint32_t op_seq_lo,
                                   uint32_t op_seq_hi, uint32_t wait_class, const void *hdr, uint32_t hdr_len,
                                   const void *p1, uint32_t l1, const void *p2, uint32_t l2, uint8_t *staging,
                                   size_t staging_size, unsigned timeout_s, qfc_sio_scsireq_result_t *res);

void qfc_sio_pad_block_init(void);
