// The appliance profile: users kept as SHA-512 crypt hashes (checked
// against the algorithm's published vectors), settings in the profile
// file's form, and a profile set on a running server.
#include "appliance/qzsim_profile.h"
#include "appliance/qzsim_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace qzsim;

namespace {

TEST(QzsimProfileTest, PasswordsAreKeptAsSha512CryptHashes)
{
    // The vectors published with SHA-512-crypt.
    struct {
        const char *salt, *password, *hash, *salt_text;
    } vectors[] = {
        {"$6$saltstring", "Hello world!",
         "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1",
         "$6$saltstring"},
        {"$6$rounds=10000$saltstringsaltstring", "Hello world!",
         "$6$rounds=10000$saltstringsaltst$OW1/O6BYHV6BcXZu8QVeXbDWra3Oeqh0sbHbbMCVNSnCM/UrjmM0Dp8vOuZeHBy/"
         "YTBmSK6H9qs/y3RnOaw5v.",
         "$6$rounds=10000$saltstringsaltst"},
    };
    // The second salt has 20 characters, of which SHA-512-crypt uses 16, so salt() is compared
    // with salt_text and not with the salt that was given.
    for (auto &v : vectors) {
        std::string h, why;
        ASSERT_TRUE(hash_password(v.password, v.salt, &h, &why)) << why;
        EXPECT_EQ(h, v.hash);
        user_account u;
        u.hash = h;
        EXPECT_EQ(u.salt(), v.salt_text);
        EXPECT_EQ(u.digest_type(), 6);
        EXPECT_TRUE(check_password(u, v.password));
        // One missing character, the '!', must be enough to fail.
        EXPECT_FALSE(check_password(u, "Hello world"));
    }

    profile p;
    std::string why;
    ASSERT_TRUE(p.add_user("backup", "s3cret", {"backup-user"}, &why)) << why;
    // The same password as backup, so the two hashes can differ by their salts alone.
    ASSERT_TRUE(p.add_user("other", "s3cret", {}, &why)) << why;
    const user_account *u = p.find_user("backup");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hash.rfind("$6$", 0), 0u);
    EXPECT_EQ(u->hash.find("s3cret"), std::string::npos);
    EXPECT_NE(u->hash, p.find_user("other")->hash) << "each hash has its own salt";
    EXPECT_TRUE(check_password(*u, "s3cret"));
    EXPECT_TRUE(u->has_role("backup-user"));
    // In a user line the ':' would be taken as the end of the name.
    EXPECT_FALSE(p.add_user("bad:name", "x", {}, &why));
}

TEST(QzsimProfileTest, SettingsInTheProfileFilesForm)
{
    struct {
        const char *line;
        bool ok;
    } lines[] = {
        {"# a comment", true},
        {"", true},
        {"protocol-version 42", true},
        {"nodes 3", true},
        {"capabilities 0x800 7", true},
        {"idle-timeout-ms 5000   # five seconds", true},
        {"log-level 2", true},
        {"node-name 1 beta", true},
        {"user admin:pw roles=admin,backup uid=10 gid=20", true},
        {"user legacy hash=$6$abc$def", true},
        {"unit su1 read-only quota=1048576 users=admin node=1", true},
        {"protocol-version x", false},
        {"log-level 4", false},
        {"nodes 255", false},
        {"user nobody", false},
        {"unit a/b", false},
        {"unit su2 colour=blue", false},
        {"no-such-setting 1", false},
        {"idle-timeout-ms 5 6", false},
    };
    // One options object takes all lines in turn. The refused lines come last, so the checks below
    // also show that they leave accepted values alone: "nodes 255" must not disturb the 3 set
    // before.
    options o;
    for (auto &l : lines) {
        std::string why;
        EXPECT_EQ(apply_profile_line(l.line, &o, &why), l.ok) << l.line << ": " << why;
    }
    EXPECT_EQ(o.protocol_version, 42u);
    EXPECT_EQ(o.nodes, 3);
    // Hex and decimal words mix in one line and keep their order.
    EXPECT_EQ(o.prof.capabilities, (std::vector<std::uint32_t>{0x800, 7}));
    // 5000 also shows that the trailing comment was cut off before parsing and that the refused "5
    // 6" stored nothing.
    EXPECT_EQ(o.prof.idle_timeout_ms, 5000);
    EXPECT_EQ(o.prof.log_level, 2);
    EXPECT_EQ(o.prof.node_name(1), "beta");
    // Index 2 has no entry, as the list ends at the named index 1, so the made-up name is
    // expected.
    EXPECT_EQ(o.prof.node_name(2), "qzsim-2");
    const user_account *admin = o.prof.find_user("admin");
    ASSERT_NE(admin, nullptr);
    EXPECT_TRUE(check_password(*admin, "pw"));
    EXPECT_EQ(admin->uid, 10u);
    EXPECT_EQ(admin->gid, 20u);
    EXPECT_TRUE(admin->has_role("backup"));
    ASSERT_NE(o.prof.find_user("legacy"), nullptr);
    // A hash given in the line is kept as it stands, without a try at crypt.
    EXPECT_EQ(o.prof.find_user("legacy")->hash, "$6$abc$def");
    const storage_unit *su = o.prof.find_unit("su1");
    ASSERT_NE(su, nullptr);
    EXPECT_TRUE(su->read_only);
    EXPECT_EQ(su->quota_bytes, 1048576u);
    EXPECT_EQ(su->users, std::vector<std::string>{"admin"});
    EXPECT_EQ(su->node, 1);

    // The same from a file, with the line of a bad setting named.
    std::string file = std::filesystem::temp_directory_path() / ("qzsim-profile-" + std::to_string(getpid()));
    {
        // The stream closes at the end of this block, which writes the text out before
        // load_profile reads it.
        std::ofstream f(file);
        f << "protocol-version 37\nunit su9\nbogus\n";
    }
    options from_file;
    std::string why;
    // "bogus" is the third line, hence the ":3:" looked for in the reason.
    EXPECT_FALSE(load_profile(file, &from_file, &why));
    EXPECT_NE(why.find(":3:"), std::string::npos) << why;
    // The lines before the bad one stay applied, as load_profile does not roll back.
    EXPECT_EQ(from_file.protocol_version, 37u);
    std::filesystem::remove(file);
}

TEST(QzsimProfileTest, TestsSetTheProfileOfARunningServer)
{
    server s(options{});
    std::string why;
    ASSERT_TRUE(s.start(&why)) << why;
    ASSERT_TRUE(s.add_user("op", "pw", {"admin"}, &why)) << why;
    // p is the test's own object, and its changes reach the server when set_profile hands it over.
    // op was added first so that it travels along in p.
    profile p = s.get_profile();
    ASSERT_NE(p.find_user("op"), nullptr);
    p.capabilities = {0x800};
    p.node_names = {"renamed"};
    s.set_profile(p);
    EXPECT_EQ(s.get_profile().capabilities, std::vector<std::uint32_t>{0x800});
    // The first entry of node_names reaches node 0 although the server is already running.
    EXPECT_EQ(s.node(0).name, "renamed");
    // op went out and back inside the profile, and its hash must still match the password.
    EXPECT_TRUE(check_password(*s.get_profile().find_user("op"), "pw"));
}

}  // namespace
