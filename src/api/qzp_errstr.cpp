#include "runtime/qz_error.h"
#include "stravo.h"

namespace {
// The interface's own copy of the texts (5000 to 6036), independent of the
// runtime's table so that it answers before the runtime has started.
struct errstr_row {
    int num;
    const char *str;
};

constexpr errstr_row qzp_error_texts[] = {
#define QZ_ERRTAB_ROW(num, text) {num, text},
#include "runtime/qz_errtab.inc"
#undef QZ_ERRTAB_ROW
};
constexpr int qzp_error_text_rows = QZ_ERR_LAST - QZ_ERR_FIRST + 1;
static_assert(sizeof(qzp_error_texts) / sizeof(qzp_error_texts[0]) == qzp_error_text_rows + 1);

consteval bool texts_in_order()
{
    for (int i = 0; i < qzp_error_text_rows; i++)
        if (qzp_error_texts[i].num != QZ_ERR_FIRST + i)
            return false;
    return true;
}
static_assert(texts_in_order(), "the interface's error texts are out of order");
}  // namespace

extern "C" QZP_EXPORT const char *qzp_errstr(int err)
{
    if (err < QZ_ERR_FIRST || err > QZ_ERR_LAST)
        err = QZ_ERR_FIRST;
    return qzp_error_texts[err - QZ_ERR_FIRST].str;
}
