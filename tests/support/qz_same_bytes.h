// Byte strings compared without printing them whole: a failure tells the
// sizes and the first difference.
#pragma once

#include <gtest/gtest.h>

#include <string>

inline testing::AssertionResult same_bytes(const std::string &got, const std::string &want)
{
    if (got == want)
        return testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    return testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", first difference at "
                                       << i;
}
