// Encoding and decoding records through memory streams for the wire tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/ksv_common.h"

namespace ksv_test {

using bytes = std::vector<std::uint8_t>;

template <typename T>
using routine = bool_t (*)(XDR *, T *);

// On success out is trimmed from cap bytes to what fn wrote; on failure it ends empty. A record
// that needs more than cap bytes fails.
template <typename T>
bool encode(routine<T> fn, T *rec, bytes *out, size_t cap = 1 << 20)
{
	out->assign(cap, 0);
	XDR x;
	xdrmem_create(&x, reinterpret_cast<char *>(out->data()), static_cast<u_int>(cap), XDR_ENCODE);
	bool ok = fn(&x, rec);
	out->resize(ok ? xdr_getpos(&x) : 0);
	xdr_destroy(&x);
	return ok;
}

template <typename T>
bytes encoded(routine<T> fn, T rec)
{
	bytes b;
	if (!encode(fn, &rec, &b))
		b.clear();
	return b;
}

// Decodes into a zeroed record; *used gets the bytes consumed.
template <typename T>
bool decode(routine<T> fn, const bytes &in, T *rec, size_t *used = nullptr)
{
	// Null pointers make XDR routines allocate, where a stale one would be taken as a buffer to
	// fill. Memory that rec already owns is lost here, so release it first.
	std::memset(static_cast<void *>(rec), 0, sizeof(T));
	XDR x;
	xdrmem_create(&x, const_cast<char *>(reinterpret_cast<const char *>(in.data())),
		      static_cast<u_int>(in.size()), XDR_DECODE);
	bool ok = fn(&x, rec);
	if (used)
		*used = xdr_getpos(&x);
	xdr_destroy(&x);
	return ok;
}

// Runs fn in XDR_FREE mode, which frees what decoding allocated inside the record but not the
// record itself.
template <typename T>
void release(routine<T> fn, T *rec)
{
	xdr_free(reinterpret_cast<xdrproc_t>(fn), reinterpret_cast<char *>(rec));
}

// Decodes b into *out, requires every byte used, re-encodes and compares.
template <typename T>
void round_trip(routine<T> fn, const bytes &b, T *out)
{
	size_t used = 0;
	ASSERT_TRUE(decode(fn, b, out, &used));
	EXPECT_EQ(used, b.size());
	bytes again;
	// The 64 spare bytes let a slightly longer encoding finish and show up as a mismatch.
	ASSERT_TRUE(encode(fn, out, &again, b.size() + 64));
	EXPECT_EQ(again, b);
}

// Big-endian words, for writing golden bytes.
inline void put32(bytes &b, std::uint32_t v)
{
	for (int s = 24; s >= 0; s -= 8)
		b.push_back(static_cast<std::uint8_t>(v >> s));
}

inline void put_zeros(bytes &b, int words)
{
	b.insert(b.end(), static_cast<size_t>(words) * 4, 0);
}

inline void put64(bytes &b, std::uint64_t v)
{
	put32(b, static_cast<std::uint32_t>(v >> 32));
	put32(b, static_cast<std::uint32_t>(v));
}

// The length of b must already be a multiple of 4, since padding goes by its total size: 5 bytes
// give 4 + 5 = 9, padded to 12.
inline void put_opaque(bytes &b, const void *p, size_t n)
{
	put32(b, static_cast<std::uint32_t>(n));
	const auto *c = static_cast<const std::uint8_t *>(p);
	b.insert(b.end(), c, c + n);
	while (b.size() % 4)
		b.push_back(0);
}

inline void put_string(bytes &b, const std::string &s)
{
	put_opaque(b, s.data(), s.size());
}

inline void set_fh(nfs_fh3 *fh, std::uint8_t fill, u_int len)
{
	fh->data.data_len = len;
	// Points into the record itself, so a copied handle still refers to the original's data_mem;
	// len must fit that array.
	fh->data.data_val = fh->data.data_mem;
	std::memset(fh->data.data_mem, fill, len);
}

} // namespace ksv_test
