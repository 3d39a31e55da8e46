/*
 * Wraps the C heap so that each thread can count its allocations and frees, and a test can make a
 * chosen allocation fail. The plain, zeroed and string-copy allocators meet in _qz_malloc_pc,
 * which counts, consults the failure countdown and panics for fail-hard callers. The aligned
 * allocator goes there just for alignment 0; otherwise it updates the same counters itself and
 * calls posix_memalign. Counters and countdown are thread-local, so they need no locking. The page
 * size is queried once per process and shared by all threads.
 */
#include "runtime/qz_alloc.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/qz_panic.h"

// 1 turns memory debugging on; nothing in the system sets it.
qz_uint32_t qz_memdebug_level = 2;

namespace {
// Counts attempts: it goes up before malloc runs, so an allocation that returns null is included.
// A block freed by another thread is counted on that thread.
thread_local qz_uint64_t t_alloc_count;
thread_local qz_uint64_t t_free_count;
thread_local qz_uint64_t t_fail_countdown;

// True when this allocation is the one the test hook fails.
bool qz_alloc_fail_now()
{
    // With n = 2 the first call lowers the countdown to 1 and passes, the second reaches 0 and
    // fails. At 0 the left operand stops further decrements, so the hook disarms itself.
    return t_fail_countdown != 0 && --t_fail_countdown == 0;
}
}

qz_uint64_t qz_alloc_thread_count(void) { return t_alloc_count; }
qz_uint64_t qz_free_thread_count(void) { return t_free_count; }

void qz_alloc_fail_nth(qz_uint64_t n) { t_fail_countdown = n; }
qz_bool_t qz_alloc_fail_armed(void) { return t_fail_countdown != 0; }

size_t qz_malloc_padded_size(size_t size, size_t /*alignment*/) { return size; }

void *qz_alloc_may_leak(void *p) { return p; }

void *_qz_malloc_pc(size_t size, int /*placement*/, const char *file, int line, const char * /*func*/,
                    int /*tag*/, int tracked, int failhard, void * /*caller*/)
{
    ++t_alloc_count;
    // The failhard test comes first so that fail-hard allocations do not use up the countdown.
    if (!failhard && qz_alloc_fail_now())
        return nullptr;
    if (tracked)
        size = qz_malloc_padded_size(size, 1);
    // malloc(0) may return null; a caller asking for nothing still gets a block.
    void *p = std::malloc(size ? size : 1);
    if (p == nullptr && failhard) {
        qz_panic_prepare();
        qz_panic("%s: %s: %d: Malloc returned null: file %s, line %d, size %lu", __FILE__, __func__, __LINE__,
                 file ? file : "<NONE>", line, static_cast<unsigned long>(size));
    }
    return p;
}

void _qz_free_pc(void *p, int /*placement*/, int /*word*/, const char * /*file*/, int /*line*/, int /*tracked*/,
                 int /*w1*/, int /*w2*/)
{
    if (p != nullptr)
        ++t_free_count;
    std::free(p);
}

void *_qz_calloc_pc(size_t count, size_t size, const char *file, int line, const char *func, int tag, int failhard)
{
    size_t total;
    // Checked before allocating: a wrapped product would give a block shorter than the array the
    // caller indexes.
    if (__builtin_mul_overflow(count, size, &total))
        return nullptr;
    void *p = _qz_malloc_pc(total, -1, file, line, func, tag, 1, failhard, __builtin_return_address(0));
    if (p != nullptr)
        std::memset(p, 0, total);
    return p;
}

char *_qz_strdup_pc(const char *s, const char *file, int line, int tracked, int failhard)
{
    if (s == nullptr)
        return nullptr;
    size_t n = std::strlen(s) + 1;
    char *d = static_cast<char *>(
        _qz_malloc_pc(n, -1, file, line, "_qz_strdup_pc", QZ_MTYPE_THREAD, tracked, failhard, __builtin_return_address(0)));
    if (d != nullptr)
        std::memcpy(d, s, n);
    return d;
}

char *qz_safe_strncpy(char *dst, const char *src, size_t n)
{
    if (n < 1)
        QZ_PANIC_TEXT("n < 1");
    // The last byte is set first, then the gap is filled. With n = 8 and "abc", i ends at 3 and
    // the memset clears bytes 3 to 6. A null src leaves the whole buffer zero.
    dst[n - 1] = '\0';
    size_t i = 0;
    if (src != nullptr)
        for (; i < n - 1 && src[i] != '\0'; i++)
            dst[i] = src[i];
    std::memset(dst + i, 0, n - 1 - i);
    return dst;
}

char *qz_safe_strncat(char *dst, const char *src, size_t room)
{
    if (room == 0 || src == nullptr)
        return dst;
    size_t len = std::strlen(dst);
    // One byte of room is kept for the terminator: room 4 and "abcdef" copy 3 characters and put
    // the zero in the fourth byte.
    size_t n = qz_strnlen(src, room - 1);
    std::memcpy(dst + len, src, n);
    dst[len + n] = '\0';
    return dst;
}

size_t qz_strnlen(const char *s, size_t max) { return s == nullptr ? 0 : ::strnlen(s, max); }

void *qz_memset(void *p, int value, size_t count) { return std::memset(p, value, count); }

namespace {
std::once_flag page_size_once;
size_t qz_system_page_size;

void qz_query_system_page_size()
{
    long v = sysconf(_SC_PAGESIZE);
    // A failed query is stored as 0, which the assertion in _qz_get_system_page_size then catches.
    qz_system_page_size = v > 0 ? static_cast<size_t>(v) : 0;
}
}  // namespace

size_t _qz_get_system_page_size(void)
{
    std::call_once(page_size_once, qz_query_system_page_size);
    QZ_ASSERT(qz_system_page_size != 0);
    return qz_system_page_size;
}

int _qz_memprot_internal(void *addr, size_t len, int prot) { return mprotect(addr, len, prot); }

void *qz_numa_malloc_aligned_pc(size_t size, size_t alignment, const char *file, int line, const char *func,
                                int numa, int tag, int /*word*/, void *caller, int /*trace*/, const char * /*label*/,
                                const char * /*buf_name*/)
{
    if (numa != -1) {
        size_t sys_page_size = _qz_get_system_page_size();
        // An alignment of 0 divides nothing: it fails the same check.
        if (alignment == 0 || (sys_page_size % alignment) != 0) {
            qz_panic_prepare();
            qz_panic("%s: %s: %d: !(%s)", __FILE__, __func__, __LINE__, "(sys_page_size % alignment) == 0");
        }
        QZ_ASSERT(sys_page_size > 0);
        alignment = sys_page_size;
        // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. A size of 0 stays 0
        // and is raised to 1 at the posix_memalign call.
        size = (size + sys_page_size - 1) / sys_page_size * sys_page_size;
    }
    if (alignment == 0)
        return _qz_malloc_pc(size, -1, file, line, func, tag, 1, 1, caller);
    // A power of two shares no bit with its predecessor; 24 & 23 is 16, so 24 is refused, before
    // anything is counted.
    if ((alignment & (alignment - 1)) != 0)
        return nullptr;
    // posix_memalign demands a multiple of the pointer size; raising a smaller power of two to it
    // still satisfies the alignment asked for.
    if (alignment < sizeof(void *))
        alignment = sizeof(void *);
    ++t_alloc_count;
    if (qz_alloc_fail_now())
        return nullptr;
    void *p = nullptr;
    if (posix_memalign(&p, alignment, size ? size : 1) != 0)
        return nullptr;
    return p;
}

void qz_numa_free_aligned(void *zone, size_t, size_t, int)
{
    if (zone != nullptr)
        ++t_free_count;
    std::free(zone);
}
