// Virtual synthetics on the whole library against the simulated appliance:
// the appliance copies the base's bytes into the target itself, so the
// target read back there shows whether the extents went where they belong.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

#include "appliance/qzsim_vendor.h"
#include "core/qzcl_ha.h"
#include "core/qzcl_write.h"
#include "support/qzcl_core_sim.h"

namespace {
// The 64-bit type keeps products such as 3 * MiB / 4, which is 786432, in 64 bits.
constexpr qz_uint64_t MiB = 1048576;

class IncludeSim : public qzcl_core_sim {
protected:
    IncludeSim() { sim_.make_su = true; }
};

TEST_F(IncludeSim, ExtentsOfTheBaseLandInTheTarget)
{
    connect(60);
    const std::string base_bytes = seeded_bytes(2 * MiB, 3);
    make_file("base", base_bytes);
    qz_int32_t base = -1, target = -1;
    ASSERT_EQ(qzcl_open(cd_, "su1/base", 0, 0644, 0, &base), nullptr);
    ASSERT_EQ(qzcl_open(cd_, "su1/t", 1u | QZCL_O_ASYNC | QZCL_O_CREAT, 0644, 0, &target), nullptr);
    // Each extent is an offset in the base and a length. They are out of order, and the third lies
    // inside the second, so the target shows whether they are packed in the order given: they
    // start at 0, 65536 and 851968 and end at 864313.
    qzp_extent e[3] = {{MiB, 65536}, {0, 3 * MiB / 4}, {5000, 12345}};
    qz_uint64_t did = 0;
    qz_err_t *err = qzcl_include(base, target, 0, 0, 3, e, 0, 0, &did);
    ASSERT_EQ(err, nullptr) << qz_errstr(err) << "\n" << call_log();
    EXPECT_EQ(did, 65536u + 3 * MiB / 4 + 12345u);
    // All three extents must travel in a single call.
    EXPECT_EQ(calls_of(55, "extents", "3"), 1);
    EXPECT_EQ(calls_of(55, "flags", std::to_string(0x48 | 0x100)), 1) << "the include stream first\n" << call_log();
    // The target is closed before its bytes are read back on the appliance.
    EXPECT_EQ(qzcl_close(target), nullptr);
    EXPECT_EQ(qzcl_close(base), nullptr);
    std::string held;
    ASSERT_TRUE(content("t", &held));
    const std::string want = base_bytes.substr(MiB, 65536) + base_bytes.substr(0, 3 * MiB / 4) +
                             base_bytes.substr(5000, 12345);
    EXPECT_EQ(held.size(), want.size());
    EXPECT_TRUE(held == want) << "the target's bytes differ from the base's extents";
}

// The extent is valid in both calls, so the error 5008 comes only from using one file as both
// source and target, or from the null result pointer. No call 55 may have been sent by then.
TEST_F(IncludeSim, ArgumentChecksComeBeforeAnyCall)
{
    connect(60);
    make_file("base", std::vector<std::uint8_t>(4096, 1));
    qz_int32_t base = -1, target = -1;
    ASSERT_EQ(qzcl_open(cd_, "su1/base", 0, 0644, 0, &base), nullptr);
    ASSERT_EQ(qzcl_open(cd_, "su1/t", 1u | QZCL_O_ASYNC | QZCL_O_CREAT, 0644, 0, &target), nullptr);
    qzp_extent e[1] = {{0, 4096}};
    qz_uint64_t did = 0;
    EXPECT_EQ(qz_errno(qzcl_include(target, target, 0, 0, 1, e, 0, 0, &did)), 5008);
    EXPECT_EQ(qz_errno(qzcl_include(base, target, 0, 0, 1, e, 0, 0, nullptr)), 5008);
    EXPECT_EQ(calls_of(55), 0);
    EXPECT_EQ(qzcl_close(target), nullptr);
    EXPECT_EQ(qzcl_close(base), nullptr);
}
} // namespace
