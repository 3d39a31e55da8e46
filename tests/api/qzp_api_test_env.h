// A started runtime and an empty descriptor table around each test, and a
// log callback that keeps the lines logged.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/qzp_dt.h"
#include "qzp_test_lines.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"

namespace qzp_test {

// What the runtime's client log callback was given.
struct LogCapture : KeptLines<LogCapture> {
    static void cb(int level, const char *line) { keep(level, line); }
    // A line logged at that level ending in text.
    static bool has(int level, const std::string &text)
    {
        std::lock_guard<std::mutex> g(mu());
        std::string head = std::to_string(level) + ":";
        for (const auto &l : lines())
            if (l.rfind(head, 0) == 0 && l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0)
                return true;
        return false;
    }
};

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qz_init("qzp_test"), 0);
        _qzp_dt_init();
        LogCapture::clear();
        qz_log_client_register_cbfn(LogCapture::cb);
    }
    void TearDown() override
    {
        qz_log_client_deregister_cbfn(LogCapture::cb);
        _qzp_dt_shutdown();
        qz_shutdown();
    }
};

}  // namespace qzp_test
