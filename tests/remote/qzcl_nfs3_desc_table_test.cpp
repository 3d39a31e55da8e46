// The Windows product text of a version record, as a pure function.
#include <gtest/gtest.h>

#include <string>

#include "remote/qzcl_nfs3.h"

// Fills version records from a table and compares the product text exactly, with no appliance or
// connection involved. The major and minor numbers choose the product family, the workstation word
// parts client from server, and build, suite and architecture refine the name. A return of 1 means
// a text was written, 0 that the version has none.
TEST(OsDescription, product_names_by_version)
{
    // Neighbouring builds pin the limits: server build 17762 is still 2016 and 17763 is 2019,
    // while 20347 is 2019 and 20348 is 2022.
    struct row {
        qz_uint32_t major, minor, build, workstation, suite, arch;
        const char *sp;
        const char *text;
    } rows[] = {
        {10, 0, 19045, 1, 0, 9, "", "Microsoft Windows 10 (build 19045), 64-bit"},
        {10, 0, 17762, 0, 0, 9, "", "Microsoft Windows Server 2016 (build 17762), 64-bit"},
        {10, 0, 17763, 0, 0, 9, "", "Microsoft Windows Server 2019 (build 17763), 64-bit"},
        {10, 0, 20347, 0, 0, 9, "", "Microsoft Windows Server 2019 (build 20347), 64-bit"},
        {10, 0, 20348, 0, 0, 9, "", "Microsoft Windows Server 2022 (build 20348), 64-bit"},
        {10, 1, 1, 0, 0, 9, "", "Microsoft Windows Server Unknown (build 1), 64-bit"},
        {6, 1, 7601, 1, 0, 0, "Service Pack 1", "Microsoft Windows 7 Service Pack 1 (build 7601), 32-bit"},
        {6, 3, 9600, 0, 0, 6, "", "Microsoft Windows Server 2012 R2 (build 9600)"},
        {6, 4, 1, 1, 0, 9, "", "Microsoft Windows WS Unknown (build 1), 64-bit"},
        {5, 2, 3790, 0, 0x80, 9, "", "Microsoft Windows Server 2003, Datacenter x64 Edition (build 3790)"},
        {5, 2, 3790, 0, 0x2, 6, "", "Microsoft Windows Server 2003, Enterprise Edition for Itanium-based Systems (build 3790)"},
        {5, 2, 3790, 0, 0x400, 0, "", "Microsoft Windows Server 2003, Web Edition (build 3790)"},
        {5, 2, 3790, 1, 0, 9, "", "Microsoft Windows XP Professional x64 Edition (build 3790)"},
        {5, 2, 3790, 0, 0x2000, 0, "", "Microsoft Windows Storage Server 2003Standard Edition (build 3790)"},
        {5, 1, 2600, 1, 0x200, 0, "", "Microsoft Windows XP Home Edition (build 2600)"},
        {5, 0, 2195, 0, 0x2, 0, "", "Microsoft Windows 2000 Advanced Server (build 2195)"},
    };
    for (const row &r : rows) {
        qzcl_os_version_t v{};
        v.platform_nt = 1;
        v.major = r.major;
        v.minor = r.minor;
        v.build = r.build;
        v.workstation = r.workstation;
        v.suite = r.suite;
        v.arch = r.arch;
        std::snprintf(v.service_pack, sizeof v.service_pack, "%s", r.sp);
        char out[128];
        // Stops at the first row without a text, since out would then hold nothing to compare.
        ASSERT_EQ(qzcl_os_description_of(&v, out, sizeof out), 1) << r.text;
        EXPECT_EQ(std::string(out), r.text);
    }
    qzcl_os_version_t old{};
    old.platform_nt = 1;
    // Version 4 is below what the table knows, so the function declines with 0.
    old.major = 4;
    char out[128];
    EXPECT_EQ(qzcl_os_description_of(&old, out, sizeof out), 0);
    // A long service-pack text is cut at 128 bytes with the terminator.
    qzcl_os_version_t lng{};
    lng.platform_nt = 1;
    lng.major = 10;
    lng.workstation = 1;
    // With the product name in front, 127 more characters cannot fit into 128 bytes, so the result
    // is 127 characters and the terminator.
    std::string sp(127, 'x');
    std::snprintf(lng.service_pack, sizeof lng.service_pack, "%s", sp.c_str());
    ASSERT_EQ(qzcl_os_description_of(&lng, out, sizeof out), 1);
    EXPECT_EQ(std::string(out).size(), 127u);
}
