#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>

#include <atomic>
#include <ctime>

#include "platform/plat.h"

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

namespace {
std::atomic<plat_monotonic_fn_t> monotonic_source;
}

void plat_set_monotonic_source(plat_monotonic_fn_t fn) { monotonic_source.store(fn); }

void plat_gettime_monotonic(struct timeval *tv)
{
    if (tv == nullptr)
        return;
    if (plat_monotonic_fn_t fn = monotonic_source.load()) {
        fn(tv);
        return;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

int plat_popcount32(qz_uint32_t w) { return __builtin_popcount(w); }

int plat_bsf32(qz_uint32_t w) { return w != 0 ? __builtin_ctz(w) : -1; }

int plat_sigmask_get(sigset_t *saved) { return pthread_sigmask(SIG_SETMASK, nullptr, saved); }

int plat_sigmask_set(const sigset_t *mask) { return pthread_sigmask(SIG_SETMASK, mask, nullptr); }
