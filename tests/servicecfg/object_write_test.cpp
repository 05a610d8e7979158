// Writing a configuration object to a file: directory creation, the pretty-printed content, the
// final mode, and atomic replacement that leaves the old file and no temporary file on failure.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "servicecfg_test_util.h"
#include "support/child_syslog.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"
#include "vorlc/error.h"
#include "vorlc/servicecfg.h"

using servicecfgtest::ErrLines;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::RunInChild;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

constexpr const char *kObject = R"({"custom": ["other"], "n": 1})";

// Returns a zeroed stat when the call fails, after recording the failure, so the checks that
// follow fail instead of reading garbage.
struct stat StatOf(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

// The expected file content is json-c's pretty text of the same object, compared byte for byte.
std::string Pretty(json_object *obj)
{
    return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PRETTY);
}

// Each test gets a fresh parsed object and its own temporary directory. TearDown drops the parsed
// reference.
class ObjectWrite : public ::testing::Test {
protected:
    void SetUp() override { obj_ = json_tokener_parse(kObject); }
    void TearDown() override { json_object_put(obj_); }
    json_object *obj_ = nullptr;
    TempDir dir_;
};

TEST_F(ObjectWrite, CreatesTheDirectoriesAndWritesPrettyJsonWithMode0644)
{
    ASSERT_EQ(chown(dir_.path().c_str(), 0, 0), 0);
    std::string path = dir_ / "run/zoviservice/service/svc.cfg";
    // Under umask 077, modes taken from the umask would come out as 0700 and 0600. The expected
    // 0755 and 0644 show that the writer sets modes itself, and the old umask is restored at once
    // so other tests are unaffected.
    mode_t old = umask(077);
    int result = ZOVIServiceCfgObjectWrite(path.c_str(), obj_);
    umask(old);
    ASSERT_EQ(result, 0);
    for (const char *sub : {"run", "run/zoviservice", "run/zoviservice/service"}) {
        struct stat st = StatOf(dir_ / sub);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << sub;
        EXPECT_EQ(st.st_uid, 0u) << sub;
        EXPECT_EQ(st.st_gid, 0u) << sub;
    }
    EXPECT_EQ(StatOf(path).st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFile(path), Pretty(obj_));
    EXPECT_NE(ReadFile(path).find('\n'), std::string::npos) << "pretty-printed";
    EXPECT_EQ(ListDir(dir_ / "run/zoviservice/service"), "svc.cfg") << "no temporary file left";
}

TEST_F(ObjectWrite, ReplacesTheOldFileWholeWithTheWritersOwner)
{
    std::string path = dir_ / "svc.cfg";
    // The old content is longer than the new one, so any in-place write that failed to truncate
    // would leave a tail the comparison catches.
    WriteFile(path, R"({"old": "a much longer old content than the new one, which must not show through"})");
    ASSERT_EQ(chown(path.c_str(), 1234, 1234), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ino_t oldInode = StatOf(path).st_ino;
    ASSERT_EQ(ZOVIServiceCfgObjectWrite(path.c_str(), obj_), 0);
    struct stat st = StatOf(path);
    EXPECT_EQ(ReadFile(path), Pretty(obj_));
    // The new inode, the writer's euid and mode 0644 instead of 1234 and 0600 show that a fresh
    // file was renamed over the old one.
    EXPECT_NE(st.st_ino, oldInode) << "a new file took the name";
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ListDir(dir_.path()), "svc.cfg");
}

TEST_F(ObjectWrite, AFileInTheWayOfTheDirectoryIsReplaced)
{
    // A regular file where a parent directory must go is replaced, and the write goes on.
    WriteFile(dir_ / "service", "not a directory");
    ASSERT_EQ(ZOVIServiceCfgObjectWrite((dir_ / "service/svc.cfg").c_str(), obj_), 0);
    EXPECT_EQ(ReadFile(dir_ / "service/svc.cfg"), Pretty(obj_));
}

TEST_F(ObjectWrite, AFailedRenameLeavesTheTargetAndNoTemporaryFile)
{
    std::string path = dir_ / "svc.cfg";
    // A non-empty directory at the target path cannot be renamed over, so the write fails at the
    // rename step and the directory's contents survive.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    WriteFile(path + "/inside", "x");
    EXPECT_EQ(ZOVIServiceCfgObjectWrite(path.c_str(), obj_), -1);
    EXPECT_EQ(VORLCErrGet(), ERR_RENAME_FAILED);
    EXPECT_STREQ(VORLCErrGetFile(), "servicecfg_root_object_set");
    EXPECT_EQ(ListDir(dir_.path()), "svc.cfg");
    EXPECT_EQ(ReadFile(path + "/inside"), "x");
}

TEST_F(ObjectWrite, AFullDiskLeavesTheOldFileAndNoTemporaryFile)
{
    if (!testsupport::CanMount())
        GTEST_SKIP() << "needs root";
    std::string fsDir = dir_ / "fs";
    ASSERT_EQ(mkdir(fsDir.c_str(), 0755), 0);
    // A big object, so that its text cannot fit into what the tiny file system has left.
    std::string big = "{\"custom\": [";
    // Each item is about eleven bytes of text, so the 2000 items make over 20000 bytes. That is
    // far more than the 8k tmpfs has left after its 4096-byte filler.
    for (int i = 0; i < 2000; ++i)
        big += std::string(i ? "," : "") + "\"item-" + std::to_string(i) + "\"";
    big += "]}";
    // The numbered returns tell the outer check which step failed, since only the status leaves
    // the callback.
    int status = testsupport::RunInPrivateMounts([&] {
        if (!testsupport::MountTmpfs(fsDir, "8k"))
            return 10;
        std::string path = fsDir + "/svc.cfg";
        WriteFile(path, "{\"old\": 1}");
        WriteFile(fsDir + "/filler", std::string(4096, 'f'));
        json_object *obj = json_tokener_parse(big.c_str());
        int result = ZOVIServiceCfgObjectWrite(path.c_str(), obj);
        json_object_put(obj);
        if (result != -1)
            return 11;
        if (VORLCErrGet() != ERR_WRITE_FAILED)
            return 12;
        if (ReadFile(path) != "{\"old\": 1}")
            return 13;
        if (ListDir(fsDir) != "filler svc.cfg")
            return 14;
        return 0;
    });
    EXPECT_EQ(status, 0) << "10 mount, 11 result, 12 triple, 13 old content, 14 leftovers";
}

TEST_F(ObjectWrite, ATemporaryNameThatDoesNotFitIsRefused)
{
    // A path of 4090 bytes whose directory exists (the slashes collapse), but the temporary
    // name needs seven more than the store's buffer has.
    std::string path = dir_.path() + std::string(4090 - dir_.path().size() - 5, '/') + "s.cfg";
    ASSERT_EQ(path.size(), 4090u);
    EXPECT_EQ(ZOVIServiceCfgObjectWrite(path.c_str(), obj_), -1);
    EXPECT_EQ(VORLCErrGet(), ERR_OPEN_FAILED);
    // An empty listing shows that no temporary file was created.
    EXPECT_EQ(ListDir(dir_.path()), "");
}

TEST_F(ObjectWrite, BadArgumentsAndDirectoryFailuresAreLogged)
{
    std::string tooLong = dir_ / (std::string(300, 'n') + "/svc.cfg");
    // Runs in a child so that its syslog lines can be collected. Each note records the result, the
    // error code in decimal and the module.
    auto r = RunInChild([&](std::string &out) {
        auto note = [&](int result) {
            out += std::to_string(result) + " " + std::to_string(VORLCErrGet()) + " " + VORLCErrGetFile() + "\n";
        };
        note(ZOVIServiceCfgObjectWrite(nullptr, obj_));
        note(ZOVIServiceCfgObjectWrite("/tmp/x.cfg", nullptr));
        note(ZOVIServiceCfgObjectWrite(tooLong.c_str(), obj_));
        return 0;
    });
    EXPECT_EQ(r.output, "-1 3328 servicecfg_root_object_set\n-1 3328 servicecfg_root_object_set\n"
                        "-1 15360 fs_mkdir_p\n");
    auto lines = ErrLines(r);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "servicecfg_root_object_set Invaild Argument (((void *)0) != szPath)=[0]\n");
    EXPECT_EQ(lines[1], "servicecfg_root_object_set Invaild Argument (NULL != pObj)=[0]\n");
    std::string dirPart = tooLong.substr(0, tooLong.rfind('/'));
    // The logging module stays servicecfg_root_object_set while the triple names fs_mkdir_p, since
    // the 300-byte path component is refused by the directory creation.
    EXPECT_TRUE(lines[2].starts_with("servicecfg_root_object_set ZOVIFSMkdirP(" + dirPart + ") failed. [0x3C00 fs_mkdir_p:"))
        << lines[2];
    EXPECT_TRUE(lines[2].ends_with("] (File name too long)")) << lines[2];
}

TEST(ServiceCfgLayerSet, RefusesBadArgumentsAndPathsThatWouldBeCut)
{
    json_object *obj = json_object_new_object();
    EXPECT_EQ(ZOVIServiceCfgRootObjectSet(nullptr, obj, 2), -1);
    EXPECT_EQ(VORLCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(ZOVIServiceCfgRootObjectSet("svc", nullptr, 2), -1);
    EXPECT_EQ(VORLCErrGet(), ERR_BAD_PARAMETERS);
    // Type 3 is refused with the same code as a null service or object.
    EXPECT_EQ(ZOVIServiceCfgRootObjectSet("svc", obj, 3), -1);
    EXPECT_EQ(VORLCErrGet(), ERR_BAD_PARAMETERS);
    // A cut path would name another file (here without ".cfg"): nothing is read or written.
    std::string name(4070, 'n');
    EXPECT_EQ(ZOVIServiceCfgRootObjectSet(name.c_str(), obj, 2), -1);
    EXPECT_EQ(VORLCErrGet(), ERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(VORLCErrGetFile(), "servicecfg_root_object_set");
    EXPECT_EQ(ZOVIServiceCfgRootObjectGetByType(name.c_str(), 1), nullptr);
    EXPECT_EQ(VORLCErrGet(), ERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(VORLCErrGetFile(), "servicecfg_root_object_get");
    json_object_put(obj);
}

} // namespace
