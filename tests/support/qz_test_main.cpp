#include <gtest/gtest.h>

// Death tests fork a process that may hold locks of other threads; the
// thread-safe style re-executes the binary instead.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
