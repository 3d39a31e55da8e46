// The demo's data sets: a deterministic stream of mixed content (text,
// compressible records, random bytes, repeats of earlier pieces) for backup
// 1, and backup 2 as the same stream with a few percent of it changed,
// inserted and deleted. Nothing is held in memory but the piece list and the
// piece being generated.
#ifndef STRAVO_DEMO_DATA_H
#define STRAVO_DEMO_DATA_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace demo {

enum class kind : std::uint8_t { text, records, random };

struct piece {
    kind k = kind::random;
    std::uint32_t len = 0;
    std::uint64_t seed = 0;
    // A small overwrite inside the piece (backup 2's in-place changes).
    std::uint32_t patch_off = 0, patch_len = 0;
    std::uint64_t patch_seed = 0;
};

struct edit_counts {
    std::uint64_t changed = 0, inserted = 0, deleted = 0, patched = 0;
    std::uint64_t changed_bytes = 0, inserted_bytes = 0, deleted_bytes = 0, patched_bytes = 0;
};

// Backup 1: pieces of 4 KiB to 256 KiB until size bytes.
std::vector<piece> make_backup1(std::uint64_t size, std::uint64_t seed);
// Backup 2: backup 1 with about 1.5 % of its pieces replaced, 1.5 %
// deleted, 1.5 % new ones inserted and 3 % patched in place.
std::vector<piece> make_backup2(const std::vector<piece> &b1, std::uint64_t seed, edit_counts *counts);
std::uint64_t total_bytes(const std::vector<piece> &ps);

// Reads a piece list front to back as one byte stream.
class stream {
public:
    explicit stream(const std::vector<piece> &ps) : ps_(ps) {}
    // Up to n bytes into out; 0 at the end.
    std::size_t read(unsigned char *out, std::size_t n);

private:
    void load(const piece &p);
    const std::vector<piece> &ps_;
    std::size_t next_ = 0;
    std::vector<unsigned char> buf_;
    std::size_t at_ = 0;
};

}  // namespace demo

#endif
