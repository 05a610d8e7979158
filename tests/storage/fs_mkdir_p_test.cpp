// mkdir -p with an exact mode and owner: what it creates, what it leaves alone, where it stops.
// Each case works in a scratch directory of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/child_syslog.h"
#include "support/temp_dir.h"
#include "vorlc/error.h"
#include "vorlc/fs.h"

using testsupport::Exists;
using testsupport::RunInChild;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

struct stat StatOf(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

mode_t ModeOf(const std::string &path)
{
    return StatOf(path).st_mode & 07777;
}

// The end position as the rest of the path from there ("" at the terminating NUL).
std::string Rest(const char *end)
{
    return end ? std::string(end) : "(not written)";
}

TEST(MkdirP, RefusesANullOrEmptyPathWithTheArgumentMessage)
{
    auto r = RunInChild([](std::string &out) {
        char *end = nullptr;
        errno = 0;
        int nullResult = ZOVIFSMkdirP(nullptr, &end, 0, -1, -1, -1);
        out += std::to_string(nullResult) + " " + std::to_string(VORLCErrGet()) + " " + VORLCErrGetFile() + "\n";
        int emptyResult = ZOVIFSMkdirP("", &end, 0, -1, -1, -1);
        out += std::to_string(emptyResult) + " " + std::to_string(VORLCErrGet()) + " " + (end ? "end" : "no end") +
               " errno=" + std::to_string(errno) + "\n";
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "-1 3328 fs_mkdir_p\n-1 3328 no end errno=0\n");
    auto lines = r.Logged(LOG_USER, LOG_ERR);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("fs_mkdir_p:")) << lines[0];
    EXPECT_NE(lines[0].find(" Invaild Argument (((void *)0) != szPath)=[0]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" Invaild Argument (0 != *szPath)=[0]"), std::string::npos) << lines[1];
}

TEST(MkdirP, CreatesEveryMissingParentWithTheExactModeWhateverTheUmask)
{
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        TempDir dir;
        std::string path = dir / "a/b/c";
        mode_t old = umask(mask);
        char *end = nullptr;
        int result = ZOVIFSMkdirP(path.c_str(), &end, 0, -1, -1, 0755);
        mode_t after = umask(old);
        ASSERT_EQ(result, 0) << "umask " << mask;
        EXPECT_EQ(after, mask) << "the umask is back";
        EXPECT_EQ(Rest(end), "");
        EXPECT_EQ(end, path.c_str() + path.size()) << "the end points into the caller's text";
        for (const char *sub : {"a", "a/b", "a/b/c"})
            EXPECT_EQ(ModeOf(dir / sub), 0755u) << sub << " under umask " << mask;
    }
}

TEST(MkdirP, ModeMinusOneFollowsTheUmask)
{
    TempDir dir;
    mode_t old = umask(022);
    int result = ZOVIFSMkdirP((dir / "x/y").c_str(), nullptr, 0, -1, -1, -1);
    mode_t after = umask(old);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(after, 022u);
    EXPECT_EQ(ModeOf(dir / "x"), 0755u);
    EXPECT_EQ(ModeOf(dir / "x/y"), 0755u);
}

TEST(MkdirP, ExistingDirectoriesAreNeitherCreatedNorChowned)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "old").c_str(), 0700), 0);
    ASSERT_EQ(chown((dir / "old").c_str(), 4321, 4321), 0);
    for (std::string path : {std::string("/"), dir.path(), dir / "old", dir / "old/", dir / "old//"}) {
        char *end = nullptr;
        ASSERT_EQ(ZOVIFSMkdirP(path.c_str(), &end, 0, 0, 0, 0755), 0) << path;
        bool trailingSlash = path.size() > 1 && path.back() == '/';
        EXPECT_EQ(Rest(end), trailingSlash ? "/" : "") << path;
    }
    struct stat st = StatOf(dir / "old");
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(testsupport::ListDir(dir.path()), "old");
}

TEST(MkdirP, CreatedDirectoriesGetTheOwnerAndEffectiveIdsForMinusOne)
{
    TempDir dir;
    ASSERT_EQ(ZOVIFSMkdirP((dir / "u/v").c_str(), nullptr, 0, 1234, 5678, 0750), 0);
    EXPECT_EQ(StatOf(dir / "u").st_uid, 1234u);
    EXPECT_EQ(StatOf(dir / "u/v").st_gid, 5678u);
    EXPECT_NE(StatOf(dir.path()).st_uid, 1234u) << "the existing parent keeps its owner";

    ASSERT_EQ(ZOVIFSMkdirP((dir / "w").c_str(), nullptr, 0, 0, -1, 0755), 0);
    EXPECT_EQ(StatOf(dir / "w").st_uid, 0u);
    EXPECT_EQ(StatOf(dir / "w").st_gid, getegid());

    ASSERT_EQ(chown(dir.path().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(ZOVIFSMkdirP((dir / "z").c_str(), nullptr, 0, -1, 2222, 0755), 0);
    EXPECT_EQ(StatOf(dir / "z").st_uid, geteuid());
    EXPECT_EQ(StatOf(dir / "z").st_gid, 2222u);
}

TEST(MkdirP, AFileInTheWayFailsOrIsReplaced)
{
    struct {
        const char *file;      // made a regular file first
        const char *path;      // below the scratch directory
        int errnoValue;
        int code;
        const char *rest;      // the path from the end position on
    } cases[] = {
        {"f", "f/g/h", ENOTDIR, ERR_PATH_NOT_DIRECTORY, "/g/h"},
        {"f", "f", EEXIST, ERR_NOT_DIRECTORY, ""},
        {"f", "f/", EEXIST, ERR_NOT_DIRECTORY, "/"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        WriteFile(dir / c.file, "data");
        std::string path = dir / c.path;
        char *end = nullptr;
        errno = 0;
        EXPECT_EQ(ZOVIFSMkdirP(path.c_str(), &end, 0, -1, -1, 0755), -1) << c.path;
        EXPECT_EQ(errno, c.errnoValue) << c.path;
        EXPECT_EQ(VORLCErrGet(), c.code) << c.path;
        EXPECT_STREQ(VORLCErrGetFile(), "fs_mkdir_p");
        EXPECT_EQ(Rest(end), c.rest) << c.path;
        EXPECT_EQ(testsupport::ReadFile(dir / c.file), "data") << "the file stays without replace";

        end = nullptr;
        ASSERT_EQ(ZOVIFSMkdirP(path.c_str(), &end, 1, -1, -1, 0755), 0) << c.path;
        EXPECT_EQ(ModeOf(dir / c.file), 0755u);
        EXPECT_TRUE(S_ISDIR(StatOf(path).st_mode)) << c.path;
    }
}

TEST(MkdirP, AFailedMkdirStopsAtThatComponentAndKeepsWhatWasMade)
{
    TempDir dir;
    std::string tooLong(300, 'n');
    std::string path = dir / ("made/" + tooLong + "/after");
    char *end = nullptr;
    errno = 0;
    EXPECT_EQ(ZOVIFSMkdirP(path.c_str(), &end, 0, -1, -1, 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(VORLCErrGet(), ERR_MKDIR_FAILED);
    EXPECT_EQ(Rest(end), "/after");
    EXPECT_TRUE(Exists(dir / "made"));
}

TEST(MkdirP, RelativePathsStartAtTheCurrentDirectory)
{
    TempDir dir;
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    int result = ZOVIFSMkdirP("rel//deeper/", nullptr, 0, -1, -1, 0700);
    ASSERT_EQ(chdir(saved), 0);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(ModeOf(dir / "rel"), 0700u);
    EXPECT_EQ(ModeOf(dir / "rel/deeper"), 0700u);
}

} // namespace
