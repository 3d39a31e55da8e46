// A client core with one connection to the in-memory appliance, and
// helpers that open, write and close files the way the Public API does.
#pragma once

#include <string>
#include <vector>

#include "core/qzcl_write.h"
#include "qzcl_test_fixture.h"

// Gives each test a connected descriptor with scripted answers behind it, and follows the files it
// opens. SetUp resets the fake write side before it connects, attaches it to the new descriptor
// and then adds su1. Data goes from fill_pages through write() to qzcl_pwrite, and poll() then
// runs the connection so that the answers are taken in. open() and close() keep open_dfds in step,
// so that TearDown closes just the files a test left open, before the base class takes the core
// down.
constexpr qz_uint32_t kWriteFlags = 1u | QZCL_O_ASYNC | QZCL_O_CREAT;

// Bytes that differ at every offset, so that a misplaced page shows.
inline std::string pattern(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    // The term i >> 15 grows by one every 32,768 bytes; without it the bytes would repeat every
    // 256 and all such stretches would look alike. With seed 1, offset 0 holds 7 and offset 32,768
    // holds 8.
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131u + seed * 7u + (i >> 15)) & 0xff);
    return s;
}

// Sets the RPC status alone; nfs_status keeps its default. nfs_answer does the reverse.
inline qzcl_fake_write_answer rpc_answer(int status)
{
    qzcl_fake_write_answer a;
    a.rpc_status = status;
    return a;
}
inline qzcl_fake_write_answer nfs_answer(qz_uint32_t status)
{
    qzcl_fake_write_answer a;
    a.nfs_status = status;
    return a;
}

class QzclWrite : public QzclCore {
protected:
    qz_int32_t cd = -1;

    void SetUp() override
    {
        QzclCore::SetUp();
        qzcl_fake_write_reset();
        qzcl_fake_conn_params p;
        p.cap_word = QZCL_CAP_READAHEAD;
        cd = connect(p);
        qzcl_fake_write_attach(cd, QZCL_UNSTABLE);
        qzcl_fake_add_file("su1", "", true);
    }
    void TearDown() override
    {
        // Calls qzcl_close and not close(), which would erase from open_dfds while this loop walks
        // it.
        for (qz_int32_t d : open_dfds)
            (void)qzcl_close(d);
        QzclCore::TearDown();
    }

    qzcl_conn_t *conn() { return &qzcl->conn[cd]; }
    qzcl_file_t *file(qz_int32_t dfd) { return qzcl_fseg_get_file(dfd, nullptr); }

    qz_int32_t open(const char *path, qz_uint32_t flags = kWriteFlags, qz_err_t **err_out = nullptr)
    {
        qz_int32_t dfd = -1;
        qz_err_t *err = qzcl_open(cd, path, flags, 0644, 0, &dfd);
        // A test that expects a failure passes err_out and judges the error itself; without it an
        // error fails the test.
        if (err_out != nullptr)
            *err_out = err;
        else
            EXPECT_EQ(err, nullptr) << text_of(err);
        if (dfd >= 0)
            open_dfds.push_back(dfd);
        return dfd;
    }
    qz_err_t *close(qz_int32_t dfd)
    {
        // Forgotten before the call, so that TearDown does not close the descriptor a second time
        // even if qzcl_close returns an error.
        std::erase(open_dfds, dfd);
        return qzcl_close(dfd);
    }

    // Pages of the file's pool holding bytes, as the Public API fills them.
    void fill_pages(qz_int32_t dfd, const std::string &bytes, dl_list_t *pages)
    {
        dl_init(pages);
        // Rounds up: one byte more than a page takes two pages, and no bytes take none.
        qz_uint32_t n = static_cast<qz_uint32_t>((bytes.size() + QZCL_PAGE_SIZE - 1) / QZCL_PAGE_SIZE);
        ASSERT_EQ(qzcl_alloc_fd_pages(dfd, pages, n), nullptr);
        size_t off = 0;
        for (dl_elem_t *e = pages->head; e != nullptr; e = e->next) {
            size_t len = std::min<size_t>(QZCL_PAGE_SIZE, bytes.size() - off);
            std::memcpy(qzcl_buf_from_elem(e)->page.data, bytes.data() + off, len);
            off += len;
        }
    }
    qz_err_t *write(qz_int32_t dfd, qz_uint64_t offset, const std::string &bytes)
    {
        dl_list_t pages;
        fill_pages(dfd, bytes, &pages);
        qz_uint32_t written = 0;
        qz_err_t *err = qzcl_pwrite(dfd, &pages, static_cast<qz_uint32_t>(bytes.size()), offset, nullptr, &written);
        if (err == nullptr) {
            EXPECT_EQ(written, bytes.size());
        }
        // Pages still in the list were not taken by qzcl_pwrite and are freed here.
        if (!dl_is_empty(&pages))
            (void)qzcl_free_pages(&pages);
        return err;
    }
    void poll() { (void)qzcl_poll_conn(conn(), 0, 0); }
    // A new file whose first `calls` WRITEs get answer `a`: data written
    // at 0 and the answers collected.
    qz_int32_t write_answered(const char *path, const qzcl_fake_write_answer &a, int calls, const std::string &data)
    {
        qz_int32_t dfd = open(path);
        // Scripted before the write, so that the answers are waiting when the WRITEs arrive.
        for (int i = 0; i < calls; i++)
            qzcl_fake_script_write(a);
        EXPECT_EQ(write(dfd, 0, data), nullptr);
        poll();
        return dfd;
    }
    // A count of the file's, read under the core's lock.
    template <typename Get>
    qz_uint32_t under_lock(qz_int32_t dfd, Get get)
    {
        // The lookup of the file happens under the lock as well, not just the read of its count.
        qz_mutex_lock(&qzcl->mutex);
        qz_uint32_t n = get(file(dfd));
        qz_mutex_unlock(&qzcl->mutex);
        return n;
    }
    qz_uint32_t free_bufs(qz_int32_t dfd)
    {
        return under_lock(dfd, [](qzcl_file_t *f) { return f->pool_free.count; });
    }
    qz_uint32_t written_count(qz_int32_t dfd)
    {
        return under_lock(dfd, [](qzcl_file_t *f) { return f->written_count; });
    }
    qz_uint32_t pending_count(qz_int32_t dfd)
    {
        return under_lock(dfd, [](qzcl_file_t *f) { return f->pending_count; });
    }

    std::vector<qz_int32_t> open_dfds;
};
