// The appliance's login state rules, driven by a raw client: what 146 tells
// about users, that 147 and the AES mount need what came before them on the
// same connection, and that PSK TLS needs a login.
#include <gtest/gtest.h>

#include <cstring>

#include "appliance/qzsim_client.h"
#include "appliance/qzsim_login.h"
#include "appliance/qzsim_server.h"
#include "appliance/qzsim_wire.h"

namespace qzsim {
namespace {

// Gives each test its own server with one user, alice, and a single raw connection to it. A test's
// calls all travel over that connection, so what one call establishes is there for the next, and
// the order of calls is what is being tested. Decoded answers own memory and are handed to release
// once they have been checked.
class QzsimLogin : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(o.prof.add_user("alice", "pw", {}, &why)) << why;
        // The user has to be in the options before the server is built from them. A failed
        // assertion here also keeps the test body from running.
        srv = std::make_unique<server>(o);
        ASSERT_TRUE(srv->start(&why)) << why;
        ASSERT_TRUE(cl.connect(srv->port()));
    }
    KSVQUERYSEC3res query(const char *user)
    {
        KSVQUERYSEC3args a{};
        a.request_version = 1;
        // The struct starts zeroed, so a shorter name is zero-padded; one that fills the field is
        // sent without a terminator.
        std::memcpy(a.user_name, user, strnlen(user, sizeof a.user_name));
        KSVQUERYSEC3res r{};
        EXPECT_EQ(cl.call(146, xp(xdr_KSVQUERYSEC3args), &a, xp(xdr_KSVQUERYSEC3res), &r).stat, RPC_SUCCESS);
        return r;
    }
    // Frees what decoding allocated inside the result, not the result itself; the XDR routine must
    // be the one that decoded it.
    template <typename R> void release(xdrproc_t x, R *r) { xdr_free(x, reinterpret_cast<char *>(r)); }
    // Members are destroyed in reverse order, so the client goes before the server and the server
    // before its options.
    options o;
    std::unique_ptr<server> srv;
    rpc_client cl;
};

TEST_F(QzsimLogin, the_secure_query_answers_alike_for_known_and_unknown_users)
{
    KSVQUERYSEC3res known = query("alice"), unknown = query("nobody"), again = query("nobody");
    // The field holds 32 nonce bytes, then 32 for the salt; the bound matters because a salt
    // filling its half has no terminator.
    std::string salt(reinterpret_cast<char *>(known.server_nonce) + 32, strnlen(reinterpret_cast<char *>(known.server_nonce) + 32, 32));
    EXPECT_EQ(salt, srv->get_profile().find_user("alice")->salt());
    EXPECT_EQ(known.digest_type, 6);
    EXPECT_EQ(unknown.digest_type, 6);
    EXPECT_EQ(known.salt_len, salt.size());
    // A salt that changed between two queries would tell a client that the name does not exist.
    EXPECT_EQ(std::memcmp(unknown.server_nonce + 32, again.server_nonce + 32, 32), 0) << "the same made-up salt";
    EXPECT_NE(std::memcmp(unknown.server_nonce, again.server_nonce, 32), 0) << "a fresh nonce each time";
    EXPECT_STRNE(known.server_name, "");
    // A 2048-bit modulus is 512 hexadecimal digits, whereas its 256 raw bytes would fail this.
    EXPECT_GT(known.query.rsa_key.modulus_len, 500u);
    release(xp(xdr_KSVQUERYSEC3res), &known);
    release(xp(xdr_KSVQUERYSEC3res), &unknown);
    release(xp(xdr_KSVQUERYSEC3res), &again);
}

TEST_F(QzsimLogin, mount_and_auth_secure_needs_a_secure_query_for_that_user_first)
{
    KSVMNTSEC3args a{};
    a.request_version = 2;
    std::strcpy(a.request.user_name, "alice");
    KSVMNTSEC3res r{};
    ASSERT_EQ(cl.call(147, xp(xdr_KSVMNTSEC3args), &a, xp(xdr_KSVMNTSEC3res), &r).stat, RPC_SUCCESS);
    EXPECT_EQ(r.status, 22);
    release(xp(xdr_KSVMNTSEC3res), &r);
    // A query for someone else does not open it for alice.
    KSVQUERYSEC3res q = query("bob");
    release(xp(xdr_KSVQUERYSEC3res), &q);
    // Cleared before reuse, because XDR decoding writes through pointers that are not null instead
    // of allocating.
    r = {};
    ASSERT_EQ(cl.call(147, xp(xdr_KSVMNTSEC3args), &a, xp(xdr_KSVMNTSEC3res), &r).stat, RPC_SUCCESS);
    EXPECT_EQ(r.status, 22);
    release(xp(xdr_KSVMNTSEC3res), &r);
    // Garbage under a right query is refused as unproven.
    q = query("alice");
    release(xp(xdr_KSVQUERYSEC3res), &q);
    // Two whole AES blocks, so the length itself is acceptable for CBC. Status 13 instead of 22
    // shows that the query was accepted and the contents were not. The buffer is on the stack, so
    // only the answer is released.
    char junk[32] = {};
    a.request.cipher_len = 32;
    a.request.ciphertext.ciphertext_val = junk;
    a.request.ciphertext.ciphertext_len = sizeof junk;
    r = {};
    ASSERT_EQ(cl.call(147, xp(xdr_KSVMNTSEC3args), &a, xp(xdr_KSVMNTSEC3res), &r).stat, RPC_SUCCESS);
    EXPECT_EQ(r.status, 13);
    release(xp(xdr_KSVMNTSEC3res), &r);
}

TEST_F(QzsimLogin, an_aes_mount_or_psk_tls_without_a_login_is_refused)
{
    QZP_AUTH_MOUNT3args m{};
    std::string path = "/data/col1/";
    m.export_path.export_path_val = path.data();
    m.export_path.export_path_len = static_cast<u_int>(path.size());
    char ct[48] = {};
    m.enc_user.enc_user_val = ct;
    m.enc_user.enc_user_len = sizeof ct;
    for (std::uint32_t flags : {0x150u, 0x152u}) {
        m.mount_flags = flags;
        QZP_AUTH_MOUNT3res r{};
        ASSERT_EQ(cl.call(51, xp(xdr_QZP_AUTH_MOUNT3args), &m, xp(xdr_QZP_AUTH_MOUNT3res), &r).stat, RPC_SUCCESS);
        // The flags print in decimal on failure: 336 for 0x150, 338 for 0x152.
        EXPECT_EQ(r.status, 13) << flags;
        release(xp(xdr_QZP_AUTH_MOUNT3res), &r);
    }
    QZP_SSL_QUERY3args s{};
    s.auth_mode = TLS_PSK;
    char host[] = "client";
    s.client_fqdn = host;
    QZP_SSL_QUERY3res sr{};
    ASSERT_EQ(cl.call(107, xp(xdr_QZP_SSL_QUERY3args), &s, xp(xdr_QZP_SSL_QUERY3res), &sr).stat, RPC_SUCCESS);
    EXPECT_EQ(sr.status, 1u);
    // Still plain: the connection goes on.
    QZP_AUTH_MOUNT3res r{};
    // Only the transport result counts here: had the server switched to TLS after refusing, this
    // plain call could not succeed.
    EXPECT_EQ(cl.call(51, xp(xdr_QZP_AUTH_MOUNT3args), &m, xp(xdr_QZP_AUTH_MOUNT3res), &r).stat, RPC_SUCCESS);
    release(xp(xdr_QZP_AUTH_MOUNT3res), &r);
}

}  // namespace
}  // namespace qzsim
