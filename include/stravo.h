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

#ifdef __cplusplus
}
#endif

#endif /* STRAVO_H */
