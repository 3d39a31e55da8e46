// Lock and unlock of every lock kind, uncontended (one thread) and contended
// (several threads on one lock), beside std::mutex and std::shared_mutex.
#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>

#include "runtime/qz_init.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_tinylock.h"

namespace {

std::mutex g_std_mutex;
std::shared_mutex g_std_shared;
// This mutex, the rwlock, both lwlocks and the spinlock have no static initializer: main() must
// set them up before any benchmark runs and destroys them afterwards.
qz_mutex_t g_qz_mutex;
qz_rwlock_t g_qz_rwlock;
qz_lwmutex_t g_lwmutex = QZ_LWMUTEX_INITIALIZER;
qz_lwmutex2b_t g_lwmutex2b = QZ_LWMUTEX2B_INITIALIZER;
// The two lwlocks differ only in the flag main() passes; a benchmark's argument picks one, 0 for
// fair and 1 for unfair.
qz_lwlock_t g_lwlock_fair;
qz_lwlock_t g_lwlock_unfair;
qz_spinlock_t g_spin;
// A plain integer shared by all the benchmarks; only the lock held around it keeps concurrent
// increments correct, so critical() must not be called without one.
qz_uint64_t g_counter;

// The work done while holding the lock.
inline void critical() { benchmark::DoNotOptimize(++g_counter); }

// The pattern the others follow: the lock is global while state belongs to each thread, so with
// four threads all of them meet on the same lock.
void BM_std_mutex(benchmark::State &state)
{
    for (auto _ : state) {
        g_std_mutex.lock();
        critical();
        g_std_mutex.unlock();
    }
}

// The thread library's try-lock, on which a named mutex's acquisition rests
// (glibc's try-lock costs more than its lock).
pthread_mutex_t g_pthread_mutex = PTHREAD_MUTEX_INITIALIZER;
void BM_pthread_mutex_trylock(benchmark::State &state)
{
    for (auto _ : state) {
        // When the try fails, the thread sleeps in a normal lock and releases it at once, which
        // waits for the holder without spinning. Another thread may get in before the next try,
        // hence the loop; it is left only with the mutex taken by a try-lock.
        while (pthread_mutex_trylock(&g_pthread_mutex) != 0)
            pthread_mutex_lock(&g_pthread_mutex), pthread_mutex_unlock(&g_pthread_mutex);
        critical();
        pthread_mutex_unlock(&g_pthread_mutex);
    }
}

void BM_qz_mutex(benchmark::State &state)
{
    for (auto _ : state) {
        qz_mutex_lock(&g_qz_mutex);
        critical();
        qz_mutex_unlock(&g_qz_mutex);
    }
}

void BM_std_shared_mutex_exclusive(benchmark::State &state)
{
    for (auto _ : state) {
        g_std_shared.lock();
        critical();
        g_std_shared.unlock();
    }
}

void BM_qz_rwlock_write(benchmark::State &state)
{
    for (auto _ : state) {
        qz_rwlock_wrlock(&g_qz_rwlock);
        critical();
        qz_rwlock_wrunlock(&g_qz_rwlock);
    }
}

// No writer takes part, so with four threads this measures what readers cost each other through
// the lock's own bookkeeping.
void BM_std_shared_mutex_shared(benchmark::State &state)
{
    for (auto _ : state) {
        g_std_shared.lock_shared();
        // Forces a real read of the counter without changing it; readers hold the lock together,
        // so an increment here would be a data race.
        benchmark::DoNotOptimize(g_counter);
        g_std_shared.unlock_shared();
    }
}

void BM_qz_rwlock_read(benchmark::State &state)
{
    for (auto _ : state) {
        qz_rwlock_rdlock(&g_qz_rwlock);
        benchmark::DoNotOptimize(g_counter);
        qz_rwlock_rdunlock(&g_qz_rwlock);
    }
}

void BM_qz_lwmutex(benchmark::State &state)
{
    for (auto _ : state) {
        qz_lwmutex_lock(&g_lwmutex, nullptr);
        critical();
        qz_lwmutex_unlock(&g_lwmutex, nullptr);
    }
}

void BM_qz_lwmutex2b(benchmark::State &state)
{
    for (auto _ : state) {
        qz_lwmutex2b_lock(&g_lwmutex2b, nullptr);
        critical();
        qz_lwmutex2b_unlock(&g_lwmutex2b, nullptr);
    }
}

void BM_qz_lwlock_exclusive(benchmark::State &state)
{
    // Chosen before the loop, so the branch is not part of the measured time.
    qz_lwlock_t *l = state.range(0) ? &g_lwlock_unfair : &g_lwlock_fair;
    for (auto _ : state) {
        qz_lwlock_lock(l, QZ_LWLOCK_EXCLUSIVE, nullptr, nullptr);
        critical();
        qz_lwlock_unlock(l, QZ_LWLOCK_EXCLUSIVE, nullptr);
    }
}

void BM_qz_lwlock_shared(benchmark::State &state)
{
    qz_lwlock_t *l = state.range(0) ? &g_lwlock_unfair : &g_lwlock_fair;
    for (auto _ : state) {
        qz_lwlock_lock(l, QZ_LWLOCK_SHARED, nullptr, nullptr);
        benchmark::DoNotOptimize(g_counter);
        // The unlock names the same mode as the lock; the two must be changed together.
        qz_lwlock_unlock(l, QZ_LWLOCK_SHARED, nullptr);
    }
}

// Waiting threads keep a processor busy instead of sleeping, so contended results depend strongly
// on having a core for each of the four threads.
void BM_qz_spinlock(benchmark::State &state)
{
    for (auto _ : state) {
        qz_spinlock_lock(&g_spin);
        critical();
        qz_spinlock_unlock(&g_spin);
    }
}

// Real time is used because a thread blocked on a lock uses no CPU time, and CPU time would hide
// the waiting. The macro ends without a semicolon so that further settings can be chained to it.
#define QZ_LOCK_BENCH(fn) BENCHMARK(fn)->Threads(1)->Threads(4)->UseRealTime()
QZ_LOCK_BENCH(BM_std_mutex);
QZ_LOCK_BENCH(BM_pthread_mutex_trylock);
QZ_LOCK_BENCH(BM_qz_mutex);
QZ_LOCK_BENCH(BM_std_shared_mutex_exclusive);
QZ_LOCK_BENCH(BM_qz_rwlock_write);
QZ_LOCK_BENCH(BM_std_shared_mutex_shared);
QZ_LOCK_BENCH(BM_qz_rwlock_read);
QZ_LOCK_BENCH(BM_qz_lwmutex);
QZ_LOCK_BENCH(BM_qz_lwmutex2b);
// Two arguments with two thread counts make four runs: fair and unfair, each with one thread and
// with four.
QZ_LOCK_BENCH(BM_qz_lwlock_exclusive)->Arg(0)->Arg(1);
QZ_LOCK_BENCH(BM_qz_lwlock_shared)->Arg(0)->Arg(1);
QZ_LOCK_BENCH(BM_qz_spinlock);

} // namespace

int main(int argc, char **argv)
{
    // The runtime is started before its locks are initialized and shut down after they are
    // destroyed.
    qz_init("qz_lock_bench");
    qz_mutex_init(&g_qz_mutex, "bench mutex");
    qz_rwlock_init(&g_qz_rwlock, "bench rwlock");
    qz_lwlock_init(&g_lwlock_fair, 0);
    qz_lwlock_init(&g_lwlock_unfair, QZ_LWLOCK_UNFAIR);
    // Private is enough, since the threads that share the spinlock belong to this process.
    pthread_spin_init(&g_spin, PTHREAD_PROCESS_PRIVATE);
    benchmark::Initialize(&argc, argv);
    // A mistyped option ends the program here with status 1, before any measurement.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs after the benchmarks have returned, so no thread still holds a lock; the order is the
    // reverse of the setup.
    pthread_spin_destroy(&g_spin);
    qz_lwlock_destroy(&g_lwlock_unfair);
    qz_lwlock_destroy(&g_lwlock_fair);
    qz_rwlock_destroy(&g_qz_rwlock);
    qz_mutex_destroy(&g_qz_mutex);
    qz_shutdown();
    return 0;
}
