// Bytes the process's TCP connections carried, read from the kernel
// (TCP_INFO), so that the demo's figures do not rest on the library's own
// counting.
#ifndef STRAVO_DEMO_WIRE_H
#define STRAVO_DEMO_WIRE_H

#include <cstdint>

namespace demo {

struct wire_bytes {
    std::uint64_t sent = 0;      // acknowledged by the peer
    std::uint64_t received = 0;
};

inline wire_bytes operator-(const wire_bytes &a, const wire_bytes &b)
{
    return {a.sent >= b.sent ? a.sent - b.sent : 0, a.received >= b.received ? a.received - b.received : 0};
}

// The sum over every connected TCP socket of the process. A connection
// closed in between takes its bytes with it.
wire_bytes wire_now();

}  // namespace demo

#endif
