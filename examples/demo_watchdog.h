// A backup application never waits forever for an appliance: a call into
// the library that has not returned after the time limit is cancelled
// (qzp_reconnect_cancel ends the library's connect and reconnect retries
// with its own error), and one that still does not return after twice the
// limit ends the program.
#ifndef STRAVO_DEMO_WATCHDOG_H
#define STRAVO_DEMO_WATCHDOG_H

#include "stravo.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace demo {

class watchdog {
public:
    // on_give_up runs on the watchdog's thread just before it ends the
    // process (the caller's last clean-up).
    watchdog(unsigned seconds, std::function<void()> on_give_up);
    ~watchdog();
    watchdog(const watchdog &) = delete;
    watchdog &operator=(const watchdog &) = delete;

    void set_instance(qzp_descriptor_t inst);
    // Runs one library call under the limit; what names it in the message.
    template <typename F>
    int call(const char *what, F f)
    {
        enter(what);
        int rc = f();
        leave();
        return rc;
    }
    // Whether the last guarded call was cancelled.
    bool cancelled() const;
    unsigned seconds() const { return seconds_; }

private:
    void enter(const char *what);
    void leave();
    void loop();

    const unsigned seconds_;
    std::function<void()> on_give_up_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false, cancelled_ = false;
    const char *what_ = nullptr;
    std::chrono::steady_clock::time_point since_;
    qzp_descriptor_t inst_ = 0;
    std::thread thread_;
};

}  // namespace demo

#endif
