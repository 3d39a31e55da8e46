// A connected slot and an open file whose data the read double holds, and
// helpers to read it through qzcl_pread and look at the pages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/qzcl_read.h"
#include "core/qzcl_test_fixture.h"
#include "support/qzcl_nfs_fake_read.h"

inline std::vector<std::uint8_t> file_bytes(size_t n)
{
    std::vector<std::uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<std::uint8_t>((i * 7 + i / 32768) & 0xFF);
    return v;
}

// The bytes of a page list in order, every page but the last full.
inline std::vector<std::uint8_t> page_bytes(dl_list_t *pages)
{
    std::vector<std::uint8_t> out;
    for (dl_elem_t *e = pages->head; e != nullptr; e = e->next) {
        qz_page_t *pg = qz_page_from_elem(e);
        out.insert(out.end(), pg->data, pg->data + pg->size);
    }
    return out;
}

inline size_t count_calls(const std::vector<std::string> &calls, const std::string &prefix)
{
    size_t n = 0;
    for (const std::string &c : calls)
        n += c.rfind(prefix + " ", 0) == 0;
    return n;
}

class QzclRead : public QzclCore {
protected:
    void SetUp() override
    {
        QzclCore::SetUp();
        qzcl_fake_read_reset();
        qzcl_fake_write_reset();
    }
    void TearDown() override
    {
        qzcl_fake_read_reset();
        qzcl_fake_write_reset();
        QzclCore::TearDown();
    }
    // A file of n bytes on an appliance of the given version; read-ahead
    // and detection on when asked (as the open sets them up).
    qzcl_file_t *file_of(size_t n, qz_uint32_t version = 17, bool readahead = false,
                         qz_uint32_t flags = QZCL_OF_READ)
    {
        qzcl_fake_conn_params p;
        p.version = version;
        cd_ = connect(p);
        if (!readahead)
            flags |= QZCL_OF_RA_DISABLED;
        qzcl_file_t *f = open_file(cd_, "su1/data", flags);
        data_ = file_bytes(n);
        qzcl_fake_read_set_file(f, data_);
        qzcl_init_apd_ctx(&qzcl->conn[cd_], f);
        return f;
    }
    // Reads into pages_ (freed first); the error code.
    qz_errno_t read(qzcl_file_t *f, qz_uint32_t count, qz_uint64_t offset, qz_uint32_t *got)
    {
        free_pages();
        return code_of(qzcl_pread(f->dfd, &pages_, count, offset, got));
    }
    bool matches(qz_uint64_t offset, qz_uint32_t got)
    {
        std::vector<std::uint8_t> want(data_.begin() + static_cast<long>(offset),
                                       data_.begin() + static_cast<long>(offset + got));
        return page_bytes(&pages_) == want;
    }
    void free_pages()
    {
        if (pages_.count != 0) {
            EXPECT_EQ(qzcl_free_pages(&pages_), nullptr);
        }
    }
    // Every buffer of the private pool is back.
    void expect_pool_whole(qzcl_file_t *f)
    {
        free_pages();
        qz_mutex_lock(&qzcl->mutex);
        qz_uint32_t n = f->pool_free.count;
        qz_mutex_unlock(&qzcl->mutex);
        EXPECT_EQ(n, f->pool_nbufs);
    }
    // The end of one case of a table: the pool whole, the file and the
    // connection closed, the double cleared for the next case.
    void end_case(qzcl_file_t *f)
    {
        expect_pool_whole(f);
        close_file(f);
        qzcl_fake_disconnect(cd_);
        qzcl_fake_read_reset();
    }
    // Read-ahead discarded, then the pool whole.
    void end_readahead(qzcl_file_t *f)
    {
        qzcl_ra_cleanup(f, 1);
        expect_pool_whole(f);
    }
    qz_int32_t cd_ = -1;
    std::vector<std::uint8_t> data_;
    dl_list_t pages_{};
};
