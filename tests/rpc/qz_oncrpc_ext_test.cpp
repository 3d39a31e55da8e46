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

struct areas {
	char *send = reinterpret_cast<char *>(1); // not what the call leaves
	u_int send_size = 1;
	char *recv = reinterpret_cast<char *>(1);
	u_int recv_size = 1;
};

areas staging_of(XDR *x)
{
	areas a;
	xdrrec_ext_get_staging_areas(x, &a.send, &a.send_size, &a.recv, &a.recv_size);
	return a;
}

TEST(QzOncrpcExt, CallbacksSeeTheirBufferInsideTheStagingArea)
{
	peer p;
	XDR out;
	ASSERT_TRUE(xdrrec_ext_create(&out, 8192, 1104, 512, 0, 0, 0, &p, nullptr, peer_write));
	areas a = staging_of(&out);
	char *send_area = a.send;
	ASSERT_NE(send_area, nullptr);
	EXPECT_EQ(a.send_size, 1104u + 8192u + 512u);
	EXPECT_EQ(a.recv, nullptr);
	EXPECT_EQ(a.recv_size, 0u);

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
	a = staging_of(&in);
	EXPECT_EQ(a.send, nullptr);
	ASSERT_NE(a.recv, nullptr);
	EXPECT_EQ(a.recv_size, 80u + 4096u + 512u);
	in.x_op = XDR_DECODE;
	ASSERT_TRUE(xdrrec_skiprecord(&in));
	u_int got = 0;
	ASSERT_TRUE(xdr_u_int(&in, &got));
	EXPECT_EQ(got, v);
	ASSERT_FALSE(p.bufs.empty());
	EXPECT_EQ(p.bufs[0], a.recv + 80);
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
	areas a = staging_of(&orig);
	ASSERT_NE(a.send, nullptr);
	ASSERT_NE(a.recv, nullptr);
	XDR copy = orig;
	std::memset(&orig, 0, sizeof(orig));
	areas c = staging_of(&copy);
	EXPECT_EQ(c.send, a.send);
	EXPECT_EQ(c.send_size, a.send_size);
	EXPECT_EQ(c.recv, a.recv);
	EXPECT_EQ(c.recv_size, a.recv_size);
	u_int v = 7;
	ASSERT_TRUE(xdr_u_int(&copy, &v));
	ASSERT_TRUE(xdrrec_endofrecord(&copy, TRUE));
	ASSERT_EQ(p.bufs.size(), 1u);
	EXPECT_EQ(p.bufs[0], a.send + 1104);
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
	areas a = staging_of(&x);
	EXPECT_EQ(a.send, nullptr);
	EXPECT_EQ(a.send_size, 0u);
	EXPECT_EQ(a.recv, nullptr);
	EXPECT_EQ(a.recv_size, 0u);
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
