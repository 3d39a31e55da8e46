// The protocol records the simulated appliance codes: the library's own
// (ksv_common.h) and the few standard ones the library never calls
// (qzsim_extra.x), plus access to a file handle's bytes.
#pragma once

#include "appliance/qzsim_server.h"
#include "proto/ksv_common.h"
#include "qzsim_extra.h"

#include <cstddef>
#include <cstring>

namespace qzsim {

inline const void *fh_val(const nfs_fh3 &h) { return h.data.data_val; }
inline std::size_t fh_len(const nfs_fh3 &h) { return h.data.data_len; }
// The record's own buffer for the handle's bytes.
template <typename H> char *fh_mem(H *h)
{
    if constexpr (requires { h->data.data_mem; })
        return h->data.data_mem;
    else
        return h->data_mem;
}

// Stores a handle in the record's own buffer (nothing for xdr_free).
inline void fh_set(nfs_fh3 *h, const void *p, std::size_t n)
{
    char *mem = fh_mem(h);
    if (p != mem)
        std::memmove(mem, p, n);
    h->data.data_val = mem;
    h->data.data_len = static_cast<u_int>(n);
}

}  // namespace qzsim
