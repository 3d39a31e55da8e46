// Every record of the protocol decoded from hostile bytes: truncated forms,
// random words biased towards counts and discriminants, and plain noise.
// Nothing may crash, leak, over-allocate or fail to re-encode what decoded
// (the sanitizer pass checks the memory side).
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "ksv_decode_harness.h"

using ksv_harness::k_nrecords;
using ksv_harness::k_records;

namespace {

TEST(KsvDecode, TableHoldsEveryRecordOfEveryStub)
{
	std::set<std::string> results, args;
	for (const auto &r : k_records)
		(r.result ? results : args).insert(r.name);
	EXPECT_EQ(results.size() + args.size(), k_nrecords);
	for (const char *name : {"GETATTR3res", "READ3res", "READDIRPLUS3res", "mountres3", "nfsstat3",
				 "QZP_RECV_REFS3res", "QZP_MDTAG_OPS3res", "HA_INFO3res",
				 "QZP_LOCATION_LOOKUP3res", "KSVQUERYSEC3res", "QZP_GET_FISL_CONFIG3res"})
		EXPECT_TRUE(results.count(name)) << name;
	for (const char *name : {"QZP_LOG3args", "QZP_SEND_FISL_LOG3args", "dirpath", "READ3args"})
		EXPECT_TRUE(args.count(name)) << name;
}

TEST(KsvDecode, EveryPrefixOfAValidFormDecodesOrFailsCleanly)
{
	for (const auto &r : k_records) {
		SCOPED_TRACE(r.name);
		// A zeroed record's wire form, and one with discriminants and
		// booleans set to 1 so that more arms are taken.
		for (std::uint8_t fill : {0x00, 0x01}) {
			std::vector<std::uint8_t> in(4096, 0);
			for (size_t i = 3; i < in.size(); i += 4)
				in[i] = fill;
			for (size_t n = 0; n <= 600; n += 4)
				ksv_harness::decode_record(r, in.data(), n);
		}
	}
}

TEST(KsvDecode, HostileWordsNeverBreakDecoding)
{
	static const std::uint32_t words[] = {0, 1, 2, 3, 4, 5, 17, 64, 65, 255, 256, 1024, 4096,
					      65535, 65536, 12288, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
	std::mt19937 rng(20261226);
	std::uniform_int_distribution<int> pick(0, sizeof(words) / sizeof(words[0]) - 1);
	std::uniform_int_distribution<int> len(0, 1024);
	std::uniform_int_distribution<int> byte(0, 255);
	for (const auto &r : k_records) {
		SCOPED_TRACE(r.name);
		for (int round = 0; round < 150; round++) {
			std::vector<std::uint8_t> in(static_cast<size_t>(len(rng)) & ~size_t{3});
			bool noise = round % 5 == 4;
			for (size_t i = 0; i < in.size(); i += 4) {
				std::uint32_t w = noise ? static_cast<std::uint32_t>(byte(rng)) << 24 |
							     static_cast<std::uint32_t>(byte(rng))
							: words[pick(rng)];
				in[i] = static_cast<std::uint8_t>(w >> 24);
				in[i + 1] = static_cast<std::uint8_t>(w >> 16);
				in[i + 2] = static_cast<std::uint8_t>(w >> 8);
				in[i + 3] = static_cast<std::uint8_t>(w);
			}
			ksv_harness::decode_record(r, in.data(), in.size());
		}
	}
}

} // namespace
