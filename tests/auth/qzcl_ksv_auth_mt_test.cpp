// Client nonces made on many threads at once: the process-wide counter is
// seeded once and read and raised only atomically, so every nonce differs.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/qzcl_ksv_auth.h"

namespace {

TEST(QzclKsvAuthMt, NoncesOfManyThreadsDiffer)
{
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kEach; i++) {
                unsigned char n[32];
                if (qzcl_ksv_auth_generate_clnt_nonce(n) == nullptr)
                    made[t].emplace_back(reinterpret_cast<char *>(n), sizeof(n));
            }
        });
    }
    for (auto &t : threads) t.join();
    std::set<std::string> all;
    for (const auto &v : made) {
        EXPECT_EQ(v.size(), static_cast<size_t>(kEach));
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
