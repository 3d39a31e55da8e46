#include "runtime/qz_async.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/qz_init.h"

// Let the sanitizers' allocators report exhaustion as null, as the C
// library's does, so the engine's failure paths run under them too.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

class QzAsync : public testing::Test {
protected:
    void SetUp() override
    {
        qz_cycles_set_per_msec(1000000);
        qz_init("qz_async_test");
    }
    void TearDown() override { qz_shutdown(); }
};

// The worker table for the largest concurrency (over a terabyte) cannot be
// had: creation gives back what it took and returns null, with or without a
// task queue, and the next engine is made as usual.
TEST_F(QzAsync, CreationThatRunsOutOfMemoryReturnsNull)
{
    // A system that promises any amount of memory would hand the table out
    // and then start that many threads.
    if (void *probe = std::malloc(size_t{0xFFFFFFFFu} * sizeof(qz_async_worker_t))) {
        std::free(probe);
        GTEST_SKIP() << "this system grants a terabyte allocation";
    }
    for (qz_bool_t taskq : {QZ_FALSE, QZ_TRUE}) {
        qz_async_params_t huge{"too many workers", 4, 0xFFFFFFFFu, QZ_FALSE, 0, taskq};
        EXPECT_EQ(qz_async_create(&huge), nullptr) << "taskq " << taskq;
    }
    qz_async_params_t fine{"fine", 4, 0, QZ_FALSE, 0, QZ_FALSE};
    qz_async_t *e = qz_async_create(&fine);
    ASSERT_NE(e, nullptr);
    qz_async_destroy(e);
}

} // namespace
