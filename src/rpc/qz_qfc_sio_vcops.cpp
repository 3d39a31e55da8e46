// Operations of a virtual circuit, each one command on the circuit's current
// path; every answer is checked before anything of it is used.
#include <cstring>

#include "rpc/qz_qfc_sio_ops.h"
#include "rpc/qz_qfc_sio_priv.h"
#include "rpc/qz_qfc_sio_scsi.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

// Runs the steps of a circuit's life as single commands through qfc_sio_vc_do_qfcop: obtain an
// assignment, log in, learn the selected path, move data, shut down. Every operation except
// VCID_ASSIGN identifies the circuit from vc->as, so the assignment must be stored there first.
// The two control reads share read_control and treat an error as failure, while the data
// operations decide by res->kind, because some incomplete outcomes are normal for them. A return
// of 1 means the caller may go on, and 0 means a warning was logged; results travel through the
// pointer arguments.
#define QZ_MTYPE_QFC 36

namespace {

// Clears only the common header, so login ends up 0 and must be set after this call where it is
// wanted. The fields behind the header stay uninitialised until the caller fills them.
void prefix(qfc_op_hdr_t *h, uint8_t opcode, const qfc_sio_vc_assign_t &as)
{
    std::memset(h, 0, sizeof *h);
    h->opcode = opcode;
    qfc_put16(h->vcid, as.vcid);
    qfc_put32(h->vc_tag, as.vc_tag);
    std::memcpy(h->vc_token, as.vc_token, sizeof h->vc_token);
}

bool triple_match(const qfc_op_hdr_t *h, const qfc_sio_vc_assign_t &as)
{
    return qfc_get16(h->vcid) == as.vcid && qfc_get32(h->vc_tag) == as.vc_tag && h->vc_token[0] == as.vc_token[0];
}

void warn_err(const qfc_sio_vc_t *vc, const char *op, qz_err_t *e)
{
    (void)vc;
    qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "%s: %s", op, qz_errstr(e));
}

// The search is bounded by the field's size, so a field filled to its last byte without a
// terminator gives false instead of a read into the next field.
bool terminated(const char *field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

// A control operation's response header, read into a cleared *h; false,
// warned, when the call fails or the answer is another operation's.
template <typename H>
bool read_control(qfc_sio_vc_t *vc, const char *op, uint8_t opcode, uint32_t vcid, uint32_t vc_tag, H *h,
                  qfc_sio_scsireq_result_t *res)
{
    // Opcodes start at 1, so a header the transfer left unfilled still reads as opcode 0 and fails
    // the check below.
    std::memset(h, 0, sizeof *h);
    qz_err_t *e = qfc_sio_vc_do_qfcop(vc, QFC_SIO_DIR_READ, opcode, vcid, vc_tag, 0, 0, h, sizeof *h, nullptr, 0,
                                      nullptr, 0, nullptr, 0, QFC_SIO_TMO_CONTROL, res);
    if (e != nullptr) {
        warn_err(vc, op, e);
        return false;
    }
    if (h->hdr.opcode != opcode) {
        qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "%s: Unexpected opcode %d/%d", op, h->hdr.opcode, opcode);
        return false;
    }
    return true;
}

}  // namespace

// The outputs are written only after the opcode and both strings have passed, so on a return of 0
// the caller's assignment, id and name are as they were.
int qfc_sio_vcid_assign_op(qfc_sio_vc_t *vc, qfc_sio_scsireq_result_t *res, qfc_sio_vc_assign_t *as,
                           char server_id[QFC_SRV_ID_LEN], char server_name[QFC_SRV_NAME_LEN])
{
    qfc_op_vcid_assign_resp_hdr_t h;
    // No assignment exists yet, so the command goes out under the fixed circuit id with tag 0
    // rather than with values from vc->as.
    if (!read_control(vc, "VCID_ASSIGN", QFCOP_VCID_ASSIGN, QFC_VCID_VCID_ASSIGN, 0, &h, res))
        return 0;
    // As in GET_SRV_INFO: id and name must end inside their fields.
    if (!terminated(h.server_id, sizeof h.server_id) || !terminated(h.server_name, sizeof h.server_name)) {
        qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "VCID_ASSIGN: Unexpected server_id/server_name overflow");
        return 0;
    }
    // Only the low 14 bits are kept as the circuit id: 0x4005 on the wire becomes 5, and the
    // largest possible result is 16383.
    as->vcid = static_cast<uint16_t>(qfc_get16(h.hdr.vcid) & 0x3FFF);
    as->vc_tag = qfc_get32(h.hdr.vc_tag);
    std::memcpy(as->vc_token, h.hdr.vc_token, sizeof as->vc_token);
    qz_safe_strncpy(server_id, h.server_id, QFC_SRV_ID_LEN);
    qz_safe_strncpy(server_name, h.server_name, QFC_SRV_NAME_LEN);
    return 1;
}

int qfc_sio_login1_cts_op(qfc_sio_vc_t *vc, uint16_t port, qfc_sio_scsireq_result_t *res)
{
    // The path count sizes the allocation and bounds the copy loop below, so it must lie in range
    // before either is reached.
    QZ_ASSERT(vc->num_paths >= 1 && vc->num_paths <= QFC_SIO_MAX_PATHS);
    qfc_op_login1_cts_req_hdr_t h;
    prefix(&h.hdr, QFCOP_LOGIN1_CTS, vc->as);
    // Has to follow prefix, which zeroes this byte.
    h.hdr.login = 1;
    std::memset(h.zero, 0, sizeof h.zero);
    qfc_put16(h.port, port);
    // Both text fields are sent at full width, so they are cleared first to keep leftover stack
    // bytes behind the terminators out of the request.
    std::memset(h.host_name, 0, sizeof h.host_name);
    std::memset(h.pid, 0, sizeof h.pid);
    qz_safe_strncpy(h.host_name, qfc_sio_host_name(), sizeof h.host_name);
    qz_safe_strncpy(h.pid, qfc_sio_pid_text(), sizeof h.pid);
    qfc_put32(h.num_paths, vc->num_paths);
    // The path ids follow the header as one packed array in the order of vc->paths; two paths make
    // 2 * 128 = 256 bytes.
    const uint32_t n = vc->num_paths * QFC_PATH_ID_LEN;
    auto *ids = static_cast<uint8_t *>(qz_malloc_failhard(n, QZ_MTYPE_QFC));
    for (uint32_t i = 0; i < vc->num_paths; ++i)
        std::memcpy(ids + i * QFC_PATH_ID_LEN, vc->paths[i].path_id, QFC_PATH_ID_LEN);
    qz_err_t *e = qfc_sio_vc_do_qfcop(vc, QFC_SIO_DIR_WRITE, QFCOP_LOGIN1_CTS, vc->as.vcid, vc->as.vc_tag, 0, 0, &h,
                                      sizeof h, ids, n, nullptr, 0, nullptr, 0, QFC_SIO_TMO_CONTROL, res);
    // Freed before the result is looked at, so the success and failure returns both leave nothing
    // allocated.
    qz_free(ids);
    if (e != nullptr) {
        warn_err(vc, "LOGIN1_CTS", e);
        return 0;
    }
    return 1;
}

// Fetches the path index the other side picked from those listed in LOGIN1_CTS. *sel_path is
// written only on success, and switching to that path is left to the caller.
int qfc_sio_login2_stc_op(qfc_sio_vc_t *vc, qfc_sio_scsireq_result_t *res, uint32_t *sel_path)
{
    qfc_op_login2_stc_resp_hdr_t h;
    if (!read_control(vc, "LOGIN2_STC", QFCOP_LOGIN2_STC, vc->as.vcid, vc->as.vc_tag, &h, res))
        return 0;
    if (!triple_match(&h.hdr, vc->as)) {
        qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "LOGIN2_STC: resp 3tuple mismatch");
        return 0;
    }
    const uint32_t sel = qfc_get32(h.sel_path);
    // Valid indexes run from 0 to num_paths - 1, so with two paths an answer of 2 is refused
    // before it can be used to index vc->paths.
    if (sel >= vc->num_paths) {
        qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "LOGIN2_STC: Unexpected sel_path %d/%d", static_cast<int>(sel),
               static_cast<int>(vc->num_paths));
        return 0;
    }
    *sel_path = sel;
    return 1;
}

// Sends p1 followed by p2 as one payload. A return of 1 does not mean everything was taken:
// *accepted may be less than l1 + l2, and is 0 after an abort, so the caller must go on from that
// count.
int qfc_sio_data_send_op(qfc_sio_vc_t *vc, uint32_t wait_class, uint64_t op_seq, uint64_t byte_seq, const void *p1,
                         uint32_t l1, const void *p2, uint32_t l2, uint8_t *staging, size_t staging_size,
                         qfc_sio_scsireq_result_t *res, uint32_t *accepted)
{
    *accepted = 0;
    const uint32_t count = l1 + l2;
    qfc_op_data_send_req_hdr_t h;
    prefix(&h.hdr, QFCOP_DATA_SEND, vc->as);
    qfc_put64(h.op_seq, op_seq);
    qfc_put64(h.byte_seq, byte_seq);
    qfc_put32(h.nbytes, count);
    std::memset(h.zero, 0, sizeof h.zero);
    // The const_casts are needed because the same call also fills buffers on reads; here the
    // direction is WRITE.
    qz_err_t *e = qfc_sio_vc_do_qfcop(vc, QFC_SIO_DIR_WRITE, QFCOP_DATA_SEND, vc->as.vcid, vc->as.vc_tag, op_seq,
                                      wait_class, &h, sizeof h, const_cast<void *>(p1), l1, const_cast<void *>(p2), l2,
                                      staging, staging_size, QFC_SIO_TMO_DATA, res);
    switch (res->kind) {
    case QFC_SIO_SCSIREQ_OK:
        *accepted = count;
        return 1;
    case QFC_SIO_SCSIREQ_PARTIAL_WRITE:
        // A partial write must be smaller than the whole. With count 4096, a word2 of 1024 is
        // reported as accepted, while 4096 or more contradicts the status and fails the operation.
        if (res->word2 >= count) {
            qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "DATA_SEND PARTIAL_WRITE %llu/%llu, nbytes %d too large (%d)",
                   static_cast<unsigned long long>(op_seq), static_cast<unsigned long long>(byte_seq),
                   static_cast<int>(res->word2), static_cast<int>(count));
            return 0;
        }
        *accepted = res->word2;
        return 1;
    case QFC_SIO_SCSIREQ_ABORTED:
        qz_log(QFC_SIO_LOG_MODULE, 6, nullptr, "DATA_SEND: QFC aborted_before_complete");
        return 1;
    default:
        warn_err(vc, "DATA_SEND", e);
        return 0;
    }
}

// Asks for up to len bytes at the given sequence position. The contents of buf count only up to
// *received, and only when 1 is returned; an abort or an empty queue also returns 1, with both
// counts 0.
int qfc_sio_data_recv_op(qfc_sio_vc_t *vc, uint32_t wait_class, uint64_t op_seq, uint64_t byte_seq, void *buf,
                         uint32_t len, uint8_t *staging, size_t staging_size, qfc_sio_scsireq_result_t *res,
                         uint32_t *received, uint32_t *history, uint32_t *pending)
{
    *received = 0;
    *pending = 0;
    qfc_op_data_recv_resp_hdr_t h;
    std::memset(&h, 0, sizeof h);
    qz_err_t *e = qfc_sio_vc_do_qfcop(vc, QFC_SIO_DIR_READ, QFCOP_DATA_RECV, vc->as.vcid, vc->as.vc_tag, op_seq,
                                      wait_class, &h, sizeof h, buf, len, nullptr, 0, staging, staging_size,
                                      QFC_SIO_TMO_DATA, res);
    // These stay 0 for the aborted and no-data outcomes, which share the exit code below with a
    // successful read.
    uint32_t got = 0, pend = 0;
    switch (res->kind) {
    case QFC_SIO_SCSIREQ_OK: {
        if (h.hdr.opcode != QFCOP_DATA_RECV) {
            qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "DATA_RECV: Unexpected opcode %d/%d", h.hdr.opcode,
                   QFCOP_DATA_RECV);
            return 0;
        }
        if (!triple_match(&h.hdr, vc->as)) {
            qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "DATA_RECV: resp 3tuple mismatch");
            return 0;
        }
        // The answer echoes both sequence numbers and the requested length; comparing them ties it
        // to this very request rather than to an earlier one on the same circuit.
        if (qfc_get64(h.op_seq) != op_seq) {
            qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "DATA_RECV: Unexpected op seq %lld/%lld",
                   static_cast<long long>(qfc_get64(h.op_seq)), static_cast<long long>(op_seq));
            return 0;
        }
        if (qfc_get64(h.byte_seq) != byte_seq) {
            qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "DATA_RECV: Unexpected byte seq %lld/%lld",
                   static_cast<long long>(qfc_get64(h.byte_seq)), static_cast<long long>(byte_seq));
            return 0;
        }
        if (qfc_get32(h.nbytes_requested) != len) {
            qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "DATA_RECV: Unexpected nbytes_requested %d/%d",
                   static_cast<int>(qfc_get32(h.nbytes_requested)), static_cast<int>(len));
            return 0;
        }
        got = qfc_get32(h.nbytes_returned);
        // More than was asked for would run past the caller's buffer.
        if (got > len) {
            qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "DATA_RECV: Unexpected nbytes_returned %u/%u", got, len);
            return 0;
        }
        pend = qfc_get32(h.nbytes_pending);
        // Looked at only after every check has passed, so a rejected answer cannot start a
        // migration. The data that came with the request is still delivered.
        if (qfc_get32(h.migrate) != 0)
            qfc_sio_vc_try_si_migrate(vc, qfc_get32(h.migrate_path));
        break;
    }
    case QFC_SIO_SCSIREQ_ABORTED:
        qz_log(QFC_SIO_LOG_MODULE, 6, nullptr, "DATA_RECV: QFC aborted_before_complete");
        break;
    case QFC_SIO_SCSIREQ_NO_DATA:
        qz_log(QFC_SIO_LOG_MODULE, 7, nullptr, "DATA_RECV: NO DATA available");
        break;
    default:
        warn_err(vc, "DATA_RECV", e);
        return 0;
    }
    *received = got;
    *pending = pend;
    // The newest entry sits at index 0 and the oldest falls off the end; memmove is required
    // because the ranges overlap. The entry is what was on offer, not just what was read: 4096
    // received with 8192 pending records 12288. Aborted and empty reads record 0.
    if (history != nullptr) {
        std::memmove(history + 1, history, (QFC_SIO_VC_RECV_HISTORY - 1) * sizeof *history);
        history[0] = got + pend;
    }
    return 1;
}

// Only tells the other side; nothing in vc is changed here, so local teardown remains with the
// caller whatever the result.
int qfc_sio_vc_shutdown_op(qfc_sio_vc_t *vc, qfc_sio_scsireq_result_t *res)
{
    qfc_op_vc_shutdown_req_hdr_t h;
    prefix(&h.hdr, QFCOP_VC_SHUTDOWN, vc->as);
    std::memset(h.zero, 0, sizeof h.zero);
    qz_err_t *e = qfc_sio_vc_do_qfcop(vc, QFC_SIO_DIR_WRITE, QFCOP_VC_SHUTDOWN, vc->as.vcid, vc->as.vc_tag, 0, 0, &h,
                                      sizeof h, nullptr, 0, nullptr, 0, nullptr, 0, QFC_SIO_TMO_CONTROL, res);
    if (e != nullptr) {
        warn_err(vc, "VC_SHUTDOWN", e);
        return 0;
    }
    return 1;
}
