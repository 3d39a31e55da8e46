/*
 * Turns failures into records held in per-thread storage. The raising functions fill a local
 * record, take a slot from the thread's stack and copy the record in; a code of 0 yields null,
 * meaning success. The stack hangs on a pthread key that the first use creates under init_mutex,
 * after checking the error table, and further threads get theirs on demand. The other functions
 * read records, guard them against reuse, log them or carry them over XDR.
 */
#include "runtime/qz_error.h"

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_thread.h"

qz_errno_t qz_error_init_status;

namespace {
// One-time set-up that can be undone at shutdown (a pthread_once word
// cannot be reset).
pthread_mutex_t init_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> initialized;
pthread_key_t err_key;
bool key_made;
// Read only when the set-up runs, so a replacement takes effect only if set before the first use
// or after a shutdown.
const qz_err_row_t *check_table = Error_Table;

const char *const NONE = "<NONE>";

void qz_error_key_destructor(void *p) { qz_free(p); }

// Runs with init_mutex held. A failure leaves initialized false, so the next run_init tries again,
// and until one succeeds qz_err_stack_get panics.
void qz_error_init_once()
{
    if (qz_err_table_check(check_table, QZ_ERR_TABLE_ROWS) >= 0) {
        qz_error_init_status = QZ_ERR_NOT_FOUND;
        return;
    }
    int rc = pthread_key_create(&err_key, qz_error_key_destructor);
    if (rc != 0) {
        qz_error_init_status = rc;
        return;
    }
    key_made = true;
    qz_error_init_status = 0;
    initialized.store(true, std::memory_order_release);
    qz_err_alloc();
}

// The acquire load spares later calls the mutex and pairs with the release store, so a thread that
// sees true also sees err_key. The second test keeps a thread that waited for the mutex from
// creating another key.
void run_init()
{
    if (initialized.load(std::memory_order_acquire))
        return;
    QZ_PANIC_IF(pthread_mutex_lock(&init_mutex) != 0);
    if (!initialized.load(std::memory_order_relaxed))
        qz_error_init_once();
    QZ_PANIC_IF(pthread_mutex_unlock(&init_mutex) != 0);
}

qz_err_stack_t *stack_of_thread()
{
    if (!initialized.load(std::memory_order_acquire))
        return nullptr;
    return static_cast<qz_err_stack_t *>(pthread_getspecific(err_key));
}

qz_err_t *qz_err_new_record(qz_err_stack_t *s)
{
    qz_uint32_t i = s->next % QZ_ERR_STACK_SLOTS;
    // 2^32 is 1 mod 15: a plain wrap to 0 would choose slot 0 twice in a row
    // and overwrite the record just handed out.  Wrapping to 1 keeps the
    // rotation going.
    s->next = s->next == 0xFFFFFFFFu ? 1 : s->next + 1;
    // The search starts at the rotation index and skips protected slots: with index 13 and slots
    // 13 and 14 protected, a free slot 0 is taken. With all fifteen protected the overflow record
    // serves, and each further error overwrites it.
    qz_err_t *chosen = &s->overflow;
    for (qz_uint32_t k = 0; k < QZ_ERR_STACK_SLOTS; k++) {
        qz_err_t *r = &s->slot[(i + k) % QZ_ERR_STACK_SLOTS];
        if (r->protect == 0) {
            chosen = r;
            break;
        }
    }
    s->last = chosen;
    return chosen;
}

// Fills a record of the calling thread's stack from a finished local
// record, so that arguments that point into the chosen record (a message
// quoting the overflow record's own text) are read before it is overwritten.
qz_err_t *raise_record(const qz_err_t &src)
{
    // protect is not copied: fill_head never sets it in src, a chosen slot already holds 0, and
    // the overflow record must keep all ones.
    qz_err_t *r = qz_err_new_record(qz_err_stack_get());
    r->code = src.code;
    std::memcpy(r->file, src.file, sizeof(r->file));
    std::memcpy(r->func, src.func, sizeof(r->func));
    r->line = src.line;
    std::memcpy(r->msg, src.msg, sizeof(r->msg));
    return r;
}

void fill_head(qz_err_t &e, const char *file, const char *func, int line, qz_errno_t code)
{
    e.code = code;
    qz_safe_strncpy(e.file, file != nullptr ? file : "", sizeof(e.file));
    qz_safe_strncpy(e.func, func != nullptr ? func : "", sizeof(e.func));
    e.line = line;
    e.msg[0] = '\0';
}
}  // namespace

// Slot 0 can be the one that fails, so success is -1 and the set-up tests for >= 0. A row 3
// holding 5004 would give 3.
int qz_err_table_check(const qz_err_row_t *table, int rows)
{
    for (int slot = 0; slot < rows; slot++) {
        if (table[slot].num != QZ_ERR_FIRST + slot) {
            fprintf(stderr, "Error_Table and qz_errno_t don't agree at slot=%d str=%s\n", slot,
                    table[slot].str != nullptr ? table[slot].str : "(null)");
            return slot;
        }
    }
    return -1;
}

void qz_error_set_check_table(const qz_err_row_t *table) { check_table = table != nullptr ? table : Error_Table; }

// Returns 0 even when the set-up failed; the outcome is in qz_error_init_status.
int qz_error_init(void)
{
    run_init();
    return 0;
}

void qz_error_shutdown(void)
{
    QZ_PANIC_IF(pthread_mutex_lock(&init_mutex) != 0);
    if (initialized.load(std::memory_order_relaxed)) {
        // The calling thread's stack goes first, while initialized is still true, because
        // qz_err_free finds it through stack_of_thread, which returns null once the flag is down.
        qz_err_free();
        initialized.store(false, std::memory_order_release);
    }
    if (key_made) {
        key_made = false;
        QZ_PANIC_IF(qz_thread_key_delete(err_key) != 0);
    }
    qz_error_init_status = 0;
    QZ_PANIC_IF(pthread_mutex_unlock(&init_mutex) != 0);
}

void qz_err_alloc(void)
{
    if (stack_of_thread() != nullptr)
        return;
    auto *s = static_cast<qz_err_stack_t *>(qz_malloc_failhard(sizeof(qz_err_stack_t), QZ_MTYPE_ERR_STACK));
    std::memset(s, 0, sizeof(*s));
    s->magic = QZ_ERR_STACK_MAGIC;
    // The zeroed slots are free for use, while all ones here mark the overflow record. last starts
    // on a record with code 0, which qz_err_get_last reports as no error.
    s->overflow.protect = QZ_ERR_PROTECT_OVERFLOW;
    s->last = &s->slot[0];
    qz_alloc_may_leak(s);
    int res = pthread_setspecific(err_key, s);
    if (res != 0)
        QZ_PANIC_TEXT("res != 0");
}

void qz_err_free(void)
{
    qz_err_stack_t *s = stack_of_thread();
    if (s == nullptr)
        return;
    QZ_PANIC_IF(pthread_setspecific(err_key, nullptr) != 0);
    qz_free(s);
}

qz_err_stack_t *qz_err_stack_get(void)
{
    run_init();
    qz_err_stack_t *err_stack = stack_of_thread();
    if (err_stack == nullptr && initialized.load(std::memory_order_acquire)) {
        qz_err_alloc();
        err_stack = stack_of_thread();
    }
    if (err_stack == NULL)
        QZ_PANIC_TEXT("err_stack == NULL");
    return err_stack;
}

qz_err_t *qz_err_intern(const char *file, const char *func, int line, qz_errno_t code)
{
    if (code == 0)
        return nullptr;
    qz_err_t e;
    fill_head(e, file, func, line, code);
    return raise_record(e);
}

qz_err_t *qz_err_fmt_intern(const char *file, const char *func, int line, qz_errno_t code, const char *fmt, ...)
{
    if (code == 0)
        return nullptr;
    qz_err_t e;
    fill_head(e, file, func, line, code);
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        qz_vsnprintf(e.msg, sizeof(e.msg), fmt, ap);
        va_end(ap);
    }
    return raise_record(e);
}

// Gives null outside 5000..6036; the C library's text for other numbers is added by qz_errstr, not
// here.
const char *qz_errno_str(qz_errno_t eno)
{
    if (eno >= QZ_ERR_FIRST && eno <= QZ_ERR_LAST) {
        int slot = eno - QZ_ERR_FIRST;
        QZ_ASSERT(eno == Error_Table[slot].num);
        return Error_Table[slot].str;
    }
    return nullptr;
}

const char *qz_errstr(qz_err_t *err)
{
    if (err == nullptr)
        return NONE;
    if (err->msg[0] != '\0')
        return err->msg;
    if (const char *t = qz_errno_str(err->code))
        return t;
    char buf[256];
    // The text may sit in buf, which dies on return, so it is stored in the record, where later
    // calls find it as the message.
    qz_snprintf(err->msg, sizeof(err->msg), "%s", strerror_r(err->code, buf, sizeof(buf)));
    return err->msg;
}

qz_errno_t qz_errno(const qz_err_t *err) { return err != nullptr ? err->code : 0; }
const char *qz_err_file(const qz_err_t *err) { return err != nullptr ? err->file : NONE; }
const char *qz_err_func(const qz_err_t *err) { return err != nullptr ? err->func : NONE; }
int qz_err_line(const qz_err_t *err) { return err != nullptr ? err->line : 0; }

void qz_err_init_record(qz_err_t *err, const char *file, const char *func, int line, qz_errno_t code)
{
    // Built locally first, so that file or func may point into *err itself.
    qz_err_t e;
    fill_head(e, file, func, line, code);
    err->code = e.code;
    std::memcpy(err->file, e.file, sizeof(e.file));
    std::memcpy(err->func, e.func, sizeof(e.func));
    err->line = e.line;
    err->msg[0] = '\0';
}

// Copies the record handed out last, the overflow record included, without its protect count. With
// no error yet only out->code is written.
void qz_err_get_last(qz_err_t *out)
{
    qz_err_stack_t *s = qz_err_stack_get();
    const qz_err_t *last = s->last;
    if (last == nullptr || last->code == 0) {
        out->code = 0;
        return;
    }
    if (last == out)
        return;
    out->code = last->code;
    qz_safe_strncpy(out->file, last->file, sizeof(out->file));
    qz_safe_strncpy(out->func, last->func, sizeof(out->func));
    out->line = last->line;
    qz_safe_strncpy(out->msg, last->msg, sizeof(out->msg));
}

qz_err_t *qz_err_raise_saved(const qz_err_t *saved)
{
    if (saved == nullptr || saved->code == 0)
        return nullptr;
    qz_err_t e;
    fill_head(e, saved->file, saved->func, saved->line, saved->code);
    qz_safe_strncpy(e.msg, saved->msg, sizeof(e.msg));
    return raise_record(e);
}

// Protection nests: a slot protected twice needs two unprotects before it is reused. The overflow
// record cannot be held, so for it the request is only traced.
void qz_thread_err_protect(qz_err_t *err)
{
    if (err == nullptr)
        return;
    if (err->protect < QZ_ERR_PROTECT_OVERFLOW) {
        err->protect++;
        return;
    }
    QZ_TRACE(0, 0x4000, 0,
             "%s: reached maximum protectable errors for thread. Ignoring request to protect error <%d: %s, %s, %s, "
             "%d>\n",
             "qz_thread_err_protect", err->code, qz_errstr(err), err->file, err->func, err->line);
}

void qz_thread_err_unprotect(qz_err_t *err)
{
    if (err == nullptr || err->protect == QZ_ERR_PROTECT_OVERFLOW)
        return;
    qz_err_t *err_tls = err;
    QZ_ASSERT(err_tls->protect > 0);
    err_tls->protect--;
}

void qz_error_log(int level, qz_err_t *err)
{
    // The accessors accept null, so a null record logs as <0: <NONE>, <NONE>, <NONE>, 0>.
    qz_log(2, level, nullptr, "Error: <%d: %s, %s, %s, %d>\n", qz_errno(err), qz_errstr(err), qz_err_file(err),
           qz_err_func(err), qz_err_line(err));
}

void qz_err_log_error(qz_err_t *err) { qz_error_log(QZ_LOG_ERR, err); }

// Goes through stack_of_thread so that asking never creates a stack. Only a pointer to the start
// of a record matches.
qz_bool_t qz_err_in_thread_stack(const void *p)
{
    const qz_err_stack_t *s = stack_of_thread();
    if (s == nullptr || p == nullptr)
        return QZ_FALSE;
    if (p == &s->overflow)
        return QZ_TRUE;
    for (const qz_err_t &r : s->slot)
        if (p == &r)
            return QZ_TRUE;
    return QZ_FALSE;
}

void qz_err_terminate(qz_err_t *err)
{
    err->file[sizeof(err->file) - 1] = '\0';
    err->func[sizeof(err->func) - 1] = '\0';
    err->msg[sizeof(err->msg) - 1] = '\0';
}

// One routine encodes and decodes, depending on x_op. xdr_char takes four bytes per character, so
// a record is (64 + 64 + 512) * 4 + 8 = 2568 bytes; protect is not sent.
bool_t qz_err_xdr_body(XDR *xdrs, qz_err_t *err)
{
    enum_t code = err->code;
    if (!xdr_enum(xdrs, &code))
        return FALSE;
    err->code = code;
    if (!xdr_vector(xdrs, err->file, sizeof(err->file), sizeof(char), reinterpret_cast<xdrproc_t>(xdr_char)))
        return FALSE;
    if (!xdr_vector(xdrs, err->func, sizeof(err->func), sizeof(char), reinterpret_cast<xdrproc_t>(xdr_char)))
        return FALSE;
    if (!xdr_int(xdrs, &err->line))
        return FALSE;
    if (!xdr_vector(xdrs, err->msg, sizeof(err->msg), sizeof(char), reinterpret_cast<xdrproc_t>(xdr_char)))
        return FALSE;
    // A peer's record is not trusted to be terminated.
    if (xdrs->x_op == XDR_DECODE)
        qz_err_terminate(err);
    return TRUE;
}

bool_t qz_err_xdr(XDR *xdrs, qz_err_t *err)
{
    if (xdrs->x_op == XDR_FREE && qz_err_in_thread_stack(err))
        return TRUE;
    return qz_err_xdr_body(xdrs, err);
}

// The record's func is qz_err_absent itself; the missing call is named only in the message.
qz_err_t *qz_err_absent(const char *call)
{
    return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s: not available in this build", call);
}
