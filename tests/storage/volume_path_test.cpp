// Volume paths are judged by their naming alone.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "support/child_syslog.h"
#include "vorlc/error.h"
#include "vorlc/volume.h"

namespace {

// "result number type" of ZOVIVolumePathParse; the record keeps 77 77 when untouched.
std::string Parse(const char *path)
{
    // 77 is not among the expected numbers or types, so a record still holding 77 77 was not
    // written.
    VOLUME_PATH_INFO info = {77, 77};
    int result = ZOVIVolumePathParse(path, &info);
    return std::to_string(result) + " " + std::to_string(info.volumeNumber) + " " + std::to_string(info.volumeType);
}

// Result 1 means parsed. Result 0 marks an unsupported path, whose record stays 77 77. A bare
// "/volume" gives number 0, and letters after the number are refused.
TEST(VolumePath, KindAndNumberByPrefix)
{
    struct {
        const char *path;
        const char *expected;
    } cases[] = {
        {"/volume1", "1 1 1"},
        {"/volume12/share/dir", "1 12 1"},
        {"/volume", "1 0 1"},
        {"/volume/abc", "1 0 1"},
        {"/volume1a", "0 77 77"},
        {"/volume1a/x", "0 77 77"},
        {"/volumeX3", "1 3 2"},
        {"/volumeX3b", "0 77 77"},
        {"/volumeUSB1/usbshare1", "1 1 4"},
        {"/volumeSATA/satashare", "1 0 8"},
        {"/volumeGluster2", "1 2 64"},
        {"/data", "0 77 77"},
        {"", "0 77 77"},
        // A number beyond the int range names no volume.
        {"/volume99999999999", "0 77 77"},
        {"/volumeUSB99999999999", "0 77 77"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Parse(c.path), c.expected) << c.path;
}

// "result path type" of ZOVIVolumeMountPathParse; "-1 untouched" when the record stayed as it was.
std::string MountPath(const char *path)
{
    VOLUME_MOUNT_PATH out;
    // A field the call leaves alone keeps "untouched" and type 77; the type is printed only when
    // it changed.
    std::snprintf(out.szMountPath, sizeof out.szMountPath, "%s", "untouched");
    out.volumeType = 77;
    int result = ZOVIVolumeMountPathParse(path, &out);
    std::string text = std::to_string(result) + " " + out.szMountPath;
    return out.volumeType == 77 ? text : text + " " + std::to_string(out.volumeType);
}

// Unlike ZOVIVolumePathParse, letters after the number are cut ("/volume2abc" gives "/volume2"). A
// share needs a known share name: "usbshare" may carry digits or digits with "-N", while
// "/volumeSATA1/satashare2" is refused but "/volumeSATA/satashareX" is cut to "satashare".
TEST(VolumePath, VolumeOrShareThatHoldsAPath)
{
    struct {
        const char *path;
        const char *expected;
    } cases[] = {
        {"/volume1.snap_3/x", "0 /volume1.snap_3 1"},
        {"/volume1.snap_3", "0 /volume1.snap_3 1"},
        {"/volume2", "0 /volume2 1"},
        {"/volume2/a/b", "0 /volume2 1"},
        {"/volume2abc", "0 /volume2 1"},
        {"/volumeGluster4/data", "0 /volumeGluster4 64"},
        {"/volumeX5/y", "0 /volumeX5 2"},
        {"/volumeUSB1/usbshare1-2/photos", "0 /volumeUSB1/usbshare1-2 4"},
        {"/volumeUSB1/usbshare/photos", "0 /volumeUSB1/usbshare 4"},
        {"/volumeUSB1/usbshare2", "0 /volumeUSB1/usbshare2 4"},
        {"/volumeUSB1/other", "-1 untouched"},
        {"/volumeUSB1", "-1 untouched"},
        {"/volume/abc", "-1 untouched"},
        {"/volumeSATA1/satashare/x", "0 /volumeSATA1/satashare 8"},
        {"/volumeSATA1/satashare1-1/x", "0 /volumeSATA1/satashare1-1 8"},
        {"/volumeSATA1/satashare2", "-1 untouched"},
        {"/volumeSATA/satashare1-1/x", "0 /volumeSATA/satashare1-1 8"},
        {"/volumeSATA/satashareX", "0 /volumeSATA/satashare 8"},
        {"/volumeSATA/satashare", "0 /volumeSATA/satashare 8"},
        {"/data/volume1", "-1 untouched"},
        {"/volume99999999999/x", "-1 untouched"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MountPath(c.path), c.expected) << c.path;
}

TEST(VolumePath, AShareNameTooLongForTheFieldIsRefusedNotCut)
{
    // A share name longer than szMountPath makes the call fail and set ERR_BUFFER_TOO_SMALL
    // instead of writing a shortened path.
    std::string path = "/volumeUSB1/usbshare" + std::string(200, 'x') + "/file";
    EXPECT_EQ(MountPath(path.c_str()), "-1 untouched");
    EXPECT_EQ(VORLCErrGet(), ERR_BUFFER_TOO_SMALL);
}

TEST(VolumePath, NullArgumentsAreRefused)
{
    VOLUME_PATH_INFO info;
    VOLUME_MOUNT_PATH mountPath;
    // Each null argument gives -1 and ERR_BAD_PARAMETERS; the error's file field names the parsing
    // function.
    EXPECT_EQ(ZOVIVolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(VORLCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_STREQ(VORLCErrGetFile(), "volume_path_parse");
    EXPECT_EQ(ZOVIVolumePathParse("/volume1", nullptr), -1);
    EXPECT_EQ(ZOVIVolumeMountPathParse(nullptr, &mountPath), -1);
    EXPECT_EQ(ZOVIVolumeMountPathParse("/volume1", nullptr), -1);
    EXPECT_EQ(VORLCErrGet(), ERR_BAD_PARAMETERS);
}

TEST(VolumePath, AnUnsupportedPathIsToldAtDebugPriority)
{
    // Run in a child so its syslog messages are captured. The child exits 0 only when both
    // unsupported paths return 0.
    testsupport::ChildResult r = testsupport::RunInChild([](std::string &) {
        VOLUME_PATH_INFO info;
        return ZOVIVolumePathParse("/volume1a", &info) == 0 && ZOVIVolumePathParse("/data", &info) == 0 ? 0 : 1;
    });
    ASSERT_EQ(r.status, 0);
    // One debug message per unsupported path, each ending with the path it was given.
    std::vector<std::string> debug = r.Logged(LOG_USER, LOG_DEBUG);
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_NE(debug[0].find("volume_path_parse:"), std::string::npos);
    EXPECT_NE(debug[0].find(" NOT supported volume path: /volume1a"), std::string::npos);
    EXPECT_NE(debug[1].find(" NOT supported volume path: /data"), std::string::npos);
}

} // namespace
