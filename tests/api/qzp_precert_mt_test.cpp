/*
 * Loads one fault line from memory, prepares the fault tables and then has eight threads ask for
 * the fault of id 21 (QZP_WRITE) together. The totals are read only after all threads have joined.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/qzp_precert.h"
#include "qzp_api_test_env.h"

namespace {

using qzp_test::ApiTest;

// A ONE_SHOT fault is decided under the harness mutex: threads calling at
// once get exactly one injected error.
TEST_F(ApiTest, OneShotInjectsOnceAcrossThreads)
{
    char tmpl[] = "/tmp/qzp_precert_mt_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string text = "[ERROR_INJECTION]\n1\n[QZP_WRITE] [QZ_ERR_IO] [ON_OCCURRENCE] = [1] [ONE_SHOT]\n";
    FILE *f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    qzppc_load_stream(f, tmpl);
    std::fclose(f);
    // The tables are prepared after the load and before the first thread starts.
    qzppc_init_fault_tables();
    std::atomic<int> injected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; i++)
                if (qzppc_inject_error_full(21) != nullptr)
                    injected++;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(injected.load(), 1);
    // Calls are counted whether they inject or not: 8 threads of 200 calls make 1600, and a lost
    // update would leave fewer.
    EXPECT_EQ(qzppc_fault(21)->calls, 1600u);
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
