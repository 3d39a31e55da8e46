// Page lists for codec tests: a given byte stream cut into pages.
#pragma once

#include <cstring>
#include <vector>

#include "support/qz_page_testlist.h"

struct qz_comp_pagelist : qz_page_testlist {
    // Zero-filled pages of the given sizes (0 allowed).
    explicit qz_comp_pagelist(const std::vector<qz_uint32_t> &sizes) : qz_page_testlist(sizes)
    {
        for (auto &pg : pages)
            std::memset(pg->data, 0, pg->size);
    }
    // The bytes cut into pages of `step` bytes (the last one shorter); an
    // empty input gives one empty page.
    qz_comp_pagelist(const std::vector<qz_uint8_t> &bytes, qz_uint32_t step)
        : qz_page_testlist(split(static_cast<qz_uint32_t>(bytes.size()), step))
    {
        fill(bytes);
    }
    // The bytes cut by a repeating pattern of page sizes (0 allowed).
    qz_comp_pagelist(const std::vector<qz_uint8_t> &bytes, const std::vector<qz_uint32_t> &pattern)
        : qz_page_testlist(cut(bytes.size(), pattern))
    {
        fill(bytes);
    }

    static std::vector<qz_uint32_t> split(qz_uint32_t total, qz_uint32_t step)
    {
        std::vector<qz_uint32_t> sizes;
        for (qz_uint32_t off = 0; off < total; off += step)
            sizes.push_back(total - off < step ? total - off : step);
        if (sizes.empty())
            sizes.push_back(0);
        return sizes;
    }
    static std::vector<qz_uint32_t> cut(size_t total, const std::vector<qz_uint32_t> &pattern)
    {
        std::vector<qz_uint32_t> sizes;
        size_t i = 0;
        do {
            qz_uint32_t sz = pattern[i++ % pattern.size()];
            if (sz > total)
                sz = static_cast<qz_uint32_t>(total);
            sizes.push_back(sz);
            total -= sz;
        } while (total > 0);
        return sizes;
    }

    qz_pointer_t start() { return at(0, 0); }
    // A pointer at byte `offset` of the stream, inside the page that holds it.
    qz_pointer_t at_byte(size_t offset)
    {
        for (size_t i = 0; i + 1 < pages.size(); i++) {
            if (offset < pages[i]->size)
                return at(i, static_cast<qz_uint32_t>(offset));
            offset -= pages[i]->size;
        }
        return at(pages.size() - 1, static_cast<qz_uint32_t>(offset));
    }
    std::vector<qz_uint8_t> bytes() const { return flat(); }

private:
    void fill(const std::vector<qz_uint8_t> &bytes)
    {
        size_t off = 0;
        for (auto &pg : pages) {
            if (pg->size)
                std::memcpy(pg->data, bytes.data() + off, pg->size);
            off += pg->size;
        }
    }
};
