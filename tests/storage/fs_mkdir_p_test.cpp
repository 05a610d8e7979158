// mkdir -p with an exact mode and owner: what it creates, what it leaves alone, where it stops.
// Each case works in a scratch directory of its own.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>

#include "support/child_syslog.h"
#include "support/temp_dir.h"
#include "vorlc/error.h"
#include "vorlc/fs.h"

using testsupport::Exists;
using testsupport::RunInChild;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Returns the zeroed struct when stat fails, after a non-fatal failure naming the path, so later
// checks compare against mode 0 and uid 0 rather than indeterminate bytes.
struct stat StatOf(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

mode_t ModeOf(const std::string &path)
{
    // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so a
    // directory compares directly with 0755.
    return StatOf(path).st_mode & 07777;
}

// The end position as the rest of the path from there ("" at the terminating NUL).
std::string Rest(const char *end)
{
    // Keeps an end pointer that was never written apart from one left at the terminating NUL,
    // which yields "".
    return end ? std::string(end) : "(not written)";
}

TEST(MkdirP, RefusesANullOrEmptyPathWithTheArgumentMessage)
{
    auto r = RunInChild([](std::string &out) {
        char *end = nullptr;
        // With errno cleared, "errno=0" in the output shows that refusing the empty path made no
        // failing system call.
        errno = 0;
        int nullResult = ZOVIFSMkdirP(nullptr, &end, 0, -1, -1, -1);
        out += std::to_string(nullResult) + " " + std::to_string(VORLCErrGet()) + " " + VORLCErrGetFile() + "\n";
        // The refused empty path must leave end as nullptr, which the output records as "no end".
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
    // 022 would leave 0755 unchanged anyway; 077 would turn a masked 0755 into 0700, so only an
    // exactly applied mode passes both rounds.
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        TempDir dir;
        std::string path = dir / "a/b/c";
        mode_t old = umask(mask);
        char *end = nullptr;
        int result = ZOVIFSMkdirP(path.c_str(), &end, 0, -1, -1, 0755);
        // umask returns the mask in force, so after equals mask only if ZOVIFSMkdirP restored any
        // mask it changed.
        mode_t after = umask(old);
        ASSERT_EQ(result, 0) << "umask " << mask;
        EXPECT_EQ(after, mask) << "the umask is back";
        EXPECT_EQ(Rest(end), "");
        // Pointer equality, not just equal text: end must point into the caller's own buffer.
        EXPECT_EQ(end, path.c_str() + path.size()) << "the end points into the caller's text";
        for (const char *sub : {"a", "a/b", "a/b/c"})
            EXPECT_EQ(ModeOf(dir / sub), 0755u) << sub << " under umask " << mask;
    }
}

TEST(MkdirP, ModeMinusOneFollowsTheUmask)
{
    TempDir dir;
    mode_t old = umask(022);
    // Mode -1 under umask 022 gives 0755 at both levels, which matches 0777 with the umask bits
    // cleared.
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
    // Each path already exists, including forms with one and two trailing slashes; passing owner
    // 0:0 and mode 0755 would expose any chown or chmod on "old".
    for (std::string path : {std::string("/"), dir.path(), dir / "old", dir / "old/", dir / "old//"}) {
        char *end = nullptr;
        ASSERT_EQ(ZOVIFSMkdirP(path.c_str(), &end, 0, 0, 0, 0755), 0) << path;
        // For both "old/" and "old//" the end rests on the final slash, so the rest reads "/".
        bool trailingSlash = path.size() > 1 && path.back() == '/';
        EXPECT_EQ(Rest(end), trailingSlash ? "/" : "") << path;
    }
    struct stat st = StatOf(dir / "old");
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Only "old" is listed, so none of the calls created anything beside it.
    EXPECT_EQ(testsupport::ListDir(dir.path()), "old");
}

TEST(MkdirP, CreatedDirectoriesGetTheOwnerAndEffectiveIdsForMinusOne)
{
    TempDir dir;
    // Both new levels get the requested owner; the checks sample the uid of "u" and the gid of
    // "u/v".
    ASSERT_EQ(ZOVIFSMkdirP((dir / "u/v").c_str(), nullptr, 0, 1234, 5678, 0750), 0);
    EXPECT_EQ(StatOf(dir / "u").st_uid, 1234u);
    EXPECT_EQ(StatOf(dir / "u/v").st_gid, 5678u);
    EXPECT_NE(StatOf(dir.path()).st_uid, 1234u) << "the existing parent keeps its owner";

    // Group -1 gives the caller's effective gid.
    ASSERT_EQ(ZOVIFSMkdirP((dir / "w").c_str(), nullptr, 0, 0, -1, 0755), 0);
    EXPECT_EQ(StatOf(dir / "w").st_uid, 0u);
    EXPECT_EQ(StatOf(dir / "w").st_gid, getegid());

    // Even with the parent owned by root and writable by all, owner -1 yields the caller's
    // effective uid, not the parent's owner.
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
        // Without replace (third argument 0) the call fails; ENOTDIR appears when the file sits
        // mid-path and EEXIST when it is the last component.
        EXPECT_EQ(ZOVIFSMkdirP(path.c_str(), &end, 0, -1, -1, 0755), -1) << c.path;
        EXPECT_EQ(errno, c.errnoValue) << c.path;
        EXPECT_EQ(VORLCErrGet(), c.code) << c.path;
        EXPECT_STREQ(VORLCErrGetFile(), "fs_mkdir_p");
        // The end stops at the component that failed: for "f/g/h" it sits just after "f", leaving
        // "/g/h".
        EXPECT_EQ(Rest(end), c.rest) << c.path;
        EXPECT_EQ(testsupport::ReadFile(dir / c.file), "data") << "the file stays without replace";

        end = nullptr;
        // With replace set, the same path succeeds and the file becomes a directory with mode
        // 0755.
        ASSERT_EQ(ZOVIFSMkdirP(path.c_str(), &end, 1, -1, -1, 0755), 0) << c.path;
        EXPECT_EQ(ModeOf(dir / c.file), 0755u);
        EXPECT_TRUE(S_ISDIR(StatOf(path).st_mode)) << c.path;
    }
}

TEST(MkdirP, AFailedMkdirStopsAtThatComponentAndKeepsWhatWasMade)
{
    TempDir dir;
    // 300 bytes exceed the 255-byte name limit of common Linux file systems, so mkdir of this
    // component fails with ENAMETOOLONG.
    std::string tooLong(300, 'n');
    std::string path = dir / ("made/" + tooLong + "/after");
    char *end = nullptr;
    errno = 0;
    EXPECT_EQ(ZOVIFSMkdirP(path.c_str(), &end, 0, -1, -1, 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(VORLCErrGet(), ERR_MKDIR_FAILED);
    // The end stops at the slash after the failing component, and "made", created before it, is
    // left in place.
    EXPECT_EQ(Rest(end), "/after");
    EXPECT_TRUE(Exists(dir / "made"));
}

// Another process that creates a directory between the test for it and the mkdir: this thread's
// every mkdir is held while a second thread, which plays that process, makes the path first
// (a directory, or a file when racerMakesFiles), then lets the mkdir go on. Returns the listener
// descriptor, or -1 when the kernel cannot do this.
int RaceEveryMkdir(bool racerMakesFiles, std::atomic<int> &raced)
{
    // The filter is installed on this thread only, after the racer exists: its own mkdir runs free.
    int listener[2] = {-1, -1};
    // The pipe carries the listener descriptor to the racer, which cannot receive notifications
    // until the filter exists.
    if (pipe(listener) != 0)
        return -1;
    // listener is captured by value because the array dies when this function returns while the
    // detached racer keeps running.
    std::thread racer([&raced, racerMakesFiles, listener] {
        int fd = -1;
        // A negative descriptor means the filter could not be installed, and the racer ends.
        if (read(listener[0], &fd, sizeof fd) != sizeof fd || fd < 0)
            return;
        for (;;) {
            seccomp_notif request = {};
            if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0)
                return;
            // mkdirat takes its path second, after a directory descriptor, and mkdir takes it
            // first; the racer shares the held thread's memory, so the pointer reads directly.
            const auto *szPath = reinterpret_cast<const char *>(
                request.data.nr == __NR_mkdirat ? request.data.args[1] : request.data.args[0]);
            if (racerMakesFiles)
                WriteFile(szPath, "racer");
            else
                mkdir(szPath, 0700);
            ++raced;
            seccomp_notif_resp response = {};
            response.id = request.id;
            // CONTINUE lets the held mkdir proceed in the kernel, where it now finds the path
            // already taken.
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response);
        }
    });
    racer.detach();
    // The syscall number is loaded; mkdir jumps over the mkdirat test to the notify return,
    // mkdirat falls into it, and anything else skips to allow.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_mkdir
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mkdir, 1, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mkdirat, 1, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mkdirat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    int fd = -1;
    // No-new-privs lets the filter be installed without CAP_SYS_ADMIN.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
        fd = static_cast<int>(syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    // The descriptor is sent even when it is -1, so the racer stops instead of blocking on read.
    if (write(listener[1], &fd, sizeof fd) != sizeof fd)
        return -1;
    return fd;
}

TEST(MkdirP, ADirectoryAnotherProcessCreatesMeanwhileIsNoFailure)
{
    struct Case {
        bool racerMakesFiles;
        const char *outcome;  // result (errno, error code), end, directories, mkdir calls raced
    } cases[] = {
        {false, "0 end= dirs=0700,0700 raced=2"},
        // A file there is no directory: that mkdir has failed.
        {true, "-1 errno=17 code=15360 end=/b dirs=none raced=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.racerMakesFiles ? "a file" : "a directory");
        TempDir dir;
        std::string path = dir / "a/b";
        auto r = RunInChild([&](std::string &out) {
            std::atomic<int> raced{0};
            // Runs inside the child because the filter cannot be removed from a thread once
            // installed.
            if (RaceEveryMkdir(c.racerMakesFiles, raced) < 0)
                return 3;
            char *end = nullptr;
            errno = 0;
            // In the directory case both mkdirs are raced (raced=2) yet the result is 0, and both
            // directories keep the racer's 0700 rather than 0755, so ZOVIFSMkdirP does not re-mode
            // what it finds.
            int result = ZOVIFSMkdirP(path.c_str(), &end, 0, -1, -1, 0755);
            int savedErrno = errno;
            struct stat a = {}, b = {};
            bool dirs = stat((dir / "a").c_str(), &a) == 0 && S_ISDIR(a.st_mode) &&
                        stat(path.c_str(), &b) == 0 && S_ISDIR(b.st_mode);
            char modes[32] = "none";
            if (dirs)
                snprintf(modes, sizeof modes, "%04o,%04o", a.st_mode & 07777, b.st_mode & 07777);
            out = std::to_string(result);
            if (result != 0)
                out += " errno=" + std::to_string(savedErrno) + " code=" + std::to_string(VORLCErrGet());
            out += " end=" + Rest(end) + " dirs=" + modes + " raced=" + std::to_string(raced.load());
            return 0;
        });
        ASSERT_EQ(r.status, 0) << "no seccomp listener here";
        EXPECT_EQ(r.output, c.outcome);
    }
}

TEST(MkdirP, RelativePathsStartAtTheCurrentDirectory)
{
    TempDir dir;
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    int result = ZOVIFSMkdirP("rel//deeper/", nullptr, 0, -1, -1, 0700);
    // The working directory is restored before any assertion, since a failing ASSERT returns early
    // and would leave the process inside a scratch directory that gets removed.
    ASSERT_EQ(chdir(saved), 0);
    ASSERT_EQ(result, 0);
    // The doubled and trailing slashes in "rel//deeper/" are accepted, and both levels are made
    // under the current directory.
    EXPECT_EQ(ModeOf(dir / "rel"), 0700u);
    EXPECT_EQ(ModeOf(dir / "rel/deeper"), 0700u);
}

} // namespace
