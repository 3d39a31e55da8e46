// Path texts, resolution through the handle cache, confined link walks and
// the stale-handle retry, against the fake remote layer.
#include <string>
#include <thread>

#include "core/qzcl_path_fixture.h"


TEST(QzclPathText, BasenameDepthUnitAndNormaliser)
{
    struct split_case {
        const char *path;
        const char *dir;
        const char *last;
    } splits[] = {{"/name", nullptr, "name"}, {"a//b/", "a", "b"}, {"su1/a/b", "su1/a", "b"}, {"x", nullptr, "x"}};
    for (const auto &c : splits) {
        char *dir = nullptr, *last = nullptr;
        ASSERT_EQ(qzcl_basename(c.path, &dir, &last), nullptr) << c.path;
        EXPECT_EQ(dir == nullptr ? std::string("<none>") : std::string(dir),
                  c.dir == nullptr ? std::string("<none>") : std::string(c.dir))
            << c.path;
        EXPECT_STREQ(last, c.last) << c.path;
        qz_free(dir);
        qz_free(last);
    }
    char *dir = nullptr, *last = nullptr;
    qz_err_t *err = qzcl_basename("////", &dir, &last);
    EXPECT_EQ(code_of(err), QZ_ERR_INVALID_ARG);
    EXPECT_EQ(text_of(err), "invalid pathname");
    EXPECT_EQ(dir, nullptr);
    EXPECT_EQ(last, nullptr);

    EXPECT_EQ(qzcl_get_subpath_depth("a/./b/../.."), 0);
    EXPECT_EQ(qzcl_get_subpath_depth(".."), -1);
    EXPECT_EQ(qzcl_get_subpath_depth("/su1//a/"), 2);

    char su[QZCL_MAX_PATH + 1];
    ASSERT_EQ(qzcl_extract_su_name_from_fullpath("//su1/a/b/", su), nullptr);
    EXPECT_STREQ(su, "su1");
    std::string longp(1025, 'a');
    EXPECT_EQ(code_of(qzcl_extract_su_name_from_fullpath(longp.c_str(), su)), QZ_ERR_INVALID_ARG);

    struct norm_case {
        const char *in;
        const char *out; // none: refused with 5008
    } norms[] = {{"/su1//a/./b/", "su1/a/b"}, {"su1", "su1"}, {"///", ""},       {"./su1/.", "su1"},
                 {"su1/../x", nullptr},       {"..", nullptr}, {"su1/a/..", nullptr}};
    for (const auto &c : norms) {
        char out[QZCL_MAX_PATH + 1];
        qz_err_t *e = qzcl_normalize_path(c.in, out, sizeof out);
        if (c.out == nullptr) {
            EXPECT_EQ(code_of(e), QZ_ERR_INVALID_ARG) << c.in;
        } else {
            ASSERT_EQ(e, nullptr) << c.in;
            EXPECT_STREQ(out, c.out) << c.in;
        }
    }
    std::string at_limit(QZCL_MAX_PATH, 'p'), over(QZCL_MAX_PATH + 1, 'p');
    char out[QZCL_MAX_PATH + 1];
    EXPECT_EQ(qzcl_normalize_path(at_limit.c_str(), out, sizeof out), nullptr);
    EXPECT_EQ(qzcl_normalize_path(("/" + std::string(QZCL_MAX_PATH - 2, 'p') + "/").c_str(), out, sizeof out), nullptr);
    EXPECT_EQ(code_of(qzcl_normalize_path(over.c_str(), out, sizeof out)), QZ_ERR_INVALID_ARG);
}

TEST_F(QzclPaths, LinkTargetsStayBelowTheExportRootAndCheckTheUnitEntered)
{
    qz_int32_t cd = conn_at(40);
    qzcl_pfake_dir("su1/a");
    qzcl_pfake_dir("su2/d");
    qzcl_pfake_dir("x");
    struct link_case {
        const char *dir;
        const char *target;
        const char *out;     // expected result, or none
        qz_errno_t code;     // expected error
        const char *text;    // its text, when checked
        const char *checked; // the unit whose read access is asked, or none
    } cases[] = {
        {"su1/a", "../../x", "x", 0, nullptr, "x"},
        {"su1/a", "/su2/d/f", "su2/d/f", 0, nullptr, "su2"},
        {"su1/a", "b/./c//d", "su1/a/b/c/d", 0, nullptr, nullptr},
        {"su1/a", "../b", "su1/b", 0, nullptr, nullptr},
        {"su1", "..", nullptr, QZ_ERR_NOT_FOUND, "Invalid path in symlink - ends at /data/col1", nullptr},
        {"su1/a", "../../..", nullptr, QZ_ERR_NOT_FOUND, "Invalid path in symlink - can't go up beyond /data/col1",
         nullptr},
        {"su1/a", "/", nullptr, QZ_ERR_NOT_FOUND, "Invalid path in symlink - ends at /data/col1", nullptr},
        {"su1/a", "../../nosuch/f", nullptr, QZ_ERR_NOT_FOUND, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        qzcl_pfake_reset();
        qzcl_pfake_dir("su1/a");
        qzcl_pfake_dir("su2/d");
        qzcl_pfake_dir("x");
        char out[QZCL_MAX_PATH + 1];
        qz_err_t *err = qzcl_find_last_pathname(cd, c.target, out, sizeof out, c.dir);
        if (c.out != nullptr) {
            ASSERT_EQ(err, nullptr) << c.target << ": " << text_of(err);
            EXPECT_STREQ(out, c.out) << c.target;
        } else {
            EXPECT_EQ(code_of(err), c.code) << c.target;
            if (c.text != nullptr) {
                EXPECT_EQ(text_of(err), c.text) << c.target;
            }
        }
        if (c.checked != nullptr) {
            EXPECT_TRUE(has_call(std::string("access ") + c.checked + " 1")) << c.target;
        } else {
            EXPECT_EQ(qzcl_pfake_count("access"), 0) << c.target;
        }
    }
    // A link in the export root has no directory part.
    char out[QZCL_MAX_PATH + 1];
    EXPECT_EQ(code_of(qzcl_find_last_pathname(cd, "su1", out, sizeof out, nullptr)), QZ_ERR_INVALID_ARG);
    // Growing past the longest path stops before the buffer does.
    std::string dir = "su1/" + std::string(1000, 'd');
    std::string target = std::string(30, 't');
    EXPECT_EQ(code_of(qzcl_find_last_pathname(cd, target.c_str(), out, sizeof out, dir.c_str())), QZ_ERR_OVERFLOW);
    // A unit the entry may not read stops the walk.
    qzcl_pfake_find("x")->granted = 0;
    EXPECT_EQ(code_of(qzcl_find_last_pathname(cd, "../../x", out, sizeof out, "su1/a")), QZ_ERR_PRIVILEGE);
}

TEST_F(QzclPaths, LinkTargetOnRestrictedConnectionMustStayInItsUnit)
{
    qz_int32_t cd = conn_at(40, false, "su1");
    qzcl_pfake_dir("su1/a");
    qzcl_pfake_file("su2/f");
    qzcl_pfake_link("su1/a/l", "/su2/f");
    qzcl_pfake_link("su1/a/m", "../../su2/f");
    qzcl_conn_pin pin;
    ASSERT_EQ(pin.get(cd), nullptr);
    qzcl_fh_t fh;
    EXPECT_EQ(code_of(qzcl_resolve_pathname_follow(cd, &pin.c, "su1/a/l", &fh, nullptr, 0)), QZ_ERR_PERM);
    EXPECT_EQ(code_of(qzcl_resolve_pathname_follow(cd, &pin.c, "su1/a/m", &fh, nullptr, 0)), QZ_ERR_PERM);
}

TEST_F(QzclPaths, WholePathLookupFromVersion34AndPerComponentBelow)
{
    qzcl_pfake_file("su1/a/b");
    for (qz_uint32_t version : {33u, 34u}) {
        qz_int32_t cd = conn_at(version);
        qzcl_pfake_reset();
        qzcl_pfake_file("su1/a/b");
        qzcl_conn_t *c = &qzcl->conn[cd];
        qzcl_fh_t fh;
        ASSERT_EQ(qzcl_resolve_pathname(&c, "/su1//a/b/", &fh), nullptr);
        std::vector<std::string> want = version == 33 ? std::vector<std::string>{"lookup su1", "lookup a", "lookup b"}
                                                      : std::vector<std::string>{"lookup su1/a/b"};
        EXPECT_EQ(qzcl_pfake_calls(), want) << version;
        // The export root itself costs no call.
        ASSERT_EQ(qzcl_resolve_pathname(&c, "/", &fh), nullptr);
        EXPECT_EQ(fh.len, 8u);
        EXPECT_EQ(qzcl_pfake_calls().size(), want.size());
        EXPECT_EQ(code_of(qzcl_resolve_pathname(&c, "su1/../su1/a", &fh)), QZ_ERR_INVALID_ARG);
        EXPECT_EQ(code_of(qzcl_resolve_pathname(&c, nullptr, &fh)), QZ_ERR_INVALID_ARG);
    }
}

TEST_F(QzclPaths, CachedHandlesCostNoCallAndNoReferral)
{
    qz_int32_t cd = conn_at(40, true);
    qzcl_pfake_file("su1/f");
    qzcl_conn_t *c = &qzcl->conn[cd];
    qzcl_fh_t a, b;
    ASSERT_EQ(qzcl_resolve_pathname(&c, "su1/f", &a), nullptr);
    ASSERT_EQ(qzcl_pfake_count("lookup"), 1);
    // Equal paths share the entry; a hit asks nothing, referral or not.
    c->nfs_conn.server_flags |= 0x2u;
    ASSERT_EQ(qzcl_resolve_pathname_flags(&c, "/su1//f/", QZCL_RESOLVE_REFERRAL, &b), nullptr);
    EXPECT_EQ(qzcl_pfake_count("lookup"), 1);
    for (const std::string &call : qzcl_fake_calls())
        EXPECT_EQ(call.rfind("getattr_v2", 0), std::string::npos);
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    c->nfs_conn.server_flags &= ~0x2u;
    // NOCACHE asks, and leaves the cache as it was.
    qzcl_pfake_file("su1/g");
    ASSERT_EQ(qzcl_resolve_pathname_flags(&c, "su1/g", QZCL_RESOLVE_NOCACHE, &b), nullptr);
    ASSERT_EQ(qzcl_resolve_pathname(&c, "su1/g", &b), nullptr);
    EXPECT_EQ(qzcl_pfake_count("lookup"), 3);
    // Another user's view of the same path is its own entry.
    qzcl_fake_conn_params p;
    p.version = 40;
    qz_int32_t other = connect(p);
    qzcl->conn[other].nfs_conn.feature_bits[0] |= 0x4u;
    qzcl->conn[other].nfs_conn.auth_uid = 77;
    qzcl_conn_t *o = &qzcl->conn[other];
    ASSERT_EQ(qzcl_resolve_pathname(&o, "su1/f", &b), nullptr);
    EXPECT_EQ(qzcl_pfake_count("lookup"), 4);
}

TEST_F(QzclPaths, LinkChainsUpTo64AndTheirLimits)
{
    qz_int32_t cd = conn_at(40);
    qzcl_pfake_file("su1/f");
    qzcl_pfake_link("su1/l64", "f");
    for (int i = 63; i >= 0; i--)
        qzcl_pfake_link("su1/l" + std::to_string(i), "l" + std::to_string(i + 1));
    qzcl_conn_pin pin;
    ASSERT_EQ(pin.get(cd), nullptr);
    qzcl_fh_t fh;
    char name[QZCL_MAX_PATH + 1];
    // l1 .. l64: 64 links to f.
    ASSERT_EQ(qzcl_resolve_pathname_follow(cd, &pin.c, "su1/l1", &fh, name, sizeof name), nullptr);
    EXPECT_STREQ(name, "su1/f");
    qz_err_t *err = qzcl_resolve_pathname_follow(cd, &pin.c, "su1/l0", &fh, name, sizeof name);
    EXPECT_EQ(code_of(err), QZ_ERR_NOT_FOUND);
    EXPECT_EQ(text_of(err), "max symlinks 64 exceeded");
    // A name buffer that cannot hold the final path.
    char small[4];
    EXPECT_EQ(code_of(qzcl_resolve_pathname_follow(cd, &pin.c, "su1/l64", &fh, small, sizeof small)),
              QZ_ERR_OVERFLOW);
}

TEST_F(QzclPaths, LongestLinkTargetIsReadWholeAndTerminated)
{
    qz_int32_t cd = conn_at(40);
    std::string tail(QZCL_MAX_PATH - 5, 'a');
    std::string target = "/su2/" + tail; // 1024 characters
    ASSERT_EQ(target.size(), static_cast<size_t>(QZCL_MAX_PATH));
    qzcl_pfake_dir("su2");
    qzcl_pfake_file("su2/" + tail);
    qzcl_pfake_link("su1/l", target);
    qzcl_conn_pin pin;
    ASSERT_EQ(pin.get(cd), nullptr);
    qzcl_fh_t fh;
    char name[QZCL_MAX_PATH + 1];
    ASSERT_EQ(qzcl_resolve_pathname_follow(cd, &pin.c, "su1/l", &fh, name, sizeof name), nullptr);
    EXPECT_EQ(std::string(name), "su2/" + tail);
}

TEST_F(QzclPaths, StaleHandleRetriesOnceWithTheCacheEmptied)
{
    for (bool bypass : {false, true}) {
        qz_int32_t cd = caching_conn(bypass);
        qzcl_pfake_file("su1/f", 5);
        qzcl_stat_t st{};
        ASSERT_EQ(qzcl_stat(cd, "su1/f", &st), nullptr);
        ASSERT_EQ(qzcl_pfake_count("lookup"), 1);
        // Once: the second resolution asks the appliance, and succeeds.
        qzcl_pfake_fail("getattr", QZ_ERR_STALE, 1);
        qz_err_t *err = qzcl_stat(cd, "su1/f", &st);
        ASSERT_EQ(err, nullptr) << bypass << ": " << text_of(err);
        EXPECT_EQ(st.size, 5u);
        EXPECT_EQ(qzcl_pfake_count("lookup"), 2) << bypass;
        // Twice: the second 5057 is the answer.
        qzcl_pfake_fail("getattr", QZ_ERR_STALE, 2);
        EXPECT_EQ(code_of(qzcl_stat(cd, "su1/f", &st)), QZ_ERR_STALE) << bypass;
        // A failing re-resolution is returned.
        qzcl_pfake_fail("getattr", QZ_ERR_STALE, 1);
        qzcl_pfake_fail("lookup", QZ_ERR_NOT_FOUND, 1);
        EXPECT_EQ(code_of(qzcl_stat(cd, "su1/f", &st)), QZ_ERR_NOT_FOUND) << bypass;
    }
    EXPECT_FALSE(qzcl_path_cache_held());
}

TEST_F(QzclPaths, NamespaceRetryWithCachingOnEnds)
{
    qz_int32_t cd = conn_at(33, true);
    qzcl_pfake_dir("su1/a");
    qzcl_pfake_fail("mkdir", QZ_ERR_STALE, 1);
    // Resolution inside the retry runs with the cache mutex held; on a
    // non-recursive mutex a second lock would hang here.
    qz_err_t *err = nullptr;
    std::thread t([&] { err = qzcl_mkdir(cd, "su1/a/new", 0755); });
    t.join();
    EXPECT_EQ(err, nullptr) << text_of(err);
    EXPECT_NE(qzcl_pfake_find("su1/a/new"), nullptr);
    EXPECT_EQ(qzcl_pfake_count("mkdir"), 2);
    EXPECT_FALSE(qzcl_path_cache_held());
}

TEST_F(QzclPaths, FileLocation)
{
    qz_int32_t cd = conn_at(40, false, "su1");
    qzcl_pfake_file("su1/f");
    qzcl_pfake_file("su2/f");
    qzcl_file_location_t loc;
    ASSERT_EQ(qzcl_get_file_location(cd, "su1/f", &loc), nullptr);
    EXPECT_EQ(loc.local, 1u);
    EXPECT_STREQ(loc.data_node, "127.0.0.1");
    EXPECT_EQ(code_of(qzcl_get_file_location(cd, "su2/f", &loc)), QZ_ERR_PERM);
    // On a cluster the node addresses come from the appliance, bounded.
    qzcl->conn[cd].nfs_conn.server_flags |= 0x2u;
    qzcl_location_t md{}, data{};
    std::memset(md.ip, 'm', sizeof md.ip - 1);
    std::memset(data.ip, 'm', sizeof data.ip - 1);
    qzcl_fake_set_nodes(md, data, 5545);
    ASSERT_EQ(qzcl_get_file_location(cd, "su1/f", &loc), nullptr);
    EXPECT_EQ(std::string(loc.data_node), std::string(63, 'm'));
    EXPECT_EQ(loc.local, 1u);
    qzcl_fake_set_nodes(md, data, QZ_ERR_IO);
    EXPECT_EQ(code_of(qzcl_get_file_location(cd, "su1/f", &loc)), QZ_ERR_IO);
    qzcl_fake_set_nodes({}, {}, 0);
}

TEST_F(QzclPaths, PathsBeyondTheCachesEntryLimitResolveUncached)
{
    qz_int32_t cd = conn_at(40, true);
    const int kPaths = 70;
    for (int i = 0; i < kPaths; i++)
        qzcl_pfake_file("su1/p" + std::to_string(i));
    qzcl_conn_t *c = &qzcl->conn[cd];
    qzcl_fh_t fh;
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < kPaths; i++)
            ASSERT_EQ(qzcl_resolve_pathname(&c, ("su1/p" + std::to_string(i)).c_str(), &fh), nullptr);
    // 65 handles are kept; the other five are asked for again.
    EXPECT_EQ(qzcl_pfake_count("lookup"), kPaths + 5);
}
