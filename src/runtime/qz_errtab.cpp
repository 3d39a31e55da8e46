#include "runtime/qz_error.h"

// Row i holds 5000 + i; checked once at start-up.
const qz_err_row_t Error_Table[QZ_ERR_TABLE_ROWS] = {
#define QZ_ERRTAB_ROW(num, text) {num, text},
#include "runtime/qz_errtab.inc"
#undef QZ_ERRTAB_ROW
};
