// The internal interface's appliance calls and login pass-throughs on the
// core double: what each refuses before anything reaches the layers below,
// and what it makes of the answers.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qzp_plugin_test_env.h"

namespace {

using InternalOpsTest = qzp_test::ConnectedTest;

TEST_F(InternalOpsTest, RefusedBeforeAnyCallBelow)
{
    // One number serves for all the bad-descriptor rows. The row that passes inst checks a
    // different rule: a live handle of the wrong kind gets the same 5008 as a number that was
    // never given out.
    const qzp_descriptor_t bad = 0x7ffffff0;
    qzpi_su_property_t prop{};
    qzpi_event_t ev{};
    qzpi_repl_entry_t e[2]{};
    // Each list breaks at most one rule. In the negative-count row the other list is a good one,
    // so only the -1 can be the cause of the refusal. no_entries claims one entry but has no array
    // to put it in.
    qzpi_repl_list_t one{1, e}, none{0, nullptr}, no_entries{1, nullptr};
    // One character over the 51 that the replication test further down gets accepted.
    const std::string su52(52, 's');
    unsigned char key[32];
    char hash[128];
    const void *md = nullptr;
    struct row {
        const char *what;
        std::function<int()> call;
        int rc;
    } rows[] = {
        {"su property: bad descriptor", [&] { return qzpi_get_su_property(bad, "su1", &prop); }, 5008},
        {"su property: the instance", [&] { return qzpi_get_su_property(inst, "su1", &prop); }, 5008},
        {"su property: no name", [&] { return qzpi_get_su_property(conn, nullptr, &prop); }, 5008},
        {"su property: no record", [&] { return qzpi_get_su_property(conn, "su1", nullptr); }, 5008},
        {"event: bad descriptor", [&] { return qzpi_get_event(bad, "get_event_id", 1, 2, "u", &ev); }, 5008},
        {"event: no optype", [&] { return qzpi_get_event(conn, nullptr, 1, 2, "u", &ev); }, 5008},
        {"event: no id", [&] { return qzpi_get_event(conn, "get_event_id", 1, 2, nullptr, &ev); }, 5008},
        {"event: no record", [&] { return qzpi_get_event(conn, "get_event_id", 1, 2, "u", nullptr); }, 5008},
        {"event: other optype", [&] { return qzpi_get_event(conn, "get_event", 1, 2, "u", &ev); }, 5008},
        {"repl: no name", [&] { return qzpi_get_lsu_replication_prop(conn, nullptr, 1, &one, 0, nullptr); }, 5008},
        {"repl: 52 characters",
         [&] { return qzpi_get_lsu_replication_prop(conn, su52.c_str(), 1, &one, 0, nullptr); }, 5008},
        {"repl: both counts 0", [&] { return qzpi_get_lsu_replication_prop(conn, "su1", 0, nullptr, 0, nullptr); },
         5008},
        {"repl: list without count", [&] { return qzpi_get_lsu_replication_prop(conn, "su1", 0, &one, 1, &one); },
         5008},
        {"repl: count without list", [&] { return qzpi_get_lsu_replication_prop(conn, "su1", 1, nullptr, 0, nullptr); },
         5008},
        {"repl: negative count", [&] { return qzpi_get_lsu_replication_prop(conn, "su1", -1, &none, 1, &one); },
         5008},
        {"repl: list without entries",
         [&] { return qzpi_get_lsu_replication_prop(conn, "su1", 1, &no_entries, 0, nullptr); }, 5008},
        {"repl: bad descriptor", [&] { return qzpi_get_lsu_replication_prop(bad, "su1", 1, &one, 0, nullptr); },
         5008},
        {"test point: bad descriptor", [&] { return qzpi_remote_test_point(bad, 0, 1, 2, "tp"); }, 5008},
        {"test point: no text", [&] { return qzpi_remote_test_point(conn, 0, 1, 2, nullptr); }, 5008},
        {"digest: no name", [&] { return qzpi_get_digestbyname(nullptr, &md); }, 5008},
        {"key: no secret",
         [&] { return qzpi_qz_ksv_generate_enc_key(nullptr, 4, 32, key, 4, key); }, 5008},
        {"key: no pre-shared key",
         [&] { return qzpi_qz_ksv_generate_enc_key(key, 4, 32, nullptr, 4, key); }, 5008},
        {"crypt: no password", [&] { return qzpi_crypt_sha512(nullptr, "$6$s", hash); }, 5008},
        {"crypt: no salt", [&] { return qzpi_crypt_sha512("pw", nullptr, hash); }, 5008},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The counter is read again for each row, so a call that slips through is charged to the
        // row that made it. The return code alone would not show it, since a late refusal gives
        // the same number.
        int below = fake->calls_below;
        EXPECT_EQ(r.call(), r.rc);
        EXPECT_EQ(fake->calls_below, below);
    }
    // The double also records what it was given, so these two catch an argument that arrived
    // without moving the counter.
    EXPECT_TRUE(fake->test_points.empty());
    EXPECT_TRUE(fake->event_optype.empty());
}

TEST_F(InternalOpsTest, StorageUnitPropertyIsTheRecordsFirstTenWords)
{
    // Word i must hold the value i, with the low half of a 64-bit value coming first. For i = 1
    // the value is 0x0000000300000002, which gives words 2 and 3. Six values make twelve words, of
    // which the record takes ten, so 10 and 11 are left behind.
    for (int i = 0; i < 6; i++)
        fake->lsu.g[i] = (static_cast<qz_uint64_t>(2 * i + 1) << 32) | static_cast<qz_uint64_t>(2 * i);
    qzpi_su_property_t prop{};
    ASSERT_EQ(qzpi_get_su_property(conn, "su1", &prop), 0);
    for (uint32_t i = 0; i < 10; i++)
        EXPECT_EQ(prop.words[i], i) << i;
}

TEST_F(InternalOpsTest, EventFillsOnlyThePartOfItsKind)
{
    qzpi_event_t ev;
    // The 0xAB fill makes untouched bytes visible: a part that still reads 0xAB was not written,
    // not even with zeros.
    std::memset(&ev, 0xAB, sizeof(ev));
    ASSERT_EQ(qzpi_get_event(conn, "get_event_id", 41, 42, "uid-1", &ev), 0);
    EXPECT_EQ(fake->event_optype, "get_event_id");
    EXPECT_EQ(ev.id_words[0], 41u);
    EXPECT_EQ(ev.path_words[1], 0xABABABABu);
    EXPECT_EQ(static_cast<unsigned char>(ev.path[0]), 0xABu);

    // Filled again because the first call wrote the id part. Without this, id_words[0] would still
    // read 41 and the check for an untouched id part would fail.
    std::memset(&ev, 0xAB, sizeof(ev));
    ASSERT_EQ(qzpi_get_event(conn, "get_event_path", 41, 42, "uid-1", &ev), 0);
    EXPECT_EQ(ev.id_words[0], 0xABABABABu);
    // The second number passed in, 42, lands in the second path word.
    EXPECT_EQ(ev.path_words[1], 42u);
    EXPECT_STREQ(ev.path, "/su1/file");
}

TEST_F(InternalOpsTest, ReplicationCopiesTerminatedNamesWithinTheCallersLists)
{
    // The appliance names three sources in unterminated fields; the caller
    // holds two; a 51-character storage unit is allowed.
    fake->repl_sources = 3;
    // No targets on offer, while the caller's target list starts with a count of 7. The 0 checked
    // below must therefore be written by the call.
    fake->repl_targets = 0;
    qzpi_repl_entry_t src[2], dst[1];
    // 0x5A is not zero, so strlen can stop at the end of a field only if the call put a terminator
    // there.
    std::memset(src, 0x5A, sizeof(src));
    // The counts in the lists are results. The room the caller has is passed apart from them, as
    // the 2 and the 1 in the call, so a starting count of 0 for sources is no obstacle.
    qzpi_repl_list_t sl{0, src}, tl{7, dst};
    const std::string su51(51, 's');
    ASSERT_EQ(qzpi_get_lsu_replication_prop(conn, su51.c_str(), 2, &sl, 1, &tl), 0);
    // Three sources cut to the two the array can hold. A third entry would be written past the end
    // of src.
    EXPECT_EQ(sl.count, 2);
    EXPECT_EQ(tl.count, 0);
    for (const qzpi_repl_entry_t &e : src) {
        // A name that fills its field gives up its last byte to the terminator, so its length is
        // one less than the field size.
        EXPECT_EQ(std::strlen(e.system_name), sizeof(e.system_name) - 1);
        EXPECT_EQ(std::strncmp(e.system_name, "srcSSS", 6), 0);
        EXPECT_EQ(std::string(e.su_name), std::string(sizeof(e.su_name) - 1, 'U'));
    }
}

TEST_F(InternalOpsTest, TestPointGoesToTheCurrentSlot)
{
    ASSERT_EQ(qzpi_remote_test_point(conn, 99, 7, 9, "tp-text"), 0);
    ASSERT_EQ(fake->test_points.size(), 1u);
    // The 99 passed by the caller appears nowhere in the recorded text. The call goes out on the
    // descriptor of the latest connect instead, followed by the two numbers and the text.
    EXPECT_EQ(fake->test_points[0], std::to_string(fake->connects.back().cd) + ":7/9:tp-text");
}

// A plain TEST with no fixture: these helpers work without an instance or a connection.
TEST(InternalPassThroughs, ReachTheLoginHelpers)
{
    const void *md = nullptr;
    EXPECT_EQ(qzpi_get_digestbyname("sha256", &md), 0);
    EXPECT_NE(md, nullptr);
    // An unknown name is answered 5040, a missing one 5008 as in the refusal table above.
    EXPECT_EQ(qzpi_get_digestbyname("no-such-digest", &md), 5040);

    // The key is SHA-256 of the big-endian counter 1, the secret and the
    // pre-shared key.
    const unsigned char secret[] = {1, 2, 3, 4, 5}, psk[] = {9, 8, 7};
    // The initialiser sets the four counter bytes, and the copies fill the rest: 4 + 5 + 3 = 12
    // bytes hashed.
    unsigned char in[4 + sizeof(secret) + sizeof(psk)] = {0, 0, 0, 1};
    std::memcpy(in + 4, secret, sizeof(secret));
    std::memcpy(in + 4 + sizeof(secret), psk, sizeof(psk));
    unsigned char want[SHA256_DIGEST_LENGTH], got[32];
    SHA256(in, sizeof(in), want);
    // 32 bytes is exactly one SHA-256 output, so a single round with counter 1 gives the whole
    // key.
    ASSERT_EQ(qzpi_qz_ksv_generate_enc_key(secret, sizeof(secret), 32, psk, sizeof(psk), got), 0);
    EXPECT_EQ(std::memcmp(got, want, 32), 0);
    // Lengths of 0 behind valid pointers give 5040, unlike the null pointers in the refusal table,
    // which give 5008.
    EXPECT_EQ(qzpi_qz_ksv_generate_enc_key(secret, sizeof(secret), 0, psk, sizeof(psk), got), 5040);
    EXPECT_EQ(qzpi_qz_ksv_generate_enc_key(secret, 0, 32, psk, sizeof(psk), got), 5040);

    char hash[128];
    // With no rounds= field the SHA-crypt default of 5000 rounds applies, and the result has no
    // such field either. The text is 14 characters of prefix and 86 of hash, so 128 bytes leave
    // room for the terminator.
    ASSERT_EQ(qzpi_crypt_sha512("Hello world!", "$6$saltstring", hash), 0);
    EXPECT_STREQ(hash, "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1");
    EXPECT_EQ(qzpi_crypt_sha512("pw", "$6$rounds=999999999$s", hash), 5040);  // above the cap
}

}  // namespace
