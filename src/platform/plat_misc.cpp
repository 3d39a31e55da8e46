/*
 * Maps small helpers onto flock, the runtime clock, compiler builtins and pthread_sigmask, and
 * keeps no state between calls.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>

#include "platform/plat.h"
#include "runtime/qz_time.h"

int plat_fcntl_lock(int fd, int cmd, struct flock *lk)
{
    if (fd < 0 || cmd != F_SETLKW || lk == nullptr)
        return -1;
    if (lk->l_type == F_WRLCK)
        return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : -1;
    if (lk->l_type == F_UNLCK)
        return flock(fd, LOCK_UN) == 0 ? 0 : -1;
    return -1;
}

void plat_gettime_monotonic(struct timeval *tv)
{
    if (tv == nullptr)
        return;
    qz_uint64_t ns = qz_time_now_ns();
    // 1234567890 ns becomes 1 s and 234567 us; what is left below a microsecond is dropped.
    tv->tv_sec = static_cast<time_t>(ns / 1000000000u);
    tv->tv_usec = static_cast<suseconds_t>(ns % 1000000000u / 1000u);
}

int plat_popcount32(qz_uint32_t w) { return __builtin_popcount(w); }

// The builtin is undefined for 0, so that case is answered separately.
int plat_bsf32(qz_uint32_t w) { return w != 0 ? __builtin_ctz(w) : -1; }

int plat_sigmask_get(sigset_t *saved) { return pthread_sigmask(SIG_SETMASK, nullptr, saved); }

int plat_sigmask_set(const sigset_t *mask) { return pthread_sigmask(SIG_SETMASK, mask, nullptr); }
