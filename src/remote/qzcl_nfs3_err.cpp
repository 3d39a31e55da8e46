// Appliance statuses (NFSv3 and the appliance's own, sharing the result's
// status word) turned into library errors: one table for every operation.
#include <cstdarg>
#include <cstdio>

#include "remote/qzcl_nfs3.h"

namespace {

// One row pairs a status word with the text and the library code reported for it. Several statuses
// may share a code, as 2 and 19 both give 5004, so a code does not lead back to one status.
struct nfs_err_row {
    qz_uint32_t status;
    const char *text;
    qz_errno_t code;
};

// Sorted by status (binary search below).
constexpr nfs_err_row nfs_err_rows[] = {
    {0, "No error", 0},
    {1, "Operation not permitted", 5075},
    {2, "No such file or directory", 5004},
    {5, "I/O error", 5009},
    {6, "I/O error, no such device", 5009},
    {13, "Permission denied", 5034},
    {17, "File already exists", 5056},
    {19, "No such device", 5004},
    {20, "Not a directory", 5008},
    {21, "Is a directory", 5066},
    {22, "Invalid argument", 5008},
    {27, "File too large", 5037},
    {28, "No space left on device", 5005},
    {30, "Read-only file system", 5044},
    {63, "Name too long", 5002},
    {66, "Directory not empty", 5043},
    {69, "Resource (quota) hard limit exceeded", 5519},
    {70, "Stale file handle", 5057},
    {71, "Non-local file", 5545},
    {5001, "Out of Streams", 5539},
    {5002, "No such attribute", 5189},
    {5003, "Hard quota exceeded", 5194},
    {5004, "Cannot delete or modify a retention locked file", 5520},
    {5005, "File does not meet age requirements for cloud policy", 5742},
    {5006, "Stravo HA recovery may be skipped for this file", 5887},
    {5007, "Permanent scaleout node failure.", 5913},
    {5009, "Illegal minimum retention time", 5955},
    {5010, "Illegal maximum retention time", 5956},
    {5012, "Resource in use", 5012},
    {5182, "Database Busy", 6001},
    {6000, "TX DB not reachable", 6000},
    {6002, "TX Low Resource", 6002},
    {6008, "Objects are unrelated", 6008},
    {6009, "Operation not supported on cloud tier", 6036},
    {10001, "Bad file handle", 5008},
    {10002, "Update sync mismatch", 5040},
    {10003, "Bad readdir cookie", 5008},
    {10004, "Operation not supported", 5007},
    {10005, "Request too small", 5008},
    {10006, "Server fault", 5040},
    {10007, "Object type not supported", 5007},
    {10008, "Jukebox timeout", 5040},
    {10010, "Operation is aborted", 5032},
};

// Runs at compile time through the static_assert below. The test is >=, so two rows with the same
// status fail the build just as rows out of order do.
constexpr bool rows_sorted()
{
    for (size_t i = 1; i < sizeof nfs_err_rows / sizeof nfs_err_rows[0]; i++)
        if (nfs_err_rows[i - 1].status >= nfs_err_rows[i].status)
            return false;
    return true;
}
static_assert(rows_sorted(), "the status table is searched by halves");

// The message part of the error text keeps at most 79 characters.
constexpr size_t QZCL_NFS_ERR_MSG_BYTES = 80;

}  // namespace

// Binary search over the half-open range [lo, hi). A status with no row, such as 29 between 28 and
// 30, ends with lo == hi and keeps the defaults, "Unknown error" and QZ_ERR_SYSTEM. Either output
// pointer may be null when the caller wants just the other value.
void qzcl_nfs_err_map(qz_uint32_t status, const char **text, qz_errno_t *code)
{
    const char *t = "Unknown error";
    qz_errno_t c = QZ_ERR_SYSTEM;
    size_t lo = 0, hi = sizeof nfs_err_rows / sizeof nfs_err_rows[0];
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (nfs_err_rows[mid].status < status) {
            lo = mid + 1;
        } else if (nfs_err_rows[mid].status > status) {
            hi = mid;
        } else {
            t = nfs_err_rows[mid].text;
            c = nfs_err_rows[mid].code;
            break;
        }
    }
    if (text != nullptr)
        *text = t;
    if (code != nullptr)
        *code = c;
}

// Gives null when the mapped code is 0, which in the table is status 0 alone, so a caller may pass
// a status without testing it first. It reads from ap, so the caller must not reuse ap afterwards
// without restarting it.
qz_err_t *qzcl_nfs_verr_fmt(qz_uint32_t status, const char *fmt, va_list ap)
{
    const char *text;
    qz_errno_t code;
    qzcl_nfs_err_map(status, &text, &code);
    if (code == 0)
        return nullptr;
    char msg[QZCL_NFS_ERR_MSG_BYTES];
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    // The caller's message comes first and the table's text follows: status 28 with "nfs filecopy
    // stop failed" gives code 5005 and "nfs filecopy stop failed (nfs: No space left on device)".
    return qz_err_fmt_intern(__FILE__, "qzcl_nfs_err_fmt", __LINE__, code, "%s (nfs: %s)", msg, text);
}

// Variadic front of qzcl_nfs_verr_fmt. The result is held in e so that va_end runs before the
// return.
qz_err_t *qzcl_nfs_err_fmt(qz_uint32_t status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qz_err_t *e = qzcl_nfs_verr_fmt(status, fmt, ap);
    va_end(ap);
    return e;
}
