// Deduplicated writes on the whole library against the simulated
// appliance's streams: the client core connected, a file of su1 opened,
// its bytes written through the stream (open, page writes, close), and
// ways to read back what the appliance stored.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "appliance/qzsim_client.h"
#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_stream.h"
#include "appliance/qzsim_wire.h"
#include "core/qzcl_write.h"
#include "dedup/stream/qzcl_qzcp.h"
#include "support/qzcl_core_sim.h"

// xorshift bytes: no two segments alike.
inline std::vector<std::uint8_t> qzsim_pattern(size_t n, std::uint32_t seed = 2463534242u)
{
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed;
    for (auto &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return v;
}

// The appliance's stream settings with segments of 1 to 8 KiB (2 KiB on
// average): several references to a page, as the stream tests count them.
inline qzsim::stream_settings small_segments(qzsim::server &srv)
{
    qzsim::stream_settings v = qzsim::get_stream_settings(srv);
    v.seg_min = 1024;
    v.seg_avg = 2048;
    v.seg_max = 8192;
    return v;
}

class qzsim_stream_sim : public qzcl_core_sim {
protected:
    static constexpr qz_uint32_t P = QZCL_PAGE_SIZE;
    // Pages handed to one write.
    static constexpr qz_uint32_t kPagesPerWrite = 16;

    qz_err_t *init_core() override
    {
        // A pool for the writes' pages.
        qzcl_init_config_t config = {32, qzcl_max_open_file_limit, 32, 0, 0};
        return qzcl_init_dynamic(QZCL_KEY_REMOTE, 64 * P, 0, nullptr, &config);
    }

    void use_codec(qz_uint32_t comp)
    {
        qzsim::stream_settings v = qzsim::get_stream_settings(*srv_);
        v.comp_type = comp;
        qzsim::set_stream_settings(*srv_, v);
    }

    // Opens su1/name (made when absent), writes data through its stream from
    // offset 0 and closes the stream and the file; the close's error code
    // (0 for none). With writes_may_fail_ a failed open or write ends the
    // writing and its code is the result (the stream is still closed).
    int dedup_write(const std::string &name, const std::vector<std::uint8_t> &data)
    {
        if (!exists(name))
            make_file(name);
        qz_int32_t dfd = -1;
        qz_err_t *err = qzcl_open(cd_, ("su1/" + name).c_str(), 2u | QZCL_O_ASYNC | open_flags_, 0, 0, &dfd);
        EXPECT_EQ(err, nullptr) << qz_errstr(err) << "\n" << call_log();
        if (err != nullptr)
            return qz_errno(err);
        qzcl_conn_t *conn = nullptr;
        EXPECT_EQ(qzcl_get_conn(cd_, &conn), nullptr);
        qzcl_file_t *file = nullptr;
        EXPECT_EQ(qzcl_get_file_excl(dfd, &file), nullptr);

        int close_code = -1;
        qzcl_conn *c = conn;
        err = qzcl_qzcp_open(&c, &file->nv->fh, file, QZCL_OF_KRN);
        if (!writes_may_fail_) {
            EXPECT_EQ(err, nullptr) << qz_errstr(err) << "\n" << call_log();
        }
        EXPECT_EQ(c, conn);
        if (err != nullptr) {
            close_code = qz_errno(err);
            last_error_ = qz_errstr(err);
        } else {
            for (size_t at = 0; err == nullptr && at < data.size();) {
                const size_t n = std::min<size_t>(size_t(pages_per_write_) * P, data.size() - at);
                dl_list_t pages;
                dl_init(&pages);
                err = qzcl_alloc_file_pages(file, &pages, static_cast<qz_uint32_t>((n + P - 1) / P), 1);
                EXPECT_EQ(err, nullptr) << qz_errstr(err);
                if (err != nullptr)
                    break;
                size_t put = 0;
                for (dl_elem_t *e = pages.head; e != nullptr; e = e->next) {
                    qz_page_t *pg = qz_page_from_elem(e);
                    const size_t k = std::min<size_t>(P, n - put);
                    std::memcpy(pg->data, data.data() + at + put, k);
                    pg->size = static_cast<qz_uint32_t>(k);
                    put += k;
                }
                qz_uint32_t written = 0;
                err = qzcl_qzcp_pwrite(conn, file, &pages, static_cast<qz_uint32_t>(n), at, &written);
                if (writes_may_fail_ && err != nullptr)
                    break;
                EXPECT_EQ(err, nullptr) << qz_errstr(err) << "\n" << call_log();
                EXPECT_EQ(written, n);
                at += n;
            }
            const int write_code = err != nullptr ? qz_errno(err) : 0;
            if (err != nullptr)
                last_error_ = qz_errstr(err);
            err = file->qzcp_ctx != nullptr ? qzcl_qzcp_close(conn, file, 0) : nullptr;
            close_code = write_code != 0 ? write_code : err != nullptr ? qz_errno(err) : 0;
            if (write_code == 0 && err != nullptr)
                last_error_ = qz_errstr(err);
            EXPECT_EQ(file->qzcp_ctx, nullptr);
        }
        qzcl_put_file_excl(file);
        qzcl_put_conn(conn);
        EXPECT_EQ(qzcl_close(dfd), nullptr);
        return close_code;
    }

    bool writes_may_fail_ = false;  // also the open
    qz_uint32_t pages_per_write_ = kPagesPerWrite;  // what dedup_write hands one write
    // Further flags of the file's open: QZCL_O_KRN makes it a deduplicating
    // file of the client core (with the appliance's capability 0x10), whose
    // recovery after a reconnect then resends the stream.
    qz_uint32_t open_flags_ = 0;
    std::string last_error_;         // the text of the last failure dedup_write returned

    bool exists(const std::string &name)
    {
        qzsim::fs &f = srv_->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *n = nullptr;
        return f.lookup(su1(f), name, &n) == qzsim::S_OK;
    }

    // The file's bytes as the appliance's namespace holds them.
    std::vector<std::uint8_t> stored(const std::string &name)
    {
        qzsim::fs &f = srv_->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *n = nullptr;
        if (f.lookup(su1(f), name, &n) != qzsim::S_OK)
            return {};
        std::vector<std::uint8_t> d(n->data.size);
        n->data.read(0, d.size(), d.data());
        return d;
    }

    // The file read back over the network with standard NFSv3 READs of
    // `proc` (6 READ, 29 the vendor twin), and its size from GETATTR.
    std::vector<std::uint8_t> read_back(const std::string &name, std::uint64_t *size_attr, std::uint32_t proc = 6)
    {
        std::uint8_t fh[qzsim::FH_SIZE];
        {
            qzsim::fs &f = srv_->namespace_();
            std::lock_guard<std::mutex> g(f.mu);
            qzsim::node *n = nullptr;
            if (f.lookup(su1(f), name, &n) != qzsim::S_OK)
                return {};
            f.make_fh(*n, fh);
        }
        qzsim::rpc_client cl;
        if (!cl.connect(srv_->port()))
            return {};
        cl.set_cred(0, 0, "qzsim-test");
        nfs_fh3 h{};
        h.data.data_len = sizeof fh;
        h.data.data_val = reinterpret_cast<char *>(fh);
        GETATTR3res ga{};
        if (cl.call(1, qzsim::xp(xdr_nfs_fh3), &h, qzsim::xp(xdr_GETATTR3res), &ga).stat == RPC_SUCCESS &&
            ga.status == 0)
            *size_attr = ga.GETATTR3res_u.resok.obj_attributes.size;
        xdr_free(qzsim::xp(xdr_GETATTR3res), reinterpret_cast<char *>(&ga));
        std::vector<std::uint8_t> out;
        for (;;) {
            READ3args ra{h, out.size(), 1u << 20};
            READ3res rr{};
            if (cl.call(proc, qzsim::xp(xdr_READ3args), &ra, qzsim::xp(xdr_READ3res), &rr).stat != RPC_SUCCESS ||
                rr.status != 0) {
                xdr_free(qzsim::xp(xdr_READ3res), reinterpret_cast<char *>(&rr));
                break;
            }
            const READ3resok &ok = rr.READ3res_u.resok;
            out.insert(out.end(), ok.data.data_val, ok.data.data_val + ok.data.data_len);
            const bool end = ok.eof || ok.data.data_len == 0;
            xdr_free(qzsim::xp(xdr_READ3res), reinterpret_cast<char *>(&rr));
            if (end)
                break;
        }
        return out;
    }
};
