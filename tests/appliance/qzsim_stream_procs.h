// Driving the appliance's stream procedures call by call from a test: an
// appliance with two empty files, one connection's calls with their records
// filled, references fingerprinted by the library as a client makes them.
#pragma once

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appliance/qzsim_client.h"
#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_stream.h"
#include "appliance/qzsim_wire.h"
#include "dedup/codec/qz_comp.h"
#include "dedup/segment/qz_qzcp.h"
#include "dedup/segment/seg_common.h"

namespace qzsim_stream_test {

using bytes = std::vector<std::uint8_t>;

// Xorshift over the 32-bit state x, keeping the low byte of each step. The same seed gives the
// same bytes, so a test can rebuild a segment. A seed of 0 stays 0 and would fill the buffer with
// zeros.
inline bytes noise(size_t n, std::uint32_t x)
{
    bytes v(n);
    for (auto &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return v;
}

// A FULL reference with a CRC-32C checksum, fingerprinted by the library.
inline seg_ref_t full_ref(const bytes &d)
{
    seg_ref_t r{};
    r.size = static_cast<qz_uint16_t>(d.size());
    r.flags = SEG_REF_FULL | SEG_REF_CHKSUM_CRC32C;
    seg_fp_buf_t0(d.data(), d.size(), SEG_REF_CHKSUM_CRC32C, &r.fp);
    return r;
}

// The library's checksum of a reference list.
inline std::uint32_t list_crc(std::vector<seg_ref_t> refs)
{
    std::uint32_t c = 0;
    seg_ref_t *p = refs.data();
    EXPECT_EQ(qz_qzcp_generate_refs_net_order_crc(static_cast<qz_uint32_t>(refs.size()), &p,
                                                  static_cast<qz_uint32_t>(refs.size()), &c), 1);
    return c;
}

// Joins the parts in the order given. They come as pointers to spare copies, so each must name a
// buffer that outlives the call.
inline bytes cat(std::initializer_list<const bytes *> parts)
{
    bytes out;
    for (const bytes *p : parts)
        out.insert(out.end(), p->begin(), p->end());
    return out;
}

// Over the whole file's bytes in offset order this is the sum close() hands over as the stream's
// checksum.
inline std::uint32_t crc32c(const bytes &d)
{
    std::uint32_t c = 0;
    seg_chksum_buf_t0(d.data(), d.size(), SEG_REF_CHKSUM_CRC32C, &c);
    return c;
}

// One connection's calls of the stream procedures, with their records
// filled; results the tests look at come back decoded.
struct stream_driver {
    qzsim::rpc_client cl;

    bool connect(std::uint16_t port)
    {
        if (!cl.connect(port))
            return false;
        cl.set_cred(0, 0, "qzsim-test");
        return true;
    }
    // Borrows fh without copying: the array must hold FH_SIZE bytes and live until the call
    // returns, and the arguments must not go through xdr_free.
    static nfs_fh3 h(std::uint8_t *fh)
    {
        nfs_fh3 x{};
        x.data.data_len = qzsim::FH_SIZE;
        x.data.data_val = reinterpret_cast<char *>(fh);
        return x;
    }

    // The index returned names the stream in every later call on this file, next to the file
    // handle.
    std::uint32_t open(std::uint8_t *fh)
    {
        QZP_OPEN_FILE3args a{};
        a.file = h(fh);
        a.protocol_version = static_cast<nfsstat3>(2);
        QZP_OPEN_FILE3res r{};
        EXPECT_EQ(cl.call(57, qzsim::xp(xdr_QZP_OPEN_FILE3args), &a, qzsim::xp(xdr_QZP_OPEN_FILE3res), &r).stat,
                  RPC_SUCCESS);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.chksum_algo, 2);
        return r.idx;
    }
    // Returns the status unchecked, since tests also provoke refusals. The caller numbers the
    // messages from 1, and a refused one uses up its number too.
    int send_refs(std::uint8_t *fh, std::uint32_t idx, std::uint32_t seq, std::uint64_t off,
                  std::vector<seg_ref_t> refs, std::int64_t length = -1, std::uint32_t list_crc = 0)
    {
        QZP_SEND_REFS3args a{};
        a.refs_crc = list_crc;
        a.file = h(fh);
        a.idx = idx;
        a.seq = seq;
        a.offset = off;
        std::uint64_t n = 0;
        for (auto &r : refs)
            n += r.size;
        // A negative length stands for the sum of the references' sizes: four of 1000 bytes send
        // 4000. Any other value goes out as given, even if it contradicts the list.
        a.length = length < 0 ? n : static_cast<std::uint64_t>(length);
        a.refs.refs_len = static_cast<u_int>(refs.size());
        a.refs.refs_val = refs.data();
        nfsstat3 st{};
        EXPECT_EQ(cl.call(59, qzsim::xp(xdr_QZP_SEND_REFS3args), &a, qzsim::xp(xdr_nfsstat3), &st).stat,
                  RPC_SUCCESS);
        return st;
    }
    // The references the appliance lacks, and its pending count.
    std::vector<seg_ref_t> recv_refs(std::uint8_t *fh, std::uint32_t idx, std::uint32_t *pending = nullptr,
                                     std::uint32_t max_refs = 100, std::uint32_t *window = nullptr)
    {
        QZP_RECV_REFS3args a{};
        a.file = h(fh);
        a.idx = idx;
        a.max_refs = max_refs;
        QZP_RECV_REFS3res r{};
        EXPECT_EQ(cl.call(61, qzsim::xp(xdr_QZP_RECV_REFS3args), &a, qzsim::xp(xdr_QZP_RECV_REFS3res), &r).stat,
                  RPC_SUCCESS);
        EXPECT_EQ(r.eno, 0);
        // Copied out before xdr_free below releases the decoded array. The order is kept, because
        // the segments have to be sent in the order they were asked for.
        std::vector<seg_ref_t> out(r.refs.refs_val, r.refs.refs_val + r.refs.refs_len);
        if (pending)
            *pending = r.refs_pending;
        if (window)
            *window = r.refs_window;
        xdr_free(qzsim::xp(xdr_QZP_RECV_REFS3res), reinterpret_cast<char *>(&r));
        return out;
    }
    // data holds the segments' bytes back to back in the order of refs. comp only labels them:
    // nothing is compressed here, so the caller passes bytes already encoded that way. seq counts
    // separately from the one of send_refs, also from 1.
    int send_segs(std::uint8_t *fh, std::uint32_t idx, std::uint32_t seq, std::vector<seg_ref_t> refs, bytes data,
                  std::uint32_t comp = QZ_LC_NONE, std::uint32_t data_crc = 0, std::uint32_t list_crc = 0)
    {
        QZP_SEND_SEGS3args a{};
        a.refs_crc = list_crc;
        a.file = h(fh);
        a.idx = idx;
        a.seq = seq;
        a.comp_type = static_cast<nfsstat3>(comp);
        a.refs.refs_len = static_cast<u_int>(refs.size());
        a.refs.refs_val = refs.data();
        a.data.data_len = static_cast<u_int>(data.size());
        a.data.data_val = reinterpret_cast<char *>(data.data());
        a.data_crc = data_crc;
        nfsstat3 st{};
        EXPECT_EQ(cl.call(62, qzsim::xp(xdr_QZP_SEND_SEGS3args), &a, qzsim::xp(xdr_nfsstat3), &st).stat,
                  RPC_SUCCESS);
        return st;
    }
    // HA_RECOVERY: its status, and the failover time.
    int ha(std::uint32_t op, std::vector<std::uint32_t> files, std::uint64_t *time = nullptr)
    {
        HA_RECOVERY3args a{};
        a.version = static_cast<nfsstat3>(1);
        a.option = static_cast<nfsstat3>(op);
        a.files.files_len = static_cast<u_int>(files.size());
        a.files.files_val = files.data();
        HA_RECOVERY3res r{};
        EXPECT_EQ(cl.call(131, qzsim::xp(xdr_HA_RECOVERY3args), &a, qzsim::xp(xdr_HA_RECOVERY3res), &r).stat,
                  RPC_SUCCESS);
        // Filled in whatever the status is, so look at the returned status first.
        if (time)
            *time = r.failover_time;
        const int st = r.status;
        xdr_free(qzsim::xp(xdr_HA_RECOVERY3res), reinterpret_cast<char *>(&r));
        return st;
    }
    // off is the stream's full length, for example 2196 after parts of 1200, 96 and 900 bytes, and
    // sum is the checksum over those same bytes.
    int close(std::uint8_t *fh, std::uint32_t idx, std::uint64_t off, std::uint32_t sum, std::uint32_t flags = 0)
    {
        QZP_CLOSE_FILE3args a{};
        a.file = h(fh);
        a.idx = idx;
        a.close_offset = off;
        a.stream_chksum = sum;
        a.close_flags = flags;
        QZP_CLOSE_FILE3res r{};
        EXPECT_EQ(cl.call(58, qzsim::xp(xdr_QZP_CLOSE_FILE3args), &a, qzsim::xp(xdr_QZP_CLOSE_FILE3res), &r).stat,
                  RPC_SUCCESS);
        return r.status;
    }

};

// Each test gets its own fixture and so its own appliance, which is why tests can compare stream
// counters with absolute numbers.
class StreamProcs : public ::testing::Test {
protected:
    void SetUp() override
    {
        srv_ = std::make_unique<qzsim::server>(qzsim::options{});
        std::string why;
        // The port is known only once the server runs. A failure here skips the test body, but
        // TearDown still runs.
        ASSERT_TRUE(srv_->start(&why)) << why;
        ASSERT_TRUE(d_->connect(srv_->port()));
        make_file("f1", fh1_);
        make_file("f2", fh2_);
    }
    void TearDown() override
    {
        // The client goes before the server it is connected to.
        d_.reset();
        srv_->stop();
    }

    // Puts the file straight into the namespace, without an RPC, and writes its handle to fh,
    // which needs room for FH_SIZE bytes.
    void make_file(const std::string &name, std::uint8_t *fh)
    {
        qzsim::fs &f = srv_->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *n = f.create(qzsim::T_REG, 0644, 0, 0);
        f.link(f.get(f.export_id), name, n);
        f.make_fh(*n, fh);
    }
    bytes content(const std::uint8_t *fh)
    {
        qzsim::fs &f = srv_->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *n = nullptr;
        // An unknown handle yields no bytes, just as an empty file does, so comparing with an
        // empty expectation cannot tell them apart.
        if (f.from_fh(fh, qzsim::FH_SIZE, &n) != qzsim::S_OK)
            return {};
        // The lock is held from here through the read, so the size and the bytes belong to the
        // same state of the file.
        bytes d(n->data.size);
        n->data.read(0, d.size(), d.data());
        return d;
    }
    std::unique_ptr<qzsim::server> srv_;
    // Made with the fixture and not in SetUp, so it is there before connect is called on it.
    std::unique_ptr<stream_driver> d_ = std::make_unique<stream_driver>();
    std::uint8_t fh1_[qzsim::FH_SIZE], fh2_[qzsim::FH_SIZE];
};

}  // namespace qzsim_stream_test
