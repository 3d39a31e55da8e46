// The RPC runtime layer beside libtirpc: extended record streams whose
// callbacks see their buffer inside a staging area, transport registration,
// start/end and the panic report.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rpc/qz_oncrpc_ext.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

struct peer {
	std::vector<char> wire;    // what the stream wrote
	size_t read_at = 0;        // next byte handed to the stream
	std::vector<char *> bufs;  // buffers the callbacks saw
	std::vector<int> lens;
};

int peer_write(void *h, void *buf, int len)
{
	auto *p = static_cast<peer *>(h);
	p->bufs.push_back(static_cast<char *>(buf));
	p->lens.push_back(len);
	p->wire.insert(p->wire.end(), static_cast<char *>(buf), static_cast<char *>(buf) + len);
	return len;
}

int peer_read(void *h, void *buf, int len)
{
	auto *p = static_cast<peer *>(h);
	p->bufs.push_back(static_cast<char *>(buf));
	int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(len), p->wire.size() - p->read_at));
	if (n == 0)
		return -1;
	std::memcpy(buf, p->wire.data() + p->read_at, static_cast<size_t>(n));
	p->read_at += static_cast<size_t>(n);
	return n;
}

TEST(QzOncrpcExt, CallbacksSeeTheirBufferInsideTheStagingArea)
{
	peer p;
	XDR out;
	ASSERT_TRUE(xdrrec_ext_create(&out, 8192, 1104, 512, 0, 0, 0, &p, nullptr, peer_write));
	char *send_area, *recv_area;
	u_int send_size, recv_size;
	xdrrec_ext_get_staging_areas(&out, &send_area, &send_size, &recv_area, &recv_size);
	ASSERT_NE(send_area, nullptr);
	EXPECT_EQ(send_size, 1104u + 8192u + 512u);
	EXPECT_EQ(recv_area, nullptr);
	EXPECT_EQ(recv_size, 0u);

	u_int v = 0xA1B2C3D4;
	ASSERT_TRUE(xdr_u_int(&out, &v));
	ASSERT_TRUE(xdrrec_endofrecord(&out, TRUE));
	ASSERT_EQ(p.bufs.size(), 1u);
	EXPECT_EQ(p.bufs[0], send_area + 1104); // room before and after the bytes
	ASSERT_EQ(p.lens[0], 8);
	EXPECT_EQ(static_cast<unsigned char>(p.wire[0]), 0x80); // last-fragment mark
	EXPECT_EQ(p.wire[3], 4);
	xdr_destroy(&out);

	XDR in;
	p.bufs.clear();
	ASSERT_TRUE(xdrrec_ext_create(&in, 0, 0, 0, 4096, 80, 512, &p, peer_read, nullptr));
	xdrrec_ext_get_staging_areas(&in, &send_area, &send_size, &recv_area, &recv_size);
	EXPECT_EQ(send_area, nullptr);
	ASSERT_NE(recv_area, nullptr);
	EXPECT_EQ(recv_size, 80u + 4096u + 512u);
	in.x_op = XDR_DECODE;
	ASSERT_TRUE(xdrrec_skiprecord(&in));
	u_int got = 0;
	ASSERT_TRUE(xdr_u_int(&in, &got));
	EXPECT_EQ(got, v);
	ASSERT_FALSE(p.bufs.empty());
	EXPECT_EQ(p.bufs[0], recv_area + 80);
	xdr_destroy(&in);
}

TEST(QzOncrpcExt, ACopyOfTheStreamIsTheSameStreamAndDestroysIt)
{
	// A stream copied by value (as a handle that keeps its XDR in a record
	// of its own does) is still the extended stream: it finds its staging
	// areas, and destroying it releases the record stream and the areas.
	peer p;
	XDR orig;
	ASSERT_TRUE(xdrrec_ext_create(&orig, 8192, 1104, 512, 4096, 80, 512, &p, peer_read, peer_write));
	char *send_area, *recv_area;
	u_int send_size, recv_size;
	xdrrec_ext_get_staging_areas(&orig, &send_area, &send_size, &recv_area, &recv_size);
	XDR copy = orig;
	std::memset(&orig, 0, sizeof(orig));
	char *sa = nullptr, *ra = nullptr;
	u_int ss = 0, rs = 0;
	xdrrec_ext_get_staging_areas(&copy, &sa, &ss, &ra, &rs);
	EXPECT_EQ(sa, send_area);
	EXPECT_EQ(ss, send_size);
	EXPECT_EQ(ra, recv_area);
	EXPECT_EQ(rs, recv_size);
	u_int v = 7;
	ASSERT_TRUE(xdr_u_int(&copy, &v));
	ASSERT_TRUE(xdrrec_endofrecord(&copy, TRUE));
	ASSERT_EQ(p.bufs.size(), 1u);
	EXPECT_EQ(p.bufs[0], send_area + 1104);
	xdr_destroy(&copy);
	std::memset(&copy, 0, sizeof(copy)); // no pointer to the stream left
#if defined(__SANITIZE_ADDRESS__)
	EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST(QzOncrpcExt, PlainStreamsHaveNoStagingArea)
{
	peer p;
	XDR x;
	xdrrec_create(&x, 0, 0, &p, peer_read, peer_write);
	char *sa = reinterpret_cast<char *>(1), *ra = reinterpret_cast<char *>(1);
	u_int ss = 1, rs = 1;
	xdrrec_ext_get_staging_areas(&x, &sa, &ss, &ra, &rs);
	EXPECT_EQ(sa, nullptr);
	EXPECT_EQ(ss, 0u);
	EXPECT_EQ(ra, nullptr);
	EXPECT_EQ(rs, 0u);
	xdr_destroy(&x);
}

int fd_in_range(int fd)
{
	return fd >= 4096;
}

TEST(QzOncrpcExt, RuntimeStartEndRegistrationAndPanicReport)
{
	EXPECT_EQ(rpc_nt_init(), 0);
	ct_custom_xport_t cb{};
	cb.fd_in_range = fd_in_range;
	EXPECT_EQ(Ct_custom_xport_init(&cb), 0);
	ASSERT_NE(Ct_custom_xport_get(), nullptr);
	EXPECT_EQ(Ct_custom_xport_get()->fd_in_range, fd_in_range);
	EXPECT_EQ(Ct_custom_xport_init(nullptr), 0);
	EXPECT_EQ(Ct_custom_xport_get(), nullptr);
	EXPECT_EQ(rpc_nt_exit(), 0);

	testing::internal::CaptureStderr();
	nt_panic_report("qz_x.cpp: f: 12: !(a == b)\n");
	nt_panic_report(nullptr);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "qz_x.cpp: f: 12: !(a == b)\n");
}

} // namespace
