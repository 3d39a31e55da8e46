// Tracked memory allocation, the bounded string copy and page-size queries.
//
// Every allocation names its source place and a memory-type tag.  Memory
// debugging (fences, statistics, the outlive list) is selected by
// qz_memdebug_level == 1; it is off, so a tracked block is a plain block.
#pragma once

#include <cstddef>

#include "runtime/qz_types.h"

// Memory-type tags in common use.
#define QZ_MTYPE_THREAD 25
#define QZ_MTYPE_BUF 29
#define QZ_MTYPE_ERR_STACK 33
#define QZ_MTYPE_THREAD_REC 44

extern qz_uint32_t qz_memdebug_level;

void *_qz_malloc_pc(size_t size, int placement, const char *file, int line, const char *func, int tag,
                    int tracked, int failhard, void *caller);
void _qz_free_pc(void *p, int placement, int word, const char *file, int line, int tracked, int w1, int w2);
char *_qz_strdup_pc(const char *s, const char *file, int line, int tracked, int failhard);
// Zeroed array allocation; null when count * size overflows or memory is short.
void *_qz_calloc_pc(size_t count, size_t size, const char *file, int line, const char *func, int tag, int failhard);

#define qz_malloc(size, tag) \
    _qz_malloc_pc((size), -1, __FILE__, __LINE__, __func__, (tag), 1, 0, __builtin_return_address(0))
#define qz_malloc_failhard(size, tag) \
    _qz_malloc_pc((size), -1, __FILE__, __LINE__, __func__, (tag), 1, 1, __builtin_return_address(0))
#define qz_calloc(count, size, tag) _qz_calloc_pc((count), (size), __FILE__, __LINE__, __func__, (tag), 0)
#define qz_free(p) _qz_free_pc((p), 0, -1, __FILE__, __LINE__, 1, 1, 1)
#define qz_strdup(s) _qz_strdup_pc((s), __FILE__, __LINE__, 1, 0)

// Copies at most size - 1 characters, zero-fills the rest and always
// terminates; size 0 stops the process.
char *qz_safe_strncpy(char *dst, const char *src, size_t size);
// Appends at most room - 1 characters of src to dst, room being what is
// left of dst's buffer behind its text; always terminated. Room 0 writes
// nothing.
char *qz_safe_strncat(char *dst, const char *src, size_t room);
// The length of s, at most max.
size_t qz_strnlen(const char *s, size_t max);
void *qz_memset(void *p, int value, size_t count);

size_t _qz_get_system_page_size(void);
// Page protection (mprotect): 0, or -1 with errno.
int _qz_memprot_internal(void *addr, size_t len, int prot);

// Marks a tracked block as allowed to outlive the library.
void *qz_alloc_may_leak(void *p);
size_t qz_malloc_padded_size(size_t size, size_t alignment);

// Aligned zones for pools; numa is -1 for "anywhere".  Null when the
// alignment is not a power of two.
void *qz_numa_malloc_aligned_pc(size_t size, size_t alignment, const char *file, int line, const char *func,
                                int numa, int tag, int word, void *caller, int trace, const char *label,
                                const char *buf_name);
void qz_numa_free_aligned(void *zone, size_t alignment, size_t size, int word);

// Allocations made, and blocks freed, by the calling thread so far (for
// tests of paths that must not allocate, or must release memory).
qz_uint64_t qz_alloc_thread_count(void);
qz_uint64_t qz_free_thread_count(void);

// Test hook: the n-th following allocation of the calling thread that is
// allowed to fail (not the fail-hard ones) returns null; 0 disarms.
void qz_alloc_fail_nth(qz_uint64_t n);
// 1 while the armed failure has not come yet.
qz_bool_t qz_alloc_fail_armed(void);
