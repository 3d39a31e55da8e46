// Operations of the Fibre-Channel transport: the texts of request results
// and the operations that need no circuit.
#pragma once

#include <cstdint>

#include "rpc/qz_qfc_sio_dev.h"

// The error a request result stands for (none for success); null names print
// as "srv=n/a", "dev=n/a", "op=n/a".
qz_err_t *qfc_sio_create_scsireq_result_err(const qfc_sio_scsireq_result_t *res, const char *srvname,
                                            const char *devname, const char *opname);

// 1 when the answer came and passed the checks, else 0 (reason logged and in
// `res`, which is kind 0 when the command went through but the answer was
// refused).
int qfc_sio_get_srv_info_op(qfc_sio_gsdev_openinfo_t *od, const char *devname, qfc_sio_scsireq_result_t *res,
                            char server_id[QFC_SRV_ID_LEN], char server_name[QFC_SRV_NAME_LEN],
                            uint8_t path_id[QFC_PATH_ID_LEN]);
