/*
 * Checks the runtime's bounded string copy and its allocation calls against the real C allocator
 * and page protection. Ordinary cases compare returned pointers, bytes and alignment, then release
 * each block through the matching free call. Broken preconditions and the fail-hard path are run
 * as death tests, whose statement dies in a child process while the parent matches the message it
 * printed.
 */
#include "runtime/qz_alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

// Let the sanitizers' allocators report exhaustion as null, as the C
// library's does, so the null paths are tested under them too.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

// Half the size range is more than an allocator can grant, yet leaves room for rounding up without
// wrapping to a small number.
constexpr size_t kImpossible = SIZE_MAX / 2;

TEST(SafeStrncpy, CopiesBoundedAndAlwaysTerminates)
{
    struct Case {
        const char *src;
        size_t size;
        const char expect[4];
    } cases[] = {
        {"abcdef", 4, {'a', 'b', 'c', 0}},
        {"", 4, {0, 0, 0, 0}},
        {"ab", 4, {'a', 'b', 0, 0}},
        {"abcdef", 1, {0, 'x', 'x', 'x'}},
    };
    for (const Case &c : cases) {
        char dst[4];
        // The 'x' fill shows which bytes were written: "ab" with size 4 must zero the whole tail,
        // while size 1 writes only the terminator and leaves three 'x'.
        std::memset(dst, 'x', sizeof(dst));
        EXPECT_EQ(qz_safe_strncpy(dst, c.src, c.size), dst);
        EXPECT_EQ(std::memcmp(dst, c.expect, sizeof(dst)), 0) << c.src << " " << c.size;
    }
}

TEST(SafeStrncpyDeath, SizeZeroStops)
{
    char d[1];
    EXPECT_DEATH(qz_safe_strncpy(d, "a", 0), ": n < 1");
}

TEST(Alloc, TrackedBlocksArePlainBlocksWithDebuggingOff)
{
    EXPECT_EQ(qz_malloc_padded_size(100, 8), 100u);
    char *p = static_cast<char *>(qz_malloc(100, QZ_MTYPE_BUF));
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, 100);
    qz_free(p);
    qz_free(nullptr);
    char *s = qz_strdup("copy me");
    EXPECT_STREQ(s, "copy me");
    qz_free(s);
    EXPECT_EQ(qz_strdup(nullptr), nullptr);
}

TEST(Alloc, FailuresGiveNullUnlessFailHard)
{
    EXPECT_EQ(qz_malloc(kImpossible, QZ_MTYPE_BUF), nullptr);
    EXPECT_EQ(qz_calloc(SIZE_MAX / 4, 8, QZ_MTYPE_BUF), nullptr);  // count * size overflows
    auto *z = static_cast<unsigned char *>(qz_calloc(16, 4, QZ_MTYPE_BUF));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(z[i], 0);
    qz_free(z);
}

TEST(AllocDeath, FailHardStopsNamingTheCaller)
{
    // The pattern demands this test's own file name, so the report must carry the call site, not
    // the allocator's source.
    EXPECT_DEATH(qz_malloc_failhard(kImpossible, QZ_MTYPE_BUF),
                 "Malloc returned null: file .*qz_alloc_test.cpp, line [0-9]+, size [0-9]+");
}

TEST(Alloc, AlignedZones)
{
    size_t page = _qz_get_system_page_size();
    EXPECT_GE(page, 4096u);
    EXPECT_EQ(page & (page - 1), 0u);
    void *z = qz_numa_malloc_aligned_pc(1000, 64, __FILE__, __LINE__, __func__, -1, QZ_MTYPE_BUF, 0, nullptr, 0,
                                        nullptr, nullptr);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(z) % 64, 0u);
    qz_numa_free_aligned(z, 64, 1000, 0);
    // With 0 instead of -1 after the function name, the block is page aligned though only 64 was
    // asked, and is freed as a whole page, not 10 bytes.
    z = qz_numa_malloc_aligned_pc(10, 64, __FILE__, __LINE__, __func__, 0, QZ_MTYPE_BUF, 0, nullptr, 0, nullptr,
                                  nullptr);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(z) % page, 0u);
    qz_numa_free_aligned(z, page, page, 0);
    EXPECT_EQ(qz_numa_malloc_aligned_pc(64, 48, __FILE__, __LINE__, __func__, -1, QZ_MTYPE_BUF, 0, nullptr, 0,
                                        nullptr, nullptr),
              nullptr);
}

TEST(AllocDeath, ZoneAlignmentThatDoesNotDivideThePageStops)
{
    // For 3, a 4096-byte page leaves remainder 1. Zero must end in the same message, though a
    // remainder by zero is undefined in C++.
    for (size_t alignment : {size_t{0}, size_t{3}})
        EXPECT_DEATH(qz_numa_malloc_aligned_pc(64, alignment, __FILE__, __LINE__, __func__, 0, QZ_MTYPE_BUF, 0,
                                               nullptr, 0, nullptr, nullptr),
                     "!\\(\\(sys_page_size % alignment\\) == 0\\)")
            << alignment;
}

}  // namespace

#include <sys/mman.h>

namespace {

TEST(Alloc, PageProtectionIsTheSystemsOwn)
{
    size_t page = _qz_get_system_page_size();
    void *z = qz_numa_malloc_aligned_pc(page, page, __FILE__, __LINE__, __func__, -1, QZ_MTYPE_BUF, 0, nullptr, 0,
                                        nullptr, nullptr);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(_qz_memprot_internal(z, page, PROT_READ), 0);
    // Write access has to return before the store below and before the block goes back to the
    // allocator.
    EXPECT_EQ(_qz_memprot_internal(z, page, PROT_READ | PROT_WRITE), 0);
    static_cast<char *>(z)[0] = 1;
    qz_numa_free_aligned(z, page, page, 0);
}

}  // namespace
