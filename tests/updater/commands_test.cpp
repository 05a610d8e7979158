// The command runner, the unmount, the flash driver's buffer and the bootloader script: each case
// runs in a forked child with a private mount namespace and its own "/tmp", and its system log
// captured. The mounts of fixed devices are covered in the appliance (commands_appliance_test).
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <regex>
#include <string>
#include <vector>

#include "support/child_syslog.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"
#include "updater.h"

using testsupport::ChildResult;
using testsupport::RunInChild;
using testsupport::TempDir;

namespace {

// Runs body with a private, empty "/tmp".
ChildResult InChild(const std::function<int(std::string &)> &body)
{
    return RunInChild([&](std::string &out) {
        if (mount("commands-test", "/tmp", "tmpfs", 0, "size=1m") != 0)
            return testsupport::kChildSetupFailed;
        return body(out);
    });
}

std::vector<std::string> Errors(const ChildResult &r)
{
    return r.Logged(LOG_USER, LOG_ERR);
}

// A buffer call that failed: result 23, the user asked to reboot, and one error line with errno's text.
void ExpectRebootAsked(const ChildResult &r, const std::string &error)
{
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "23\nextramsg=\"Please reboot the system and upgrade immediately.\"\n");
    std::vector<std::string> errors = Errors(r);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(" fail to malloc mtd driver buffer, " + error), std::string::npos) << errors[0];
}

bool InstallFilter(sock_filter *filter, unsigned short count)
{
    sock_fprog program = {count, filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

constexpr unsigned Errno(int error)
{
    return SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);  // errno 0: the call returns 0
}

// The first instructions of a filter on system call 405, whose number is the same for a program
// that runs as x86_64 and one that runs as 32-bit ARM: every other call passes.
#define ON_CALL_405                                                                                                    \
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),                                                  \
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 2, 0),                                                  \
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_ARM, 1, 0), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),      \
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),                                                \
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 405, 1, 0), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)

// The kernel answers system call 405 with errno (0: success) from now on, in this process.
bool AnswerMtdBufferCall(int error)
{
    sock_filter filter[] = {ON_CALL_405, BPF_STMT(BPF_RET | BPF_K, Errno(error))};
    return InstallFilter(filter, sizeof filter / sizeof filter[0]);
}

// From now on, call 405 is answered as clock_adjtime64 (its number on ARM since Linux 5.1), which
// reads a struct timex from its second argument: EFAULT for the address 0, success for any other
// (the clock query or change done). Only the low halves of the arguments are looked at.
bool AnswerAsClockAdjtime64()
{
    sock_filter filter[] = {
        ON_CALL_405,
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, Errno(0)),
        BPF_STMT(BPF_RET | BPF_K, Errno(EFAULT)),
    };
    return InstallFilter(filter, sizeof filter / sizeof filter[0]);
}

TEST(Commands, ExecuteSucceedsOnlyForExitStatusZero)
{
    ChildResult r = InChild([](std::string &out) {
        for (const char *cmd : {"true", "exit 1", "kill -KILL $$", "exit 7"})
            out += std::to_string(UPDTExecute(cmd)) + " ";
        out += std::to_string(UPDTExecute(nullptr));
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "0 -1 -1 -1 -1");
    std::vector<std::string> errors = Errors(r);
    ASSERT_EQ(errors.size(), 3u);
    std::regex form(R"(updater:(\d+) UPDTExecute\((\d+)\): failed to execute cmd=\[(.*)\], ret = (-?\d+))");
    const char *expected[][2] = {{"exit 1", "1"}, {"kill -KILL $$", "0"}, {"exit 7", "7"}};
    for (size_t i = 0; i < errors.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(errors[i], m, form)) << errors[i];
        EXPECT_EQ(m[1], m[2]);
        EXPECT_EQ(m[3], expected[i][0]);
        EXPECT_EQ(m[4], expected[i][1]);
    }
}

TEST(Commands, UmountTakesTheMountAndEverythingBelowIt)
{
    if (!testsupport::CanMount())
        GTEST_SKIP() << "needs root";
    for (int netInstall : {0, 1}) {
        ChildResult r = InChild([&](std::string &out) {
            gIsNetInstall = netInstall;
            std::string top = "/tmp/my vol", below = top + "/sub";
            mkdir(top.c_str(), 0755);
            if (mount("t", top.c_str(), "tmpfs", 0, "size=64k") != 0 || mkdir(below.c_str(), 0755) != 0 ||
                (!netInstall && mount("t", below.c_str(), "tmpfs", 0, "size=64k") != 0))
                return 1;
            testsupport::WriteFile(top + "/file", "x");
            out = std::to_string(UPDTUmount(top.c_str()));
            out += testsupport::Exists(top + "/file") ? " still mounted" : " unmounted";
            out.append(" ").append(std::to_string(UPDTUmount("/tmp/not mounted") != 0));
            return 0;
        });
        ASSERT_EQ(r.status, 0) << netInstall;
        EXPECT_EQ(r.output, "0 unmounted 1") << netInstall;
        EXPECT_TRUE(Errors(r).empty());
    }
}

TEST(Commands, KernelWithoutTheBufferCallIsNoFailure)
{
    ChildResult r = InChild([](std::string &out) {
        out = std::to_string(UPDTSetMtdDriverBuffer(1));
        out.append(" ").append(std::to_string(UPDTSetMtdDriverBuffer(0)));
        out += testsupport::Exists("/tmp/update.message") ? " message" : " no message";
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "0 0 no message");
    std::vector<std::string> errors = Errors(r);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(std::regex_match(errors[0], std::regex(R"(updater:\d+ fail to malloc mtd driver buffer, error = 38, Function not implemented)")))
        << errors[0];
}

TEST(Commands, RefusedBufferCallAsksTheUserToReboot)
{
    ChildResult r = InChild([](std::string &out) {
        if (!AnswerMtdBufferCall(EIO))
            return 1;
        out = std::to_string(UPDTSetMtdDriverBuffer(1)) + "\n";
        out += testsupport::ReadFile("/tmp/update.message");
        return 0;
    });
    ExpectRebootAsked(r, "error = 5, Input/output error");
}

TEST(Commands, BufferCallThatSucceedsLogsNothing)
{
    ChildResult r = InChild([](std::string &out) {
        if (!AnswerMtdBufferCall(0))
            return 1;
        out = std::to_string(UPDTSetMtdDriverBuffer(1));
        out.append(" ").append(std::to_string(UPDTSetMtdDriverBuffer(0)));
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "0 0");
    EXPECT_TRUE(Errors(r).empty());
}

// The appliance's call takes one argument; on a kernel whose call 405 is clock_adjtime64 the rest
// must be 0, so that the call fails (EFAULT) and changes no clock, whatever the registers held.
// The buffer call is entered with every further argument register holding the address of a
// zeroed struct timex (a mere query, should a stray call reach a real clock).
TEST(Commands, BufferCallPassesZerosThatAnotherKernelCallRefuses)
{
    ChildResult r = InChild([](std::string &out) {
        bool answered = AnswerAsClockAdjtime64();
#if defined(__arm__)
        answered = true;  // qemu-user refuses seccomp filters; its ARM call 405 is clock_adjtime64 itself
#endif
        if (!answered)
            return testsupport::kChildSetupFailed;
        static long timex[64] = {};
        const long stray = reinterpret_cast<long>(timex);
        using WithStrayRegisters = int (*)(int, long, long, long, long, long);
        auto call = reinterpret_cast<WithStrayRegisters>(reinterpret_cast<void (*)()>(&UPDTSetMtdDriverBuffer));
        out = std::to_string(call(0, stray, stray, stray, stray, stray)) + "\n";
        out += testsupport::ReadFile("/tmp/update.message");
        return 0;
    });
    ExpectRebootAsked(r, "error = 14, Bad address");
}

TEST(Commands, BootloaderScriptRunsWhenPresentWhateverItsStatus)
{
    ChildResult r = InChild([](std::string &out) {
        if (mkdir("/tmp/patch dir", 0755) != 0 || chdir("/tmp/patch dir") != 0)
            return 1;
        out = std::to_string(ZOVIRedBootUpdCheckAndApply());
        testsupport::WriteFile("uboot_do_upd.sh", "echo ran > marker; exit 1\n");
        out.append(" ").append(std::to_string(ZOVIRedBootUpdCheckAndApply()));
        out.append(" ").append(testsupport::ReadFile("marker"));
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "0 0 ran\n");
    std::vector<std::string> errors = Errors(r);
    ASSERT_EQ(errors.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(errors[0], m,
                                 std::regex(R"(updater:(\d+) ZOVIRedBootUpdCheckAndApply\((\d+)\): Skip bootloader update, no uboot_do_upd.sh exists)")))
        << errors[0];
    EXPECT_EQ(m[1], m[2]);
}

} // namespace
