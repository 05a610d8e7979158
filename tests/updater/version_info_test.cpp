/*
 * Checks how the updater reads the installed system's version record, "etc.defaults/VERSION" and
 * "etc.defaults/zoviinfo.conf" under a root directory, and a patch's "VERSION" into their structs.
 * For the system, the tests cover the combined version, the defaults for absent or oversized
 * fields, and result codes 6 and 8. For the patch, they cover result codes 7 and 9, size clamping
 * and the file checks. With derives each broken record from the sound ones by replacing or
 * dropping one line. The filled flag tells whether a failure came before or after the unique name
 * was stored.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "support/temp_dir.h"
#include "updater.h"

using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// A system root with "etc.defaults/VERSION" and "etc.defaults/zoviinfo.conf".
struct SystemRoot {
    // The temporary directory is the root passed to the reader and lasts as long as this object.
    TempDir dir;
    SystemRoot(const std::string &version, const std::string &info)
    {
        // "etc.defaults" must exist before the two files can be written into it.
        mkdir((dir / "etc.defaults").c_str(), 0755);
        WriteFile(dir / "etc.defaults/VERSION", version);
        WriteFile(dir / "etc.defaults/zoviinfo.conf", info);
    }
};

// A sound system record: 6.0, build 7277, so combined version 600.
const char kSysVersion[] =
    "majorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"0\"\nproductversion=\"6.0\"\nbuildnumber=\"7277\"\n";
const char kSysInfo[] = "unique=\"zovi_alpine_ds216\"\nos_name=\"HXM\"\n";

// A sound patch record, 6.1 build 7278, with its four extract sizes.
const char kPatchVersion[] =
    "unique=\"zovi_alpine_ds216\"\nmajorversion=\"6\"\nminorversion=\"1\"\nbuildphase=\"2\"\n"
    "productversion=\"6.1\"\nbuildnumber=\"7278\"\nextractsize=\"409600\"\npackageextractsize=\"1024\"\n"
    "indexdbextractsize=\"2048\"\nzovihdpackimgextractsize=\"4096\"\n";

// kSysVersion with one line replaced (or removed when replacement is empty).
std::string With(const std::string &base, const std::string &key, const std::string &line)
{
    std::string out;
    size_t pos = 0;
    while (pos < base.size()) {
        size_t end = base.find('\n', pos);
        std::string current = base.substr(pos, end - pos);
        // A line matches only when it begins with key followed by "=", so dropping "extractsize"
        // leaves "packageextractsize" in place. A matching line becomes line plus a newline, or
        // nothing when line is empty. Every other line is copied with its newline.
        out += current.rfind(key + "=", 0) == 0 ? (line.empty() ? "" : line + "\n") : current + "\n";
        pos = end + 1;
    }
    return out;
}

TEST(SysVersionInfo, ReadsTheRecord)
{
    SystemRoot root(kSysVersion, kSysInfo);
    SYS_VERSION_INFO info = {};
    int result = -99;
    ASSERT_EQ(UPDTGetSysVersionInfo(root.dir.path().c_str(), &info, &result), 0);
    // The reader leaves result alone on success, so it keeps the -99 set above.
    EXPECT_EQ(result, -99);  // written only on failure
    EXPECT_EQ(info.majorversion, 6);
    EXPECT_EQ(info.minorversion, 0);
    EXPECT_EQ(info.orgHXMVersion, 600);
    EXPECT_EQ(info.buildnumber, 7277);
    EXPECT_STREQ(info.productversion, "6.0");
    EXPECT_STREQ(info.unique, "zovi_alpine_ds216");
    EXPECT_STREQ(info.os_name, "HXM");
}

TEST(SysVersionInfo, CombinedVersionAndDefaults)
{
    struct Case {
        const char *major, *minor;
        int combined;
    } cases[] = {{"6", "105", 605}, {"6", "-3", 597}, {"1", "0", 100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.minor);
        std::string version = With(With(kSysVersion, "majorversion", std::string("majorversion=") + c.major),
                                   "minorversion", std::string("minorversion=") + c.minor);
        // The product version line is removed and os_name is given too long a value, so both
        // defaults are exercised.
        SystemRoot root(With(version, "productversion", ""), "unique=x\nos_name=TOOLONGNAME\n");
        SYS_VERSION_INFO info = {};
        int result = 0;
        ASSERT_EQ(UPDTGetSysVersionInfo(root.dir.path().c_str(), &info, &result), 0);
        EXPECT_EQ(info.orgHXMVersion, c.combined);
        EXPECT_STREQ(info.os_name, "HXM");      // too long for its field: the default
        EXPECT_STREQ(info.productversion, "");  // absent: empty, no failure
    }
}

TEST(SysVersionInfo, FailuresGiveSixOrEight)
{
    struct Case {
        const char *name;
        std::string version, info;
        int code;
        bool filled;  // a failed validity test leaves the record filled
    } cases[] = {
        {"no unique", kSysVersion, "os_name=HXM\n", 8, false},
        {"no file", "", "", 8, false},
        {"major of five characters", With(kSysVersion, "majorversion", "majorversion=12345"), kSysInfo, 6, false},
        {"no minor", With(kSysVersion, "minorversion", ""), kSysInfo, 6, false},
        {"no buildphase", With(kSysVersion, "buildphase", ""), kSysInfo, 6, false},
        {"no buildnumber", With(kSysVersion, "buildnumber", ""), kSysInfo, 6, false},
        {"build 0", With(kSysVersion, "buildnumber", "buildnumber=0"), kSysInfo, 6, true},
        {"build not a number", With(kSysVersion, "buildnumber", "buildnumber=abc"), kSysInfo, 6, true},
        {"version 99", With(With(kSysVersion, "majorversion", "majorversion=0"), "minorversion", "minorversion=99"),
         kSysInfo, 6, true},
        {"version 0", With(kSysVersion, "majorversion", "majorversion=0"), kSysInfo, 6, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SystemRoot root(c.version, c.info);
        // Here VERSION is written empty and zoviinfo.conf is then removed; the expected code is 8.
        if (c.version.empty())
            unlink((root.dir / "etc.defaults/zoviinfo.conf").c_str());
        SYS_VERSION_INFO info = {};
        int result = 0;
        EXPECT_EQ(UPDTGetSysVersionInfo(root.dir.path().c_str(), &info, &result), -1);
        EXPECT_EQ(result, c.code);
        EXPECT_EQ(info.unique[0] != '\0', c.filled);
    }
    SYS_VERSION_INFO info = {};
    int result = 0;
    // A null root fails without writing result, which stays 0.
    EXPECT_EQ(UPDTGetSysVersionInfo(nullptr, &info, &result), -1);
    EXPECT_EQ(result, 0);
}

TEST(PatchVersionInfo, ReadsTheRecord)
{
    TempDir dir;
    WriteFile(dir / "VERSION", kPatchVersion);
    PATCH_VERSION_INFO info = {};
    int result = 0;
    ASSERT_EQ(UPDTGetPatchVersionInfo(dir.path().c_str(), &info, &result), 0);
    EXPECT_STREQ(info.unique, "zovi_alpine_ds216");
    EXPECT_STREQ(info.productversion, "6.1");
    // 6 times 100 plus minor 1.
    EXPECT_EQ(info.version, 601);
    EXPECT_EQ(info.buildphase, 2);
    EXPECT_EQ(info.buildnumber, 7278);
    EXPECT_EQ(info.extractsize, 409600);
    EXPECT_EQ(info.packageextractsize, 1024);
    EXPECT_EQ(info.indexdbextractsize, 2048);
    EXPECT_EQ(info.zovihdpackimgextractsize, 4096);
}

TEST(PatchVersionInfo, FailuresGiveSevenOrNine)
{
    // 126 digits are accepted and held at the largest size, while the 128-digit value below is
    // refused as too long.
    std::string huge = "extractsize=" + std::string(126, '9');
    struct Case {
        const char *name;
        std::string version;
        int code;
        bool filled;
    } cases[] = {
        {"empty file", "", 7, false},
        {"no unique", With(kPatchVersion, "unique", ""), 9, false},
        {"no major", With(kPatchVersion, "majorversion", ""), 7, false},
        {"no build number", With(kPatchVersion, "buildnumber", ""), 7, false},
        {"no extract size", With(kPatchVersion, "extractsize", ""), 7, false},
        {"no hdpack size", With(kPatchVersion, "zovihdpackimgextractsize", ""), 7, false},
        {"size too long", With(kPatchVersion, "extractsize", "extractsize=" + std::string(128, '1')), 7, false},
        {"build 0", With(kPatchVersion, "buildnumber", "buildnumber=0"), 7, true},
        {"version 99", With(With(kPatchVersion, "majorversion", "majorversion=0"), "minorversion", "minorversion=99"),
         7, true},
        {"version 100 is valid",
         With(With(kPatchVersion, "majorversion", "majorversion=1"), "minorversion", "minorversion=0"), 0, true},
        {"negative size", With(kPatchVersion, "packageextractsize", "packageextractsize=-5"), 7, true},
        // 126 nines: held at the largest size rather than overflowing.
        {"huge size is no overflow", With(kPatchVersion, "extractsize", huge), 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "VERSION", c.version);
        PATCH_VERSION_INFO info = {};
        int result = 0;
        // A code of 0 means the record must read with success.
        EXPECT_EQ(UPDTGetPatchVersionInfo(dir.path().c_str(), &info, &result), c.code ? -1 : 0);
        EXPECT_EQ(result, c.code);
        EXPECT_EQ(info.unique[0] != '\0', c.filled);
    }
}

TEST(PatchVersionInfo, VersionMustBeAReadableRegularFile)
{
    TempDir dir;
    PATCH_VERSION_INFO info = {};
    int result = 0;
    EXPECT_EQ(UPDTGetPatchVersionInfo(dir.path().c_str(), &info, &result), -1);  // missing
    EXPECT_EQ(result, 7);
    mkdir((dir / "VERSION").c_str(), 0755);
    result = 0;
    EXPECT_EQ(UPDTGetPatchVersionInfo(dir.path().c_str(), &info, &result), -1);  // a directory
    EXPECT_EQ(result, 7);
    // The directory is removed so that a regular file can take the name VERSION.
    rmdir((dir / "VERSION").c_str());
    WriteFile(dir / "VERSION", kPatchVersion);
    // Read bits for group and others only; the owner has none, and the reader is expected to
    // refuse the file.
    chmod((dir / "VERSION").c_str(), 0044);
    result = 0;
    EXPECT_EQ(UPDTGetPatchVersionInfo(dir.path().c_str(), &info, &result), -1);  // no owner-read bit
    EXPECT_EQ(result, 7);
}

} // namespace
