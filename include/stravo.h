/*
 * libStravo: the C interface through which backup applications store and
 * read data on a deduplicating storage appliance.
 *
 * Every function returns 0 for success or an error number from 5000 to 6036,
 * except qzp_errstr, which returns a message text.
 */
#ifndef STRAVO_H
#define STRAVO_H

#include <stdint.h>

#if defined(__GNUC__)
#define QZP_EXPORT __attribute__((visibility("default")))
#else
#define QZP_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The message text of an error number; never null. */
QZP_EXPORT const char *qzp_errstr(int err);

/* Size of one entry of qzp_get_error_info's buffer. */
#define QZP_ERROR_INFO_ENTRY_LEN 4156
/*
 * The newest of the last 16 failures, oldest first, one terminated line of
 * QZP_ERROR_INFO_ENTRY_LEN bytes each: *num_entries (1 to 16) asked for, set
 * to how many were copied.
 */
QZP_EXPORT int qzp_get_error_info(uint32_t *num_entries, char *error_log_list_app);

/* ---- Metadata tags ---- */

#define QZP_MDTAG_NAME_LEN 256
#define QZP_MDTAG_TYPE_INT 1
#define QZP_MDTAG_TYPE_STRING 2
#define QZP_MDTAG_TYPE_BLOB 3

/* One typed tag; a storage-unit or file profile is a set of integer tags. */
typedef struct qzp_mdtag_t {
    char name[QZP_MDTAG_NAME_LEN];
    uint32_t type;
    uint64_t int_value;
    char *str_value;
    uint32_t blob_len;
    void *blob_value;
} qzp_mdtag_t;

/* version 1; tags: num_tags elements, null when there are none. */
typedef struct qzp_tagset_t {
    uint32_t version;
    uint32_t num_tags;
    qzp_mdtag_t *tags;
} qzp_tagset_t;

#ifdef __cplusplus
}
#endif

#endif /* STRAVO_H */
