// Error records and per-thread error stacks.
//
// Every operation that can fail returns a qz_err_t * (null = success).  Records
// belong to the raising thread's stack of fifteen records used in rotation plus
// one overflow record; a record stays valid for the next 14 errors of its
// thread unless protected.  Callers never free records; to keep one longer or
// hand it to another thread, copy it (qz_err_get_last / qz_err_raise_saved).
#pragma once

#include <rpc/xdr.h>

#include "runtime/qz_types.h"

// The system's error number: 5000..6036, 0 = no error.
typedef qz_int32_t qz_errno_t;

#define QZ_ERR_FILE_LEN 64
#define QZ_ERR_FUNC_LEN 64
#define QZ_ERR_MSG_LEN 512
#define QZ_ERR_PROTECT_OVERFLOW 0xFFFFFFFFu

struct qz_err_t {
    qz_errno_t code;
    char file[QZ_ERR_FILE_LEN];
    char func[QZ_ERR_FUNC_LEN];
    qz_int32_t line;
    char msg[QZ_ERR_MSG_LEN];
    qz_uint32_t protect;  // 0 = free for reuse; all ones marks the overflow record
};
static_assert(sizeof(qz_err_t) == 652, "error record layout");

#define QZ_ERR_STACK_MAGIC 0x5FDDEE18u
#define QZ_ERR_STACK_SLOTS 15

struct qz_err_stack_t {
    qz_uint32_t magic;
    qz_uint32_t next;  // records handed out so far; rotation index is next % 15
    qz_err_t slot[QZ_ERR_STACK_SLOTS];
    qz_err_t overflow;
    qz_err_t *last;
};

// The named error numbers.
constexpr qz_errno_t QZ_ERR_ERROR_NOT_SET = 5000;
constexpr qz_errno_t QZ_ERR_NOMEM = 5001;
constexpr qz_errno_t QZ_ERR_OVERFLOW = 5002;
constexpr qz_errno_t QZ_ERR_UNDERFLOW = 5003;
constexpr qz_errno_t QZ_ERR_UNMATCHED = 5004;
constexpr qz_errno_t QZ_ERR_FULL = 5005;
constexpr qz_errno_t QZ_ERR_EMPTY = 5006;
constexpr qz_errno_t QZ_ERR_NOTIMPL = 5007;
constexpr qz_errno_t QZ_ERR_INVALID_ARG = 5008;
constexpr qz_errno_t QZ_ERR_IO = 5009;
constexpr qz_errno_t QZ_ERR_FAILED_DRIVE = 5010;
constexpr qz_errno_t QZ_ERR_CORRUPTED = 5011;
constexpr qz_errno_t QZ_ERR_INUSE = 5012;
constexpr qz_errno_t QZ_ERR_INTR = 5013;
constexpr qz_errno_t QZ_ERR_UNINITIALIZED = 5014;
constexpr qz_errno_t QZ_ERR_TYPE = 5025;
constexpr qz_errno_t QZ_ERR_RPC_CONN_FAIL = 5028;
constexpr qz_errno_t QZ_ERR_RPC_OP = 5029;
constexpr qz_errno_t QZ_ERR_NOT_STARTED = 5031;
constexpr qz_errno_t QZ_ERR_ABORTED = 5032;
constexpr qz_errno_t QZ_ERR_NUM_ARGS = 5033;
constexpr qz_errno_t QZ_ERR_PRIVILEGE = 5034;
constexpr qz_errno_t QZ_ERR_RPC = 5036;
constexpr qz_errno_t QZ_ERR_ILLEGAL = 5037;
constexpr qz_errno_t QZ_ERR_SYNTAX = 5039;
constexpr qz_errno_t QZ_ERR_SYSTEM = 5040;
constexpr qz_errno_t QZ_ERR_NOTEMPTY = 5043;
constexpr qz_errno_t QZ_ERR_READ_ONLY = 5044;
constexpr qz_errno_t QZ_ERR_NOT_SUPPORTED = 5045;
constexpr qz_errno_t QZ_ERR_NOT_FOUND = 5049;
constexpr qz_errno_t QZ_ERR_EXIST = 5056;
constexpr qz_errno_t QZ_ERR_STALE = 5057;
constexpr qz_errno_t QZ_ERR_FILE_IS_DIR = 5066;
constexpr qz_errno_t QZ_ERR_RPC_CORRUPTED = 5068;
constexpr qz_errno_t QZ_ERR_PERM = 5075;
constexpr qz_errno_t QZ_ERR_RSS_AUTH_ERR = 5076;
constexpr qz_errno_t QZ_ERR_KSV_BAD_STATE_SEQ = 5077;
constexpr qz_errno_t QZ_ERR_KSV_RSS_STREAM_CLOSE = 5078;
constexpr qz_errno_t QZ_ERR_INVALID_SEQ_NUM = 5083;
constexpr qz_errno_t QZ_ERR_STREAM_ID_CORRUPTED = 5089;
constexpr qz_errno_t QZ_ERR_ACCT_EXPIRED = 5092;
constexpr qz_errno_t QZ_ERR_PWD_EXPIRED = 5093;
constexpr qz_errno_t QZ_ERR_PWD_INVALID = 5094;
constexpr qz_errno_t QZ_ERR_SSL = 5341;
constexpr qz_errno_t QZ_ERR_SSL_CERT_FQDN_NO_MATCH = 5400;
constexpr qz_errno_t QZ_ERR_SSL_NO_PEER_CERT = 5401;
constexpr qz_errno_t QZ_ERR_SSL_BAD_CERT = 5402;

constexpr qz_errno_t QZ_ERR_FIRST = 5000;
constexpr qz_errno_t QZ_ERR_LAST = 6036;       // last code with a text of its own
constexpr qz_errno_t QZ_ERR_MUST_BE_LAST = 6037; // closes the table, never raised
constexpr int QZ_ERR_TABLE_ROWS = QZ_ERR_MUST_BE_LAST - QZ_ERR_FIRST + 1;

// One row of the error-code table: row i holds 5000 + i.
struct qz_err_row_t {
    qz_errno_t num;
    const char *str;
};
extern const qz_err_row_t Error_Table[QZ_ERR_TABLE_ROWS];

// The one-time set-up's outcome: 0, the thread library's error from creating
// the key, or 5049 when the table check failed.
extern qz_errno_t qz_error_init_status;

qz_err_t *qz_err_fmt_intern(const char *file, const char *func, int line, qz_errno_t code, const char *fmt, ...)
    QZ_PRINTF_FMT(5, 6);
qz_err_t *qz_err_intern(const char *file, const char *func, int line, qz_errno_t code);

#define qz_err_fmt(code, fmt, ...) \
    qz_err_fmt_intern(__FILE__, __func__, __LINE__, (code), fmt __VA_OPT__(, ) __VA_ARGS__)
#define qz_err(code) qz_err_intern(__FILE__, __func__, __LINE__, (code))

// A call into a module that may not be linked in (a layer not built yet):
// the reference is weak and hidden, so an absent provider stays absent
// instead of being looked up in the host process.
#define QZ_OPTIONAL __attribute__((weak, visibility("hidden")))
// 5045 naming the missing call.
qz_err_t *qz_err_absent(const char *call);
// Calls fn, or reports 5045 when its provider is absent.
#define QZ_CALL_OPTIONAL(fn, ...) ((fn) != nullptr ? fn(__VA_ARGS__) : qz_err_absent(#fn))
// Makes a call its own layer's header declares optional here, with the
// type that header gives it: a caller's stale idea of the signature fails to
// compile instead of binding to nothing.
#define QZ_OPTIONAL_DECL(fn) extern decltype(fn) fn QZ_OPTIONAL

// Text of a record, never null ("<NONE>" for null).
const char *qz_errstr(qz_err_t *err);
// Text of an error number (table text, or the C library's text for others).
const char *qz_errno_str(qz_errno_t code);
qz_errno_t qz_errno(const qz_err_t *err);
const char *qz_err_file(const qz_err_t *err);
const char *qz_err_func(const qz_err_t *err);
int qz_err_line(const qz_err_t *err);

void qz_err_init_record(qz_err_t *err, const char *file, const char *func, int line, qz_errno_t code);
void qz_err_get_last(qz_err_t *out);
qz_err_t *qz_err_raise_saved(const qz_err_t *saved);

void qz_thread_err_protect(qz_err_t *err);
void qz_thread_err_unprotect(qz_err_t *err);

void qz_error_log(int level, qz_err_t *err);
void qz_err_log_error(qz_err_t *err);

// XDR routine of the record's protocol form (code, file, func, line, msg).
// Releasing a record of the calling thread's stack does nothing.
bool_t qz_err_xdr(XDR *xdrs, qz_err_t *err);
bool_t qz_err_xdr_body(XDR *xdrs, qz_err_t *err);
// Makes a record decoded from a peer safe to use as strings.
void qz_err_terminate(qz_err_t *err);

qz_bool_t qz_err_in_thread_stack(const void *p);
qz_err_stack_t *qz_err_stack_get(void);
void qz_err_alloc(void);
void qz_err_free(void);

int qz_error_init(void);
void qz_error_shutdown(void);

// Start-up check of a table: the first slot whose num is not 5000 + slot,
// reported on standard error, or -1 when all agree.
int qz_err_table_check(const qz_err_row_t *table, int rows);
// Which table the start-up check looks at (null: Error_Table); for tests.
void qz_error_set_check_table(const qz_err_row_t *table);
