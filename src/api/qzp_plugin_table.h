// The names of the entry-point table's slots ("reserved" for the two
// reserved ones), for tests and diagnostics.
#pragma once

#include "stravo.h"

extern const char *const qzp_d4_names[QZP_D4_ENTRIES];
