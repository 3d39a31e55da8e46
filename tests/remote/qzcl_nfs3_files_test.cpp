// File and directory wrappers against the simulated appliance through the
// real call engine: the procedure each sends by mode and version, the
// user's credential, "already" answers after a reconnect during the call,
// listings cut at the capacity, symbolic links and creates.
#include <functional>

#include "remote/qzcl_nfs3_files_fixture.h"

namespace {

using qzsim::fault_rule;

// One call of a wrapper on the fixture's directory.
using op_fn = std::function<qz_err_t *(FilesTest *)>;
using FilesTable = FilesTest;

// One row is one call of a wrapper. Standard mode keeps the standard procedure numbers even at
// version 40, while vendor mode changes to its own numbers at a version that differs from wrapper
// to wrapper.
TEST_F(FilesTable, each_wrapper_sends_its_procedure_by_mode_and_version_with_the_users_credential)
{
    // The row holds the call itself, so one loop can drive wrappers of different signatures. A
    // preparation step inside the call may send requests too, which is why the loop compares the
    // last recorded call and not the first.
    struct row {
        const char *what;
        bool vendor;
        qz_uint32_t version;
        qz_uint32_t proc;  // 0: nothing sent
        int err;           // expected error code (0 success, -1 any appliance status)
        op_fn call;
    };
    auto lookup = [](FilesTest *t) {
        // The lookup works on a copy, because a successful lookup overwrites the handle it is
        // given with the one it found. Passing t->dir itself would change the fixture's directory.
        qzcl_fh_t fh = t->dir;
        t->make_file("x", {});
        return qzcl_nfs_lookup(t->hp(), &fh, "x");
    };
    auto create = [](FilesTest *t) {
        qzcl_fh_t out{};
        return qzcl_nfs_create_ext(t->hp(), &t->dir, "c", 0, 0644, nullptr, &out);
    };
    // The flag 0x4000000 alone selects procedure 125, with no attributes given, and does so in
    // standard mode as well as in vendor mode.
    auto create2 = [](FilesTest *t) {
        qzcl_fh_t out{};
        return qzcl_nfs_create_ext(t->hp(), &t->dir, "e", 0x4000000, 0644, nullptr, &out);
    };
    auto mkdir = [](FilesTest *t) { return qzcl_nfs_mkdir(t->hp(), &t->dir, "d", 0755); };
    auto remove = [](FilesTest *t) {
        t->make_file("r", {});
        return qzcl_nfs_remove(t->hp(), &t->dir, "r");
    };
    auto rmdir = [](FilesTest *t) {
        // The directory to remove is made through the client, so a mkdir request goes out first.
        // Its result is dropped: if it failed, the rmdir after it would not give the success the
        // row expects.
        qzcl_nfs_mkdir(t->hp(), &t->dir, "rd", 0755);
        return qzcl_nfs_rmdir(t->hp(), &t->dir, "rd");
    };
    auto rename = [](FilesTest *t) {
        t->make_file("a", {});
        return qzcl_nfs_rename(t->hp(), &t->dir, "a", &t->dir, "b");
    };
    auto link = [](FilesTest *t) {
        qzcl_fh_t f = t->make_file("l", {});
        return qzcl_nfs_link(t->hp(), &f, &t->dir, "l2");
    };
    auto symlink = [](FilesTest *t) { return qzcl_nfs_symlink(t->hp(), &t->dir, "s", "target"); };
    auto readdir = [](FilesTest *t) {
        qzcl_dir_entry_t e[4];
        // For readdir, n carries the capacity in and the count out, so it must be set to the
        // array's size before the call. readdirplus below takes the capacity as an argument of its
        // own, and its n is only an output.
        qz_uint32_t n = 4, eof = 7;
        qz_uint64_t verf = 0;
        return qzcl_nfs_readdir(t->hp(), &t->dir, 0, &verf, e, &n, &eof);
    };
    auto readdirplus = [](FilesTest *t) {
        qzcl_dir_entry_t e[4];
        qz_uint32_t n = 0, eof = 7;
        qz_uint64_t verf = 0;
        return qzcl_nfs_readdirplus(t->hp(), &t->dir, 0, &verf, 4, e, &n, &eof);
    };
    auto sync = [](FilesTest *t) {
        qzcl_fh_t f = t->make_file("y", {});
        return qzcl_nfs_sync(t->hp(), &f);
    };
    // Many rows sit on either side of a version limit. In vendor mode mkdir sends 9 at 16 and 99
    // at 17, readdirplus sends 17 at 32 and 149 at 33, and symlink is refused with 5045 at 31 but
    // sends 139 at 32. A moved limit fails the row next to it.
    const row rows[] = {
        {"lookup", false, 40, 3, 0, lookup},       {"lookup", true, 40, 27, 0, lookup},
        {"create", false, 40, 8, 0, create},       {"create", true, 40, 31, 0, create},
        {"create kind 2", false, 40, 125, 0, create2}, {"create kind 2", true, 40, 125, 0, create2},
        {"mkdir", false, 40, 9, 0, mkdir},         {"mkdir", true, 16, 9, 0, mkdir},
        {"mkdir", true, 17, 99, 0, mkdir},         {"remove", false, 40, 12, 0, remove},
        {"remove", true, 13, 32, 0, remove},       {"rmdir", true, 16, 13, 0, rmdir},
        {"rmdir", true, 17, 100, 0, rmdir},        {"rename", true, 16, 14, 0, rename},
        {"rename", true, 17, 101, 0, rename},      {"link", false, 40, 15, 0, link},
        {"link", true, 17, 102, 0, link},          {"symlink", true, 31, 0, 5045, symlink},
        {"symlink", true, 32, 139, 0, symlink},    {"readdir", false, 40, 16, 0, readdir},
        {"readdir", true, 40, 33, 0, readdir},     {"readdirplus", false, 40, 17, 0, readdirplus},
        {"readdirplus", true, 32, 17, 0, readdirplus}, {"readdirplus", true, 33, 149, 0, readdirplus},
        {"sync", false, 40, 24, 0, sync},          {"sync", true, 16, 24, 0, sync},
        {"sync", true, 17, 104, 0, sync},
    };
    int i = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.what) + (r.vendor ? " vendor " : " standard ") + std::to_string(r.version));
        // Each row gets a new directory, row0, row1 and so on, because rows of one wrapper reuse
        // the same file names. In a shared directory the second mkdir of "d" would meet the first
        // one's result.
        dir = make_dir("row" + std::to_string(i++), 0777, kUser, kUser);
        mode(r.vendor, r.version);
        // The log is cleared after the directory and the mode are set up, so the checks below see
        // only what the row's own call sent.
        srv->clear_calls();
        qz_err_t *e = r.call(this);
        EXPECT_EQ(code(e), r.err) << msg(e);
        qzsim::call_record c = last();
        if (r.proc == 0) {
            // A refused symlink must stop in the client. The error code alone would not show that,
            // so the log is searched for procedure 139 as well.
            EXPECT_TRUE(calls_of(139).empty());
            continue;
        }
        EXPECT_EQ(c.proc, r.proc);
        // Never the root credential (uid 0 "localhost"): in vendor mode the
        // granted ids, in standard mode the process's own credential.
        if (r.vendor) {
            EXPECT_EQ(c.uid, kUser);
        } else {
            EXPECT_NE(c.machine, "localhost");
        }
    }
}

// "Already" answers after a reconnect during the call.
class AlreadyTest : public FilesTest {
protected:
    // Version 40 in vendor mode lies above the limits of the wrappers tested here, so they use the
    // vendor procedures: 99 for mkdir, 102 for link, 139 for symlink and so on.
    void SetUp() override
    {
        FilesTest::SetUp();
        mode(true, 40);
    }
    // The call is carried out but its answer lost: the retry meets it done.
    void lose_answer(qz_uint32_t proc)
    {
        // The rule is spent after the first matching call. That lets the retry through, and a
        // later call of the same procedure runs without a reconnect.
        srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, proc).first(1).drop_before());
    }
};

// Each operation runs twice. The first run loses its answer, reconnects and must count "already
// done" as success; the second meets the same state on an unbroken connection and must report it
// as an error.
TEST_F(AlreadyTest, done_answers_after_a_reconnect_succeed_and_without_one_fail)
{
    struct row {
        const char *what;
        qz_uint32_t proc;
        // This runs before the reconnect counter is read and before the rule is added, so its own
        // requests can neither lose an answer nor count as a reconnect.
        std::function<void(AlreadyTest *)> prepare;
        std::function<qz_err_t *(AlreadyTest *)> call;
        int plain_err;  // the same answer without a reconnect
    } rows[] = {
        {"mkdir", 99, [](AlreadyTest *) {}, [](AlreadyTest *t) { return qzcl_nfs_mkdir(t->hp(), &t->dir, "m", 0755); },
         5056},
        {"link", 102, [](AlreadyTest *t) { t->make_file("f", {}); },
         [](AlreadyTest *t) {
             qzcl_fh_t f = t->make_file("f2", {});
             return qzcl_nfs_link(t->hp(), &f, &t->dir, "ln");
         },
         5056},
        {"symlink", 139, [](AlreadyTest *) {},
         [](AlreadyTest *t) { return qzcl_nfs_symlink(t->hp(), &t->dir, "sl", "x"); }, 5056},
        {"remove", 32, [](AlreadyTest *t) { t->make_file("rm", {}); },
         [](AlreadyTest *t) { return qzcl_nfs_remove(t->hp(), &t->dir, "rm"); }, 5004},
        {"rmdir", 100, [](AlreadyTest *t) { qzcl_nfs_mkdir(t->hp(), &t->dir, "rd", 0755); },
         [](AlreadyTest *t) { return qzcl_nfs_rmdir(t->hp(), &t->dir, "rd"); }, 5004},
        {"rename", 101, [](AlreadyTest *t) { t->make_file("from", {}); },
         [](AlreadyTest *t) { return qzcl_nfs_rename(t->hp(), &t->dir, "from", &t->dir, "to"); }, 5004},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        r.prepare(this);
        // The counter is the evidence that separates the two runs. It must rise by exactly one: no
        // rise would mean the answer was never lost, and the success would prove nothing.
        const qz_uint64_t gen = nc().reconnect_gen;
        lose_answer(r.proc);
        qz_err_t *e = r.call(this);
        EXPECT_EQ(e, nullptr) << msg(e);
        EXPECT_EQ(nc().reconnect_gen, gen + 1);
        EXPECT_EQ(calls_of(r.proc).size(), 2u) << "carried out, then answered 'already' on the retry";
        // The same answer with the counter unchanged is the failure.
        srv->clear_calls();
        // The first run has already changed the directory. Making "m" again therefore gives 5056,
        // since the name exists, and removing "rm" again gives 5004, since it is gone. A rename
        // fails with 5004 as well, because "from" has already been moved.
        e = r.call(this);
        EXPECT_EQ(code(e), r.plain_err) << msg(e);
        srv->clear_calls();
    }
}

// Create does not follow the rule of the wrappers above: an "exists" answer stays an error even
// when the connection was renewed during the call. A caller must be ready for 5056 although its
// own first try made the file.
TEST_F(AlreadyTest, a_create_meeting_its_own_file_after_a_reconnect_still_fails)
{
    lose_answer(31);
    qzcl_fh_t out{};
    // GUARDED: the retry finds the file the lost call made.
    qz_err_t *e = qzcl_nfs_create_ext(hp(), &dir, "c", 0x400, 0644, nullptr, &out);
    EXPECT_EQ(code(e), 5056) << msg(e);
    EXPECT_EQ(calls_of(31).size(), 2u);
}

TEST_F(FilesTest, create_is_guarded_for_0x400_carries_mode_and_ids_and_returns_the_handle)
{
    mode(true, 40);
    qzcl_fh_t out{};
    ASSERT_EQ(qzcl_nfs_create_ext(hp(), &dir, "g", 0x400, 0640, nullptr, &out), nullptr);
    EXPECT_EQ(out.len, qzsim::FH_SIZE);
    {
        // The node is read straight from the simulated namespace, under its lock, to check what
        // was stored and not just what was answered. The block ends the lock before the next
        // wrapper call goes to the server.
        qzsim::fs &f = srv->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *n = nullptr;
        ASSERT_EQ(f.from_fh(out.data, out.len, &n), qzsim::S_OK);
        EXPECT_EQ(n->mode & 0777, 0640u);
        EXPECT_EQ(n->uid, kUser);
    }
    // The same name with 0x400 is refused, while flags 0 a few lines below accept the file that is
    // already there. Only the flags differ between the two calls.
    qz_err_t *e = qzcl_nfs_create_ext(hp(), &dir, "g", 0x400, 0640, nullptr, &out);
    EXPECT_EQ(code(e), 5056);
    EXPECT_NE(msg(e).find("nfs create failed"), std::string::npos) << msg(e);
    // Unchecked: the existing file is fine.
    EXPECT_EQ(qzcl_nfs_create_ext(hp(), &dir, "g", 0, 0640, nullptr, &out), nullptr);
}

TEST_F(FilesTest, enhanced_create_maps_kind_tag_and_dos_bits)
{
    mode(true, 34);
    qzcl_create_attr_t a{};
    a.version = 1;
    // The two halves of the tag differ in every byte, so swapped words or swapped bytes would
    // show. The tag is sent as two 32-bit words, high half first: 0x11223344, then 0x55667788.
    a.location_tag = 0x1122334455667788ull;
    a.tag_given = 1;
    a.file_attr_flag = 1;
    // The mask decides which bits of dos_mode_flag are sent. Three bits are set below and two of
    // them reach the request, so a mapping that ignored the mask would fail the attr_bits check.
    a.dos_mode_flag_mask = 1 | 8;
    a.dos_mode_flag = 0x40000000u | 0x20000000u | 0x80000000u;  // 29 is not in the mask
    qzcl_fh_t out{};
    ASSERT_EQ(qzcl_nfs_create_ext(hp(), &dir, "e", 0x2000000, 0644, &a, &out), nullptr);
    EXPECT_EQ(last().proc, 125u);
    EXPECT_EQ(last_arg("create_flags"), "1");
    EXPECT_EQ(last_arg("ext_words"), std::to_string(0x11223344u) + "," + std::to_string(0x55667788u));
    // The expected value is 0xC1000000: the two admitted bits, 0x40000000 and 0x80000000, together
    // with 0x1000000, which is not among the bits set in dos_mode_flag.
    EXPECT_EQ(last_arg("attr_bits"), std::to_string(0x1000000u | 0x40000000u | 0x80000000u));
    EXPECT_EQ(out.len, qzsim::FH_SIZE);
    // Below version 34 the configuration does not make the enhanced form.
    mode(true, 33);
    // The flags are 0 here, so only the attributes could ask for the enhanced form. At version 33
    // they do not, and the plain create with procedure 31 goes out.
    ASSERT_EQ(qzcl_nfs_create_ext(hp(), &dir, "p", 0, 0644, &a, &out), nullptr);
    EXPECT_EQ(last().proc, 31u);
}

TEST_F(FilesTest, a_create_answered_without_a_handle_fails)
{
    mode(true, 40);
    // The hook receives the result as an untyped pointer, so the procedure number must be checked
    // before the cast: 31 and 125 have different result types. Clearing handle_follows leaves a
    // successful status without a handle.
    settings().rewrite = [](std::uint32_t proc, void *res) {
        if (proc == 31)
            static_cast<CREATE3res *>(res)->CREATE3res_u.resok.obj.handle_follows = 0;
        if (proc == 125)
            static_cast<QZP_ENHANCED_CREATE3res *>(res)->reply.qzp_enhanced_create_reply_u.resok.obj.handle_follows = 0;
    };
    qzcl_fh_t out{};
    qz_err_t *e = qzcl_nfs_create_ext(hp(), &dir, "n", 0, 0644, nullptr, &out);
    EXPECT_EQ(code(e), 5040);
    EXPECT_STREQ(e->msg, "nfs create failed (no handle returned)");
    e = qzcl_nfs_create_ext(hp(), &dir, "n2", 0x4000000, 0644, nullptr, &out);
    EXPECT_EQ(code(e), 5040);
    // The code is 5040 for both forms, so the message is what tells the enhanced create from the
    // plain one.
    EXPECT_STREQ(e->msg, "nfs enhanced create failed (no handle returned)");
}

TEST_F(FilesTest, lookup_replaces_the_handle_only_on_success)
{
    mode(false, 40);
    qzcl_fh_t f = make_file("x", {1, 2, 3});
    qzcl_fh_t h = dir;
    ASSERT_EQ(qzcl_nfs_lookup(hp(), &h, "x"), nullptr);
    // The whole structure is compared, not just the first len bytes, so the bytes behind the
    // handle must match those of make_file's handle too.
    EXPECT_EQ(std::memcmp(&h, &f, sizeof h), 0);
    qzcl_fh_t d = dir;
    qz_err_t *e = qzcl_nfs_lookup(hp(), &d, "missing");
    EXPECT_EQ(code(e), 5004);
    // After a failed lookup the caller still holds the directory's handle and can go on using it,
    // for example to look up another name.
    EXPECT_EQ(std::memcmp(&d, &dir, sizeof d), 0);
}

// Listings here run on a directory of their own, which starts with only "." and "..". Tests add
// files directly in the simulated namespace, so no client request is needed to build the contents.
class ListingTest : public FilesTest {
protected:
    void SetUp() override
    {
        FilesTest::SetUp();
        list_dir = make_dir("list", 0777, kUser, kUser);
    }
    void add(const std::string &name)
    {
        qzsim::fs &f = srv->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *d = nullptr;
        // The result is not checked: list_dir must hold the handle that SetUp stored, or d stays
        // null for the link below.
        f.from_fh(list_dir.data, list_dir.len, &d);
        f.link(d, name, f.create(qzsim::T_REG, 0644, kUser, kUser));
    }
    qzcl_fh_t list_dir{};
};

TEST_F(ListingTest, the_capacity_cuts_the_listing_and_the_end_flag)
{
    // "." and ".." and three files: five entries.
    add("a");
    add("b");
    add("c");
    for (bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "readdirplus" : "readdir");
        mode(false, 40);
        qzcl_dir_entry_t e[5];
        qz_uint64_t verf = 0;
        // The end flag starts at 9, a value no listing returns, so the 0 expected below must have
        // been written by the call.
        qz_uint32_t n = 3, eof = 9;
        qz_err_t *err = plus ? qzcl_nfs_readdirplus(hp(), &list_dir, 0, &verf, 3, e, &n, &eof)
                             : qzcl_nfs_readdir(hp(), &list_dir, 0, &verf, e, &n, &eof);
        ASSERT_EQ(err, nullptr) << msg(err);
        EXPECT_EQ(n, 3u);
        EXPECT_EQ(eof, 0u) << "the reply held more than the capacity";
        EXPECT_STREQ(e[2].name, "a");
        if (plus) {
            // 0x8000 is the regular file type in the mode word, joined with the permissions given
            // in add. The check is limited to readdirplus, whose entries carry attributes.
            EXPECT_EQ(e[2].attr.mode, 0x8000u | 0644u);
        }
        // A capacity equal to the number of entries is the edge case: all five fit and the end
        // flag must be 1, although the array is full.
        n = 5;
        err = plus ? qzcl_nfs_readdirplus(hp(), &list_dir, 0, &verf, 5, e, &n, &eof)
                   : qzcl_nfs_readdir(hp(), &list_dir, 0, &verf, e, &n, &eof);
        ASSERT_EQ(err, nullptr);
        EXPECT_EQ(n, 5u);
        EXPECT_EQ(eof, 1u);
        // The next page from a cookie.
        n = 5;
        // The order is ".", "..", "a", "b", "c", so e[3] is "b" and its cookie continues at "c".
        // The cookie is passed by value, so the call may overwrite the array it came from. The
        // verifier of the previous page goes along.
        err = plus ? qzcl_nfs_readdirplus(hp(), &list_dir, e[3].cookie, &verf, 5, e, &n, &eof)
                   : qzcl_nfs_readdir(hp(), &list_dir, e[3].cookie, &verf, e, &n, &eof);
        ASSERT_EQ(err, nullptr);
        ASSERT_EQ(n, 1u);
        EXPECT_STREQ(e[0].name, "c");
    }
}

// The directory holds only "." and "..", so the large sizes asked for come from the capacity of
// 250 and not from the contents.
TEST_F(ListingTest, sizes_asked_follow_the_capacity)
{
    mode(true, 40);
    std::vector<qzcl_dir_entry_t> e(250);
    qz_uint64_t verf = 0;
    qz_uint32_t n = 250, eof = 0;
    ASSERT_EQ(qzcl_nfs_readdirplus(hp(), &list_dir, 0, &verf, 250, e.data(), &n, &eof), nullptr);
    EXPECT_EQ(last_arg("dircount"), "8000");
    EXPECT_EQ(last_arg("maxcount"), "418120");
    // The listing before has replaced n with its count, and readdir reads n as its capacity, so it
    // must be set again.
    n = 250;
    ASSERT_EQ(qzcl_nfs_readdir(hp(), &list_dir, 0, &verf, e.data(), &n, &eof), nullptr);
    EXPECT_EQ(last_arg("count"), "72120");
}

TEST_F(ListingTest, a_long_name_is_cut_and_terminated)
{
    // The appliance's names stop at 255 bytes: a reply rewrite sends a
    // longer one.
    static std::string longname(1500, 'n');
    settings().rewrite = [](std::uint32_t proc, void *res) {
        if (proc != 33)
            return;
        auto *r = static_cast<READDIR3res *>(res);
        entry3 *en = r->READDIR3res_u.resok.reply.entries;
        if (en != nullptr) {
            // The decoded name is heap memory that is released with the reply later. The old one
            // is freed to avoid a leak, and strdup supplies a replacement that can be released in
            // the same way.
            std::free(en->name);
            en->name = strdup(longname.c_str());
        }
    };
    mode(true, 40);
    qzcl_dir_entry_t e[2];
    // Filling the entries with a non-zero byte makes a missing terminator visible: strlen would
    // then run past 1020.
    std::memset(e, 0x7F, sizeof e);
    qz_uint64_t verf = 0;
    qz_uint32_t n = 2, eof = 0;
    ASSERT_EQ(qzcl_nfs_readdir(hp(), &list_dir, 0, &verf, e, &n, &eof), nullptr);
    EXPECT_EQ(std::strlen(e[0].name), 1020u);
    EXPECT_EQ(std::string(e[0].name), longname.substr(0, 1020));
}

// In vendor mode procedure 149 needs both version 33 or later and no scale-out; otherwise
// procedure 33 is sent. In standard mode the scale-out flag alone decides between 17 and 16.
TEST_F(ListingTest, choose_readdir_takes_readdirplus_from_33_off_scale_out)
{
    struct row {
        bool vendor, scale_out;
        qz_uint32_t version, proc;
    } rows[] = {{false, false, 40, 17}, {true, false, 40, 149}, {true, true, 40, 33},
                {false, true, 40, 16},  {true, false, 32, 33}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.vendor) + " " + std::to_string(r.scale_out) + " " + std::to_string(r.version));
        mode(r.vendor, r.version);
        // Scale-out without a node map: the engine looks for the object's
        // node, which the double answers with none.
        nc().server_flags = r.scale_out ? 0x2 : 0;
        qzcl_dir_entry_t e[4];
        qz_uint64_t verf = 0;
        qz_uint32_t n = 4, eof = 0;
        qz_err_t *err = qzcl_nfs_choose_readdir(hp(), &list_dir, 0, &verf, e, &n, &eof);
        ASSERT_EQ(err, nullptr) << msg(err);
        EXPECT_EQ(last().proc, r.proc);
        EXPECT_EQ(n, 2u);
    }
}

// The count is cleared so that a caller looping over n entries does nothing after a failure. The
// verifier and the end flag keep their values, so the same page can be asked for again.
TEST_F(FilesTest, a_failed_listing_leaves_count_0_and_the_callers_verifier_and_flag)
{
    mode(true, 40);
    qzcl_fh_t f = make_file("notdir", {});
    qzcl_dir_entry_t e[2];
    qz_uint64_t verf = 0x1234;
    qz_uint32_t n = 2, eof = 7;
    qz_err_t *err = qzcl_nfs_readdir(hp(), &f, 0, &verf, e, &n, &eof);
    EXPECT_NE(err, nullptr);
    EXPECT_NE(msg(err).find("nfs readdir failed"), std::string::npos);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(verf, 0x1234u);
    EXPECT_EQ(eof, 7u);
}

TEST_F(FilesTest, symlink_and_readlink_with_length_and_follow)
{
    mode(true, 40);
    ASSERT_EQ(qzcl_nfs_symlink(hp(), &dir, "s", "some/target/path"), nullptr);
    // The log holds the number in decimal: 511 is 0777.
    EXPECT_EQ(last_arg("mode"), "511");
    qzcl_fh_t l = dir;
    ASSERT_EQ(qzcl_nfs_lookup(hp(), &l, "s"), nullptr);
    char buf[64];
    // The filler shows where writing stopped. With a length of 4 the target "some/target/path"
    // gives "some", and the fifth byte must still be '#'. Callers must use the returned length and
    // not treat the buffer as a string.
    std::memset(buf, '#', sizeof buf);
    qzcl_stat64_t st{};
    qz_uint64_t len = 4;
    ASSERT_EQ(qzcl_nfs_readlink(hp(), &l, buf, &len, &st, 0), nullptr);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(std::string(buf, 5), "some#") << "no terminator added";
    EXPECT_EQ(st.mode & 0xF000, 0xA000u);
    // The length is capacity on the way in and bytes written on the way out, so the 4 left by the
    // call before would cut the target again. With room enough, all 16 characters arrive.
    len = sizeof buf;
    ASSERT_EQ(qzcl_nfs_readlink(hp(), &l, buf, &len, &st, 0), nullptr);
    EXPECT_EQ(len, 16u);
    // Not a link: with follow, its own attributes; without, the failure.
    qzcl_fh_t f = make_file("plain", std::vector<std::uint8_t>(10, 1));
    len = sizeof buf;
    ASSERT_EQ(qzcl_nfs_readlink(hp(), &f, buf, &len, &st, 1), nullptr);
    EXPECT_EQ(st.size, 10u);
    EXPECT_EQ(st.mode & 0xF000, 0x8000u);
    qz_err_t *e = qzcl_nfs_readlink(hp(), &f, buf, &len, &st, 0);
    EXPECT_NE(msg(e).find("qzcl_nfs_readlink failed"), std::string::npos) << msg(e);
    EXPECT_EQ(code(qzcl_nfs_readlink(hp(), &f, nullptr, &len, &st, 0)), 5008);
    // Reading a link has the same vendor limit as making one: version 31 gives 5045, even for a
    // link that was read successfully a moment ago.
    mode(true, 31);
    EXPECT_EQ(code(qzcl_nfs_readlink(hp(), &l, buf, &len, &st, 0)), 5045);
}

}  // namespace
