// Socket I/O shared by the appliance and its test client: whole writes and
// record-marked reads (RFC 5531 record marking), bounded in size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qzsim {

struct transport;

constexpr std::uint32_t LAST_FRAG = 0x80000000u;

// Writes all n bytes (no SIGPIPE); false on error.
bool write_full(int fd, const void *p, std::size_t n);

// Reads one record of at most max bytes into *rec. Waits at most timeout_ms
// for each piece (-1: no limit) and gives up when wake_fd (if not -1)
// becomes readable. False on EOF, error, time-out, wake-up or a record
// above max.
bool read_record(int fd, int wake_fd, int timeout_ms, std::size_t max, std::vector<char> *rec);

// The appliance's call reader: one record at a time from a transport, read
// as bytes arrive and never past the record's end (so that the stream can
// change to TLS between records). The buffer grows with the bytes received,
// not with the lengths announced, and the record's whole length (all its
// fragments) is bounded by max. The buffer doubles as it fills, whatever
// sizes the reads return, and a served record's buffer comes back for the
// next one (recycle), so that a stream of large calls is neither copied
// again as it arrives nor zeroed once per call.
class record_reader {
  public:
    explicit record_reader(std::size_t max) : max_(max) {}
    enum result { more, done, closed, too_big };
    // Reads what is ready; done when a whole record is in (take() it).
    result step(transport &t);
    // No byte of a record read yet.
    bool idle() const { return mark_got_ == 0 && fill_ == 0 && !in_frag_; }
    std::vector<char> take();
    // Hands a taken record's buffer back for the next record's bytes (kept
    // only up to a bound, so one large call does not pin its size).
    void recycle(std::vector<char> &&buf);
    // Bytes of buffer the reader holds.
    std::size_t buffered() const { return rec_.capacity(); }

  private:
    // Room for the record's first `need` bytes; the bytes read stay.
    void room(std::size_t need);

    std::size_t max_;
    // Bytes [0, fill_) are the record's so far; past them, space kept from
    // earlier records (never zeroed again).
    std::vector<char> rec_;
    std::size_t fill_ = 0;
    unsigned char mark_[4] = {};
    unsigned mark_got_ = 0;
    bool in_frag_ = false;      // the mark is read, the fragment's bytes follow
    bool last_ = false;
    std::size_t frag_left_ = 0;
};

}  // namespace qzsim
