// Wire layout of the Fibre-Channel transport's operations: headers carried
// at the start of READ(10)/WRITE(10) transfers, all fields big-endian, kept
// as byte arrays so that no compiler padding or byte order slips in.
#pragma once

#include <cstddef>
#include <cstdint>

// Fixes the byte layout shared by both ends of the transport and the means to read and write it.
// Apart from the server-info answer, each operation header starts with the 40-byte qfc_op_hdr_t
// naming the circuit, followed by the operation's own fields. Code fills or reads the numeric
// arrays through the qfc_put and qfc_get helpers, never by casting, and the static_asserts stop
// the build when an edit moves a field.
#define QFC_LUN_BLOCK_SIZE 512u

// These values go on the wire in the opcode byte, so existing ones must not be renumbered.
enum {
    QFCOP_GET_SRV_INFO = 1,
    QFCOP_VCID_ASSIGN = 2,
    QFCOP_LOGIN1_CTS = 3,
    QFCOP_LOGIN2_STC = 4,
    QFCOP_NOP = 5,
    QFCOP_DATA_SEND = 6,
    QFCOP_DATA_RECV = 7,
    QFCOP_VC_SHUTDOWN = 8,
    QFCOP_LOG_MSG = 9,
};

// Circuit ids the two pre-login reads carry whatever circuit asks.
#define QFC_VCID_GET_SRV_INFO 16383u
// This and the id above are the two highest 14-bit values, 0x3FFE and 0x3FFF.
#define QFC_VCID_VCID_ASSIGN 16382u

#define QFC_SRV_ID_LEN 16
#define QFC_SRV_NAME_LEN 256
#define QFC_PATH_ID_LEN 128
#define QFC_VC_TOKEN_LEN 32
#define QFC_HOST_NAME_LEN 256
#define QFC_PID_LEN 32

// Made only of byte arrays, so it has alignment 1 and can be laid over any offset of a buffer.
struct qfc_op_hdr_t {
    uint8_t opcode;
    uint8_t login;  // 1 in LOGIN1_CTS
    uint8_t vcid[2];
    uint8_t vc_tag[4];
    uint8_t vc_token[QFC_VC_TOKEN_LEN];
};

// Sent before any circuit exists: no prefix beyond the opcode.
struct qfc_op_get_srv_info_resp_hdr_t {
    uint8_t opcode;
    uint8_t reserved[7];
    char server_id[QFC_SRV_ID_LEN];
    char server_name[QFC_SRV_NAME_LEN];
    uint8_t path_id[QFC_PATH_ID_LEN];
};

// The assignment itself arrives in hdr: its vcid, vc_tag and vc_token are the values that later
// operations have to send back.
struct qfc_op_vcid_assign_resp_hdr_t {
    qfc_op_hdr_t hdr;
    char server_id[QFC_SRV_ID_LEN];
    char server_name[QFC_SRV_NAME_LEN];
    uint8_t reserved[8];
};

// Followed in the transfer by num_paths path ids of QFC_PATH_ID_LEN bytes each, which are not part
// of this struct.
struct qfc_op_login1_cts_req_hdr_t {
    qfc_op_hdr_t hdr;
    uint8_t zero[2];
    uint8_t port[2];
    char host_name[QFC_HOST_NAME_LEN];
    char pid[QFC_PID_LEN];
    uint8_t num_paths[4];
};

struct qfc_op_login2_stc_resp_hdr_t {
    qfc_op_hdr_t hdr;
    uint8_t reserved[4];
    uint8_t sel_path[4];
};

// The payload follows the header, and nbytes counts that payload alone.
struct qfc_op_data_send_req_hdr_t {
    qfc_op_hdr_t hdr;
    uint8_t op_seq[8];
    uint8_t byte_seq[8];
    uint8_t nbytes[4];
    uint8_t zero[20];
};

// op_seq, byte_seq and nbytes_requested repeat the request's values. migrate is a flag, and
// migrate_path has meaning only when it is non-zero.
struct qfc_op_data_recv_resp_hdr_t {
    qfc_op_hdr_t hdr;
    uint8_t op_seq[8];
    uint8_t byte_seq[8];
    uint8_t nbytes_requested[4];
    uint8_t nbytes_returned[4];
    uint8_t nbytes_pending[4];
    uint8_t migrate[4];
    uint8_t migrate_path[4];
    uint8_t reserved[4];
};

struct qfc_op_vc_shutdown_req_hdr_t {
    qfc_op_hdr_t hdr;
    uint8_t zero[24];
};

// The expected sizes are plain sums of the fields, here 1 + 1 + 2 + 4 + 32 = 40; growing this
// header shifts every struct that embeds it.
static_assert(sizeof(qfc_op_hdr_t) == 40 && offsetof(qfc_op_hdr_t, vcid) == 2 &&
              offsetof(qfc_op_hdr_t, vc_tag) == 4 && offsetof(qfc_op_hdr_t, vc_token) == 8);
static_assert(sizeof(qfc_op_get_srv_info_resp_hdr_t) == 408 &&
              offsetof(qfc_op_get_srv_info_resp_hdr_t, server_id) == 8 &&
              offsetof(qfc_op_get_srv_info_resp_hdr_t, server_name) == 24 &&
              offsetof(qfc_op_get_srv_info_resp_hdr_t, path_id) == 280);
static_assert(sizeof(qfc_op_vcid_assign_resp_hdr_t) == 320 &&
              offsetof(qfc_op_vcid_assign_resp_hdr_t, server_id) == 40 &&
              offsetof(qfc_op_vcid_assign_resp_hdr_t, server_name) == 56);
static_assert(sizeof(qfc_op_login1_cts_req_hdr_t) == 336 && offsetof(qfc_op_login1_cts_req_hdr_t, port) == 42 &&
              offsetof(qfc_op_login1_cts_req_hdr_t, host_name) == 44 &&
              offsetof(qfc_op_login1_cts_req_hdr_t, pid) == 300 &&
              offsetof(qfc_op_login1_cts_req_hdr_t, num_paths) == 332);
static_assert(sizeof(qfc_op_login2_stc_resp_hdr_t) == 48 && offsetof(qfc_op_login2_stc_resp_hdr_t, sel_path) == 44);
// 40 + 8 + 8 + 4 + 20 = 80, so a new field has to be taken out of the zero padding to keep the
// size.
static_assert(sizeof(qfc_op_data_send_req_hdr_t) == 80 && offsetof(qfc_op_data_send_req_hdr_t, op_seq) == 40 &&
              offsetof(qfc_op_data_send_req_hdr_t, byte_seq) == 48 &&
              offsetof(qfc_op_data_send_req_hdr_t, nbytes) == 56);
static_assert(sizeof(qfc_op_data_recv_resp_hdr_t) == 80 && offsetof(qfc_op_data_recv_resp_hdr_t, op_seq) == 40 &&
              offsetof(qfc_op_data_recv_resp_hdr_t, byte_seq) == 48 &&
              offsetof(qfc_op_data_recv_resp_hdr_t, nbytes_requested) == 56 &&
              offsetof(qfc_op_data_recv_resp_hdr_t, nbytes_returned) == 60 &&
              offsetof(qfc_op_data_recv_resp_hdr_t, nbytes_pending) == 64 &&
              offsetof(qfc_op_data_recv_resp_hdr_t, migrate) == 68 &&
              offsetof(qfc_op_data_recv_resp_hdr_t, migrate_path) == 72);
static_assert(sizeof(qfc_op_vc_shutdown_req_hdr_t) == 64);

// Bits above the low 16 are dropped silently, so the caller must pass a value that fits.
inline void qfc_put16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void qfc_put32(uint8_t *p, uint32_t v)
{
    // The shift falls from 24 to 0, putting the highest byte first: 0x01020304 is stored as 01 02
    // 03 04.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void qfc_put64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline uint32_t qfc_get16(const uint8_t *p) { return (uint32_t{p[0]} << 8) | p[1]; }
inline uint32_t qfc_get32(const uint8_t *p)
{
    // Each byte is widened to uint32_t before shifting; as a promoted int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
// The first four bytes form the upper half, matching the order qfc_put64 writes.
inline uint64_t qfc_get64(const uint8_t *p) { return (uint64_t{qfc_get32(p)} << 32) | qfc_get32(p + 4); }

// Name of an operation code as logs print it.
const char *qfc_sio_qfcop_name(unsigned opcode);
