/*
 * Turns the results of transport commands into names, error objects and checked answers. A request
 * result produced by the device layer is mapped to an error whose code and text depend on its
 * kind. GET_SRV_INFO is the one operation carried out here: it reads a response header, checks it
 * and hands out the server's id, name and path id. Device validation calls it after INQUIRY and
 * uses the same error mapping for its own failures.
 */
#include "rpc/qz_qfc_sio_ops.h"

#include <cstring>

#include "rpc/qz_qfc_sio_scsi.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

const char *qfc_sio_qfcop_name(unsigned opcode)
{
    static const char *const names[] = {nullptr,      "GET_SRV_INFO", "VCID_ASSIGN", "LOGIN1_CTS", "LOGIN2_STC",
                                        "NOP",        "DATA_SEND",    "DATA_RECV",   "VC_SHUTDOWN", "LOG_MSG"};
    // Slot 0 is a null placeholder so that opcodes index the table directly; the range check keeps
    // it, and anything above 9, from being returned.
    return opcode >= 1 && opcode <= 9 ? names[opcode] : "Unknown QFCOP!";
}

// Returns null for an OK result, so a caller may pass any outcome. Aborted, partial and no-data
// results get error codes of their own, while the other failures share QZ_ERR_IO and differ in
// text. Missing names are replaced by placeholders.
qz_err_t *qfc_sio_create_scsireq_result_err(const qfc_sio_scsireq_result_t *res, const char *srvname,
                                            const char *devname, const char *opname)
{
    const char *s = srvname ? srvname : "srv=n/a";
    const char *d = devname ? devname : "dev=n/a";
    const char *o = opname ? opname : "op=n/a";
    switch (res->kind) {
    case QFC_SIO_SCSIREQ_OK:
        return nullptr;
    case QFC_SIO_SCSIREQ_ABORTED:
        return qz_err_fmt(QZ_ERR_NOMEM, "QFC(%s, %s, %s) op failed, aborted before complete", s, d, o);
    case QFC_SIO_SCSIREQ_PARTIAL_WRITE:
        return qz_err_fmt(QZ_ERR_OVERFLOW, "QFC(%s, %s, %s), partial write (%d)", s, d, o, static_cast<int>(res->word2));
    case QFC_SIO_SCSIREQ_NO_DATA:
        return qz_err_fmt(QZ_ERR_EMPTY, "QFC(%s, %s, %s), read returned no data", s, d, o);
    case QFC_SIO_SCSIREQ_QFC_CHKCOND:
        return qz_err_fmt(QZ_ERR_IO, "QFC(%s, %s, %s), QFC CHKCOND %d/%d/%d", s, d, o, res->b4[0], res->b4[1],
                          static_cast<int>(res->word2));
    case QFC_SIO_SCSIREQ_CHKCOND:
        // Sense values print in decimal: code 0x70, key 5, ASC 0x24 and ASCQ 0 appear as
        // 112/5/36/0.
        return qz_err_fmt(QZ_ERR_IO, "QFC(%s, %s, %s), CHKCOND %d/%d/%d/%d, resid %d", s, d, o, res->b8[0], res->b8[1],
                          res->b8[2], res->b8[3], static_cast<int>(res->word1));
    case QFC_SIO_SCSIREQ_DEV_RESET:
        return qz_err_fmt(QZ_ERR_IO, "QFC(%s, %s, %s), DEV_RESET", s, d, o);
    case QFC_SIO_SCSIREQ_IO_ERROR:
        return qz_err_fmt(QZ_ERR_IO, "QFC(%s, %s, %s), GS dev IO error %d", s, d, o, static_cast<int>(res->word2));
    case QFC_SIO_SCSIREQ_HOST_STATUS:
        return qz_err_fmt(QZ_ERR_IO, "QFC(%s, %s, %s), host status error %d", s, d, o, static_cast<int>(res->word2));
    case QFC_SIO_SCSIREQ_SCSI_STATUS:
        return qz_err_fmt(QZ_ERR_IO, "QFC(%s, %s, %s), SCSI status error %d, resid %d", s, d, o, res->b4[0],
                          static_cast<int>(res->word2));
    case QFC_SIO_SCSIREQ_ALL_PATHS_FAILED:
        return qz_err_fmt(QZ_ERR_IO, "QFC(%s, %s, %s), all paths failed", s, d, o);
    default:
        return qz_err_fmt(QZ_ERR_IO, "QFC(%s, %s, %s), unexpected scsireq_result var %d", s, d, o,
                          static_cast<int>(res->kind));
    }
}

namespace {

// Looks for the terminator within the field's own bytes, so a field without one is never read past
// its end.
bool terminated(const char *field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

}  // namespace

// Returns 1 with all outputs filled, or 0 with them untouched. On 0 the caller must look at
// res->kind: any kind but OK means the command failed, while OK means it was carried out and its
// answer was refused.
int qfc_sio_get_srv_info_op(qfc_sio_gsdev_openinfo_t *od, const char *devname, qfc_sio_scsireq_result_t *res,
                            char server_id[QFC_SRV_ID_LEN], char server_name[QFC_SRV_NAME_LEN],
                            uint8_t path_id[QFC_PATH_ID_LEN])
{
    qfc_op_get_srv_info_resp_hdr_t h;
    // Starts from zero, so a field the read does not fill cannot show stack contents.
    std::memset(&h, 0, sizeof h);
    qfc_sio_scsi_do_qfcop_read10(od, nullptr, devname, QFCOP_GET_SRV_INFO, QFC_VCID_GET_SRV_INFO, 0, 0, 0, 0, &h,
                                 sizeof h, nullptr, 0, nullptr, 0, nullptr, 0, QFC_SIO_TMO_CONTROL, res);
    if (res->kind != QFC_SIO_SCSIREQ_OK) {
        qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "%s",
               qz_errstr(qfc_sio_create_scsireq_result_err(res, nullptr, devname, "GET_SRV_INFO")));
        return 0;
    }
    // The answer must repeat the opcode asked for; otherwise the fields after it would be
    // interpreted under the wrong layout.
    if (h.opcode != QFCOP_GET_SRV_INFO) {
        qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "GET_SRV_INFO: Unexpected opcode %d/%d", h.opcode, QFCOP_GET_SRV_INFO);
        return 0;
    }
    // Both texts come from the device, and the log calls and copies that follow treat them as C
    // strings, so each must end inside its field.
    if (!terminated(h.server_id, sizeof h.server_id)) {
        qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "GET_SRV_INFO: Unexpected server_id overflow");
        return 0;
    }
    if (!terminated(h.server_name, sizeof h.server_name)) {
        qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "GET_SRV_INFO: Unexpected server_name overflow");
        return 0;
    }
    // Copied only once every check has passed, which is what keeps the outputs unchanged on
    // failure.
    qz_safe_strncpy(server_id, h.server_id, QFC_SRV_ID_LEN);
    qz_safe_strncpy(server_name, h.server_name, QFC_SRV_NAME_LEN);
    // The path id is plain bytes compared with memcmp during the scan, so it is copied at full
    // length and needs no terminator.
    std::memcpy(path_id, h.path_id, QFC_PATH_ID_LEN);
    return 1;
}
