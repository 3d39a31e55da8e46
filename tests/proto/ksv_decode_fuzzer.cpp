// libFuzzer target: arbitrary bytes decoded as every record of the protocol.
#include "ksv_decode_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
	ksv_harness::decode_selected(data, size);
	return 0;
}
