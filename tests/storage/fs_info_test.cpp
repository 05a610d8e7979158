// Mounted file-system records, free space and the mount-point list. Each case runs in a forked
// child with a private mount namespace: it mounts small tmpfs file systems on scratch directories
// and, where a case needs mount-table lines that this kernel cannot produce ("aufs", "ext4" on a
// tmpfs, a "corrupt" option), puts a table of its own over the child's "/proc/mounts".
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/child_syslog.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"
#include "vorlc/error.h"
#include "vorlc/fs.h"

using testsupport::ChildResult;
using testsupport::RunInChild;
using testsupport::TempDir;

namespace {

// "dev type access total" of a record, "-" for none.
std::string Describe(const FS_INFO *pInfo)
{
    if (!pInfo)
        return "-";
    return std::string(pInfo->szDevice) + " " + std::to_string(pInfo->fsType) + " " +
           std::to_string(pInfo->mountAccess) + " " + std::to_string(pInfo->ullTotalBytes);
}

SzList *MakeList(const std::vector<std::string> &items)
{
    SzList *list = VORLCListAlloc(512);
    for (const auto &item : items)
        VORLCListAppend(&list, item.c_str());
    return list;
}

// FSInfoGetAll over items: "count: slot | slot | ...", the records freed.
std::string GetAll(const std::vector<std::string> &items)
{
    SzList *list = MakeList(items);
    FS_INFO **rgp = nullptr;
    int n = FSInfoGetAll(list, &rgp);
    std::string text = std::to_string(n) + ":";
    for (size_t i = 0; rgp && i < items.size(); ++i) {
        text += (i ? " | " : " ") + Describe(rgp[i]);
        FSInfoFree(rgp[i]);
    }
    if (n >= 0 && !rgp)
        text += " no array";
    std::free(rgp);
    VORLCListFree(list);
    return text;
}

// Puts table over this process's "/proc/mounts".
bool FakeMountTable(const TempDir &dir, const std::string &table)
{
    std::string path = dir / "mounts";
    testsupport::WriteFile(path, table);
    return mount(path.c_str(), "/proc/self/mounts", nullptr, MS_BIND, nullptr) == 0;
}

bool MountTmpfs(const std::string &dir, const char *source, const char *options, unsigned long flags = 0)
{
    mkdir(dir.c_str(), 0755);
    return mount(source, dir.c_str(), "tmpfs", flags, options) == 0;
}

class FsInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::CanMount())
            GTEST_SKIP() << "needs root";
    }
    TempDir dir;
};

TEST_F(FsInfo, RecordOfAMountedFileSystemAndNoneForOtherPaths)
{
    std::string vol = dir / "vol", plain = dir / "plain";
    ChildResult r = RunInChild([&](std::string &out) {
        mkdir(plain.c_str(), 0755);
        if (!MountTmpfs(vol, "test-volume", "size=1m"))
            return 1;
        FS_INFO *pInfo = nullptr;
        int n = FSInfoGet(vol.c_str(), &pInfo);
        out = std::to_string(n) + " " + Describe(pInfo);
        if (pInfo) {
            out += std::string(" ") + pInfo->szMountPoint;
            out += pInfo->ullAvailBytes == ZOVIFSGetFSAvailSize((vol).c_str()) ? " avail-same" : " avail-differs";
            out += pInfo->ullTotalInodes > 0 && pInfo->ullFreeInodes <= pInfo->ullTotalInodes ? " inodes" : " no-inodes";
        }
        FSInfoFree(pInfo);
        FS_INFO *pNone = reinterpret_cast<FS_INFO *>(&n);
        int none = FSInfoGet(plain.c_str(), &pNone);
        out += "; " + std::to_string(none) + (pNone ? " record" : " NULL");
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "1 test-volume 1 1 1048576 " + vol + " avail-same inodes; 0 NULL");
}

TEST_F(FsInfo, AStackedMountPointCountsOnceWithTheLaterMount)
{
    std::string vol = dir / "vol";
    ChildResult r = RunInChild([&](std::string &out) {
        if (!MountTmpfs(vol, "lower", "size=1m") || !MountTmpfs(vol, "upper", "size=2m"))
            return 1;
        out = GetAll({vol});
        // Read-only now: the record says so.
        if (mount(nullptr, vol.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=2m") != 0)
            return 2;
        out += "; " + GetAll({vol});
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "1: upper 1 1 2097152; 1: upper 1 2 2097152");
}

TEST_F(FsInfo, TableLinesDecideTypeAccessAndWhichPathsGetRecords)
{
    std::string a = dir / "a", b = dir / "b", c = dir / "c", d = dir / "d", e = dir / "e", f = dir / "f";
    std::string gone = dir / "gone";
    ChildResult r = RunInChild([&](std::string &out) {
        for (const auto &path : {a, b, c, d, e, f})
            if (!MountTmpfs(path, "t", "size=64k"))
                return 1;
        std::string table = "/dev/sda5 " + a + " ext4 rw,relatime 0 0\n" +      // type name wins
                            "/dev/sda6 " + b + " ext3 ro,relatime 0 0\n" +      // magic decides
                            "vol:/g " + c + " fuse.glusterfs rw,errors=corrupt 0 0\n" +
                            "none " + d + " aufs rw 0 0\n" +                    // never recorded
                            "x " + e + " tmpfs rw,nosuid 0 0\n" +
                            "y " + f + " ext4 rwcorrupt 0 0\n" +
                            "proc /proc proc rw 0 0\n" +                        // unknown magic
                            "z " + gone + " tmpfs rw 0 0\n";                    // statfs fails
        if (!FakeMountTable(dir, table))
            return 2;
        out = GetAll({a, b, c, d, e, f, "/proc", gone, dir / "unlisted"});
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "5: /dev/sda5 2 1 65536 | /dev/sda6 1 2 65536 | vol:/g 10 2 65536 | - | x 1 1 65536 | "
                        "y 2 2 65536 | - | - | -");
    std::vector<std::string> errors = r.Logged(LOG_USER, LOG_ERR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("fs_info_get:"), std::string::npos);
    EXPECT_NE(errors[0].find(" Failed to statfs " + gone), std::string::npos);
}

TEST_F(FsInfo, APathListedTwiceGetsTheRecordAtOrAfterThePreviousFind)
{
    std::string a = dir / "a", b = dir / "b";
    ChildResult r = RunInChild([&](std::string &out) {
        if (!MountTmpfs(a, "ta", "size=64k") || !MountTmpfs(b, "tb", "size=64k"))
            return 1;
        if (!FakeMountTable(dir, "tb " + b + " tmpfs rw 0 0\nta " + a + " tmpfs rw 0 0\n"))
            return 2;
        out = GetAll({a, b, a});
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "2: - | tb 1 1 65536 | ta 1 1 65536");
}

TEST_F(FsInfo, AMountPointTooLongForTheRecordGetsNoCutRecord)
{
    std::string deep = dir.path();
    while (deep.size() < 300)
        deep += "/0123456789abcdef";
    ChildResult r = RunInChild([&](std::string &out) {
        std::error_code ec;
        std::filesystem::create_directories(deep, ec);
        if (!MountTmpfs(deep, "long", "size=64k"))
            return 1;
        out = GetAll({deep});
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "0: -");
}

TEST_F(FsInfo, EmptyListAndBadArguments)
{
    ChildResult r = RunInChild([&](std::string &out) {
        out = GetAll({});
        FS_INFO **rgp = reinterpret_cast<FS_INFO **>(&out);
        int result = FSInfoGetAll(nullptr, &rgp);
        out.append("; ").append(std::to_string(result)).append(rgp ? " array" : " NULL");
        out.append(" ").append(std::to_string(FSInfoGetAll(nullptr, nullptr)));
        FS_INFO *pInfo = nullptr;
        out.append(" ").append(std::to_string(FSInfoGet(nullptr, &pInfo)));
        out.append(" ").append(std::to_string(FSInfoGet("/", nullptr)));
        out.append(" ").append(std::to_string(ZOVIFSGetFSAvailSize(nullptr)));
        out.append(" ").append(std::to_string(ZOVIFSGetFSAvailSize((dir / "missing").c_str())));
        FSInfoFree(nullptr);
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "0:; -1 NULL -1 -1 -1 0 0");
    std::vector<std::string> errors = r.Logged(LOG_USER, LOG_ERR);
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_NE(errors[0].find(" null input found in FSInfoGetAll()"), std::string::npos);
    EXPECT_NE(errors[1].find(" null input found in FSInfoGetAll()"), std::string::npos);
    EXPECT_NE(errors[2].find(" bad parameter"), std::string::npos);
    EXPECT_NE(errors[3].find(" bad parameter"), std::string::npos);
    EXPECT_NE(errors[4].find("fs_get_fs_avail_size("), std::string::npos);
    EXPECT_NE(errors[4].find(")bad parameter"), std::string::npos);
}

// ZOVIFSPathEnum over a table: "item,item,..." or the result when it fails.
std::string Enum(const FS_PATH_FILTER *pFilter, int initialSize = 512)
{
    SzList *list = VORLCListAlloc(initialSize);
    int result = ZOVIFSPathEnum(pFilter, &list);
    std::string text = result == 0 ? "" : "failed";
    for (int i = 0; result == 0 && i < list->nItem; ++i)
        text.append(i ? "," : "").append(VORLCListGet(list, i));
    VORLCListFree(list);
    return text;
}

TEST_F(FsInfo, MountPointListFiltersByPrefixAndAccessInTableOrder)
{
    std::string table = "/dev/md0 / ext4 rw 0 0\n"
                        "/dev/vg1 /volume1 ext4 rw,relatime 0 0\n"
                        "/dev/vg2 /volume2 btrfs ro,relatime 0 0\n"
                        "/dev/sdq1 /volumeUSB1/usbshare vfat rw,uid=0 0 0\n"
                        "none /volume3 aufs rw 0 0\n"
                        "/dev/sdr1 /volumeSATA1/satashare ext4 rw 0 0\n"
                        "tmpfs /tmp tmpfs rw 0 0\n"
                        "odd /volumeX1 ext4 defaults 0 0\n"
                        "/dev/vg1 /volume1 ext4 rw,relatime 0 0\n";
    ChildResult r = RunInChild([&](std::string &out) {
        if (!FakeMountTable(dir, table))
            return 2;
        FS_PATH_FILTER readWrite = {"/volume", FS_PATH_FILTER_READ_WRITE};
        FS_PATH_FILTER readOnly = {"/volume", FS_PATH_FILTER_READ_ONLY};
        FS_PATH_FILTER both = {"/volume", FS_PATH_FILTER_READ_WRITE | FS_PATH_FILTER_READ_ONLY};
        FS_PATH_FILTER anyAccess = {"/volume", 0};
        FS_PATH_FILTER noPrefix = {nullptr, FS_PATH_FILTER_READ_ONLY};
        out = Enum(&readWrite) + "\n" + Enum(&readOnly) + "\n" + Enum(&both) + "\n" + Enum(&anyAccess) + "\n" +
              Enum(&noPrefix) + "\n" + Enum(nullptr) + "\n";
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "/volume1,/volumeUSB1/usbshare,/volumeSATA1/satashare,/volume1\n"
                        "/volume2\n"
                        "/volume1,/volume2,/volumeUSB1/usbshare,/volumeSATA1/satashare,/volume1\n"
                        "/volume1,/volume2,/volumeUSB1/usbshare,/volumeSATA1/satashare,/volumeX1,/volume1\n"
                        "/volume2\n"
                        "/,/volume1,/volume2,/volumeUSB1/usbshare,/volumeSATA1/satashare,/tmp,/volumeX1,/volume1\n");
}

TEST_F(FsInfo, MountPointListGrowsTheCallersListAndRefusesNoList)
{
    std::string table;
    std::string expected;
    for (int i = 1; i <= 200; ++i) {
        table += "/dev/vg" + std::to_string(i) + " /volume" + std::to_string(i) + " ext4 rw 0 0\n";
        expected.append(i > 1 ? "," : "").append("/volume").append(std::to_string(i));
    }
    ChildResult r = RunInChild([&](std::string &out) {
        if (!FakeMountTable(dir, table))
            return 2;
        out = Enum(nullptr);
        SzList *none = nullptr;
        out.append(" ").append(std::to_string(ZOVIFSPathEnum(nullptr, &none)));
        out.append(" ").append(std::to_string(ZOVIFSPathEnum(nullptr, nullptr)));
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, expected + " -1 -1");
    std::vector<std::string> debug = r.Logged(LOG_USER, LOG_DEBUG);
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_NE(debug[0].find("fs_path_enum:"), std::string::npos);
    EXPECT_NE(debug[0].find(" bad parameter"), std::string::npos);
}

// A mount point that could not be added would leave a list that looks complete, and a volume
// with room would go unseen: the enumeration fails instead.
TEST_F(FsInfo, MountPointListFailsWhenAnItemCannotBeAdded)
{
    ChildResult r = RunInChild([&](std::string &out) {
        if (!FakeMountTable(dir, "/dev/vg1 /volume1 ext4 rw 0 0\n"))
            return 2;
        // A full block that claims to be too large to double: the list cannot grow, as when
        // memory runs out.
        SzList *list = VORLCListAlloc(512);
        list->cbFree = 0;
        list->cbSize = INT_MAX;
        out = std::to_string(ZOVIFSPathEnum(nullptr, &list)) + " items=" + std::to_string(list->nItem);
        VORLCListFree(list);
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "-1 items=0");
}

// FSInfoGet of a 16 MiB path when no more than 8 MiB can be allocated, so that its one-item list
// cannot hold it: "result out error", out "untouched", "NULL" or "record".
APPLIANCE_PROBE(FsInfoOfAPathItsListCannotHold)
{
    // The path lies outside the heap: only the list's own growth needs the memory that is missing.
    constexpr size_t kLength = 16 * 1024 * 1024;
    void *mapped = mmap(nullptr, kLength + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return 2;
    char *szPath = static_cast<char *>(mapped);
    std::memset(szPath, 'v', kLength);
    szPath[0] = '/';
    szPath[kLength] = '\0';
#ifndef __SANITIZE_ADDRESS__
    // Without the address sanitizer, its allocation limit is an address-space limit.
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm || fscanf(statm, "%ld", &pages) != 1)
        return 3;
    fclose(statm);
    rlimit limit = {};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 8 * 1024 * 1024;
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        return 4;
#endif
    FS_INFO untouched = {};
    FS_INFO *pInfo = &untouched;
    VORLCErrSet(0, nullptr, 0);
    int result = FSInfoGet(szPath, &pInfo);
    printf("%d %s 0x%04X\n", result, pInfo == &untouched ? "untouched" : pInfo ? "record" : "NULL", VORLCErrGet());
    return 0;
}

// A path that could not be put into the list would read as "not mounted", and the caller would
// mount over whatever is there: the call fails instead, with the list's error.
TEST(FsInfoWithoutMemory, APathThatCannotBeListedIsAFailureNotUnmounted)
{
    TempDir dir;
    std::string out = dir / "out";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        setenv("ASAN_OPTIONS", "detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=8", 1);
        std::vector<std::string> probe = testsupport::Probe("FsInfoOfAPathItsListCannotHold");
        std::vector<char *> argv;
        for (auto &arg : probe)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    waitpid(pid, &status, 0);
    std::string text = testsupport::ReadFile(out);
    ASSERT_EQ(status, 0) << text;
    EXPECT_NE(text.find("\n-1 untouched 0x0200\n"), std::string::npos) << text;
}

// statfs figures of the file system at args[0]: whether the record's and the query's free space
// are what an unprivileged writer may use, and whether blocks beyond that are free for root.
APPLIANCE_PROBE(FreeSpaceOfAVolume)
{
    const char *szPath = args.at(0).c_str();
    struct statfs64 st;
    if (statfs64(szPath, &st) != 0)
        return 1;
    unsigned long long avail = static_cast<unsigned long long>(st.f_bsize) * st.f_bavail;
    unsigned long long freeBytes = static_cast<unsigned long long>(st.f_bsize) * st.f_bfree;
    FS_INFO *pInfo = nullptr;
    int n = FSInfoGet(szPath, &pInfo);
    printf("records=%d record=%s query=%s root-only=%s\n", n,
           pInfo && pInfo->ullAvailBytes == avail ? "avail" : pInfo && pInfo->ullAvailBytes == freeBytes ? "free" : "other",
           ZOVIFSGetFSAvailSize(szPath) == avail ? "avail" : ZOVIFSGetFSAvailSize(szPath) == freeBytes ? "free" : "other",
           freeBytes >= avail + 2 * 1024 * 1024 ? "yes" : "no");
    FSInfoFree(pInfo);
    return 0;
}

// On ext4 some free blocks are held back for root: they are no room for the update's files.
TEST(FreeSpace, IsWhatAnUnprivilegedWriterMayUseNotEveryFreeBlock)
{
    testsupport::Scenario s;
    s.Volume("/volume1", {.size = 32 * testsupport::MiB, .free = 4 * testsupport::MiB, .ext4 = true,
                          .reserved = 4 * testsupport::MiB});
    testsupport::Appliance a(s);
    ASSERT_EQ(a.Run(testsupport::Probe("FreeSpaceOfAVolume", {"/volume1"})), 0) << a.Stderr();
    EXPECT_EQ(a.ProbeStdout(), "records=1 record=avail query=avail root-only=yes\n");
}

} // namespace
