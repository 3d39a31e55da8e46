// Holds a thread inside a free of one pool at the moment its units are
// back (a thread waiting for every element may run from there), until the
// destroying thread has finished the destruction or is seen waiting for
// that free. A destruction that does not wait frees the pool record under
// the freeing thread, which AddressSanitizer then reports; one that waits
// lets the held free end first.
//
//   qz_pool_free_race race(pool);
//   std::thread t([&] { race.arm(); qz_pool_free(pool, elem); });
//   ... wait for every element, destroy the pool ...
//   race.destroy_done();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/qz_pool_test_hooks.h"

// Waits until pred() holds, at most `limit` of real time: whether it held.
template <class Pred>
bool qz_test_wait_until(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

class qz_pool_free_race {
public:
    explicit qz_pool_free_race(qz_pool_t *pool) : pool_(pool)
    {
        current_.store(this);
        qz_pool_set_test_hooks(&hooks_);
    }
    ~qz_pool_free_race()
    {
        qz_pool_set_test_hooks(nullptr);
        current_.store(nullptr);
    }
    qz_pool_free_race(const qz_pool_free_race &) = delete;
    qz_pool_free_race &operator=(const qz_pool_free_race &) = delete;

    // The calling thread's next free of the pool is held.
    void arm() { armed_.store(std::this_thread::get_id()); }
    // The destroying thread says the destruction is over.
    void destroy_done()
    {
        std::lock_guard<std::mutex> g(m_);
        done_ = true;
        cv_.notify_all();
    }
    // Whether the free was held, whether the destruction waited for it, and
    // whether the hold ran out of time (neither happened).
    bool held()
    {
        std::lock_guard<std::mutex> g(m_);
        return held_;
    }
    bool destroyer_waited()
    {
        std::lock_guard<std::mutex> g(m_);
        return waited_;
    }
    bool timed_out()
    {
        std::lock_guard<std::mutex> g(m_);
        return timed_out_;
    }

private:
    static void on_free_released(qz_pool_t *pool)
    {
        qz_pool_free_race *r = current_.load();
        // Only the pointer is compared: the record may already be gone.
        if (r == nullptr || pool != r->pool_ || r->armed_.load() != std::this_thread::get_id())
            return;
        r->armed_.store(std::thread::id());
        std::unique_lock<std::mutex> g(r->m_);
        r->held_ = true;
        r->timed_out_ = !r->cv_.wait_for(g, std::chrono::seconds(20), [r] { return r->done_ || r->waited_; });
    }
    static void on_destroy_waits(qz_pool_t *pool)
    {
        qz_pool_free_race *r = current_.load();
        if (r == nullptr || pool != r->pool_)
            return;
        std::lock_guard<std::mutex> g(r->m_);
        r->waited_ = true;
        r->cv_.notify_all();
    }

    qz_pool_t *pool_;
    std::atomic<std::thread::id> armed_{};
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false, waited_ = false, held_ = false, timed_out_ = false;
    const qz_pool_test_hooks_t hooks_{on_free_released, on_destroy_waits, nullptr};
    static inline std::atomic<qz_pool_free_race *> current_{nullptr};
};
