// The transport's device layer, carriage and scan cache over a scripted
// pass-through.  Answers are laid out here byte by byte from the protocol's
// offsets, not from the library's structures.
#include "rpc/qz_qfc_sio_dev.h"
#include "rpc/qz_qfc_sio_ops.h"
#include "rpc/qz_qfc_sio_scsi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "support/plat_scsi_fake.h"
#include "support/qz_time_fake.h"

#include "qz_qfc_sio_runtime_env.h"

namespace {

// Reads a big-endian word, the byte order of an LBA in a CDB. The casts come before the shifts
// because a byte of 0x80 or more would otherwise be shifted into the sign bit of an int.
uint32_t be32(const uint8_t *p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

// One device of the appliance as this test models it.
struct Model {
    // In INQUIRY byte 0 the low five bits are the device type and the top three the qualifier:
    // 0x03 is a connected processor device.
    uint8_t byte0 = 0x03;
    std::string vendor = "PENTAR  ", product = "Orvalta QFC     ";
    // Bytes missing from the end of the INQUIRY answer: with 8 of 36 missing, 28 are valid and the
    // product field at 16 to 31 is cut.
    int inquiry_resid = 0;
    int inquiry_resets = 0;  // INQUIRYs answered with a unit attention first
    std::string server_id = "SID-1", server_name = "appl-A";
    uint8_t path = 1;        // first byte of the path id
    bool unterminated_id = false;
    uint8_t opcode = 1;

    // Plays the device for one command: INQUIRY and the server information READ(10) are answered,
    // and whatever else arrives ends in EIO. Tests that send data commands therefore replace this
    // handler first.
    void answer(plat_scsi_io_t &io)
    {
        auto *b = static_cast<uint8_t *>(io.buf);
        if (io.cdb[0] == 0x12) {
            // The counter drops with each refused INQUIRY, so a value of 2 gives two unit
            // attentions and a good answer on the third try.
            if (inquiry_resets > 0) {
                --inquiry_resets;
                plat_scsi_fake::check_condition(io, 0x06, 0x29, 0x00);
                return;
            }
            std::memset(b, 0, io.len);
            b[0] = byte0;
            // The copies have fixed lengths, so vendor must hold at least 8 characters and product
            // at least 16, padded with spaces.
            std::memcpy(b + 8, vendor.data(), 8);
            std::memcpy(b + 16, product.data(), 16);
            io.resid = inquiry_resid;
            return;
        }
        // The top 14 bits of the LBA select the request. For 0xFFFC0340 the shift by 18 leaves
        // 16383, the value that asks for server information.
        if (io.cdb[0] == 0x28 && be32(io.cdb + 2) >> 18 == 16383) {
            std::memset(b, 0, io.len);
            b[0] = opcode;
            // The terminator is copied along with the id, up to the 16 bytes of the field. An id
            // of 16 or more characters would arrive without one.
            std::memcpy(b + 8, server_id.c_str(), std::min<size_t>(server_id.size() + 1, 16));
            if (unterminated_id)
                std::memset(b + 8, 'X', 16);
            std::memcpy(b + 24, server_name.c_str(), server_name.size() + 1);
            b[280] = path;
            // Last byte of the 128-byte path id, which runs from 280 to 407. The answer is thus
            // 408 bytes long, and 104 bytes of padding fill the block.
            b[407] = 0xA5;
            return;
        }
        io.sys_errno = EIO;
    }
};

// A fake with models behind names.
struct Devices {
    plat_scsi_fake fake;
    // Handlers and callers keep the address of a Model, so each is allocated on its own and stays
    // put when the vector grows.
    std::vector<std::unique_ptr<Model>> models;
    // The type, vendor and product given here are what the device listing reports. They are
    // separate from the Model's INQUIRY answer, so a test can make the two disagree.
    Model &add(const std::string &name, int type = 3, const std::string &v = "PENTAR", const std::string &m = "Orvalta QFC")
    {
        models.push_back(std::make_unique<Model>());
        Model *md = models.back().get();
        fake.add(name, type, v, m, [md](const std::string &, plat_scsi_io_t &io) { md->answer(io); });
        return *md;
    }
    size_t rw_commands() const { return fake.count(0x28) + fake.count(0x2A); }
};

// Opens a device that is expected to open. On failure the test is marked failed and the handle
// comes back null; otherwise the caller must close it.
qfc_sio_gsdev_openinfo_t *open_dev(const char *name)
{
    qfc_sio_gsdev_openinfo_t *od = nullptr;
    qz_err_t *e = qfc_sio_plat_gsdev_open(name, &od);
    EXPECT_EQ(e, nullptr) << qz_errstr(e);
    return od;
}

TEST(QfcDevResult, OutcomeToKind)
{
    // One row is a raw outcome of the pass-through and the result it must turn into. word1 depends
    // on the kind: for 7 and 8 it is 1 when the command may be tried again, for 4 it packs the
    // sense codes, so ASC 0x81 with ASCQ 7 gives 0x0781.
    struct Case {
        const char *what;
        int sys_errno;
        unsigned status, host, driver;
        int resid;
        int sense;  // -1 none, else sense key
        uint8_t asc, ascq, code;
        unsigned sense_len;
        bool rw;
        uint32_t kind, word1, word2;
    } cases[] = {
        {"EINTR retried", EINTR, 0, 0, 0, 0, -1, 0, 0, 0, 0, true, 7, 1, EINTR},
        {"EAGAIN retried", EAGAIN, 0, 0, 0, 0, -1, 0, 0, 0, 0, true, 7, 1, EAGAIN},
        {"EIO", EIO, 0, 0, 0, 0, -1, 0, 0, 0, 0, true, 7, 0, EIO},
        {"host busy", 0, 0, 0x02, 0, 0, -1, 0, 0, 0, 0, true, 8, 1, 0x02},
        {"host time-out", 0, 0, 0x03, 0, 0, -1, 0, 0, 0, 0, true, 8, 1, 0x03},
        {"host transport", 0, 0, 0x0E, 0, 0, -1, 0, 0, 0, 0, true, 8, 1, 0x0E},
        {"host no connect", 0, 0, 0x01, 0, 0, -1, 0, 0, 0, 0, true, 8, 0, 0x01},
        {"driver error", 0, 0, 0, 0x06, 0, -1, 0, 0, 0, 0, true, 8, 0, 0x06},
        {"driver sense only", 0, 0, 0, 0x08, 0, -1, 0, 0, 0, 0, true, 0, 0, 0},
        {"good", 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, true, 0, 0, 0},
        {"short transfer", 0, 0, 0, 0, 24, -1, 0, 0, 0, 0, true, 9, 0, 24},
        {"busy status", 0, 0x08, 0, 0, 0, -1, 0, 0, 0, 0, true, 9, 0x04, 0},
        {"no data", 0, 2, 0, 8, 0, 9, 0x83, 0, 0x70, 18, true, 3, 0, 0},
        {"QFC 0x81", 0, 2, 0, 8, 0, 9, 0x81, 7, 0x70, 18, true, 4, 0x0781, 0},
        {"aborted rw", 0, 2, 0, 8, 0, 0x0B, 0x47, 0, 0x70, 18, true, 1, 0, 0},
        {"aborted inquiry", 0, 2, 0, 8, 0, 0x0B, 0x47, 0, 0x70, 18, false, 5, 0, 0x47'0B'70u & 0xFFFFFFu},
        {"QFC code on inquiry", 0, 2, 0, 8, 0, 9, 0x82, 0, 0x70, 18, false, 5, 0, 0x82'09'70u & 0xFFFFFFu},
        {"unit attention", 0, 2, 0, 8, 0, 6, 0x29, 0, 0x70, 18, true, 6, 0, 0},
        {"descriptor sense", 0, 2, 0, 8, 0, 9, 0x82, 0, 0x72, 18, true, 5, 0, 0x82'09'72u & 0xFFFFFFu},
        {"sense cut short", 0, 2, 0, 8, 0, 6, 0x29, 0, 0x70, 8, true, 5, 0, 0x06'70u},
    };
    for (const auto &c : cases) {
        plat_scsi_io_t io{};
        io.len = 512;
        io.sys_errno = c.sys_errno;
        io.scsi_status = c.status;
        io.host_status = c.host;
        io.driver_status = c.driver;
        io.resid = c.resid;
        if (c.sense >= 0) {
            // The helper fills in a whole fixed-format sense first. The response code and length
            // are overwritten afterwards, which is how a row gets descriptor format (0x72) or a
            // sense cut to 8 bytes.
            plat_scsi_fake::check_condition(io, static_cast<uint8_t>(c.sense), c.asc, c.ascq);
            io.sense[0] = c.code;
            io.sense_len = c.sense_len;
        }
        qfc_sio_scsireq_result_t r;
        qfc_sio_plat_scsireq_result(&io, c.rw, &r);
        EXPECT_EQ(r.kind, c.kind) << c.what;
        EXPECT_EQ(r.word1, c.word1) << c.what;
        // For kind 5, word2 packs response code, sense key and ASC from the low byte up, so 0x70,
        // 9 and 0x82 give 0x820970; the top byte is left out of the comparison. With 8 sense bytes
        // the ASC at offset 12 is not there, hence 0x0670 and no recognised reset.
        const uint32_t w2 = c.kind == 5 ? r.word2 & 0xFFFFFFu : r.word2;
        EXPECT_EQ(w2, c.word2) << c.what;
    }
}

TEST(QfcDevResult, PartialWriteCarriesTheInformationField)
{
    plat_scsi_io_t io{};
    io.len = 1536;
    // The last argument goes into the sense's information field. Of the 1536 bytes sent, the
    // device reports 1000, and that number must come out in word2.
    plat_scsi_fake::check_condition(io, 9, 0x82, 0, 1000);  // VALID set: 0xF0
    qfc_sio_scsireq_result_t r;
    qfc_sio_plat_scsireq_result(&io, true, &r);
    EXPECT_EQ(r.kind, 2u);
    EXPECT_EQ(r.word2, 1000u);
    // The same request is reused with ASC 0x85, which is neither the partial write (0x82) nor the
    // no-data code (0x83), so it becomes kind 4 with the ASC and ASCQ in b4.
    plat_scsi_fake::check_condition(io, 9, 0x85, 3, 0x01020304);
    qfc_sio_plat_scsireq_result(&io, true, &r);
    EXPECT_EQ(r.kind, 4u);
    EXPECT_EQ(r.b4[0], 0x85);
    EXPECT_EQ(r.b4[1], 3);
    EXPECT_EQ(r.word2, 0x01020304u);
}

TEST(QfcDevResult, TextsAndCodes)
{
    // Each result is written as kind, word1, word2. Kinds 1 to 3 have error codes of their own and
    // the others share 5009. The sense words are unpacked in decimal: 0x00290670 reads 112/6/41/0
    // from its low byte up.
    struct Case {
        qfc_sio_scsireq_result_t r;
        qz_errno_t code;
        const char *text;
    } cases[] = {
        {{1, {0}, {0}}, 5001, "QFC(s, d, o) op failed, aborted before complete"},
        {{2, {0}, {77}}, 5002, "QFC(s, d, o), partial write (77)"},
        {{3, {0}, {0}}, 5006, "QFC(s, d, o), read returned no data"},
        {{4, {0x0381}, {9}}, 5009, "QFC(s, d, o), QFC CHKCOND 129/3/9"},
        {{5, {12}, {0x00290670}}, 5009, "QFC(s, d, o), CHKCOND 112/6/41/0, resid 12"},
        {{6, {0}, {0}}, 5009, "QFC(s, d, o), DEV_RESET"},
        {{7, {0}, {5}}, 5009, "QFC(s, d, o), GS dev IO error 5"},
        {{8, {0}, {3}}, 5009, "QFC(s, d, o), host status error 3"},
        {{9, {4}, {24}}, 5009, "QFC(s, d, o), SCSI status error 4, resid 24"},
        {{10, {0}, {0}}, 5009, "QFC(s, d, o), all paths failed"},
        {{11, {0}, {0}}, 5009, "QFC(s, d, o), unexpected scsireq_result var 11"},
    };
    for (const auto &c : cases) {
        qz_err_t *e = qfc_sio_create_scsireq_result_err(&c.r, "s", "d", "o");
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_EQ(qz_errno(e), c.code) << c.text;
        EXPECT_STREQ(qz_errstr(e), c.text);
    }
    // Kind 0 is success and yields no error object, so callers can test the returned pointer
    // alone.
    qfc_sio_scsireq_result_t ok{};
    EXPECT_EQ(qfc_sio_create_scsireq_result_err(&ok, "s", "d", "o"), nullptr);
    qfc_sio_scsireq_result_t reset{6, {0}, {0}};
    // Null names are allowed and print as n/a with their label.
    EXPECT_STREQ(qz_errstr(qfc_sio_create_scsireq_result_err(&reset, nullptr, nullptr, nullptr)),
                 "QFC(srv=n/a, dev=n/a, op=n/a), DEV_RESET");
}

TEST(QfcCarriage, LbaPaddingAndWaitClass)
{
    // The LBA packs five fields: 14 bits, 2 bits, 4 bits, 9 bits of padding length and 3 low bits.
    // Here 5 << 18 is 0x140000, 6 keeps its low two bits (2 << 16), 0x1234 its low four (4 << 12),
    // and 3 ends the word: 0x00164003.
    EXPECT_EQ(qfc_sio_qfcop_lba(5, 6, 0x1234, 0, 3), 0x00164003u);
    EXPECT_EQ(qfc_sio_qfcop_lba(16383, 0, 0, 104, 0), 0xFFFC0340u);
    EXPECT_EQ(qfc_sio_qfcop_lba(16382, 0, 0, 192, 0), 0xFFF80600u);
    // Padding fills the transfer up to a multiple of 512: 408 + 104 = 512 and 1080 + 456 = 1536. A
    // full multiple gets 0, and the largest result, 511, just fits the nine bits of the LBA.
    EXPECT_EQ(qfc_sio_qfcop_pad_len(408), 104u);
    EXPECT_EQ(qfc_sio_qfcop_pad_len(1080), 456u);
    EXPECT_EQ(qfc_sio_qfcop_pad_len(65536), 0u);
    EXPECT_EQ(qfc_sio_qfcop_pad_len(1), 511u);
    // Both sides of each boundary are tried: 0 is a class of its own, 1 to 10 is class 1, 11 to 20
    // class 2, and above that class 3.
    const uint32_t waits[][2] = {{0, 0}, {1, 1}, {10, 1}, {11, 2}, {20, 2}, {21, 3}, {2000, 3}};
    for (const auto &w : waits)
        EXPECT_EQ(qfc_sio_get_wait_class(w[0]), w[1]) << w[0];
}

TEST(QfcCarriage, EachCommandsCdbDirectionAndTimeOut)
{
    Devices d;
    d.add("/dev/sg1");
    qfc_sio_gsdev_openinfo_t *od = open_dev("/dev/sg1");
    uint8_t inq[36];
    qfc_sio_scsireq_result_t r;
    unsigned valid = 0;
    qfc_sio_plat_do_std_inquiry(od, inq, QFC_SIO_TMO_INQUIRY, &r, &valid);
    EXPECT_EQ(valid, 36u);
    char id[16], name[256];
    uint8_t path[128];
    ASSERT_EQ(qfc_sio_get_srv_info_op(od, "/dev/sg1", &r, id, name, path), 1);
    EXPECT_STREQ(id, "SID-1");
    EXPECT_STREQ(name, "appl-A");
    EXPECT_EQ(path[0], 1);
    uint8_t data[1000];
    std::memset(data, 0x5A, sizeof data);
    uint8_t hdr[80] = {6};
    // An empty handler leaves the request untouched, which counts as success. The model would have
    // answered this WRITE(10) with EIO.
    d.fake.set_handler("/dev/sg1", [](const std::string &, plat_scsi_io_t &) {});
    qfc_sio_scsi_do_qfcop_write10(od, "appl-A", "/dev/sg1", 6, 5, 0x1234, 6, 0, 3, hdr, 80, data, 1000, nullptr, 0,
                                  nullptr, 0, QFC_SIO_TMO_DATA, &r);
    EXPECT_EQ(r.kind, 0u);
    // At 1536 bytes in total, with no staging area passed, the pieces are gathered in a local flat
    // buffer.
    EXPECT_EQ(qfc_sio_scsi_thread_stats()->last_strategy, static_cast<uint32_t>(QFC_SIO_SCSI_BUF_FLAT_LOCAL));
    qfc_sio_plat_gsdev_close(od);

    auto log = d.fake.commands();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].cdb, (std::vector<uint8_t>{0x12, 0, 0, 0, 36, 0}));
    EXPECT_EQ(log[0].dir, PLAT_SCSI_DIR_IN);
    EXPECT_EQ(log[0].len, 36u);
    EXPECT_EQ(log[0].timeout_ms, 10000u);
    // Bytes 2 to 5 are the LBA 0xFFFC0340, that is request 16383 with 104 padding bytes, and bytes
    // 7 and 8 ask for one block.
    EXPECT_EQ(log[1].cdb, (std::vector<uint8_t>{0x28, 0x00, 0xFF, 0xFC, 0x03, 0x40, 0x00, 0x00, 0x01, 0x00}));
    EXPECT_EQ(log[1].dir, PLAT_SCSI_DIR_IN);
    EXPECT_EQ(log[1].len, 512u);
    EXPECT_EQ(log[1].timeout_ms, 20000u);
    // DATA_SEND of 80 + 1,000 bytes: 3 blocks, 456 padding bytes in the LBA.
    const uint32_t lba = (5u << 18) | (2u << 16) | (4u << 12) | (456u << 3) | 3u;
    // The LBA works out to 0x00164E43: the padding adds 456 << 3 = 0xE40 to the fields. The
    // receiver can take the padding off the three blocks to get back to 1080 bytes.
    EXPECT_EQ(log[2].cdb, (std::vector<uint8_t>{0x2A, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
                                                uint8_t(lba), 0, 0, 3, 0}));
    EXPECT_EQ(log[2].dir, PLAT_SCSI_DIR_OUT);
    EXPECT_EQ(log[2].timeout_ms, 180000u);
    ASSERT_EQ(log[2].data_out.size(), 1536u);
    EXPECT_EQ(log[2].data_out[0], 6);
    EXPECT_EQ(log[2].data_out[80], 0x5A);
    EXPECT_EQ(log[2].data_out[1079], 0x5A);
    // The padding must go out as zeros, not as whatever the buffer held before.
    EXPECT_EQ(std::vector<uint8_t>(log[2].data_out.begin() + 1080, log[2].data_out.end()),
              std::vector<uint8_t>(456, 0));
    EXPECT_EQ(d.fake.open_handles(), 0);
}

// A DATA_RECV answer of 80 + 65,456 bytes read straight into a record
// stream's buffer that keeps 80 bytes of room before it.
TEST(QfcCarriage, LargeReadGoesInPlaceAndRestoresTheRoom)
{
    Devices d;
    d.add("/dev/sg1");
    // The first 80 bytes get a pattern of their own, so a header that lands in the payload, or a
    // shift of the payload, is noticed.
    d.fake.set_handler("/dev/sg1", [](const std::string &, plat_scsi_io_t &io) {
        auto *b = static_cast<uint8_t *>(io.buf);
        for (unsigned i = 0; i < io.len; ++i)
            b[i] = static_cast<uint8_t>(i < 80 ? 0xE0 + (i & 7) : i * 7);
    });
    qfc_sio_gsdev_openinfo_t *od = open_dev("/dev/sg1");
    // The fill value 0xCC marks the room on both sides, so bytes the transfer leaves behind there
    // can be told from the original content.
    std::vector<uint8_t> stream(80 + 65456 + 512, 0xCC);
    uint8_t hdr[80];
    qfc_sio_scsireq_result_t r;
    auto *st = qfc_sio_scsi_thread_stats();
    // The counters keep running from one transfer to the next, so the checks compare differences
    // with these starting values.
    const uint64_t copied0 = st->bytes_copied, large0 = st->large_transfers, data0 = st->large_payload_copied;
    qfc_sio_scsi_do_qfcop_read10(od, "appl-A", "/dev/sg1", 7, 5, 0x1234, 6, 0, 3, hdr, 80, stream.data() + 80, 65456,
                                 nullptr, 0, stream.data(), stream.size(), QFC_SIO_TMO_DATA, &r);
    EXPECT_EQ(r.kind, 0u);
    // The 80 bytes in front of the payload have exactly the header's size, so one contiguous
    // transfer can start at the beginning of the stream buffer and put the payload where the
    // caller wants it.
    EXPECT_EQ(st->last_strategy, static_cast<uint32_t>(QFC_SIO_SCSI_BUF_STAGING));
    EXPECT_EQ(st->bytes_copied - copied0, 80u);  // the header only
    EXPECT_EQ(st->large_transfers - large0, 1u);
    EXPECT_EQ(st->large_payload_copied, data0);
    auto log = d.fake.commands();
    ASSERT_EQ(log.size(), 1u);
    // 80 + 65456 is 65536 bytes, 128 whole blocks with no padding, and the block count is spread
    // over CDB bytes 7 (high) and 8 (low).
    EXPECT_EQ(log[0].len, 65536u);
    EXPECT_EQ(log[0].cdb[7], 0);
    EXPECT_EQ(log[0].cdb[8], 128);
    for (int i = 0; i < 80; ++i)
        ASSERT_EQ(hdr[i], 0xE0 + (i & 7));
    for (int i = 0; i < 80; ++i)
        ASSERT_EQ(stream[i], 0xCC) << "room before the buffer restored";
    // The transfer began at stream[0], so the index in the stream is also the offset in the
    // device's answer.
    for (unsigned i = 80; i < 80 + 65456; ++i)
        ASSERT_EQ(stream[i], static_cast<uint8_t>(i * 7));

    // Without a staging area the same read takes an allocated buffer.
    qfc_sio_scsi_do_qfcop_read10(od, "appl-A", "/dev/sg1", 7, 5, 0x1234, 6, 0, 3, hdr, 80, stream.data() + 80, 65456,
                                 nullptr, 0, nullptr, 0, QFC_SIO_TMO_DATA, &r);
    EXPECT_EQ(st->last_strategy, static_cast<uint32_t>(QFC_SIO_SCSI_BUF_ALLOCATED));
    EXPECT_EQ(st->large_transfers - large0, 2u);
    EXPECT_EQ(st->large_payload_copied - data0, 65456u) << "the fallback copies the data out";
    qfc_sio_plat_gsdev_close(od);
}

// A large write with the gathered small bytes before and the padding after
// the in-place piece: the bytes behind the stream buffer are put back.
TEST(QfcCarriage, LargeWriteInPlaceCopiesOnlyWhatSurroundsThePayload)
{
    Devices d;
    d.add("/dev/sg1");
    d.fake.set_handler("/dev/sg1", [](const std::string &, plat_scsi_io_t &) {});
    qfc_sio_gsdev_openinfo_t *od = open_dev("/dev/sg1");
    // There are 1104 bytes of room before the 20000 bytes of payload and 512 after it. The front
    // must take the header and the small piece, the back up to 511 bytes of padding.
    std::vector<uint8_t> stream(1104 + 20000 + 512, 0xCC);
    for (size_t i = 0; i < 20000; ++i)
        stream[1104 + i] = static_cast<uint8_t>(i);
    uint8_t hdr[80];
    std::memset(hdr, 0x11, sizeof hdr);
    uint8_t small[24];
    std::memset(small, 0x22, sizeof small);
    qfc_sio_scsireq_result_t r;
    auto *st = qfc_sio_scsi_thread_stats();
    const uint64_t copied0 = st->bytes_copied, data0 = st->large_payload_copied;
    // The header and the small bytes, 104 in all, go right before the payload, so the transfer
    // starts 1000 bytes into the stream buffer.
    qfc_sio_scsi_do_qfcop_write10(od, "appl-A", "/dev/sg1", 6, 5, 0x1234, 6, 0, 3, hdr, 80, small, 24,
                                  stream.data() + 1104, 20000, stream.data(), stream.size(), QFC_SIO_TMO_DATA, &r);
    EXPECT_EQ(st->last_strategy, static_cast<uint32_t>(QFC_SIO_SCSI_BUF_STAGING));
    // 20104 bytes need 376 more to reach 20480, or 40 blocks. The bytes copied are therefore 80 +
    // 24 + 376 = 480, while the 20000 stay where they are.
    const uint32_t n = 80 + 24 + 20000, pad = qfc_sio_qfcop_pad_len(n);
    EXPECT_EQ(st->bytes_copied - copied0, 80u + 24u + pad);
    EXPECT_EQ(st->large_payload_copied - data0, 24u) << "of the data, only the gathered small bytes";
    auto log = d.fake.commands();
    ASSERT_EQ(log.size(), 1u);
    ASSERT_EQ(log[0].data_out.size(), n + pad);
    EXPECT_EQ(log[0].data_out[0], 0x11);
    EXPECT_EQ(log[0].data_out[80], 0x22);
    for (size_t i = 0; i < 20000; ++i)
        ASSERT_EQ(log[0].data_out[104 + i], static_cast<uint8_t>(i));
    for (size_t i = n; i < n + pad; ++i)
        ASSERT_EQ(log[0].data_out[i], 0);
    // The 376 padding bytes were laid over the start of this room, where a record stream may keep
    // other data, so the old content has to be back once the command is done.
    for (size_t i = 1104 + 20000; i < stream.size(); ++i)
        ASSERT_EQ(stream[i], 0xCC) << "room after the buffer restored";
    qfc_sio_plat_gsdev_close(od);
}

TEST(QfcCarriage, RetriesAfterResetsAndTransientErrors)
{
    // answer gets the number of the attempt, from 0. A reset is retried up to three times, so four
    // commands go out before kind 6 is returned; a transient system or host error is retried once;
    // other failures end after the first command. "Reset twice" fails attempts 0 and 1 and
    // succeeds on the third.
    struct Case {
        const char *what;
        std::function<void(int n, plat_scsi_io_t &)> answer;
        size_t commands;
        uint32_t kind;
    } cases[] = {
        {"reset every time", [](int, plat_scsi_io_t &io) { plat_scsi_fake::check_condition(io, 6, 0x29, 0); }, 4, 6},
        {"reset twice", [](int n, plat_scsi_io_t &io) { if (n < 2) plat_scsi_fake::check_condition(io, 6, 0x29, 0); }, 3, 0},
        {"EINTR once", [](int n, plat_scsi_io_t &io) { if (n < 1) io.sys_errno = EINTR; }, 2, 0},
        {"EINTR always", [](int, plat_scsi_io_t &io) { io.sys_errno = EINTR; }, 2, 7},
        {"host busy always", [](int, plat_scsi_io_t &io) { io.host_status = 0x02; }, 2, 8},
        {"EIO", [](int, plat_scsi_io_t &io) { io.sys_errno = EIO; }, 1, 7},
        {"other sense", [](int, plat_scsi_io_t &io) { plat_scsi_fake::check_condition(io, 3, 0x11, 0); }, 1, 5},
    };
    for (const auto &c : cases) {
        // A fresh set of devices for each row starts the command count at zero.
        Devices d;
        d.add("/dev/sg1");
        int n = 0;
        // The handler holds n and c by reference, so both must outlive the last command sent to
        // this device.
        d.fake.set_handler("/dev/sg1", [&](const std::string &, plat_scsi_io_t &io) { c.answer(n++, io); });
        qfc_sio_gsdev_openinfo_t *od = open_dev("/dev/sg1");
        uint8_t hdr[64] = {8};
        qfc_sio_scsireq_result_t r;
        qfc_sio_scsi_do_qfcop_write10(od, "appl-A", "/dev/sg1", 8, 5, 1, 0, 0, 0, hdr, 64, nullptr, 0, nullptr, 0,
                                      nullptr, 0, QFC_SIO_TMO_CONTROL, &r);
        EXPECT_EQ(d.fake.count(0x2A), c.commands) << c.what;
        EXPECT_EQ(r.kind, c.kind) << c.what;
        if (c.kind == 6) {
            // When the retries run out, the last result is kept and can still be turned into an
            // error text.
            EXPECT_STREQ(qz_errstr(qfc_sio_create_scsireq_result_err(&r, "appl-A", "/dev/sg1", "VC_SHUTDOWN")),
                         "QFC(appl-A, /dev/sg1, VC_SHUTDOWN), DEV_RESET");
        }
        qfc_sio_plat_gsdev_close(od);
    }
}

TEST(QfcDevOpen, NamesAndFailures)
{
    Devices d;
    d.add("/dev/sg1");
    d.fake.fail_open("/dev/sg1", EACCES);
    qfc_sio_gsdev_openinfo_t *od = nullptr;
    // A name outside the generic device pattern is refused with 5008, while a failing open of a
    // proper name gives 5040. In both cases the handle stays null and there is nothing to close.
    qz_err_t *e = qfc_sio_plat_gsdev_open("/dev/sda", &od);
    EXPECT_EQ(qz_errno(e), 5008);
    EXPECT_STREQ(qz_errstr(e), "QFC_SIO: Invalid SCSI generic device name /dev/sda");
    EXPECT_EQ(od, nullptr);
    e = qfc_sio_plat_gsdev_open("/dev/sg1", &od);
    EXPECT_EQ(qz_errno(e), 5040);
    EXPECT_EQ(od, nullptr);
    EXPECT_EQ(d.fake.open_handles(), 0);
}

// Anything but the appliance's own processor device gets no READ(10) or
// WRITE(10): an ordinary disk must never see writes at computed LBAs.
TEST(QfcDevValidate, DecoysGetNoReadOrWrite)
{
    // Each row spoils one part of the identity: type, qualifier, vendor, product or answer length.
    // 0x23 has the right type 3 but qualifier 1, so comparing the type bits alone would let it
    // through. With resid 8 the product text is in the buffer, but its last bytes do not count as
    // received.
    struct Case {
        const char *what;
        uint8_t byte0;
        const char *vendor, *product;
        int resid;
    } cases[] = {
        {"virtual disk", 0x00, "VMware  ", "Virtual disk    ", 0},
        {"virtual disk typed 3", 0x03, "VMware  ", "Virtual disk    ", 0},
        {"ordinary disk of the vendor", 0x00, "PENTAR  ", "Orvalta QFC     ", 0},
        {"0x42 (qualifier 2, 66 mod 63 = 3)", 0x42, "PENTAR  ", "Orvalta QFC     ", 0},
        {"qualifier 1", 0x23, "PENTAR  ", "Orvalta QFC     ", 0},
        {"other product", 0x03, "PENTAR  ", "Orvalta QFC    X", 0},
        {"answer cut before the product", 0x03, "PENTAR  ", "Orvalta QFC     ", 8},
    };
    for (const auto &c : cases) {
        Devices d;
        Model &m = d.add("/dev/sg4");
        // Just the INQUIRY answer is changed; the listing still shows a matching processor device,
        // so the refusal must come from the validation itself.
        m.byte0 = c.byte0;
        m.vendor = c.vendor;
        m.product = c.product;
        m.inquiry_resid = c.resid;
        qfc_sio_gsdev_openinfo_t *od = open_dev("/dev/sg4");
        char id[16], name[256];
        uint8_t path[128];
        qz_err_t *e = qfc_sio_openhandle_validate("/dev/sg4", od, id, name, path);
        qfc_sio_plat_gsdev_close(od);
        EXPECT_EQ(qz_errno(e), 5008) << c.what;
        EXPECT_STREQ(qz_errstr(e), "QFC_SIO: /dev/sg4 not a QZ QFC device") << c.what;
        // One INQUIRY settles it: a wrong identity is final and is not asked for again.
        EXPECT_EQ(d.fake.count(0x12), 1u) << c.what;
        EXPECT_EQ(d.rw_commands(), 0u) << c.what;
    }
}

TEST(QfcDevValidate, InquiryResetsAndRefusedAnswers)
{
    char id[16], name[256];
    uint8_t path[128];
    {
        Devices d;
        // Two resets are absorbed, and the third INQUIRY succeeds.
        d.add("/dev/sg1").inquiry_resets = 2;
        qfc_sio_gsdev_openinfo_t *od = open_dev("/dev/sg1");
        EXPECT_EQ(qfc_sio_openhandle_validate("/dev/sg1", od, id, name, path), nullptr);
        qfc_sio_plat_gsdev_close(od);
        EXPECT_EQ(d.fake.count(0x12), 3u);
        EXPECT_STREQ(name, "appl-A");
    }
    {
        Devices d;
        // A fourth INQUIRY would have been answered, so the error shows that the attempts stop at
        // three. The server prints as n/a because its name is learned from the later READ(10),
        // which is never sent.
        d.add("/dev/sg1").inquiry_resets = 3;
        qfc_sio_gsdev_openinfo_t *od = open_dev("/dev/sg1");
        qz_err_t *e = qfc_sio_openhandle_validate("/dev/sg1", od, id, name, path);
        qfc_sio_plat_gsdev_close(od);
        EXPECT_STREQ(qz_errstr(e), "QFC(srv=n/a, /dev/sg1, STD_INQUIRY), DEV_RESET");
        EXPECT_EQ(d.rw_commands(), 0u);
    }
    // Both variants pass the INQUIRY and fail on the server information: first an id whose 16
    // bytes hold no terminator, which could not be used as a string, then an answer whose opcode
    // byte is 2 instead of 1. Neither is read a second time.
    for (int variant = 0; variant < 2; ++variant) {
        Devices d;
        Model &m = d.add("/dev/sg1");
        if (variant == 0)
            m.unterminated_id = true;  // 16 characters, no terminator
        else
            m.opcode = 2;
        qfc_sio_gsdev_openinfo_t *od = open_dev("/dev/sg1");
        qz_err_t *e = qfc_sio_openhandle_validate("/dev/sg1", od, id, name, path);
        qfc_sio_plat_gsdev_close(od);
        EXPECT_NE(e, nullptr) << variant;
        EXPECT_EQ(d.fake.count(0x28), 1u);
    }
}

// Holds a zeroed target and the scripted devices for the scan tests. The cache starts out marked
// invalid, so the first refresh has to scan; later ones may reuse the result. TearDown releases
// what the scans stored in the cache before the target itself goes away.
class QfcScan : public ::testing::Test {
protected:
    void SetUp() override
    {
        tgt_ = std::make_unique<qfc_sio_tgt_t>();
        std::memset(tgt_.get(), 0, sizeof *tgt_);
        std::snprintf(tgt_->devname, sizeof tgt_->devname, "APPL-a");  // names compare in any case
        tgt_->dsccache.invalid = 1;
    }
    void TearDown() override { qfc_sio_tgt_qfcsrv_dsccache_free(tgt_.get()); }
    // fresh is optional: it receives 1 after a scan and 0 when the cached list was reused.
    qz_err_t *refresh(uint32_t *fresh = nullptr) { return qfc_sio_tgt_qfcsrv_dsccache_refresh(tgt_.get(), fresh); }
    const qfc_sio_dsccache_t &cache() const { return tgt_->dsccache; }
    Devices d_;
    std::unique_ptr<qfc_sio_tgt_t> tgt_;
};

TEST_F(QfcScan, KeepsTheAppliancesPathsAndDropsDecoys)
{
    d_.add("/dev/sg1").path = 1;
    d_.add("/dev/sg2").server_name = "appl-B";              // another appliance
    d_.add("/dev/sg3").path = 1;                            // a repeated path id
    d_.add("/dev/sg4", 0, "PENTAR", "Orvalta QFC");         // listed as a disk
    d_.add("/dev/sg5", 0, "VMware", "Virtual disk");
    d_.add("/dev/sg6").byte0 = 0x42;                        // listed type 3, INQUIRY says otherwise
    d_.add("/dev/sg7").path = 7;
    // Starts at a value the call does not produce, so the check below proves it was written.
    uint32_t fresh = 9;
    qz_err_t *e = refresh(&fresh);
    ASSERT_EQ(e, nullptr) << qz_errstr(e);
    EXPECT_EQ(fresh, 1u);
    EXPECT_EQ(cache().invalid, 0u);
    // Of seven devices two remain. sg2 belongs to another server, sg3 repeats path 1 and loses to
    // sg1, sg4 and sg5 are dropped by their listed type, and sg6 by its INQUIRY.
    ASSERT_EQ(cache().gsdev_count, 2u);
    EXPECT_STREQ(cache().dev[0].devname, "/dev/sg1");
    EXPECT_STREQ(cache().dev[1].devname, "/dev/sg7");
    EXPECT_EQ(cache().dev[1].path_id[0], 7);
    EXPECT_STREQ(cache().server_id, "SID-1");
    // The cache keeps the target's own spelling, not the appl-A that the devices answered.
    EXPECT_STREQ(cache().server_name, "APPL-a");
    // Devices listed as disks are not even sent an INQUIRY, and sg6 gets no READ(10) after its
    // INQUIRY failed.
    EXPECT_EQ(d_.fake.count(0x12, "/dev/sg4") + d_.fake.count(0x12, "/dev/sg5"), 0u);
    EXPECT_EQ(d_.fake.count(0x28, "/dev/sg6"), 0u);
    EXPECT_EQ(d_.fake.count(0x2A), 0u);
    EXPECT_EQ(d_.fake.open_handles(), 0);
}

TEST_F(QfcScan, TwoServerIdsFailWithTheCacheInvalid)
{
    d_.add("/dev/sg1").path = 1;
    Model &m = d_.add("/dev/sg2");
    // A different path id keeps this device from being dropped as a repeat, so the scan gets as
    // far as comparing server ids.
    m.path = 2;
    m.server_id = "SID-2";
    qz_err_t *e = refresh();
    EXPECT_EQ(qz_errno(e), 5008);
    EXPECT_STREQ(qz_errstr(e), "QFC_SIO scan(APPL-a): Different server ids /dev/sg1:SID-1, /dev/sg2:SID-2");
    EXPECT_EQ(cache().invalid, 1u);
    // No partial list is left behind, not even the first device, which was good on its own.
    EXPECT_EQ(cache().gsdev_count, 0u);
}

TEST_F(QfcScan, NoDevicesAndAThirtyTwoCharacterName)
{
    d_.add("/dev/sg1").server_name = "appl-Z";
    qz_err_t *e = refresh();
    EXPECT_STREQ(qz_errstr(e), "QFC_SIO: No paths discovered to QFC server APPL-a");
    EXPECT_EQ(qz_errno(e), 5008);
    // 32 characters: not a device name, so an appliance name with no devices.
    const std::string longname = "/dev/sg" + std::string(25, '1');
    EXPECT_FALSE(qfc_sio_plat_gsdev_name_valid(longname.c_str()));
    EXPECT_TRUE(qfc_sio_plat_gsdev_name_valid(longname.substr(0, 31).c_str()));
}

TEST_F(QfcScan, SpecificDeviceIsValidatedAlone)
{
    Model &m = d_.add("/dev/sg3");
    m.server_name = "appl-C";
    m.path = 3;
    // Present to show that a target naming one device does not look at the others.
    d_.add("/dev/sg1");
    std::snprintf(tgt_->devname, sizeof tgt_->devname, "/dev/sg3");
    // With this flag devname is taken as a device to open rather than a server name to match. The
    // cached server name then comes from the device's answer, appl-C.
    tgt_->is_specific_gsdev = 1;
    ASSERT_EQ(refresh(), nullptr);
    ASSERT_EQ(cache().gsdev_count, 1u);
    EXPECT_STREQ(cache().dev[0].devname, "/dev/sg3");
    EXPECT_STREQ(cache().server_name, "appl-C");
    EXPECT_EQ(d_.fake.count(0x12, "/dev/sg1"), 0u);
    // A named device that is not the appliance's: refused before any READ(10).
    d_.fake.clear_log();
    m.vendor = "VMware  ";
    m.product = "Virtual disk    ";
    // Without this the refresh would reuse the list it has just built and never see the changed
    // INQUIRY answer.
    qfc_sio_tgt_qfcsrv_dsccache_set_invalid(tgt_.get());
    EXPECT_EQ(qz_errno(refresh()), 5008);
    EXPECT_EQ(d_.rw_commands(), 0u);
    EXPECT_EQ(cache().invalid, 1u);
}

// The cache's age is on the monotonic clock: whatever the wall clock does,
// it is reused at 59 s and rescanned at 61 s.
TEST_F(QfcScan, CacheAgeFollowsTheMonotonicClock)
{
    // Must exist before the first refresh, so that the cache is stamped with the fake time and its
    // age can be steered.
    qz_fake_clock clock;
    d_.add("/dev/sg1");
    uint32_t fresh = 0;
    ASSERT_EQ(refresh(&fresh), nullptr);
    EXPECT_EQ(fresh, 1u);
    // INQUIRYs sent by one full scan; the count stays the same on reuse and doubles after the
    // second scan.
    const size_t scans = d_.fake.count(0x12);
    clock.step_wall_sec(-3600);
    clock.advance_sec(59);
    ASSERT_EQ(refresh(&fresh), nullptr);
    EXPECT_EQ(fresh, 0u);
    EXPECT_EQ(d_.fake.count(0x12), scans);
    clock.step_wall_sec(+7200);
    // 59 + 2 seconds since the scan make 61. The reuse at 59 must not have renewed the stamp, or
    // the age would now be 2 seconds and no rescan would follow.
    clock.advance_sec(2);
    ASSERT_EQ(refresh(&fresh), nullptr);
    EXPECT_EQ(fresh, 1u);
    EXPECT_EQ(d_.fake.count(0x12), 2 * scans);
    // Marking the cache invalid forces a scan even though the last one was made at this very
    // moment of the fake clock.
    qfc_sio_tgt_qfcsrv_dsccache_set_invalid(tgt_.get());
    ASSERT_EQ(refresh(&fresh), nullptr);
    EXPECT_EQ(fresh, 1u);
}

}  // namespace
