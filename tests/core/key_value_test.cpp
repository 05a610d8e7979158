/*
 * Tests reading, rewriting and checking key=value lines in text files, plus the trimming,
 * tokenizing and key-matching helpers beneath them. Read cases are parameterized: each writes the
 * content to a fresh file, reads into a buffer filled with 'X', then repeats the call with a null
 * buffer to confirm the size-only query returns the same number. Rewrite cases compare the whole
 * file afterwards, check that no temporary file remains, and read the value back. Failures that
 * need root, limits, other ids or mounts run in a forked child, a private mount namespace or a
 * separate probe process, so those changes stay out of the test process.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/child_syslog.h"

#include "support/private_mounts.h"
#include "support/temp_dir.h"
#include "vorlc/error.h"
#include "vorlc/file.h"

using testsupport::Exists;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// A case's name as GoogleTest accepts it: letters and digits, "_" for the rest.
template <typename Info>
std::string CaseName(const Info &info)
{
    // Example: "case-sensitive keys" becomes "case_sensitive_keys"; the unsigned char cast keeps
    // isalnum defined for bytes above 127.
    std::string name = info.param.name;
    for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

struct ReadCase {
    const char *name;
    const char *content;
    const char *key;
    int flags;
    // Counts the terminating NUL: "2" gives 2, "hello world" gives 12, an empty present value
    // gives 1, and 0 means absent.
    int result;           // expected result
    const char *value;    // expected value when result > 0
};

// Keys are compared case-sensitively after trimming the part before the first "=". Leading "="
// signs are skipped. A line whose value part is empty counts as absent, and by default the first
// such line ends the search. Flag bit 1 selects the last match, and value-less lines then keep the
// earlier value. Other flag bits are ignored.
const ReadCase kReadCases[] = {
    {"case-sensitive keys", "A=1\na=2\n", "a", 0, 2, "2"},
    {"blanks, quotes and carriage return", " key = \"hello world\" \r\n", "key", 0, 12, "hello world"},
    {"quoted text is not trimmed again", "key=\" a \"\n", "key", 0, 4, " a "},
    {"key= at line end is absent", "key=\n", "key", 0, 0, nullptr},
    {"bare key is absent", "key\n", "key", 0, 0, nullptr},
    {"first line without value hides a later one", "key=\nkey=v\n", "key", 0, 0, nullptr},
    {"blanks make a present empty value", "key=  \n", "key", 0, 1, ""},
    {"two double quotes make an empty value", "key=\"\"\n", "key", 0, 1, ""},
    // The key names the commented line's key part, so only the comment rule keeps it from matching.
    {"comment with hash", "#key=v\n", "#key", 0, 0, nullptr},
    {"comment with semicolon", ";key=v\n", ";key", 0, 0, nullptr},
    {"blank before # is no comment", " #key=v\n", "#key", 0, 2, "v"},
    {"value with = inside", "key=a=b\n", "key", 0, 4, "a=b"},
    {"double = keeps the second", "key==v\n", "key", 0, 3, "=v"},
    {"leading = skipped", "==key=v\n", "key", 0, 2, "v"},
    {"no inline comments", "key = a # b\n", "key", 0, 6, "a # b"},
    {"first match by default", "key=x\nkey=y\n", "key", 0, 2, "x"},
    {"last match with flag", "key=x\nkey=y\n", "key", 1, 2, "y"},
    {"later line without value keeps the value", "key=x\nkey\nkey=y\nkey=\n", "key", 1, 2, "y"},
    {"other flag bits ignored", "key=x\nkey=y\n", "key", 0x10, 2, "x"},
    {"last line without line end", "a=1\nkey=end", "key", 0, 4, "end"},
    {"empty file", "", "key", 0, 0, nullptr},
};

// Lets GoogleTest print a failing case by its name rather than as raw bytes.
void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.name;
}

class KeyValueRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(KeyValueRead, ReadsAsTheFormatSays)
{
    const ReadCase &c = GetParam();
    TempDir dir;
    std::string path = dir / "f";
    WriteFile(path, c.content);
    char buffer[64];
    // An 'X' fill makes a missing terminator show up as a failed string comparison.
    memset(buffer, 'X', sizeof(buffer));
    EXPECT_EQ(VORLCFileGetKeyValue(path.c_str(), c.key, buffer, sizeof(buffer), c.flags), c.result);
    if (c.result > 0)
        EXPECT_STREQ(buffer, c.value);
    else
        EXPECT_EQ(VORLCErrGet(), 0x2000);
    // The size-only query agrees with the read.
    EXPECT_EQ(VORLCFileGetKeyValue(path.c_str(), c.key, nullptr, 0, c.flags), c.result);
}

INSTANTIATE_TEST_SUITE_P(Lines, KeyValueRead, ::testing::ValuesIn(kReadCases), CaseName<::testing::TestParamInfo<ReadCase>>);

TEST(KeyValueReadSize, ValueOfExactlySizeMinusOneFitsOneMoreFails)
{
    TempDir dir;
    std::string path = dir / "f";
    WriteFile(path, "key=abcd\n");
    char buffer[5];
    // "abcd" needs 5 bytes: size 5 returns 5, size 4 returns -1 with code 0x0100.
    EXPECT_EQ(VORLCFileGetKeyValue(path.c_str(), "key", buffer, 5, 0), 5);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(VORLCFileGetKeyValue(path.c_str(), "key", buffer, 4, 0), -1);
    EXPECT_EQ(VORLCErrGet(), 0x0100);
    EXPECT_STREQ(VORLCErrGetFile(), "file_get_key_value");
}

TEST(KeyValueReadSize, LongLinesAreReadWhole)
{
    TempDir dir;
    std::string path = dir / "f";
    std::string big(100000, 'v');
    // A 70000-character line before a 100000-character value checks that no fixed-size line buffer
    // cuts either. The result is 100001.
    WriteFile(path, "pad=" + std::string(70000, 'p') + "\nkey=" + big + "\n");
    std::string buffer(big.size() + 1, '\0');
    EXPECT_EQ(VORLCFileGetKeyValue(path.c_str(), "key", buffer.data(), static_cast<int>(buffer.size()), 0),
              static_cast<int>(big.size() + 1));
    EXPECT_EQ(buffer.c_str(), big);
}

TEST(KeyValueReadErrors, BadArgumentsAndMissingFile)
{
    TempDir dir;
    std::string path = dir / "f";
    WriteFile(path, "key=v\n");
    char buffer[8];
    std::string missing = dir / "missing";
    struct Case {
        const char *path;
        const char *key;
        char *buffer;
        int size;
        int flags;
        int code;
    } cases[] = {
        {nullptr, "key", buffer, 8, 0, 0x0D00},
        {path.c_str(), nullptr, buffer, 8, 0, 0x0D00},
        {path.c_str(), "key", buffer, 8, -1, 0x0D00},
        {path.c_str(), "key", nullptr, 1, 0, 0x0D00},
        {path.c_str(), "key", buffer, -1, 0, 0x0D00},
        {missing.c_str(), "key", buffer, 8, 0, 0x0900},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(VORLCFileGetKeyValue(c.path, c.key, c.buffer, c.size, c.flags), -1);
        EXPECT_EQ(VORLCErrGet(), c.code);
    }
}

// ---- rewriting

struct WriteCase {
    const char *name;
    const char *before;
    const char *key;
    const char *value;
    // Null uses the plain key=value form shown in the expected texts. A given format receives the
    // key, then the value.
    const char *format;
    const char *after;
};

// The first matching line's value is replaced and its key part is kept as written, blanks
// included. Later matching lines are dropped. An absent key is appended, after a newline if the
// last line lacks one. Comment lines are never matched.
const WriteCase kWriteCases[] = {
    {"replaces the first and drops later lines", "a=1\nkey=2\nkey=3\nb=4\n", "key", "9", nullptr,
     "a=1\nkey=9\nb=4\n"},
    {"keeps the key part as written", " key = old\n", "key", "new", nullptr, " key =new\n"},
    {"bare key line gets the value", "key\n", "key", "9", nullptr, "key=9\n"},
    {"appends after a last line without line end", "a=1", "k", "v", nullptr, "a=1\nk=v\n"},
    {"appends to an empty file", "", "k", "v", nullptr, "k=v\n"},
    {"keeps comments and other lines", "#key=c\n;x\n\n other\n", "key", "v", nullptr,
     "#key=c\n;x\n\n other\nkey=v\n"},
    {"quoted format", "extramsg=\"old\"\n", "extramsg", "new text", "%s=\"%s\"\n",
     "extramsg=\"new text\"\n"},
    {"value with = and %", "k=1\n", "k", "a=b %s", nullptr, "k=a=b %s\n"},
};

void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class KeyValueWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(KeyValueWrite, RewritesTheFile)
{
    const WriteCase &c = GetParam();
    TempDir dir;
    std::string path = dir / "f";
    WriteFile(path, c.before);
    // Success returns 1, not the value length.
    EXPECT_EQ(VORLCFileSetKeyValue(path.c_str(), c.key, c.value, c.format), 1);
    EXPECT_EQ(ReadFile(path), c.after);
    EXPECT_EQ(ListDir(dir.path()), "f");  // no temporary file left
    char buffer[64];
    EXPECT_EQ(VORLCFileGetKeyValue(path.c_str(), c.key, buffer, sizeof(buffer), 0),
              static_cast<int>(strlen(c.value)) + 1);
    EXPECT_STREQ(buffer, c.value);
}

INSTANTIATE_TEST_SUITE_P(Files, KeyValueWrite, ::testing::ValuesIn(kWriteCases),
                         CaseName<::testing::TestParamInfo<WriteCase>>);

TEST(KeyValueWriteFile, MissingFileIsCreatedWithTheUmaskMode)
{
    TempDir dir;
    std::string path = dir / "new.conf";
    // With umask 027 a new file ends up 0640. The old umask is restored at once so later tests are
    // unaffected.
    mode_t old = umask(027);
    EXPECT_EQ(VORLCFileSetKeyValue(path.c_str(), "k", "v", nullptr), 1);
    umask(old);
    EXPECT_EQ(ReadFile(path), "k=v\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ListDir(dir.path()), "new.conf");
}

// The rewrite goes through a temporary file (none is left, per the cases above), so owner, group
// and set-id bits must be carried over to the result.
TEST(KeyValueWriteFile, RewriteKeepsOwnerGroupAndSetIdBits)
{
    TempDir dir;
    std::string path = dir / "f";
    WriteFile(path, "k=1\n");
    // Owner and group other than the writer's (tests run as root; daemon's ids are 1 on Debian).
    ASSERT_EQ(chown(path.c_str(), 1, 2), 0);
    ASSERT_EQ(chmod(path.c_str(), 06751), 0);
    EXPECT_EQ(VORLCFileSetKeyValue(path.c_str(), "k", "2", nullptr), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1u);
    EXPECT_EQ(st.st_gid, 2u);
    EXPECT_EQ(st.st_mode & 07777, 06751u);
    EXPECT_EQ(ReadFile(path), "k=2\n");
}

TEST(KeyValueWriteFile, RefusesDirectoriesBadArgumentsAndOverlongPaths)
{
    TempDir dir;
    std::string sub = dir / "sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string longPath = dir.path() + "/" + std::string(255, 'n');
    // Grows the path with 200-character components to at least 4090 characters.
    while (longPath.size() < 4090)
        longPath += "/" + std::string(200, 'd');
    std::string noDir = dir / "no/such/dir";
    struct Case {
        const char *path;
        const char *key;
        const char *value;
        int code;
    } cases[] = {
        {nullptr, "k", "v", 0x0D00},
        {sub.c_str(), nullptr, "v", 0x0D00},
        {sub.c_str(), "k", nullptr, 0x0D00},
        {sub.c_str(), "k", "v", 0x0900},
        {longPath.c_str(), "k", "v", 0x0900},
        {noDir.c_str(), "k", "v", 0x0900},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(VORLCFileSetKeyValue(c.path, c.key, c.value, nullptr), -1);
        EXPECT_EQ(VORLCErrGet(), c.code);
        EXPECT_STREQ(VORLCErrGetFile(), "file_set_key_value");
    }
    // None of the refused calls leaves a file behind in either directory.
    EXPECT_EQ(ListDir(dir.path()), "sub");
    EXPECT_EQ(ListDir(sub), "");
}

// What lies at a path, as lstat sees it.
std::string Kind(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "nothing";
    // lstat does not follow links, so a link is reported as "link". Anything not a regular file,
    // link or FIFO is called "device".
    return S_ISREG(st.st_mode) ? "file" : S_ISLNK(st.st_mode) ? "link" : S_ISFIFO(st.st_mode) ? "fifo" : "device";
}

// A file in a directory open to everyone (the message file in "/tmp") can be replaced by anything:
// a FIFO is not waited on, a device not replaced, a link not followed. Each is refused, with a log
// line, and left as it was.
TEST(KeyValueWriteFile, AnythingButARegularFileIsRefusedAndLeftAsItWas)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a device node";
    TempDir dir;
    std::string target = dir / "target";
    WriteFile(target, "k=old\n");
    struct Case {
        const char *name;
        // Creates the entry at the given path and returns the system call's result.
        std::function<int(const std::string &)> plant;
        const char *kind;
    } cases[] = {
        {"fifo", [](const std::string &p) { return mkfifo(p.c_str(), 0666); }, "fifo"},
        {"device", [](const std::string &p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)); }, "device"},
        {"link", [&](const std::string &p) { return symlink(target.c_str(), p.c_str()); }, "link"},
        {"dangling link", [&](const std::string &p) { return symlink((dir / "created").c_str(), p.c_str()); }, "link"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / c.name;
        ASSERT_EQ(c.plant(path), 0);
        // The call runs in a child so its alarm and syslog capture stay out of the test process. A
        // child ended by the alarm prints nothing, and the output check fails.
        testsupport::ChildResult r = testsupport::RunInChild([&](std::string &out) {
            alarm(10);  // a writer that waits on the FIFO is ended here
            int result = VORLCFileSetKeyValue(path.c_str(), "k", "v", nullptr);
            out = std::to_string(result) + " " + std::to_string(VORLCErrGet());
            return 0;
        });
        EXPECT_EQ(r.output, "-1 " + std::to_string(0x0900));
        // Exactly one error-priority line at the user facility is expected, naming the module and
        // the path.
        std::vector<std::string> errors = r.Logged(LOG_USER, LOG_ERR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with("file_set_key_value:")) << errors[0];
        EXPECT_TRUE(errors[0].ends_with(" " + path + " is not a regular file: not rewritten")) << errors[0];
        EXPECT_EQ(Kind(path), c.kind);
    }
    // The link target is unchanged, the dangling link's target was not created, and no temporary
    // file remains.
    EXPECT_EQ(ReadFile(target), "k=old\n");
    EXPECT_EQ(Kind(dir / "created"), "nothing");
    EXPECT_EQ(ListDir(dir.path()), "dangling link device fifo link target");
}

TEST(KeyValueWriteFile, FullFileSystemKeepsTheOldFileAndLeavesNoTemporaryFile)
{
    if (!testsupport::CanMount())
        GTEST_SKIP() << "needs root for a private tmpfs";
    TempDir dir;
    std::string mnt = dir / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    // Each nonzero return names the step that failed, since only the code reaches the parent.
    int rc = testsupport::RunInPrivateMounts([&] {
        if (!testsupport::MountTmpfs(mnt, "64k"))
            return 10;
        std::string path = mnt + "/VERSION";
        std::string old = "majorversion=\"7\"\nbuildnumber=\"1234\"\n";
        WriteFile(path, old);
        // A 256 KiB value cannot fit in the 64 KiB tmpfs, so the write fails with 0x0B00.
        std::string huge(256 * 1024, 'x');
        if (VORLCFileSetKeyValue(path.c_str(), "buildnumber", huge.c_str(), nullptr) != -1)
            return 11;
        if (VORLCErrGet() != 0x0B00)
            return 12;
        if (ReadFile(path) != old)
            return 13;
        if (ListDir(mnt) != "VERSION")
            return 14;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A file whose reading fails at once: the process's own memory, which cannot be read at offset 0
// (EIO), in a directory where a temporary file can be made.
TEST(KeyValueReadErrors, FailedReadIsAFailureAndTheRewriteKeepsTheOldFile)
{
    TempDir dir;
    std::string path = dir / "f";
    ASSERT_EQ(symlink("/proc/self/mem", path.c_str()), 0);
    char buffer[8];
    // Reading through the link fails and sets 0x0900.
    EXPECT_EQ(VORLCFileGetKeyValue(path.c_str(), "key", buffer, sizeof(buffer), 0), -1);
    EXPECT_EQ(VORLCErrGet(), 0x0900);
    // The rewriter takes no link: the same memory file is mounted over a regular file for it.
    if (!testsupport::CanMount())
        GTEST_SKIP() << "needs root for a private mount";
    std::string mem = dir / "mem";
    WriteFile(mem, "");
    int rc = testsupport::RunInPrivateMounts([&] {
        // A bind mount makes the path a regular file to lstat while reads still come from process
        // memory. The rewrite then fails with 0x0B00 and leaves only "f" and "mem".
        if (mount("/proc/self/mem", mem.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 10;
        if (VORLCFileSetKeyValue(mem.c_str(), "key", "v", nullptr) != -1)
            return 11;
        if (VORLCErrGet() != 0x0B00)
            return 12;
        return ListDir(dir.path()) == "f mem" ? 0 : 13;
    });
    EXPECT_EQ(rc, 0);
}

TEST(KeyValueWriteFile, ExistingFileThatCannotBeOpenedIsLeftAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to another user";
    TempDir dir;
    // Mode 0777 lets the unprivileged child create a temporary file beside the target; the
    // target's 0600 mode keeps it from reading it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    std::string path = dir / "VERSION";
    WriteFile(path, "majorversion=\"7\"\n");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    // A writer who may create files beside it but may not read it.
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        int rc = VORLCFileSetKeyValue(path.c_str(), "buildnumber", "1", nullptr);
        // The child exits 0 only if the call returned -1 with code 0x0900.
        _exit(rc == -1 && VORLCErrGet() == 0x0900 ? 0 : 11);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(path), "majorversion=\"7\"\n");
    EXPECT_EQ(ListDir(dir.path()), "VERSION");
}

// No memory for a line: glibc's getline then fails without setting the error or end-of-file flag.
// The probe runs with an allocation limit well below the file's one long line.
APPLIANCE_PROBE(KeyValueWithoutMemoryForALine)
{
#ifndef __SANITIZE_ADDRESS__
    // Without the address sanitizer, its allocation limit is an address-space limit.
    long pages = 0;
    // The first field of statm is the current program size in pages. The limit becomes that size
    // plus 8 MiB, below the 32 MiB line.
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm || fscanf(statm, "%ld", &pages) != 1)
        return 2;
    fclose(statm);
    rlimit limit = {};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 8 * 1024 * 1024;
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        return 3;
#endif
    // The path of the file written by the parent test.
    const char *path = args.at(0).c_str();
    char buffer[8];
    // Reading "tail" forces the reader through the long pad line first.
    int get = VORLCFileGetKeyValue(path, "tail", buffer, sizeof(buffer), 0);
    int getCode = VORLCErrGet();
    int set = VORLCFileSetKeyValue(path, "key", "new", nullptr);
    // Prints both results and codes for the parent to match in the redirected output.
    printf("get=%d/0x%04X set=%d/0x%04X\n", get, getCode, set, VORLCErrGet());
    return 0;
}

TEST(KeyValueReadErrors, LineWithoutMemoryFailsAndTheRewriteKeepsTheOldFile)
{
    TempDir dir;
    std::string path = dir / "f", out = dir / "out";
    // A 32 MiB pad line exceeds both the address-space limit and the sanitizer's 8 MB allocation
    // cap.
    std::string old = "pad=" + std::string(32 * 1024 * 1024, 'p') + "\nkey=old\ntail=v\n";
    WriteFile(path, old);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        // allocator_may_return_null makes an oversized allocation return null instead of aborting,
        // and leak reports are turned off.
        setenv("ASAN_OPTIONS", "detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=8", 1);
        std::vector<std::string> probe = testsupport::Probe("KeyValueWithoutMemoryForALine", {path});
        std::vector<char *> argv;
        for (auto &arg : probe)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0) << ReadFile(out);
    // The expected text is get -1 with 0x0200 and set -1 with 0x0B00.
    EXPECT_NE(ReadFile(out).find("get=-1/0x0200 set=-1/0x0B00\n"), std::string::npos) << ReadFile(out);
    // Compared with == so a failure prints only the new size, not 32 MiB of text.
    EXPECT_TRUE(ReadFile(path) == old) << "rewritten to " << ReadFile(path).size() << " bytes";
    EXPECT_EQ(ListDir(dir.path()), "f out");
}

// ---- yes/no test

TEST(KeyValueCheck, ComparesWithoutCaseAndFallsBackToTheDefault)
{
    TempDir dir;
    std::string path = dir / "f";
    WriteFile(path, "a=YES\nb=no\nlong=" + std::string(600, 'y') + "\n");
    EXPECT_EQ(VORLCFileCheckKeyValue(path.c_str(), "a", "yes", 0), 1);
    EXPECT_EQ(VORLCFileCheckKeyValue(path.c_str(), "b", "yes", 1), 0);
    // Only an absent key returns the default (7).
    EXPECT_EQ(VORLCFileCheckKeyValue(path.c_str(), "absent", "yes", 7), 7);
    // An overlong value, a missing file and a null expected value all return 0, even with a
    // default of 1.
    EXPECT_EQ(VORLCFileCheckKeyValue(path.c_str(), "long", "yes", 1), 0);  // too long: a failure
    EXPECT_EQ(VORLCFileCheckKeyValue((dir / "missing").c_str(), "a", "yes", 1), 0);
    EXPECT_EQ(VORLCFileCheckKeyValue(path.c_str(), "a", nullptr, 1), 0);
    EXPECT_EQ(VORLCErrGet(), 0x0D00);
}

// ---- line and string tools

TEST(KeyValueTools, TrimSpace)
{
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"\"", "\""}, {"\"\"", ""}, {"  ", ""}, {"\"a\" ", "a"}, {"\t a \r\n", "a"},
        {"\" a \"", " a "}, {"\v a\v", "\v a\v"}, {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string text = c.in;
        EXPECT_EQ(VORLCStringTrimSpace(text.data(), nullptr), static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(text.c_str(), c.out);
        std::string again = c.in;
        // With a separate out buffer the result lands there and the source is not modified.
        std::string out(again.size() + 1, 'X');
        EXPECT_EQ(VORLCStringTrimSpace(again.data(), out.data()), static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(out.c_str(), c.out);
        EXPECT_EQ(again, c.in);  // the source is left alone
    }
}

TEST(KeyValueTools, TrimSpaceRefusesNullAndOverlapFromBehind)
{
    EXPECT_EQ(VORLCStringTrimSpace(nullptr, nullptr), -1);
    EXPECT_EQ(VORLCErrGet(), 0x0D00);
    char text[] = "  abc  ";
    // An out pointer inside the text past its start is refused with 0x0D00, at any offset up to
    // the terminator.
    EXPECT_EQ(VORLCStringTrimSpace(text, text + 1), -1);
    EXPECT_EQ(VORLCErrGet(), 0x0D00);
    EXPECT_EQ(VORLCStringTrimSpace(text, text + strlen(text)), -1);
    // An out below the text is accepted and moved safely.
    char buf[] = "XX  abc  ";
    // An out below the text is accepted: "abc" is moved two bytes forward over "XX".
    EXPECT_EQ(VORLCStringTrimSpace(buf + 2, buf), 3);
    EXPECT_STREQ(buf, "abc");
}

TEST(KeyValueTools, StrSepSkipsEmptyTokens)
{
    char text[] = ",,a,,b";
    char *cursor = text;
    // Unlike strsep, runs of separators produce no empty tokens. Once the text is used up, every
    // further call returns null.
    EXPECT_STREQ(VORLCStrSep(&cursor, ","), "a");
    EXPECT_STREQ(VORLCStrSep(&cursor, ","), "b");
    EXPECT_EQ(VORLCStrSep(&cursor, ","), nullptr);
    EXPECT_EQ(VORLCStrSep(&cursor, ","), nullptr);
    // A null cursor address or a null cursor both return null.
    EXPECT_EQ(VORLCStrSep(nullptr, ","), nullptr);
    char *none = nullptr;
    EXPECT_EQ(VORLCStrSep(&none, ","), nullptr);
}

TEST(KeyValueTools, LineKeyMatchCutsTheLine)
{
    char line[] = " key = v";
    // The line is cut in place at the first "=", leaving " key ", and the trimmed key part is
    // compared.
    EXPECT_EQ(VORLCFileLineKeyMatch(line, "key"), 1);
    EXPECT_STREQ(line, " key ");
    char comment[] = "#key=v";
    EXPECT_EQ(VORLCFileLineKeyMatch(comment, "#key"), 0);
    // A line of only "=" signs leaves an empty key, which the empty name does not match.
    char empty[] = "===";
    EXPECT_EQ(VORLCFileLineKeyMatch(empty, ""), 0);
    EXPECT_EQ(VORLCFileLineKeyMatch(nullptr, "k"), 0);
    EXPECT_EQ(VORLCErrGet(), 0x0D00);
    EXPECT_STREQ(VORLCErrGetFile(), "file_line_key_match");
}

// ---- file tests

TEST(FileTests, IsRegular)
{
    TempDir dir;
    std::string file = dir / "f";
    WriteFile(file, "x");
    std::string link = dir / "l";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    EXPECT_EQ(VORLCFileIsRegular(file.c_str()), 1);
    // Links are followed: a link to a regular file counts as regular.
    EXPECT_EQ(VORLCFileIsRegular(link.c_str()), 1);
    EXPECT_EQ(VORLCFileIsRegular(dir.path().c_str()), 0);
    EXPECT_EQ(VORLCFileIsRegular((dir / "missing").c_str()), 0);
    // A character device, a directory, a missing path and null all give 0.
    EXPECT_EQ(VORLCFileIsRegular("/dev/null"), 0);
    EXPECT_EQ(VORLCFileIsRegular(nullptr), 0);
}

TEST(FileTests, TouchCreatesButNeverTruncatesOrBlocks)
{
    TempDir dir;
    std::string file = dir / "f";
    EXPECT_EQ(VORLCFileTouch(file.c_str()), 0);
    EXPECT_EQ(ReadFile(file), "");
    WriteFile(file, "content");
    // An existing file's contents stay untouched.
    EXPECT_EQ(VORLCFileTouch(file.c_str()), 0);
    EXPECT_EQ(ReadFile(file), "content");

    // A directory, a FIFO without a reader and a character device are no regular files.
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(VORLCFileTouch(dir.path().c_str()), -1);
    // Opening a FIFO with no reader would block, so the FIFO is refused as not a regular file.
    EXPECT_EQ(VORLCFileTouch(fifo.c_str()), -1);
    EXPECT_EQ(VORLCFileTouch("/dev/null"), -1);
    EXPECT_EQ(VORLCFileTouch(nullptr), -1);
    // The last call, with a null path, sets 0x0D00 and names the module "file_touch".
    EXPECT_EQ(VORLCErrGet(), 0x0D00);
    EXPECT_STREQ(VORLCErrGetFile(), "file_touch");
}

} // namespace
