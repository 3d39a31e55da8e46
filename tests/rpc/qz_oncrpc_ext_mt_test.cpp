// Extended record streams are made, used and destroyed on many threads at
// once: the registry that ties a stream to its staging areas is shared.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "rpc/qz_oncrpc_ext.h"

namespace {

struct sink {
	char *area = nullptr;
	u_int pre = 0;
	bool inside = true;
	size_t bytes = 0;
};

int sink_write(void *h, void *buf, int len)
{
	auto *s = static_cast<sink *>(h);
	// The bytes handed over must start exactly pre bytes into the send area, so a stream that got
	// another stream's area clears the flag.
	if (static_cast<char *>(buf) != s->area + s->pre)
		s->inside = false;
	s->bytes += static_cast<size_t>(len);
	return len;
}

TEST(QzOncrpcExtMt, StreamsOnManyThreadsKeepTheirOwnStagingAreas)
{
	constexpr int kThreads = 8;
	constexpr int kRounds = 200;
	std::vector<std::thread> threads;
	// Each thread touches its own element, so the counters need no lock, and the joins come before
	// they are read.
	std::vector<int> failures(kThreads, 0);
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([t, &failures] {
			for (int r = 0; r < kRounds; r++) {
				sink s;
				XDR x;
				// The room before the buffer differs by thread, 64 to 71 bytes, so a mixed-up area
				// also shows in ss.
				u_int pre = 64 + static_cast<u_int>(t);
				if (!xdrrec_ext_create(&x, 1024, pre, 32, 0, 0, 0, &s, nullptr, sink_write)) {
					failures[t]++;
					continue;
				}
				char *ra;
				u_int ss, rs;
				xdrrec_ext_get_staging_areas(&x, &s.area, &ss, &ra, &rs);
				s.pre = pre;
				u_int v = static_cast<u_int>(r);
				if (!xdr_u_int(&x, &v) || !xdrrec_endofrecord(&x, TRUE) ||
				    ss != pre + 1024 + 32)
					failures[t]++;
				xdr_destroy(&x);
				// Eight bytes are the 4-byte record mark plus one 4-byte integer.
				if (!s.inside || s.bytes != 8)
					failures[t]++;
			}
		});
	}
	for (auto &th : threads)
		th.join();
	for (int t = 0; t < kThreads; t++)
		EXPECT_EQ(failures[t], 0) << t;
}

} // namespace
