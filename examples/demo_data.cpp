/*
 * Describes a backup as a list of small recipes (kind, length, seed) and turns them into bytes
 * only when they are read. make_backup1() draws such a list from a seed, make_backup2() copies it
 * with random edits, and stream::read() regenerates one piece at a time into its buffer. Equal
 * recipes give equal bytes, which is how repeated data arises within a backup and between the two.
 * The result depends on the exact order of random draws, so adding, removing or reordering a draw
 * changes the data that a given seed stands for.
 */
#include "demo_data.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace demo {

namespace {

// Advances *s and returns a mixed value; rng uses it to spread one 64-bit seed over its four state
// words, so that even neighbouring seeds, or seed 0, start from well-mixed states.
std::uint64_t splitmix(std::uint64_t *s)
{
    std::uint64_t z = (*s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// xoshiro256**: fast enough that generation never limits the backup.
struct rng {
    std::uint64_t s[4];
    explicit rng(std::uint64_t seed)
    {
        for (auto &w : s)
            w = splitmix(&seed);
    }
    // k must lie between 1 and 63, since a shift by 64 is undefined; the callers here pass 7 and
    // 45.
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t next()
    {
        // The result and t are computed from the old state, so both must be taken before the
        // updates below.
        const std::uint64_t r = rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return r;
    }
    // Uniform in [0, n).
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53: the
    // result is at least 0 and below 1.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

const char *const kWords[] = {
    "backup", "restore", "the", "of", "and", "to", "in", "is", "file", "data", "volume", "segment", "index",
    "catalog", "client", "server", "policy", "retention", "daily", "weekly", "full", "incremental", "job",
    "status", "completed", "started", "error", "warning", "info", "user", "database", "table", "record",
    "transaction", "log", "archive", "mail", "message", "from", "subject", "report", "quarter", "sales",
    "invoice", "customer", "order", "shipped", "pending", "a", "for", "with", "on", "at", "by", "this",
    "that", "was", "were", "has", "have", "not", "be", "are", "2026-12-27", "14:05:33", "OK", "FAILED",
};
constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];

void fill_random(rng &r, unsigned char *p, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w = r.next();
        std::memcpy(p + i, &w, 8);
    }
    // The last 1 to 7 bytes take one more full draw, of which the rest is dropped. A shorter fill
    // from the same seed is therefore a prefix of a longer one.
    if (i < n) {
        std::uint64_t w = r.next();
        std::memcpy(p + i, &w, n - i);
    }
}

// Words, punctuation and line breaks: compresses about 3 to 1.
void fill_text(rng &r, unsigned char *p, std::size_t n)
{
    std::size_t i = 0, on_line = 0;
    while (i < n) {
        const char *w = kWords[r.below(kWordCount)];
        std::size_t len = std::strlen(w);
        for (std::size_t k = 0; k < len && i < n; k++)
            p[i++] = static_cast<unsigned char>(w[k]);
        // The separator after the twelfth word is a line break. For the others a comma comes up
        // about once in 16 and a blank otherwise. Every step checks i against n, so the text may
        // stop in mid-word.
        if (i < n)
            p[i++] = ++on_line >= 12 ? '\n' : (r.below(16) == 0 ? ',' : ' ');
        if (on_line >= 12)
            on_line = 0;
    }
}

// 64-byte records: a counter, a small value, a fixed tag and padding, as a
// database or an image file holds them; compresses well.
void fill_records(rng &r, unsigned char *p, std::size_t n, std::uint64_t seed)
{
    unsigned char rec[64] = {};
    std::uint64_t counter = seed & 0xffffffu;
    std::memcpy(rec + 16, "REC:", 4);
    std::uint64_t tag = seed;
    std::memcpy(rec + 20, &tag, 8);
    // Counter at offset 0, small value at 8, "REC:" at 16, the seed as tag at 20 and a value from
    // 0 to 3 at 40; the remaining bytes stay zero. The final record is cut to fit when n is not a
    // multiple of 64.
    for (std::size_t i = 0; i < n; i += sizeof rec) {
        counter++;
        std::memcpy(rec, &counter, 8);
        std::uint32_t small = static_cast<std::uint32_t>(r.below(256));
        std::memcpy(rec + 8, &small, 4);
        rec[40] = static_cast<unsigned char>(r.below(4));
        std::memcpy(p + i, rec, std::min(sizeof rec, n - i));
    }
}

std::uint32_t piece_len(rng &r)
{
    // Log-uniform from 4 KiB to 256 KiB: many small pieces, most bytes in
    // large ones.
    double l = std::exp2(12.0 + 6.0 * r.unit());
    // A draw of 0 gives 2^12 = 4096, 0.5 gives 2^15 = 32768, and draws near 1 stay just below 2^18
    // = 262144.
    return static_cast<std::uint32_t>(l);
}

piece new_piece(rng &r)
{
    piece p;
    std::uint64_t k = r.below(100);
    // Out of 100 values, 35 give text, 35 records and 30 random bytes.
    p.k = k < 35 ? kind::text : k < 70 ? kind::records : kind::random;
    p.len = piece_len(r);
    p.seed = r.next();
    return p;
}

}  // namespace

std::vector<piece> make_backup1(std::uint64_t size, std::uint64_t seed)
{
    rng r(seed);
    std::vector<piece> out;
    std::uint64_t have = 0;
    while (have < size) {
        piece p;
        // One piece in ten repeats an earlier one: the same bytes again.
        if (!out.empty() && r.below(10) == 0)
            p = out[r.below(out.size())];
        else
            p = new_piece(r);
        // Cuts the last piece so that the total is exactly size. have thus never exceeds size and
        // the subtraction cannot wrap. The cut piece holds the first bytes of what the full one
        // would have held.
        if (p.len > size - have)
            p.len = static_cast<std::uint32_t>(size - have);
        have += p.len;
        out.push_back(p);
    }
    return out;
}

std::vector<piece> make_backup2(const std::vector<piece> &b1, std::uint64_t seed, edit_counts *counts)
{
    // The constant keeps the edit decisions from replaying the draws that built backup 1 when both
    // get the same seed, as the demo does.
    rng r(seed ^ 0x5bd1e9955bd1e995ull);
    edit_counts c;
    std::vector<piece> out;
    out.reserve(b1.size() + b1.size() / 32);
    for (const piece &old : b1) {
        // Out of 1000: 0 to 14 replaces the piece, 15 to 29 drops it, 30 to 44 puts a new one in
        // front of it, 45 to 74 patches it, and the rest copies it.
        std::uint64_t roll = r.below(1000);
        if (roll < 15) {
            piece p = new_piece(r);
            // The replacement keeps the old kind but has its own length and seed, so the bytes
            // behind it usually shift.
            p.k = old.k;
            c.changed++;
            c.changed_bytes += p.len;
            out.push_back(p);
        } else if (roll < 30) {
            c.deleted++;
            c.deleted_bytes += old.len;
        } else if (roll < 45) {
            piece p = new_piece(r);
            c.inserted++;
            c.inserted_bytes += p.len;
            out.push_back(p);
            out.push_back(old);
        } else if (roll < 75 && old.len > 256) {
            piece p = old;
            // 16 to 255 bytes. As the piece is longer than 256, the length minus the patch stays
            // above zero and the patch lies wholly inside the piece.
            p.patch_len = static_cast<std::uint32_t>(16 + r.below(240));
            p.patch_off = static_cast<std::uint32_t>(r.below(p.len - p.patch_len));
            p.patch_seed = r.next();
            c.patched++;
            c.patched_bytes += p.patch_len;
            out.push_back(p);
        } else {
            out.push_back(old);
        }
    }
    if (counts != nullptr)
        *counts = c;
    return out;
}

std::uint64_t total_bytes(const std::vector<piece> &ps)
{
    std::uint64_t t = 0;
    for (const piece &p : ps)
        t += p.len;
    return t;
}

void stream::load(const piece &p)
{
    buf_.resize(p.len);
    rng r(p.seed);
    switch (p.k) {
    case kind::text:
        fill_text(r, buf_.data(), p.len);
        break;
    case kind::records:
        fill_records(r, buf_.data(), p.len, p.seed);
        break;
    case kind::random:
        fill_random(r, buf_.data(), p.len);
        break;
    }
    // The patch goes over the finished base content, so the bytes around it stay identical to the
    // unpatched piece.
    if (p.patch_len != 0) {
        rng pr(p.patch_seed);
        fill_random(pr, buf_.data() + p.patch_off, p.patch_len);
    }
    at_ = 0;
}

std::size_t stream::read(unsigned char *out, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        // Also true before the first piece, when the buffer is empty, so the first call loads it
        // here. The loop goes on across piece borders, which makes a short count mean the end of
        // the list.
        if (at_ == buf_.size()) {
            if (next_ == ps_.size())
                break;
            load(ps_[next_++]);
            continue;
        }
        std::size_t k = std::min(n - done, buf_.size() - at_);
        std::memcpy(out + done, buf_.data() + at_, k);
        at_ += k;
        done += k;
    }
    return done;
}

}  // namespace demo
