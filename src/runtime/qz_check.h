// A consistency check whose message quotes the condition as the code's
// readers know it rather than as this file spells it (the record fields of
// the original layout): "file: func: line: !(text)".
#pragma once

#include "runtime/qz_panic.h"

#define QZ_ASSERT_AS(cond, text)                                                       \
    do {                                                                               \
        if (__builtin_expect(!(cond), 0)) {                                            \
            qz_panic_prepare();                                                        \
            qz_panic("%s: %s: %d: !(%s)", __FILE__, __func__, __LINE__, (text));       \
        }                                                                              \
    } while (0)
