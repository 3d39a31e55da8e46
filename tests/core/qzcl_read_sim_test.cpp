// On the whole library against the simulated appliance: a file the
// appliance holds is read back through the client core's read path and the
// real remote layer, synchronously (READ below version 17, READEXT from
// it) and from read-ahead, with plain and compressed extended replies.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appliance/qzsim_connect.h"
#include "appliance/qzsim_vendor.h"
#include "core/qzcl_read.h"
#include "core/qzcl_write.h"
#include "remote/qzcl_nfs3_files.h"
#include "support/qzcl_core_sim.h"

namespace {
constexpr qz_uint32_t P = QZCL_PAGE_SIZE;

std::vector<std::uint8_t> pattern(size_t n)
{
    std::vector<std::uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<std::uint8_t>((i * 13 + i / P) & 0xFF);
    return v;
}

class ReadSim : public qzcl_core_sim {
protected:
    // Reads count bytes at offset into pages_ (freed first).
    qz_err_t *read(qz_int32_t dfd, qz_uint32_t count, qz_uint64_t offset, qz_uint32_t *got)
    {
        release();
        return qzcl_pread(dfd, &pages_, count, offset, got);
    }
    std::vector<std::uint8_t> bytes()
    {
        std::vector<std::uint8_t> out;
        for (dl_elem_t *e = pages_.head; e != nullptr; e = e->next) {
            qz_page_t *pg = qz_page_from_elem(e);
            out.insert(out.end(), pg->data, pg->data + pg->size);
        }
        return out;
    }
    void release()
    {
        if (pages_.count != 0) {
            EXPECT_EQ(qzcl_free_pages(&pages_), nullptr);
        }
    }
    dl_list_t pages_{};
};

// A table of (version, read-ahead, compressed replies): every read returns
// the appliance's bytes, the last one short at the end of the file without
// an error.
TEST_F(ReadSim, FileReadsBackWhole)
{
    constexpr std::uint32_t kRead = 29, kReadext = 110; // the vendor procedures
    // Below version 34 the path is looked up name by name.
    struct {
        qz_uint32_t version;
        bool readahead;
        bool compressed;
    } cases[] = {{16, false, false}, {16, true, false}, {33, false, false},
                 {33, true, false},  {33, false, true}, {33, true, true}};
    qzsim::offer_caps(*srv_, QZCL_CAP_COMPRESSED_READ | QZCL_CAP_READ_AHEAD);
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + (c.readahead ? " read-ahead" : " synchronous") +
                     (c.compressed ? " compressed" : ""));
        {
            qzsim::vendor_state &vs = qzsim::vendor(*srv_);
            std::lock_guard<std::mutex> g(vs.mu);
            vs.s.comp_type = c.compressed ? 1 : 2;
        }
        const std::vector<std::uint8_t> data = pattern(20 * P + 777);
        const std::string name = "data" + std::to_string(n++);
        make_file(name, data);
        connect(c.version);
        if (HasFatalFailure())
            return;
        qz_uint32_t flags = (c.readahead ? QZCL_O_READAHEAD : 0u) | (c.compressed ? QZCL_O_READ_COMPRESS : 0u);
        qz_int32_t dfd = -1;
        qz_err_t *err = qzcl_open(cd_, ("su1/" + name).c_str(), flags, 0, 0, &dfd);
        ASSERT_EQ(err, nullptr) << qz_errstr(err) << "\n" << call_log();
        srv_->clear_calls();
        std::vector<std::uint8_t> seen;
        qz_uint32_t got = 0;
        for (qz_uint64_t off = 0; off < data.size(); off += 4 * P) {
            err = read(dfd, 4 * P, off, &got);
            ASSERT_EQ(err, nullptr) << off << ": " << qz_errstr(err) << "\n" << call_log();
            std::vector<std::uint8_t> b = bytes();
            ASSERT_EQ(b.size(), got);
            seen.insert(seen.end(), b.begin(), b.end());
        }
        EXPECT_EQ(got, 777u) << "the last read ends at the end of the file";
        EXPECT_TRUE(seen == data);
        if (c.version < QZCL_READEXT_MIN_VERSION) {
            EXPECT_GT(calls_of(kRead), 0);
            EXPECT_EQ(calls_of(kReadext), 0);
            // Read-ahead calls fill 8 adjacent pages; the reads here ask 4.
            EXPECT_EQ(calls_of(kRead, "count", std::to_string(8 * P)) > 0, c.readahead);
        } else {
            EXPECT_GT(calls_of(kReadext), 0);
            EXPECT_EQ(calls_of(kRead), 0);
            EXPECT_EQ(calls_of(kReadext, "count", std::to_string(8 * P)) > 0, c.readahead);
            EXPECT_EQ(calls_of(kReadext, "comp", "1") > 0, c.compressed);
            // The extended read counted every reply on the file's read
            // state and expanded the compressed ones; each byte came once,
            // but for the read-ahead's short last read, which asks the
            // appliance again where the file ends now.
            qzcl_file_t *f = nullptr;
            ASSERT_EQ(qzcl_get_file(dfd, &f), nullptr);
            const qzcl_file_read_t *rd = f->rd;
            ASSERT_NE(rd, nullptr);
            EXPECT_EQ(rd->readext_replies, static_cast<qz_uint64_t>(calls_of(kReadext)));
            if (c.readahead) {
                EXPECT_GE(rd->remote_read_bytes, data.size());
            } else {
                EXPECT_EQ(rd->remote_read_bytes, data.size());
            }
            EXPECT_EQ(rd->read_seq, static_cast<qz_uint64_t>(calls_of(kReadext, "comp", "1")));
            EXPECT_EQ(rd->wire_bytes < rd->remote_read_bytes, c.compressed);
            qzcl_put_file(f);
        }
        release();
        EXPECT_EQ(qzcl_close(dfd), nullptr);
        disconnect();
    }
}
} // namespace
