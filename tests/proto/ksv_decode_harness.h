// Decoding arbitrary bytes as any record of the protocol: shared by the
// libFuzzer target and the randomised decoding test.  The first two bytes
// choose the record, the rest is the record's wire form.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "proto/ksv_common.h"

namespace ksv_harness {

struct record {
	const char *name;
	xdrproc_t proc;
	size_t size;
	bool result;
};

#define QZ_KSV_RESULT(T) {#T, reinterpret_cast<xdrproc_t>(xdr_##T), sizeof(T), true},
#define QZ_KSV_ARGS(T) {#T, reinterpret_cast<xdrproc_t>(xdr_##T), sizeof(T), false},
inline const record k_records[] = {
#include "proto/ksv_record_table.inc"
};
#undef QZ_KSV_RESULT
#undef QZ_KSV_ARGS

inline constexpr size_t k_nrecords = sizeof(k_records) / sizeof(k_records[0]);

[[noreturn]] inline void fail()
{
	__builtin_trap();
}

// Decodes data as record r, re-encodes what decoded (it must fit in the
// bytes it came from: decoding only ever shortens texts), and frees it.
// Returns whether the decode succeeded.
inline bool decode_record(const record &r, const std::uint8_t *data, size_t size)
{
	void *rec = std::calloc(1, r.size);
	if (rec == nullptr)
		fail();
	XDR x;
	xdrmem_create(&x, const_cast<char *>(reinterpret_cast<const char *>(data)),
		      static_cast<u_int>(size), XDR_DECODE);
	bool ok = r.proc(&x, rec);
	u_int used = xdr_getpos(&x);
	xdr_destroy(&x);
	if (ok) {
		std::vector<char> out(used + 64);
		XDR e;
		xdrmem_create(&e, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
		if (!r.proc(&e, rec) || xdr_getpos(&e) > used)
			fail();
		xdr_destroy(&e);
	}
	xdr_free(r.proc, static_cast<char *>(rec));
	std::free(rec);
	return ok;
}

inline bool decode_selected(const std::uint8_t *data, size_t size)
{
	if (size < 2)
		return false;
	size_t which = (size_t{data[0]} << 8 | data[1]) % k_nrecords;
	return decode_record(k_records[which], data + 2, size - 2);
}

} // namespace ksv_harness
