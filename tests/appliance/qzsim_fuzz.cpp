// libFuzzer entry: arbitrary bytes as a call to each procedure of the
// simulated appliance (layout in qzsim_fuzz_harness.h).
#include "appliance/qzsim_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static qzsim::fuzz_target target;
    if (!target.run(data, size))
        __builtin_trap();
    return 0;
}
