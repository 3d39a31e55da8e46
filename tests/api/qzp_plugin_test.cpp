// The library and instance life cycle through the exports.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "api/qzp_plugin.h"
#include "api/qzp_plugin_table.h"
#include "qzp_plugin_test_env.h"
#include "support/qz_time_fake.h"

namespace {

using qzp_test::AppLog;
using qzp_test::LibTest;

// One process goes through two full lives of the library, with each call also tried at a point
// where it must be refused.
TEST(LifeCycle, InitShutdownOrderAndRestartResetsTheConnectionLimit)
{
    qzp_core_fake &fake = qzp_core_fake_reset();
    // A null name is refused and leaves the library unstarted, as the 5014 from the shutdown below
    // confirms.
    EXPECT_EQ(qzp_init(nullptr), 5008);
    EXPECT_EQ(qzp_shutdown(), 5014);
    ASSERT_EQ(qzp_init("a"), 0);
    ASSERT_EQ(qzpi_set_max_connections(256), 0);
    EXPECT_EQ(qzp_init("a"), 5012);
    // The refused start still put the limit back.
    EXPECT_EQ(_qzp_max_connections(), 128u);
    qzp_client_info_t ci{};
    qzp_descriptor_t inst = 0;
    ASSERT_EQ(qzp_instance_create(0, &ci, &inst), 0);
    // The refused create is given the live descriptor as its output. The destroy below still works
    // with it, so a refusal must not overwrite it.
    EXPECT_EQ(qzp_instance_create(0, &ci, &inst), 5012);
    // The instance has to go before the library; a shutdown with one alive is refused and changes
    // nothing.
    EXPECT_EQ(qzp_shutdown(), 5012);
    ASSERT_EQ(qzp_instance_destroy(inst), 0);
    EXPECT_EQ(fake.uninit_calls, 1);
    // The descriptor is dead after the destroy, and using it again is an error rather than a
    // second release of the core.
    EXPECT_EQ(qzp_instance_destroy(inst), 5008);
    ASSERT_EQ(qzp_shutdown(), 0);
    // The limit can be changed while the library is down, but the next start discards that value.
    ASSERT_EQ(qzpi_set_max_connections(512), 0);
    // A second life: a clean start and the default limit.
    ASSERT_EQ(qzp_init("b"), 0);
    EXPECT_EQ(_qzp_max_connections(), 128u);
    ASSERT_EQ(qzp_instance_create(0, &ci, &inst), 0);
    ASSERT_EQ(qzp_instance_destroy(inst), 0);
    ASSERT_EQ(qzp_shutdown(), 0);
}

TEST_F(LibTest, PoolSizeAndClientType)
{
    // Pool sizes are rounded up to a multiple of 32768, and 0 selects 67108864 (64 MiB). For
    // example 32769 becomes 65536, and INT32_MAX becomes 2147483648, which fits only because the
    // recorded size is unsigned.
    struct row {
        int32_t pool;
        uint32_t cl_type;
        int rc;
        uint32_t recorded_pool;
        uint32_t recorded_type;
    } rows[] = {
        {0, 3, 0, 67108864u, 3},   {1, 0, 0, 32768u, 0},       {32768, 0, 0, 32768u, 0},
        {32769, 0, 0, 65536u, 0},  {INT32_MAX, 0, 0, 2147483648u, 0},
        {0, 28, 0, 67108864u, 0},  // accepted, recorded as 0
        {0, 29, 5008, 0, 0},       {-1, 0, 5008, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.pool) + "/" + std::to_string(r.cl_type));
        qzp_client_info_t ci{};
        ci.cl_type = r.cl_type;
        std::strcpy(ci.cl_info, "app");
        qzp_descriptor_t d = 0;
        // The descriptor is local to the row, and every accepted row destroys its instance, since
        // a second one would be refused with 5012.
        ASSERT_EQ(qzp_instance_create(r.pool, &ci, &d), r.rc);
        if (r.rc != 0)
            continue;
        qzp_instance_t *rec = _qzp_instance();
        EXPECT_EQ(rec->pool_size, r.recorded_pool);
        EXPECT_EQ(rec->client_type, r.recorded_type);
        // The core must be given the rounded size and not the caller's number.
        EXPECT_EQ(fake->init_pool, r.recorded_pool);
        ASSERT_EQ(qzp_instance_destroy(d), 0);
    }
    qzp_client_info_t ci{};
    qzp_descriptor_t d = 0;
    EXPECT_EQ(qzp_instance_create(0, nullptr, &d), 5008);
    EXPECT_EQ(qzp_instance_create(0, &ci, nullptr), 5008);
}

TEST_F(LibTest, DestroyRefusesAConnectionAndKeepsAllWhenTheCoreRefuses)
{
    make_instance();
    qzp_conn_config_t c = v5();
    qzp_descriptor_t conn = 0;
    ASSERT_EQ(connect5(&c, &conn), 0);
    // The descriptor is valid but belongs to a connection, so the kind is checked as well as the
    // existence.
    EXPECT_EQ(qzp_instance_destroy(conn), 5008);
    fake->uninit_error = 5008;  // a connection is open in the client core
    // The core is asked before anything is torn down, so its refusal has to leave the instance
    // fully usable.
    EXPECT_EQ(qzp_instance_destroy(inst), 5008);
    // All intact: the instance answers, its connections too, the log
    // callback still runs.
    qzp_params_t p{};
    p.version = 1;
    EXPECT_EQ(qzp_get_params(inst, &p), 0);
    qzpi_server_property_t prop{};
    EXPECT_EQ(qzpi_get_server_property(conn, &prop), 0);
    AppLog::clear();
    // An unsupported call serves as a probe: it returns 5045 either way, and its log line shows
    // whether the callback is still registered.
    EXPECT_EQ(qzp_generic_api(0), 5045);
    EXPECT_TRUE(AppLog::contains("Unsupported API"));
    fake->uninit_error = 0;
    ASSERT_EQ(qzp_disconnect(conn), 0);
    // The connection was closed by hand, so it is taken off the list that the tear-down
    // disconnects.
    forget(conn);
    ASSERT_EQ(qzp_instance_destroy(inst), 0);
    // Zero tells the tear-down that no instance is left to destroy.
    inst = 0;
    // The callback is gone with the instance.
    AppLog::clear();
    EXPECT_EQ(qzp_generic_api(0), 5045);
    EXPECT_FALSE(AppLog::contains("Unsupported API"));
}

TEST_F(LibTest, ConnectsAreRefusedWhileTheInstanceGoes)
{
    make_instance();
    fake->uninit_error = 5008;
    // The flag is set by hand because the window between marking the instance and asking the core
    // cannot be hit reliably from one thread.
    _qzp_instance()->closing = 1;  // as the destroy does before asking the core
    qzp_conn_config_t c = v5();
    qzp_descriptor_t conn = 0;
    EXPECT_EQ(connect5(&c, &conn), 5008);
    // The refusal comes before the core is involved, so no connection can appear behind a destroy
    // in progress.
    EXPECT_TRUE(fake->connects.empty());
    // The instance is put back in normal use so that the tear-down can destroy it.
    _qzp_instance()->closing = 0;
}

TEST_F(LibTest, LogCallbackRegistration)
{
    make_instance();
    // The same instance again replaces the callback; a bad descriptor or a
    // null callback is refused.
    EXPECT_EQ(qzp_log_init(inst, nullptr, AppLog::cb), 0);
    EXPECT_EQ(qzp_log_init(inst, nullptr, nullptr), 5008);
    EXPECT_EQ(qzp_log_init(0, nullptr, AppLog::cb), 5008);
    auto ev = [](void *, int, void *) {};
    auto ex = []() {};
    EXPECT_EQ(qzp_event_init(inst, nullptr, ev), 0);
    EXPECT_EQ(qzp_exception_init(inst, ex), 0);
    // A lambda without captures converts to a plain function pointer, and the same lambda yields
    // the same function, so the stored pointer can be compared.
    EXPECT_EQ(_qzp_instance()->exception_cb, static_cast<qzp_exception_cb_t>(ex));
    EXPECT_EQ(qzp_event_init(inst, nullptr, nullptr), 5008);
}

TEST(LifeCycle, VersionFipsAndSmallExports)
{
    qzp_core_fake_reset();
    qzp_version_t v{};
    // These exports depend on a started library and give 5014 until qzp_init has run.
    EXPECT_EQ(qzp_get_version(&v), 5014);
    EXPECT_EQ(qzp_fips_mode_set(), 5014);
    ASSERT_EQ(qzp_init("v"), 0);
    EXPECT_EQ(qzp_get_version(nullptr), 5008);
    ASSERT_EQ(qzp_get_version(&v), 0);
    EXPECT_EQ(v.v_major, 7);
    EXPECT_EQ(v.v_minor, 13);
    EXPECT_EQ(v.v_patch, 1);
    EXPECT_EQ(v.v_engineering, 10);
    EXPECT_EQ(qzp_fips_mode_set(), 5045);
    EXPECT_EQ(qzpi_download_client_lib(), 5007);
    // An unknown profile number gives null. A known one gives an array of seven names ended by a
    // null entry, which callers can use to stop.
    EXPECT_EQ(qzpi_profile_names(2), nullptr);
    const char *const *names = qzpi_profile_names(1);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "KSV_DEFAULT_ACCESS_PATTERN");
    EXPECT_STREQ(names[6], "KSV_APD_ACCESS_RANDOM_INC_THRESHOLD");
    EXPECT_EQ(names[7], nullptr);
    ASSERT_EQ(qzp_shutdown(), 0);
}

// The table through the shared library, as a loader sees it: each slot is
// the export of its name (null where this build has none), before any
// qzp_init of that copy.
TEST(LifeCycle, EntryPointTableMatchesTheExports)
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    // readlink does not end the string, so one byte was held back in the size above for the
    // terminator.
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    // The library is looked for one directory above the test binary, so the test does not depend
    // on the working directory.
    std::string lib = dir + "/../libstravo.so";
    // RTLD_NOW makes an unresolved symbol fail here and not at a later call, and RTLD_LOCAL keeps
    // the library's symbols out of the global scope.
    void *h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    using d4_fn = int (*)(int, int, qzp_version_t *, const qzp_d4_table_t **, const char **);
    auto d4 = reinterpret_cast<d4_fn>(dlsym(h, "_qz_d4_init"));
    ASSERT_NE(d4, nullptr);
    qzp_version_t v{};
    // The pointer starts as a non-null dummy, so the null found after the refused call must have
    // been written by that call.
    const qzp_d4_table_t *table = reinterpret_cast<const qzp_d4_table_t *>(1);
    const char *platform = nullptr;
    EXPECT_EQ(d4(0, 0, &v, &table, &platform), 5008);
    EXPECT_EQ(table, nullptr);
    ASSERT_EQ(d4(1, 0, &v, &table, &platform), 0);
    EXPECT_STREQ(platform, "windows\\Win32");
    EXPECT_EQ(v.v_major, 7);
    EXPECT_EQ(v.v_engineering, 10);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->count_word, 1u);
    int present = 0;
    for (int i = 0; i < QZP_D4_ENTRIES; i++) {
        SCOPED_TRACE(qzp_d4_names[i]);
        // A reserved slot must be null, and its name is not looked up. For any other name dlsym
        // gives null when the export is absent, which the slot must match.
        void *want = std::strcmp(qzp_d4_names[i], "reserved") == 0 ? nullptr : dlsym(h, qzp_d4_names[i]);
        EXPECT_EQ(reinterpret_cast<void *>(table->entries[i]), want);
        present += want != nullptr;
    }
    EXPECT_STREQ(qzp_d4_names[0], "qzp_errstr");
    EXPECT_STREQ(qzp_d4_names[173], "qzp_get_filecopy_stats_ext");
    // Without a lower bound, a table full of nulls would match a library with no exports and still
    // pass.
    EXPECT_GE(present, 20);
    dlclose(h);
}

// The marker file is looked for in a fresh directory for each test, which must be set before an
// instance is created because the ports are applied at that point.
class PortOverrideTest : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        char tmpl[] = "/tmp/qzp_admin_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        _qzp_set_admin_dir(dir.c_str());
    }
    void TearDown() override
    {
        // Environment variables belong to the whole process and would otherwise change the ports
        // of later tests.
        unsetenv("NFSPORT");
        unsetenv("MOUNTPORT");
        // The files have to go first, since rmdir removes only an empty directory.
        std::remove((dir + "/qzplugin.test").c_str());
        std::remove((dir + "/elsewhere").c_str());
        rmdir(dir.c_str());
        _qzp_set_admin_dir(nullptr);
        LibTest::TearDown();
    }
    std::string dir;
};

TEST_F(PortOverrideTest, OnlyWholeNumbersInRangeWithTheMarkerSetPorts)
{
    // Decimal, hexadecimal and octal are all read: 0x801 is 8 * 256 + 1 and 04001 is 4 * 512 + 1,
    // both 2049. Zero, 65536, a sign, trailing text, a leading blank and an empty value set
    // nothing.
    struct row {
        const char *nfs;
        bool marker;
        bool set;
        uint32_t port;
    } rows[] = {
        {"2049", true, true, 2049},   {"0x801", true, true, 2049}, {"04001", true, true, 2049},
        {"0", true, false, 0},        {"65536", true, false, 0},   {"-1", true, false, 0},
        {"12ab", true, false, 0},     {"", true, false, 0},        {" 2049", true, false, 0},
        {"2049", false, false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.nfs) + (r.marker ? " marker" : " no marker"));
        std::string marker = dir + "/qzplugin.test";
        if (r.marker)
            std::ofstream(marker) << "";
        else
            std::remove(marker.c_str());
        setenv("NFSPORT", r.nfs, 1);
        fake->ports.clear();
        make_instance();
        // A rejected value must produce no call at all, not a call with port 0.
        ASSERT_EQ(fake->ports.size(), r.set ? 1u : 0u);
        if (r.set) {
            EXPECT_EQ(fake->ports[0].first, r.port);
        }
        ASSERT_EQ(qzp_instance_destroy(inst), 0);
        // The next row creates its own instance, and clearing the descriptor also keeps the
        // tear-down from destroying this one twice.
        inst = 0;
    }
    // A link placed as the marker is not the administrator's file.
    std::ofstream(dir + "/elsewhere") << "";
    std::remove((dir + "/qzplugin.test").c_str());
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (dir + "/qzplugin.test").c_str()), 0);
    // This is the value that worked in the first row, so only the link can be the reason that no
    // port is set.
    setenv("NFSPORT", "2049", 1);
    fake->ports.clear();
    make_instance();
    EXPECT_TRUE(fake->ports.empty());
}

}  // namespace
