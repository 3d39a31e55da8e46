// The runtime, started once for the whole of a transport test program and
// shut down after its last test.  Include it in one source of a program.
#pragma once

#include <gtest/gtest.h>

#include "support/qz_time_fake.h"

namespace {

class RuntimeEnv : public ::testing::Environment {
public:
    void SetUp() override { qz_test_runtime_init(); }
    void TearDown() override { qz_test_runtime_shutdown(); }
};
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new RuntimeEnv);

}  // namespace
