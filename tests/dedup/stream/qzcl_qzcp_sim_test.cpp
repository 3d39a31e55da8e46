// On the whole library against the simulated appliance: deduplicated
// writes and their closes, through the stream, the client core's operations
// table for it and the real remote layer (connect, call engine, marker
// information, asynchronous segment sends).  The simulated appliance lacks
// the stream's own procedures; the test serves them with a small model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "appliance/qzsim_proc.h"
#include "dedup/codec/qz_comp.h"
#include "dedup/segment/seg_common.h"
#include "core/qzcl_write.h"
#include "dedup/stream/qzcl_qzcp.h"
#include "support/qzcl_core_sim.h"


namespace {
constexpr qz_uint32_t P = QZCL_PAGE_SIZE;

std::vector<std::uint8_t> pattern(size_t n)
{
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = 2463534242u;
    for (auto &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return v;
}


// CRC-32C bit by bit, as the stream runs it (from 0, no final inversion):
// the appliance's own check of the stream checksum.
std::uint32_t crc32c(const std::uint8_t *p, size_t n)
{
    std::uint32_t c = 0;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
    }
    return c;
}

// The deduplicating-write procedures the simulated appliance lacks, served
// for one stream: references are kept in order, every segment the store
// lacks is asked for, segments arrive uncompressed, and the close checks
// the length and the CRC-32C of the assembled bytes.
class stream_appliance {
public:
    static constexpr std::uint32_t kIdx = 7;
    static constexpr std::uint32_t kRefLimit = 500;

    void install(qzsim::server &srv)
    {
        using qzsim::make;
        auto add = [&srv](std::uint32_t num, qzsim::procedure p) {
            srv.register_proc(qzsim::NFS_PROG, 3, num, std::move(p).vendor());
        };
        add(57, make<QZP_OPEN_FILE3args, QZP_OPEN_FILE3res>(
                    "NFSPROC3_QZP_OPEN_FILE", xdr_QZP_OPEN_FILE3args, xdr_QZP_OPEN_FILE3res,
                    [this](qzsim::call_ctx &, QZP_OPEN_FILE3args *, QZP_OPEN_FILE3res *r) { return open(r); }));
        add(59, make<QZP_SEND_REFS3args, nfsstat3>(
                    "NFSPROC3_QZP_SEND_REFS", xdr_QZP_SEND_REFS3args, xdr_nfsstat3,
                    [this](qzsim::call_ctx &, QZP_SEND_REFS3args *a, nfsstat3 *r) { return *r = send_refs(a), *r; }));
        add(61, make<QZP_RECV_REFS3args, QZP_RECV_REFS3res>(
                    "NFSPROC3_QZP_RECV_REFS", xdr_QZP_RECV_REFS3args, xdr_QZP_RECV_REFS3res,
                    [this](qzsim::call_ctx &, QZP_RECV_REFS3args *a, QZP_RECV_REFS3res *r) { return recv_refs(a, r); }));
        add(62, make<QZP_SEND_SEGS3args, nfsstat3>(
                    "NFSPROC3_QZP_SEND_SEGS", xdr_QZP_SEND_SEGS3args, xdr_nfsstat3,
                    [this](qzsim::call_ctx &, QZP_SEND_SEGS3args *a, nfsstat3 *r) { return *r = send_segs(a), *r; }));
        add(92, make<QZCP_WRITE3args, QZP_CLOSE_FILE3res>(
                    "NFSPROC3_QZCP_WRITE", xdr_QZCP_WRITE3args, xdr_QZP_CLOSE_FILE3res,
                    [this](qzsim::call_ctx &, QZCP_WRITE3args *a, QZP_CLOSE_FILE3res *r) { return write(a, r); }));
        add(58, make<QZP_CLOSE_FILE3args, QZP_CLOSE_FILE3res>(
                    "NFSPROC3_QZP_CLOSE_FILE", xdr_QZP_CLOSE_FILE3args, xdr_QZP_CLOSE_FILE3res,
                    [this](qzsim::call_ctx &, QZP_CLOSE_FILE3args *a, QZP_CLOSE_FILE3res *r) { return close(a, r); }));
    }

    std::vector<std::uint8_t> closed_bytes()
    {
        std::lock_guard<std::mutex> g(mu_);
        return closed_ ? final_ : std::vector<std::uint8_t>{};
    }
    std::vector<std::string> errors()
    {
        std::lock_guard<std::mutex> g(mu_);
        return errors_;
    }
    std::uint64_t segment_bytes()
    {
        std::lock_guard<std::mutex> g(mu_);
        return seg_bytes_;
    }

private:
    struct piece {
        bool raw = false;
        seg_ref_t ref{};
        std::vector<std::uint8_t> bytes;
    };
    static std::string key_of(const seg_ref_t &r)
    {
        return std::string(reinterpret_cast<const char *>(&r.fp), sizeof(seg_fp_t));
    }
    int fail(const std::string &why, int status)
    {
        errors_.push_back(why);
        return status;
    }

    int open(QZP_OPEN_FILE3res *r)
    {
        std::lock_guard<std::mutex> g(mu_);
        pieces_.clear();
        unanswered_.clear();
        seqs_.clear();
        recv_offset_ = 0;
        closed_ = false;
        r->status = static_cast<nfsstat3>(0);
        r->protocol_version = static_cast<nfsstat3>(3);
        r->server_max_refs = kRefLimit;
        r->anchor_version = 3;
        r->comp_type = static_cast<nfsstat3>(QZ_LC_NONE);
        r->max_data = 1u << 20;
        r->seg_min = 1024;
        r->seg_avg = 2048;
        r->seg_max = 8192;
        r->anchor_size = 48;
        r->t1_seg_size = 1u << 20;
        r->idx = kIdx;
        r->start_offset = 0;
        r->chksum_algo = static_cast<nfsstat3>(2);
        return 0;
    }

    nfsstat3 send_refs(QZP_SEND_REFS3args *a)
    {
        std::lock_guard<std::mutex> g(mu_);
        std::uint64_t bytes = 0;
        for (u_int i = 0; i < a->refs.refs_len; i++)
            bytes += a->refs.refs_val[i].size;
        if (a->idx != kIdx || a->offset != recv_offset_ || a->length != bytes)
            return static_cast<nfsstat3>(fail("send_refs at " + std::to_string(a->offset), 5008));
        for (u_int i = 0; i < a->refs.refs_len; i++) {
            piece pc;
            pc.ref = a->refs.refs_val[i];
            pieces_.push_back(pc);
            const std::uint32_t k = seg_ref_kind(&pc.ref);
            if (pc.ref.type != SEG_TYPE_L0 || k == SEG_REF_FULL || k == SEG_REF_LEFT || k == SEG_REF_EMBEDDED)
                unanswered_.push_back(pieces_.size() - 1);
        }
        recv_offset_ += bytes;
        return static_cast<nfsstat3>(0);
    }

    int recv_refs(QZP_RECV_REFS3args *a, QZP_RECV_REFS3res *r)
    {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<seg_ref_t> miss;
        while (!unanswered_.empty() && miss.size() < a->max_refs) {
            const size_t i = unanswered_.front();
            unanswered_.pop_front();
            seg_ref_t ref = pieces_[i].ref;
            // A LEFT is asked for with its right part.
            if (seg_ref_kind(&ref) == SEG_REF_LEFT && ref.type == SEG_TYPE_L0)
                for (size_t j = i + 1; j < pieces_.size(); j++)
                    if (seg_ref_kind(&pieces_[j].ref) == SEG_REF_RIGHT) {
                        ref.size = static_cast<qz_uint16_t>(ref.size + pieces_[j].ref.size);
                        break;
                    }
            if (store_.count(key_of(ref)) == 0)
                miss.push_back(ref);
        }
        r->eno = static_cast<nfsstat3>(0);
        r->refs.refs_len = static_cast<u_int>(miss.size());
        r->refs.refs_val = static_cast<seg_ref_t *>(std::malloc(std::max<size_t>(1, miss.size()) * sizeof(seg_ref_t)));
        if (!miss.empty())
            std::memcpy(r->refs.refs_val, miss.data(), miss.size() * sizeof(seg_ref_t));
        r->refs_pending = static_cast<qz_uint32_t>(unanswered_.size());
        r->refs_window = kRefLimit - r->refs_pending;
        return 0;
    }

    nfsstat3 send_segs(QZP_SEND_SEGS3args *a)
    {
        std::lock_guard<std::mutex> g(mu_);
        if (a->idx != kIdx)
            return static_cast<nfsstat3>(9);
        if (seqs_.count(a->seq) != 0)
            return static_cast<nfsstat3>(17);
        if (static_cast<std::uint32_t>(a->comp_type) != QZ_LC_NONE)
            return static_cast<nfsstat3>(fail("compressed segments", 5011));
        std::uint64_t want = 0;
        for (u_int i = 0; i < a->refs.refs_len; i++)
            want += a->refs.refs_val[i].size;
        if (want != a->data.data_len)
            return static_cast<nfsstat3>(fail("segment data length", 5011));
        const auto *p = reinterpret_cast<const std::uint8_t *>(a->data.data_val);
        for (u_int i = 0; i < a->refs.refs_len; i++) {
            const seg_ref_t &ref = a->refs.refs_val[i];
            store_[key_of(ref)].assign(p, p + ref.size);
            p += ref.size;
        }
        seqs_.insert(a->seq);
        seg_bytes_ += want;
        return static_cast<nfsstat3>(0);
    }

    int write(QZCP_WRITE3args *a, QZP_CLOSE_FILE3res *r)
    {
        std::lock_guard<std::mutex> g(mu_);
        if (a->idx != kIdx || a->offset != recv_offset_ || a->length != a->data.data_len)
            return r->status = static_cast<nfsstat3>(fail("raw write at " + std::to_string(a->offset), 5008));
        piece pc;
        pc.raw = true;
        pc.bytes.assign(a->data.data_val, a->data.data_val + a->data.data_len);
        pieces_.push_back(pc);
        recv_offset_ += a->length;
        return r->status = static_cast<nfsstat3>(0);
    }

    int close(QZP_CLOSE_FILE3args *a, QZP_CLOSE_FILE3res *r)
    {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<std::uint8_t> f, right;
        for (const piece &p : pieces_) {
            if (p.raw) {
                f.insert(f.end(), p.bytes.begin(), p.bytes.end());
                continue;
            }
            const std::uint32_t k = seg_ref_kind(&p.ref);
            if (k == SEG_REF_INLINE) {
                f.insert(f.end(), p.ref.fp.digest, p.ref.fp.digest + p.ref.size);
                continue;
            }
            if (k == SEG_REF_RIGHT && p.ref.type == SEG_TYPE_L0) {
                f.insert(f.end(), right.begin(), right.end());
                continue;
            }
            auto it = store_.find(key_of(p.ref));
            if (it == store_.end())
                return r->status = static_cast<nfsstat3>(fail("close: a segment never came", 5042));
            if (k == SEG_REF_LEFT && p.ref.type == SEG_TYPE_L0) {
                f.insert(f.end(), it->second.begin(), it->second.begin() + p.ref.size);
                right.assign(it->second.begin() + p.ref.size, it->second.end());
            } else {
                f.insert(f.end(), it->second.begin(), it->second.end());
            }
        }
        if (a->idx != kIdx || a->close_offset != f.size())
            return r->status = static_cast<nfsstat3>(fail("close at " + std::to_string(a->close_offset), 5042));
        if ((a->close_flags & 1u) == 0 && crc32c(f.data(), f.size()) != a->stream_chksum)
            return r->status = static_cast<nfsstat3>(fail("close checksum", 5011));
        final_ = std::move(f);
        closed_ = true;
        return r->status = static_cast<nfsstat3>(0);
    }

    std::mutex mu_;
    std::vector<piece> pieces_;
    std::deque<size_t> unanswered_;
    std::map<std::string, std::vector<std::uint8_t>> store_;
    std::set<std::uint32_t> seqs_;
    std::uint64_t recv_offset_ = 0, seg_bytes_ = 0;
    bool closed_ = false;
    std::vector<std::uint8_t> final_;
    std::vector<std::string> errors_;
};

class QzcpSim : public qzcl_core_sim {
protected:
    void on_server(qzsim::server &srv) override { stream_.install(srv); }
    qz_err_t *init_core() override
    {
        // A pool for the write's pages.
        qzcl_init_config_t config = {32, qzcl_max_open_file_limit, 32, 0, 0};
        return qzcl_init_dynamic(QZCL_KEY_REMOTE, 64 * P, 0, nullptr, &config);
    }
    void dedup_write(const std::string &name, const std::vector<std::uint8_t> &data);

    stream_appliance stream_;
};

// Opens the file, writes data through its stream from offset 0 and closes
// the stream and the file.
void QzcpSim::dedup_write(const std::string &name, const std::vector<std::uint8_t> &data)
{
    make_file(name);
    qz_int32_t dfd = -1;
    qz_err_t *err = qzcl_open(cd_, ("su1/" + name).c_str(), 2u | QZCL_O_ASYNC, 0, 0, &dfd);
    ASSERT_EQ(err, nullptr) << qz_errstr(err) << "\n" << call_log();
    qzcl_conn_t *conn = nullptr;
    ASSERT_EQ(qzcl_get_conn(cd_, &conn), nullptr);
    qzcl_file_t *file = nullptr;
    ASSERT_EQ(qzcl_get_file_excl(dfd, &file), nullptr);

    qzcl_conn *c = conn;
    err = qzcl_qzcp_open(&c, &file->nv->fh, file, QZCL_OF_KRN);
    EXPECT_EQ(err, nullptr) << qz_errstr(err) << "\n" << call_log();
    EXPECT_EQ(c, conn);
    if (err == nullptr) {
        dl_list_t pages;
        dl_init(&pages);
        const qz_uint32_t npages = static_cast<qz_uint32_t>((data.size() + P - 1) / P);
        err = qzcl_alloc_file_pages(file, &pages, npages, 1);
        EXPECT_EQ(err, nullptr) << qz_errstr(err);
        size_t at = 0;
        for (dl_elem_t *e = pages.head; err == nullptr && e != nullptr; e = e->next) {
            qz_page_t *pg = qz_page_from_elem(e);
            const size_t n = std::min<size_t>(P, data.size() - at);
            std::memcpy(pg->data, data.data() + at, n);
            pg->size = static_cast<qz_uint32_t>(n);
            at += n;
        }
        qz_uint32_t written = 0;
        if (err == nullptr) {
            err = qzcl_qzcp_pwrite(conn, file, &pages, static_cast<qz_uint32_t>(data.size()), 0, &written);
            EXPECT_EQ(err, nullptr) << qz_errstr(err) << "\n" << call_log();
            EXPECT_EQ(written, data.size());
        }
        err = qzcl_qzcp_close(conn, file, 0);
        EXPECT_EQ(err, nullptr) << qz_errstr(err) << "\n" << call_log();
        EXPECT_EQ(file->qzcp_ctx, nullptr);
    }
    qzcl_put_file_excl(file);
    qzcl_put_conn(conn);
    EXPECT_EQ(qzcl_close(dfd), nullptr);
}

// The same bytes twice: the first stream sends every segment, the second
// only references, and the appliance assembles both whole.
TEST_F(QzcpSim, DeduplicatedWritesAndClosesAssembleOnTheAppliance)
{
    connect(33);
    if (HasFatalFailure())
        return;
    const std::vector<std::uint8_t> data = pattern(5 * P + 1234);
    srv_->clear_calls();
    dedup_write("dd1", data);
    EXPECT_TRUE(stream_.closed_bytes() == data) << call_log();
    EXPECT_EQ(stream_.segment_bytes(), data.size());
    dedup_write("dd2", data);
    EXPECT_TRUE(stream_.closed_bytes() == data) << call_log();
    EXPECT_EQ(stream_.segment_bytes(), data.size()) << "the second stream sent segments the appliance held";
    EXPECT_TRUE(stream_.errors().empty()) << stream_.errors().front();
}

} // namespace
