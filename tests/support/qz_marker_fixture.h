// Crafted backup-stream bytes for the marker tests: a background that holds
// no marker, with headers planted at chosen offsets, laid out over page
// lists of chosen page sizes.
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <vector>

#include "support/qz_page_testlist.h"

// Builds a byte stream in memory and cuts it into a page list. The constructor fills the stream
// with the page list's own byte pattern, and the write methods then overwrite chosen ranges, a
// later write winning where two overlap. Each returns the stream, so calls can be chained.
// qz_marker_pages comes last: it copies the bytes, so later writes to the stream do not reach the
// pages.
struct qz_marker_stream {
    std::vector<qz_uint8_t> b;

    explicit qz_marker_stream(size_t n) : b(n)
    {
        for (size_t i = 0; i < n; i++)
            b[i] = qz_page_testlist::pattern(static_cast<qz_uint32_t>(i));
    }
    qz_marker_stream &put(size_t off, std::initializer_list<qz_uint8_t> v)
    {
        // Checked before copying, so a rejected write leaves the stream unchanged; the stream
        // never grows.
        if (off + v.size() > b.size())
            throw std::out_of_range("fixture write past the stream");
        std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(off));
        return *this;
    }
    qz_marker_stream &put(size_t off, const void *p, size_t n)
    {
        if (off + n > b.size())
            throw std::out_of_range("fixture write past the stream");
        std::memcpy(b.data() + off, p, n);
        return *this;
    }
    // strlen leaves out the terminating NUL, so the byte after the text keeps its earlier value.
    qz_marker_stream &text(size_t off, const char *s) { return put(off, s, std::strlen(s)); }
    qz_marker_stream &zero(size_t off, size_t n)
    {
        if (off + n > b.size())
            throw std::out_of_range("fixture write past the stream");
        std::memset(b.data() + off, 0, n);
        return *this;
    }
    // Most significant byte first: 0x01020304 is stored as 01 02 03 04.
    qz_marker_stream &be32(size_t off, qz_uint32_t v)
    {
        return put(off, {static_cast<qz_uint8_t>(v >> 24), static_cast<qz_uint8_t>(v >> 16),
                         static_cast<qz_uint8_t>(v >> 8), static_cast<qz_uint8_t>(v)});
    }
    qz_marker_stream &le32(size_t off, qz_uint32_t v)
    {
        return put(off, {static_cast<qz_uint8_t>(v), static_cast<qz_uint8_t>(v >> 8),
                         static_cast<qz_uint8_t>(v >> 16), static_cast<qz_uint8_t>(v >> 24)});
    }
};

// The bytes over pages of the given sizes, repeated until all are placed
// (the last page takes what is left).
inline std::unique_ptr<qz_page_testlist> qz_marker_pages(const std::vector<qz_uint8_t> &bytes,
                                                         const std::vector<qz_uint32_t> &shape)
{
    std::vector<qz_uint32_t> sizes;
    size_t left = bytes.size();
    for (size_t i = 0; left > 0; i++) {
        qz_uint32_t s = shape.empty() ? static_cast<qz_uint32_t>(left) : shape[i % shape.size()];
        // A size of 0 counts as 1, or the loop would never end on a shape of zeros. Five bytes
        // over {3, 0} give pages of 3, 1 and 1.
        s = static_cast<qz_uint32_t>(std::min<size_t>(s ? s : 1, left));
        sizes.push_back(s);
        left -= s;
    }
    // An empty stream still gets one page, of size 0.
    if (sizes.empty())
        sizes.push_back(0);
    auto pl = std::make_unique<qz_page_testlist>(sizes);
    size_t at = 0;
    for (auto &pg : pl->pages) {
        // Replaces the pattern the page list's constructor wrote; the sizes add up to
        // bytes.size(), so the copy ends exactly there.
        std::memcpy(pg->data, bytes.data() + at, pg->size);
        at += pg->size;
    }
    return pl;
}
