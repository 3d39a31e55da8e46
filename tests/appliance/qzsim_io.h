// Socket I/O shared by the appliance and its test client: whole writes and
// record-marked reads (RFC 5531 record marking), bounded in size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qzsim {

constexpr std::uint32_t LAST_FRAG = 0x80000000u;

// Writes all n bytes (no SIGPIPE); false on error.
bool write_full(int fd, const void *p, std::size_t n);

// Reads one record of at most max bytes into *rec. Waits at most timeout_ms
// for each piece (-1: no limit) and gives up when wake_fd (if not -1)
// becomes readable. False on EOF, error, time-out, wake-up or a record
// above max.
bool read_record(int fd, int wake_fd, int timeout_ms, std::size_t max, std::vector<char> *rec);

}  // namespace qzsim
