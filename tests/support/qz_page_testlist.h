// A page list built from a list of page sizes, for tests and benchmarks.
// Byte i of the stream holds (i * 7 + 1) & 0xFF unless filled otherwise.
#pragma once

#include <memory>
#include <vector>

#include "runtime/qz_page.h"

struct qz_page_testlist {
    dl_list_t list{};
    std::vector<std::unique_ptr<qz_page_t>> pages;
    std::vector<std::unique_ptr<qz_uint8_t[]>> bufs;

    explicit qz_page_testlist(const std::vector<qz_uint32_t> &sizes)
    {
        dl_init(&list);
        qz_uint32_t pos = 0;
        for (qz_uint32_t sz : sizes) {
            auto pg = std::make_unique<qz_page_t>();
            // One spare byte so that a page of size 0 still has a data block.
            bufs.push_back(std::make_unique<qz_uint8_t[]>(sz + 1));
            pg->data = bufs.back().get();
            pg->size = sz;
            pg->refcnt = 1;
            for (qz_uint32_t i = 0; i < sz; i++)
                pg->data[i] = pattern(pos++);
            dl_enqueue(&list, &pg->dlink);
            pages.push_back(std::move(pg));
        }
    }
    qz_page_testlist(const qz_page_testlist &) = delete;
    qz_page_testlist &operator=(const qz_page_testlist &) = delete;

    static qz_uint8_t pattern(qz_uint32_t i) { return static_cast<qz_uint8_t>(i * 7 + 1); }

    qz_uint32_t total() const
    {
        qz_uint32_t t = 0;
        for (auto &p : pages)
            t += p->size;
        return t;
    }
    // The stream as one flat buffer.
    std::vector<qz_uint8_t> flat() const
    {
        std::vector<qz_uint8_t> v;
        for (auto &p : pages)
            v.insert(v.end(), p->data, p->data + p->size);
        return v;
    }
    qz_pointer_t at(size_t page_idx, qz_uint32_t offset)
    {
        return qz_pointer_t{&list, pages[page_idx].get(), offset};
    }
    qz_pointer_t begin()
    {
        qz_pointer_t p;
        qz_page_pointer_init(&p, &list);
        return p;
    }
    // Index of pg in the list, -1 for NULL.
    int index_of(const qz_page_t *pg) const
    {
        for (size_t i = 0; i < pages.size(); i++)
            if (pages[i].get() == pg)
                return static_cast<int>(i);
        return -1;
    }
    // Stream position of a pointer.
    qz_uint32_t position(const qz_pointer_t &p) const
    {
        qz_uint32_t pos = 0;
        for (auto &pg : pages) {
            if (pg.get() == p.page)
                return pos + p.offset;
            pos += pg->size;
        }
        return pos;
    }
};
