/*
 * Checks that the bounded append writes no more than the room it is given, terminator included,
 * and that the bounded length stops at its maximum.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/qz_alloc.h"

namespace {

TEST(SafeStrncat, AppendsWithinTheRoomLeft)
{
    struct Case {
        const char *start;
        const char *add;
        size_t buf;
        const char *want;
    } cases[] = {
        {"ab", "cd", 8, "abcd"},
        {"ab", "cdefghij", 8, "abcdefg"},  // cut: the terminator at byte 7
        {"abcdefg", "x", 8, "abcdefg"},     // one byte left: the terminator only
        {"", "xyz", 4, "xyz"},
    };
    for (const auto &c : cases) {
        char buf[16];
        std::memset(buf, '#', sizeof(buf));
        std::strcpy(buf, c.start);
        // The last argument is the room from the old terminator on, not the buffer size: "ab" in 8
        // bytes leaves 6, five characters and a terminator.
        qz_safe_strncat(buf, c.add, c.buf - std::strlen(c.start));
        EXPECT_STREQ(buf, c.want) << c.start << "+" << c.add;
        EXPECT_EQ(buf[c.buf], '#');  // nothing past the buffer
    }
    char full[4] = "abc";
    qz_safe_strncat(full, "x", 0);  // room 0 writes nothing
    EXPECT_STREQ(full, "abc");
}

TEST(SafeStrnlen, StopsAtTheMaximum)
{
    EXPECT_EQ(qz_strnlen("abcdef", 3), 3u);
    EXPECT_EQ(qz_strnlen("ab", 3), 2u);
    EXPECT_EQ(qz_strnlen(nullptr, 3), 0u);
    // With no terminator in the array, only the maximum can end the scan.
    const char unterminated[2] = {'a', 'b'};
    EXPECT_EQ(qz_strnlen(unterminated, 2), 2u);
}

}  // namespace
