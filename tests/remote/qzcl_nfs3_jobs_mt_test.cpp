// "qzcl cache mutex" while a clone with FORCE and a remote file operation
// wait for the appliance: another thread takes it (a lookup would), and
// the clean-up after the call still happens.
#include <atomic>
#include <thread>

#include "remote/qzcl_nfs3_jobs_fixture.h"

namespace {

class JobsMtTest : public JobsTest {
public:
    // Runs fn on a thread while the appliance holds the reply of proc; true
    // when the cache mutex could be taken meanwhile.
    template <typename F>
    bool cache_free_during(std::uint32_t proc, F fn, qz_err_t **err)
    {
        const int rule = srv->add_rule(qzsim::fault_rule().call(qzsim::NFS_PROG, proc).first(1).hold());
        std::atomic<bool> done{false};
        std::thread t([&] {
            *err = fn();
            if (*err != nullptr)
                *err = qz_err_fmt(qz_errno(*err), "%s", qz_errstr(*err));
            done = true;
        });
        // The reply is held only once the call is in: until then there is
        // nothing to observe.
        for (long spins = 0; srv->held_replies(rule) == 0 && spins < 200000000L; spins++)
            std::this_thread::yield();
        bool taken = false;
        if (srv->held_replies(rule) == 1) {
            taken = jobs_core::cache_mu.try_lock();
            if (taken)
                jobs_core::cache_mu.unlock();
        }
        srv->release(rule);
        t.join();
        EXPECT_TRUE(done.load());
        return taken;
    }
};

TEST_F(JobsMtTest, the_cache_mutex_is_free_while_an_overwriting_clone_waits)
{
    make_file("src", text(100));
    make_file("dst", {1});
    char key[256];
    qz_err_t *err = nullptr;
    EXPECT_TRUE(cache_free_during(
        NFSPROC3_QZP_CLONE_START,
        [&] { return qzcl_clone_start(0, "t/src", "t/dst", QZCL_CLONE_FLAG_FORCE, key, sizeof key); }, &err));
    EXPECT_EQ(err, nullptr) << msg(err);
    EXPECT_EQ(jobs_core::cache_locks, 1);
    EXPECT_EQ(jobs_core::flushes, 1);
}

TEST_F(JobsMtTest, the_cache_mutex_is_free_while_a_remote_file_operation_waits)
{
    make_file("local", {1});
    qzcl_remote_fileop_args_t a{};
    qz_safe_strncpy(a.local_path, "t/local", sizeof a.local_path);
    qzcl_remote_fileop_result_t res{};
    qz_err_t *err = nullptr;
    EXPECT_TRUE(cache_free_during(NFSPROC3_QZP_REMFILEOPS, [&] { return qzcl_remote_fileop(0, &a, &res); }, &err));
    EXPECT_EQ(err, nullptr) << msg(err);
}

}  // namespace
