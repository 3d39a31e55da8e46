// Segment references coded through a record stream whose buffer is smaller
// than a list: references that fit the buffer are coded in place, those
// that cross its end unit by unit; both give the same bytes as a memory
// stream, and decode back to the same references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ksv_test_util.h"
#include "proto/ksv_common.h"

using namespace ksv_test;

namespace {

struct pipe_buf {
	bytes data;
	size_t at = 0;
};

int write_pipe(void *h, void *buf, int len)
{
	auto *p = static_cast<pipe_buf *>(h);
	const auto *b = static_cast<const std::uint8_t *>(buf);
	p->data.insert(p->data.end(), b, b + len);
	return len;
}

int read_pipe(void *h, void *buf, int len)
{
	auto *p = static_cast<pipe_buf *>(h);
	const size_t n = std::min(static_cast<size_t>(len), p->data.size() - p->at);
	if (n == 0)
		return -1;
	std::memcpy(buf, p->data.data() + p->at, n);
	p->at += n;
	return static_cast<int>(n);
}

std::vector<seg_ref_t> sample_refs(size_t n)
{
	std::vector<seg_ref_t> v(n);
	for (size_t i = 0; i < n; i++) {
		v[i].size = static_cast<qz_uint16_t>(1 + i * 977);
		v[i].type = static_cast<qz_uint8_t>(i % 3);
		v[i].flags = static_cast<qz_uint8_t>(0x08 | (i % 4));
		for (size_t k = 0; k < sizeof(v[i].fp.digest); k++)
			v[i].fp.digest[k] = static_cast<qz_uint8_t>(i * 31 + k * 7);
		v[i].fp.chksum = static_cast<qz_uint32_t>(0x9E3779B9u * (i + 1));
	}
	return v;
}

// The record's bytes without its fragment headers.
bytes strip_marks(const bytes &rec)
{
	bytes out;
	for (size_t at = 0; at + 4 <= rec.size();) {
		const std::uint32_t mark = static_cast<std::uint32_t>(rec[at]) << 24 | rec[at + 1] << 16 |
					   rec[at + 2] << 8 | rec[at + 3];
		const size_t len = mark & 0x7FFFFFFFu;
		out.insert(out.end(), rec.begin() + static_cast<long>(at + 4),
			   rec.begin() + static_cast<long>(at + 4 + len));
		at += 4 + len;
	}
	return out;
}

TEST(KsvXdrSegRefStream, ReferencesAcrossBufferEndsCodeAsInMemory)
{
	// Buffers of 100 and 400 bytes: a 36-byte reference often crosses
	// their ends; one of 64 KiB holds the whole list.
	for (u_int bufsize : {100u, 400u, 65536u}) {
		std::vector<seg_ref_t> refs = sample_refs(60);
		bytes mem;
		bytes want;
		for (seg_ref_t &r : refs) {
			ASSERT_TRUE(encode(xdr_seg_ref_t, &r, &mem));
			want.insert(want.end(), mem.begin(), mem.end());
		}
		ASSERT_EQ(want.size(), refs.size() * 36);

		pipe_buf pipe;
		XDR x;
		xdrrec_create(&x, bufsize, bufsize, &pipe, read_pipe, write_pipe);
		x.x_op = XDR_ENCODE;
		for (seg_ref_t &r : refs)
			ASSERT_TRUE(xdr_seg_ref_t(&x, &r)) << "buffer " << bufsize;
		ASSERT_TRUE(xdrrec_endofrecord(&x, TRUE));
		xdr_destroy(&x);
		EXPECT_EQ(strip_marks(pipe.data), want) << "buffer " << bufsize;

		xdrrec_create(&x, bufsize, bufsize, &pipe, read_pipe, write_pipe);
		x.x_op = XDR_DECODE;
		ASSERT_TRUE(xdrrec_skiprecord(&x));
		for (size_t i = 0; i < refs.size(); i++) {
			seg_ref_t back;
			std::memset(&back, 0xA5, sizeof back);
			ASSERT_TRUE(xdr_seg_ref_t(&x, &back)) << "buffer " << bufsize << " reference " << i;
			EXPECT_EQ(back.size, refs[i].size);
			EXPECT_EQ(back.type, refs[i].type);
			EXPECT_EQ(back.flags, refs[i].flags);
			EXPECT_EQ(std::memcmp(back.fp.digest, refs[i].fp.digest, sizeof back.fp.digest), 0);
			EXPECT_EQ(back.fp.chksum, refs[i].fp.chksum);
		}
		seg_ref_t extra;
		EXPECT_FALSE(xdr_seg_ref_t(&x, &extra)) << "nothing past the record";
		xdr_destroy(&x);
	}
}

} // namespace
