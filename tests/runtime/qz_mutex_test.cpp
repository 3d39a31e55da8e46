/*
 * Exercises the mutex, read-write lock, condition variable and spinlock wrappers, and compares the
 * counters kept inside the lock structs with the calls made. Where a test needs a blocked thread,
 * it starts one and waits for the lock's atomic waiter count before releasing, which makes the
 * contention certain. The registry test copies the walked locks into a vector and collects log
 * lines in a global. Misuse runs inside death tests, where the child process dies and the parent's
 * lock keeps its state for the next check.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/qz_init.h"
#include "runtime/qz_log.h"
#include "runtime/qz_mutex.h"
#include "support/qz_time_fake.h"

namespace {

// Restarts the runtime around each test. The registry test depends on this: it expects exact entry
// counts, so registrations left by another test would break it.
struct MutexFixture : ::testing::Test {
    void SetUp() override { qz_test_runtime_init(); }
    void TearDown() override { qz_test_runtime_shutdown(); }
};

// Has no time limit, so pred must be something another thread is certain to bring about. It runs
// without a lock and must therefore read shared data atomically.
template <typename Pred> void wait_until(Pred pred)
{
    while (!pred())
        std::this_thread::yield();
}

TEST_F(MutexFixture, UncontendedLockCountsOnlyTheAcquisition)
{
    qz_mutex_t m;
    qz_mutex_init(&m, "uncontended");
    EXPECT_EQ(m.kind, static_cast<qz_uint32_t>(QZ_LOCK_KIND_MUTEX));
    for (int i = 0; i < 3; i++) {
        qz_mutex_lock(&m);
        EXPECT_EQ(m.lock_state, 1u);
        qz_mutex_unlock(&m);
    }
    // lock_count is a running total that unlocking does not lower, while lock_state goes back to
    // 0.
    EXPECT_EQ(m.lock_count, 3u);
    EXPECT_EQ(m.lock_state, 0u);
    EXPECT_EQ(m.contended, 0u);
    EXPECT_EQ(m.wait_cycles, 0u);
    EXPECT_EQ(m.waiters, 0u);
    qz_mutex_destroy(&m);
    // Destruction clears kind, so the struct no longer identifies itself as a mutex.
    EXPECT_EQ(m.kind, 0u);
}

TEST_F(MutexFixture, BlockingAcquisitionCountsOneContention)
{
    qz_mutex_t m;
    qz_mutex_init(&m, "contended");
    qz_mutex_lock(&m);
    std::thread t([&] {
        qz_mutex_lock(&m);
        qz_mutex_unlock(&m);
    });
    // Unlocking before the thread is counted as a waiter could let it take the mutex without
    // blocking, and contended would stay 0.
    wait_until([&] { return qz_atomic32_read(&m.waiters) == 1; });
    qz_mutex_unlock(&m);
    t.join();
    EXPECT_EQ(m.contended, 1u);
    EXPECT_EQ(m.waiters, 0u);
    // One acquisition by this thread and one by the other: having blocked does not make an
    // acquisition count twice.
    EXPECT_EQ(m.lock_count, 2u);
    qz_mutex_destroy(&m);
}

TEST_F(MutexFixture, BlockingReadAndWriteLocksCountContention)
{
    qz_rwlock_t rw;
    qz_rwlock_init(&rw, "rw");
    qz_rwlock_rdlock(&rw);
    qz_rwlock_rdlock(&rw); // readers share
    EXPECT_EQ(rw.contended, 0u);
    std::thread writer([&] {
        qz_rwlock_wrlock(&rw);
        qz_rwlock_wrunlock(&rw);
    });
    wait_until([&] { return qz_atomic32_read(&rw.write_waiters) == 1; });
    // A blocked writer is counted in both waiters and write_waiters.
    EXPECT_EQ(qz_atomic32_read(&rw.waiters), 1u);
    // Both shared holds must go before the writer can enter; joining it any earlier would
    // deadlock.
    qz_rwlock_rdunlock(&rw);
    qz_rwlock_rdunlock(&rw);
    writer.join();
    EXPECT_EQ(rw.contended, 1u);
    // Still 2 after both read unlocks, because this counts read acquisitions and not current
    // readers.
    EXPECT_EQ(rw.read_count, 2u);
    EXPECT_EQ(rw.waiters, 0u);
    EXPECT_EQ(rw.write_waiters, 0u);
    qz_rwlock_destroy(&rw);
}

TEST_F(MutexFixture, IdsFollowEachOtherWithTheTopBitSet)
{
    qz_mutex_t m;
    qz_rwlock_t rw;
    qz_cond_t c;
    qz_mutex_init(&m, "a");
    qz_rwlock_init(&rw, "b");
    qz_cond_init(&c, "c");
    // The three kinds draw ids from one sequence, so no other lock may be initialised between
    // these calls.
    EXPECT_EQ(rw.id.id, m.id.id + 1);
    EXPECT_EQ(c.id.id, rw.id.id + 1);
    for (qz_lock_id_t id : {m.id, rw.id, c.id}) {
        qz_uint32_t word;
        // Copying the first four bytes allows the top bit to be tested as a plain integer,
        // whatever members the id struct divides them into.
        memcpy(&word, &id, sizeof(word));
        EXPECT_NE(word & 0x80000000u, 0u);
        EXPECT_EQ(id.reserved, 0u);
    }
    qz_cond_destroy(&c);
    qz_rwlock_destroy(&rw);
    qz_mutex_destroy(&m);
}

struct Listed {
    std::string name;
    qz_uint32_t kind;
    qz_uint64_t contended;
};

std::vector<Listed> list_registry()
{
    std::vector<Listed> out;
    // The walk hands over untyped pointers, so kind decides the cast; anything but a mutex is read
    // as a read-write lock. The lambda captures nothing and reaches the vector through arg.
    qz_lock_registry_walk(
        [](void *arg, qz_uint32_t kind, const void *lock) {
            auto *v = static_cast<std::vector<Listed> *>(arg);
            if (kind == QZ_LOCK_KIND_MUTEX) {
                auto *m = static_cast<const qz_mutex_t *>(lock);
                v->push_back({QZ_LOCK_NAME(m->name), kind, m->contended});
            } else {
                auto *r = static_cast<const qz_rwlock_t *>(lock);
                v->push_back({QZ_LOCK_NAME(r->name), kind, r->contended});
            }
        },
        &out);
    return out;
}

// Global because the log callback has no user argument through which to pass a vector.
std::vector<std::string> g_log_lines;
void capture_log(int, const char *line) { g_log_lines.push_back(line); }

TEST_F(MutexFixture, RegistryListsRegisteredLocksUntilTheyGo)
{
    qz_mutex_t a, b;
    qz_rwlock_t rw;
    qz_mutex_init(&a, "first");
    qz_mutex_init(&b, nullptr);
    qz_rwlock_init(&rw, "table");
    // Registering a mutex requires holding it, hence the lock around the call. The read-write lock
    // below is registered without being held.
    qz_mutex_lock(&a);
    qz_mutex_register(&a);
    EXPECT_EQ(a.lock_registered_state, 1u);
    qz_mutex_unlock(&a);
    qz_mutex_lock(&b);
    qz_mutex_register(&b);
    qz_mutex_unlock(&b);
    qz_rwlock_register(&rw);

    std::vector<Listed> l = list_registry();
    // Three locks registered here plus one entry that was already in the registry, which comes
    // first.
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0].name, "Registered_mutexes_mutex");
    EXPECT_EQ(l[1].name, "first");
    EXPECT_EQ(l[2].name, "NONAME");
    EXPECT_EQ(l[3].name, "table");
    EXPECT_EQ(l[3].kind, static_cast<qz_uint32_t>(QZ_LOCK_KIND_RWLOCK));
    EXPECT_EQ(qz_lock_registry_count(), 4u);

    // Destroying a registered lock warns once, naming it, and unlists it.
    g_log_lines.clear();
    ASSERT_EQ(qz_log_client_register_cbfn(capture_log), 0);
    qz_mutex_destroy(&a);
    qz_mutex_destroy(&b);
    qz_rwlock_destroy(&rw);
    qz_log_client_deregister_cbfn(capture_log);
    // One line per destroyed lock, in the order of destruction.
    ASSERT_EQ(g_log_lines.size(), 3u);
    EXPECT_NE(g_log_lines[0].find("qz_mutex_destroy: registered mutex lock first found."), std::string::npos);
    EXPECT_NE(g_log_lines[1].find("qz_mutex_destroy: registered mutex lock NONAME found."), std::string::npos);
    EXPECT_NE(g_log_lines[2].find("qz_rwlock_destroy: registered rwlock lock table found."), std::string::npos);
    l = list_registry();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(qz_lock_registry_count(), 1u);
}

TEST_F(MutexFixture, CondWaitKeepsTheLockState)
{
    qz_mutex_t m;
    qz_cond_t c;
    qz_mutex_init(&m, "cv mutex");
    qz_cond_init(&c, "cv");
    bool ready = false;
    qz_mutex_lock(&m);
    // Read while holding the mutex and already including this thread's own acquisition.
    qz_uint64_t count = m.lock_count;
    // The signaller can take the mutex only while we wait on it.
    std::thread t([&] {
        qz_mutex_lock(&m);
        ready = true;
        qz_cond_signal(&c);
        qz_mutex_unlock(&m);
    });
    // ready is a plain bool guarded by m. The loop absorbs spurious wakeups, and holding m until
    // the wait begins means the signal cannot be missed.
    while (!ready)
        qz_cond_wait(&c, &m);
    EXPECT_EQ(m.lock_state, 1u);
    // The signaller's acquisition counts; the wait's re-acquisition does not.
    EXPECT_EQ(m.lock_count, count + 1);
    qz_mutex_unlock(&m);
    t.join();
    qz_cond_destroy(&c);
    qz_mutex_destroy(&m);
}

TEST_F(MutexFixture, CondTimedWaitRunsOnTheInjectedClock)
{
    qz_fake_clock clock;
    qz_mutex_t m;
    qz_cond_t c;
    qz_mutex_init(&m, "timed");
    qz_cond_init(&c, "timed cv");
    struct timespec deadline;
    // Computed after the fake clock is in place, so the deadline is 30 seconds ahead in fake time.
    // Being absolute, it holds even if the thread starts waiting after the clock has moved.
    qz_clock_deadline(&deadline, 30000);
    // -1 means the wait has not returned yet.
    std::atomic<int> result{-1};
    std::thread t([&] {
        qz_mutex_lock(&m);
        result = qz_cond_timedwait(&c, &m, &deadline);
        EXPECT_EQ(m.lock_state, 1u);
        qz_mutex_unlock(&m);
    });
    clock.advance_sec(29);
    // Still waiting: nothing signalled and the time not reached.
    for (int i = 0; i < 20; i++)
        std::this_thread::yield();
    EXPECT_EQ(result.load(), -1);
    // 29 + 1 = 30 seconds: reaching the deadline exactly is enough to time out.
    clock.advance_sec(1);
    t.join();
    EXPECT_EQ(result.load(), ETIMEDOUT);
    qz_cond_destroy(&c);
    qz_mutex_destroy(&m);
}

TEST_F(MutexFixture, SpinLockWrappers)
{
    qz_spinlock_t s;
    ASSERT_EQ(pthread_spin_init(&s, PTHREAD_PROCESS_PRIVATE), 0);
    qz_spinlock_lock(&s);
    // The raw trylock shows that the wrapper really holds the lock; it reports EBUSY even to the
    // owning thread instead of spinning.
    EXPECT_EQ(pthread_spin_trylock(&s), EBUSY);
    qz_spinlock_unlock(&s);
    pthread_spin_destroy(&s);
}

using MutexDeathTest = MutexFixture;

TEST_F(MutexDeathTest, MisuseStopsTheProcess)
{
    qz_mutex_t m;
    qz_mutex_init(&m, "misused");
    EXPECT_DEATH(qz_mutex_unlock(&m),
                 "qz_mutex.cpp: _qz_mutex_unlock: [0-9]+: Trying to unlock a mutex variable that is not locked");
    EXPECT_DEATH(qz_mutex_register(&m), ": qz_mutex_register: [0-9]+: Trying to register a mutex that is not locked");
    EXPECT_DEATH(qz_mutex_unregister(&m),
                 ": qz_mutex_unregister: [0-9]+: Trying to unregister a mutex that is not locked");
    qz_cond_t c;
    qz_cond_init(&c, "misused cv");
    EXPECT_DEATH(qz_cond_wait(&c, &m), ": _qz_cond_wait: [0-9]+: !\\(condlock->lock_state == 1\\)");
    // The checks above need the mutex free; those below need it held, so that they get past the
    // ownership check to the next one.
    qz_mutex_lock(&m);
#ifndef __SANITIZE_THREAD__ // ThreadSanitizer stops a held mutex's destruction itself
    EXPECT_DEATH(qz_mutex_destroy(&m), ": qz_mutex_destroy: [0-9]+: pthread_mutex_destroy\\(&mutex->pmutex\\) != 0");
#endif
    EXPECT_DEATH(qz_mutex_unregister(&m), "!\\(mutex->lock_registered_state == 1\\)");
    // Done in the parent process, so the child forked for the next check sees a mutex that is
    // already registered.
    qz_mutex_register(&m);
    EXPECT_DEATH(qz_mutex_register(&m), "!\\(mutex->lock_registered_state == 0\\)");
    // Must come before the unlock, since unregistering also demands that the mutex be held.
    qz_mutex_unregister(&m);
    qz_mutex_unlock(&m);
    qz_cond_destroy(&c);
    qz_mutex_destroy(&m);
}

TEST_F(MutexDeathTest, ReadWriteLockMisuseStops)
{
    qz_rwlock_t rw;
    qz_rwlock_init(&rw, "held");
    qz_rwlock_wrlock(&rw);
    EXPECT_DEATH(qz_rwlock_unregister(&rw), "!\\(rwlock->lock_registered_state == 1\\)");
    // A second write lock by the holder fails in the thread library.
    EXPECT_DEATH(qz_rwlock_wrlock(&rw), "qz_rwlock_wrlock: pthread_rwlock_wrlock\\(\\) returned [0-9]+\\.");
    qz_rwlock_wrunlock(&rw);
    qz_rwlock_destroy(&rw);
}

} // namespace
