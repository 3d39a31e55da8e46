// A file's exclusive pin held on a thread of its own, as another caller's
// operation would hold it: taken before the constructor returns, given up
// by release() (or the destructor).
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/qzcl_core.h"

class qzcl_file_holder {
public:
    explicit qzcl_file_holder(qz_int32_t dfd)
        : thread_([this, dfd] {
              qzcl_file_t *f = nullptr;
              qz_err_t *err = qzcl_get_file_excl(dfd, &f);
              EXPECT_EQ(err, nullptr);
              std::unique_lock<std::mutex> l(mu_);
              step_ = 1;
              cv_.notify_all();
              cv_.wait(l, [&] { return step_ == 2; });
              l.unlock();
              if (err == nullptr)
                  qzcl_put_file_excl(f);
          })
    {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return step_ == 1; });
    }
    void release()
    {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> l(mu_);
            step_ = 2;
            cv_.notify_all();
        }
        thread_.join();
    }
    ~qzcl_file_holder() { release(); }
    qzcl_file_holder(const qzcl_file_holder &) = delete;
    qzcl_file_holder &operator=(const qzcl_file_holder &) = delete;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int step_ = 0;
    std::thread thread_;  // last: it starts once the rest is made
};
