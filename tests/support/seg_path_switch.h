// A value-parameterised fixture that runs a test once per implementation
// path: Switch(enable) selects the path and returns the previous choice
// (qz_crc32c_use_hw, qz_sha1_use_shani).
#pragma once

#include <gtest/gtest.h>

template <int (*Switch)(int)> class seg_path_switch_test : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { was_ = Switch(GetParam()); }
    void TearDown() override { Switch(was_); }
    int was_ = 0;
};
