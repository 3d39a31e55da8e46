/*
 * A background thread wakes about once a second and compares the age of the current guarded call
 * with the limit. enter() and leave() publish that call through members shared under mu_.
 */
#include "demo_watchdog.h"

#include <cstdio>
#include <unistd.h>

namespace demo {

// thread_ is the last member declared, so the mutex, condition variable and flags are constructed
// before loop() uses them.
watchdog::watchdog(unsigned seconds, std::function<void()> on_give_up)
    : seconds_(seconds), on_give_up_(std::move(on_give_up)), thread_([this] { loop(); })
{
}

watchdog::~watchdog()
{
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void watchdog::set_instance(qzp_descriptor_t inst)
{
    std::lock_guard<std::mutex> g(mu_);
    inst_ = inst;
}

void watchdog::enter(const char *what)
{
    std::lock_guard<std::mutex> g(mu_);
    what_ = what;
    // Cleared at entry, not in leave(), so the caller can still ask after a call has returned.
    cancelled_ = false;
    since_ = std::chrono::steady_clock::now();
}

void watchdog::leave()
{
    std::lock_guard<std::mutex> g(mu_);
    what_ = nullptr;
}

bool watchdog::cancelled() const
{
    std::lock_guard<std::mutex> g(mu_);
    return cancelled_;
}

void watchdog::loop()
{
    std::unique_lock<std::mutex> g(mu_);
    while (!stop_) {
        cv_.wait_for(g, std::chrono::seconds(1));
        if (stop_ || what_ == nullptr)
            continue;
        auto waited = std::chrono::steady_clock::now() - since_;
        if (!cancelled_ && waited >= std::chrono::seconds(seconds_)) {
            cancelled_ = true;
            std::fprintf(stderr, "stravo-demo: no answer from the appliance within %u s (%s): cancelling\n", seconds_,
                         what_);
            if (inst_ != 0)
                (void)qzp_reconnect_cancel(inst_);
        } else if (cancelled_ && waited >= std::chrono::seconds(2 * seconds_)) {
            // Both limits count from since_: with 30 seconds, the cancel comes at about 30 and
            // this at about 60. _exit() runs no destructors, hence the callback before it.
            std::fprintf(stderr, "stravo-demo: %s did not return after the cancel: giving up\n", what_);
            if (on_give_up_)
                on_give_up_();
            _exit(1);
        }
    }
}

}  // namespace demo
