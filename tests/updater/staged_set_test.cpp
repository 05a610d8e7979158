// The table of the staged set's names and marks (updater/staged_set.cpp), walked row by row in the
// appliance: what a run that starts, succeeds, fails or rolls back leaves on the volume, with and
// without a record of an unfinished run that kept its backups, each row's mark as it should be and
// as a FIFO, a directory, a link, empty and garbled.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "updater.h"

using namespace testsupport;

namespace {

// Shell words for the rows: A is the ended set (archive, packages, index, list), B a newer one that
// brings the archive, the packages and the list and keeps A's index. $V is the volume, $P the patch.
const char kPrelude[] =
    "set -e\n"
    "put() { echo $2 > $1/ZoviUpgrade.tar; mkdir -p $1/ZoviUpgradePackages; "
    "echo $2 > $1/ZoviUpgradePackages/AddOn.spk; echo $2 > $1/checksum.zovi; }\n"
    "lines() { printf '+ZoviUpgrade.tar\\n-ZoviUpgrade.tar.gz\\n+ZoviUpgradePackages\\n+checksum.zovi\\n' > $1; }\n"
    "W=$V/@ZoviUpgrade.new K=$V/@ZoviUpgrade.kept U=$V/@ZoviUpgrade.unended\n";
#define A_IN_PLACE "put $V A; echo A > $V/ZoviUpgradeIndexdb.txz; "
#define B_IN_PLACE "put $V B; echo A > $V/ZoviUpgradeIndexdb.txz; "

// What a run leaves: each staged name with its content ("tar=A"), the staging's own folders and
// mark ("@new", "@kept", "@unended"), what is in the patch ("P:pkg=B") and in another folder
// ("E:idx=X"), a mark that is not a regular file ("odd:..."), and a failed staging's result. In
// the table, "A" stands for A's set in place, "B" for B's.
const char A[] = "A";
const char B[] = "B";

std::string Expanded(const std::string &digest)
{
    std::istringstream words(digest);
    std::string out;
    for (std::string word; words >> word;) {
        if (!out.empty())
            out += ' ';
        out += word == "A" ? "tar=A pkg=A idx=A list=A" : word == "B" ? "tar=B pkg=B idx=A list=B" : word;
    }
    return out;
}

enum Action { kStart, kSuccess, kFailure, kRollback, kActions };
const char *const kActionNames[] = {"starts", "succeeds", "fails", "rolls back"};

// One column per action, without and with a record.
struct Outcomes {
    std::string left[kActions][2];
};

Outcomes All(const std::string &digest)
{
    Outcomes o;
    for (auto &action : o.left)
        action[0] = action[1] = digest;
    return o;
}

Outcomes Each(std::string start0, std::string start1, std::string success0, std::string success1,
              std::string failure0, std::string failure1, std::string rollback0, std::string rollback1)
{
    return {{{start0, start1}, {success0, success1}, {failure0, failure1}, {rollback0, rollback1}}};
}

struct Row {
    const char *name;
    const char *setup;  // shell lines after kPrelude
    const char *mark;   // the row's mark, relative to the volume; nullptr: none
    bool read;          // its lines are read: empty or garbled, it is no mark
    Outcomes found;     // with the mark as it should be
    Outcomes absent;    // as no mark
};

const Row kRows[] = {
    {"nothing of a run before", A_IN_PLACE, nullptr, false, All(A), {}},
    {"work folder of a set being built", A_IN_PLACE "mkdir $W; put $W B", nullptr, false, All("A P:pkg=B"), {}},
    {"work folder of a whole set", A_IN_PLACE "mkdir $W; put $W B; lines $W/.complete",
     "@ZoviUpgrade.new/.complete", true, Each(B, "A P:pkg=B", B, "A P:pkg=B", B, "A P:pkg=B", B, "A P:pkg=B"),
     All("A P:pkg=B")},
    {"work folder whose mark brings what it lacks",
     A_IN_PLACE "mkdir $W; lines $W/.complete; echo B > $W/ZoviUpgrade.tar", "@ZoviUpgrade.new/.complete", true,
     All(A), All(A)},
    {"ended set being kept aside", A_IN_PLACE "mkdir $K; mv $V/ZoviUpgrade.tar $V/checksum.zovi $K/; : > $U; "
                                   "mkdir $W; put $W B; lines $W/.complete",
     "@ZoviUpgrade.unended", false, Each(B, "A P:pkg=B", B, "A P:pkg=B", B, "A P:pkg=B", B, "A P:pkg=B"),
     // Without its mark the kept folder is of a run that ended: what it held goes.
     Each(B, "pkg=A idx=A P:pkg=B", B, "pkg=A idx=A P:pkg=B", B, "pkg=A idx=A P:pkg=B", B, "pkg=A idx=A P:pkg=B")},
    {"set in place of a run not ended", B_IN_PLACE "mkdir $K; put $K A; lines $K/.whole; : > $U",
     "@ZoviUpgrade.unended", false,
     Each(B, "B @kept @unended", B, B, B, "B @kept @unended", B, "A P:pkg=B"), All(B)},
    // Without .whole nothing newer is taken to be in place: the kept names come back over B's.
    {"set in place of a run not ended, its kept set's mark", B_IN_PLACE "mkdir $K; put $K A; lines $K/.whole; : > $U",
     "@ZoviUpgrade.kept/.whole", true,
     Each(B, "B @kept @unended", B, B, B, "B @kept @unended", B, "A P:pkg=B"), All(A)},
    {"kept set being brought back",
     "mkdir -p $V/ZoviUpgradePackages; echo B > $V/ZoviUpgradePackages/AddOn.spk; echo A > $V/ZoviUpgradeIndexdb.txz; "
     "mkdir $K; put $K A; lines $K/.whole; : > $K/.restoring; : > $U",
     "@ZoviUpgrade.kept/.restoring", false, All("A P:pkg=B"),
     Each("pkg=B idx=A", "pkg=B idx=A @kept @unended", "pkg=B idx=A", "pkg=B idx=A", "pkg=B idx=A",
          "pkg=B idx=A @kept @unended", "pkg=B idx=A", "A P:pkg=B")},
    {"set kept aside by a run that ended", B_IN_PLACE "mkdir $K; put $K A; lines $K/.whole", nullptr, false, All(B),
     {}},
    {"set of a run not ended, nothing kept aside", B_IN_PLACE ": > $U", "@ZoviUpgrade.unended", false,
     Each(B, "B @unended", B, B, B, "B @unended", B, "P:idx=A P:pkg=B"), All(B)},
    {"kept folder that is a FIFO", B_IN_PLACE ": > $U; mkfifo $K", nullptr, false,
     Each(B, "B @unended", B, B, B, "B @unended", B, "P:idx=A P:pkg=B"), {}},
    {"copy across file systems cut short",
     A_IN_PLACE "echo P > $P/indexdb.txz.leaving; mkdir $W; echo p > $W/ZoviUpgradeIndexdb.txz.copying", nullptr,
     false, All("A P:idx=P"), {}},
    {"copy in place, its source not yet removed",
     A_IN_PLACE "echo P > $P/indexdb.txz.leaving; mkdir $W; echo P > $W/ZoviUpgradeIndexdb.txz", nullptr, false,
     All("A P:idx=P"), {}},
    {"work folder that is a link to a folder elsewhere",
     A_IN_PLACE "mkdir $V/elsewhere; echo X > $V/elsewhere/ZoviUpgradeIndexdb.txz; ln -s elsewhere $W", nullptr, false,
     All("A E:idx=X"), {}},
};

// How a row's mark is found: as it should be, then as what is no mark.
const char *const kVariants[] = {"as it should be", "a FIFO", "a directory", "a link", "empty", "garbled"};

// The shell line that puts variant v in the place of the mark at $V/mark.
std::string VariantLine(int v, const std::string &mark)
{
    std::string path = "$V/" + mark;
    switch (v) {
    case 1: return "rm -f " + path + "; mkfifo " + path;
    case 2: return "rm -f " + path + "; mkdir " + path + "; echo x > " + path + "/inside";
    case 3: return "rm -f " + path + "; ln -s $V/target " + path;
    case 4: return ": > " + path;
    case 5: return "printf 'garbage\\n+../x\\n' > " + path;
    default: return "true";
    }
}

std::string Content(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool IsThere(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string Digest(const std::string &v, const std::string &p)
{
    std::string d;
    auto add = [&](const std::string &token) {
        if (!d.empty())
            d += ' ';
        d += token;
    };
    const std::pair<const char *, const char *> staged[] = {
        {"tar", "ZoviUpgrade.tar"}, {"gz", "ZoviUpgrade.tar.gz"}, {"pkg", "ZoviUpgradePackages/AddOn.spk"},
        {"idx", "ZoviUpgradeIndexdb.txz"}, {"hd", "ZoviUpgradeZovihdpackImg.txz"}, {"list", "checksum.zovi"}};
    for (const auto &[key, name] : staged)
        if (IsThere(v + "/" + name))
            add(std::string(key) + "=" + Content(v + "/" + name));
    for (const char *own : {"@ZoviUpgrade.new", "@ZoviUpgrade.kept", "@ZoviUpgrade.unended"})
        if (IsThere(v + "/" + own))
            add(std::string("@") + (own + 13));
    for (const char *mark : {"@ZoviUpgrade.new/.complete", "@ZoviUpgrade.kept/.whole", "@ZoviUpgrade.kept/.restoring",
                             "@ZoviUpgrade.unended"}) {
        struct stat st;
        if (lstat((v + "/" + mark).c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            add(std::string("odd:") + mark);
    }
    const std::pair<const char *, const char *> patch[] = {{"idx", "indexdb.txz"}, {"pkg", "packages/AddOn.spk"}};
    for (const auto &[key, name] : patch)
        if (IsThere(p + "/" + name))
            add(std::string("P:") + key + "=" + Content(p + "/" + name));
    if (IsThere(v + "/elsewhere/ZoviUpgradeIndexdb.txz"))
        add("E:idx=" + Content(v + "/elsewhere/ZoviUpgradeIndexdb.txz"));
    if (Content(v + "/target") != "+ZoviUpgrade.tar")
        add("target changed");
    return d;
}

// args: the row. Prints "VARIANT ACTION RECORD DIGEST" for each case, each on a volume folder of
// its own.
APPLIANCE_PROBE(StagedSetRow)
{
    const Row &row = kRows[std::stoi(args.at(0))];
    int variants = row.mark ? static_cast<int>(std::size(kVariants)) : 1, k = 0;
    for (int v = 0; v < variants; ++v)
        for (int action = 0; action < kActions; ++action)
            for (int record = 0; record < 2; ++record) {
                std::string vol = "/volume1/c" + std::to_string(++k), patch = vol + "/upd@te";
                std::string script = std::string(kPrelude) +
                                     "mkdir -p $P; echo garbage > $P/hda1.tgz; lines $V/target\n" + row.setup +
                                     "\n" + (row.mark ? VariantLine(v, row.mark) : "true") + "\n";
                setenv("V", vol.c_str(), 1);
                setenv("P", patch.c_str(), 1);
                if (system(script.c_str()) != 0) {
                    printf("%d %d %d setup failed\n", v, action, record);
                    continue;
                }
                snprintf(gszVolume, sizeof(gszVolume), "%s", vol.c_str());
                snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", patch.c_str());
                gPatchVersionInfo.extractsize = 1;
                UPDTSettleStagedSet(record);
                std::string result;
                if (action == kSuccess)
                    UPDTEndStagedSet();
                else if (action == kRollback)
                    UPDTRemoveUpgradeFiles();
                else if (action == kFailure)
                    result = " rc=" + std::to_string(UPDTPostAction());
                printf("%d %d %d %s%s\n", v, action, record, Digest(vol, patch).c_str(), result.c_str());
            }
    return 0;
}

} // namespace

TEST(StagedSetTable, EveryRowWithItsMarkAsItShouldBeAndAsNoMark)
{
    std::vector<std::future<std::pair<int, std::string>>> runs;
    for (size_t r = 0; r < std::size(kRows); ++r)
        runs.push_back(std::async(std::launch::async, [r] {
            Scenario s;
            s.Volume("/volume1", {.size = 64 * MiB});
            Appliance a(s);
            a.Timeout(120);
            int status = a.Run(Probe("StagedSetRow", {std::to_string(r)}));
            return std::make_pair(status, a.ProbeStdout() + a.Stderr());
        }));
    for (size_t r = 0; r < std::size(kRows); ++r) {
        const Row &row = kRows[r];
        SCOPED_TRACE(row.name);
        auto [status, output] = runs[r].get();
        // A FIFO is never opened: a run that blocked on one is ended by the timeout.
        ASSERT_EQ(status, 0) << output;
        std::istringstream lines(output);
        int cases = 0;
        for (std::string line; std::getline(lines, line);) {
            int v, action, record, used = 0;
            if (sscanf(line.c_str(), "%d %d %d %n", &v, &action, &record, &used) != 3)
                continue;
            ++cases;
            SCOPED_TRACE(std::string("the mark ") + kVariants[v] + ", a run that " + kActionNames[action] +
                         (record ? ", with a record" : ", without a record"));
            bool noMark = v >= 1 && v <= 3 ? true : v >= 4 ? row.read : false;
            std::string want = Expanded((noMark ? row.absent : row.found).left[action][record]);
            if (action == kFailure)
                want += " rc=26";
            EXPECT_EQ(line.substr(static_cast<size_t>(used)), want);
        }
        EXPECT_EQ(cases, (row.mark ? static_cast<int>(std::size(kVariants)) : 1) * kActions * 2) << output;
    }
}

namespace {

// The run of a patch that brings the archive and the index, over the set of a run that did not end
// (B, put in place over A's, without an index of its own), fails once its own set is in place: the
// work folder's removal fails. Then the rollback. Prints the volume's digest.
APPLIANCE_PROBE(FailOverUnendedSet)
{
    setenv("V", "/volume1", 1);
    setenv("P", "/volume1/upd@te", 1);
    const char *setup = A_IN_PLACE "lines $V/target; mkdir $P && echo root | xz > $P/hda1.tgz && echo C > $P/indexdb.txz\n"
                        "mkdir $K; mv $V/ZoviUpgrade.tar $V/ZoviUpgradePackages $V/checksum.zovi $K/; lines $K/.whole; "
                        ": > $U; put $V B; : > /tmp/failrm\n";
    if (system((std::string(kPrelude) + setup).c_str()) != 0)
        return 2;
    snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");
    snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", "/volume1/upd@te");
    gPatchVersionInfo.extractsize = 1;
    UPDTSettleStagedSet(1);
    int result = UPDTPostAction();
    UPDTRemoveUpgradeFiles();
    printf("rc=%d %s\n", result, Digest("/volume1", "/volume1/upd@te").c_str());
    return 0;
}

} // namespace

// A set put in place over the set of a run that did not end keeps aside, too, what of the ended
// set that run had left in place: brought back, the ended set is whole.
TEST(StagedSet, SetOverOneOfARunNotEndedKeepsAsideWhatThatRunLeftOfTheEndedSet)
{
    Scenario s;
    s.Volume("/volume1", {.size = 64 * MiB});
    // The removal of the work folder fails once.
    s.HostFile("/bin/rm.real", "/bin/rm", 0755)
        .File("/bin/rm",
              "#!/bin/sh\n"
              "case \"$*\" in *@ZoviUpgrade.new) [ -e /tmp/failrm ] && { /bin/rm.real /tmp/failrm; exit 1; };; esac\n"
              "exec /bin/rm.real \"$@\"\n",
              0755);
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("FailOverUnendedSet")), 0) << a.SyslogText();
    EXPECT_EQ(a.ProbeStdout(), "rc=26 tar=A pkg=A idx=A list=A P:idx=C P:pkg=B\n") << a.SyslogText();
}

namespace {

// The set of a run that did not end (B's), with nothing kept aside, taken away as a rollback does:
// its names leave the volume, those the patch lacks going back into it. Prints the digest.
APPLIANCE_PROBE(TakeAwayUnendedSet)
{
    setenv("V", "/volume1", 1);
    setenv("P", "/volume1/upd@te", 1);
    if (system((std::string(kPrelude) + "mkdir -p $P; echo garbage > $P/hda1.tgz; lines $V/target\n" B_IN_PLACE
                                        ": > $U\n")
                   .c_str()) != 0)
        return 2;
    snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");
    snprintf(gszUpdaterDir, sizeof(gszUpdaterDir), "%s", "/volume1/upd@te");
    UPDTSettleStagedSet(1);
    UPDTRemoveUpgradeFiles();
    printf("%s\n", Digest("/volume1", "/volume1/upd@te").c_str());
    return 0;
}

} // namespace

// A set of a run that did not end, taken away with nothing kept aside to bring back: its mark
// "@ZoviUpgrade.unended" goes only once the names' removal from the volume, and their return into
// the patch, are on disk (the volume's folder and the patch's synced in between).
TEST(StagedSet, NamesTakenAwayAreOnDiskBeforeTheMarkOfTheUnendedSetGoes)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/strace to watch the calls";
    Scenario s;
    s.Volume("/volume1", {.size = 64 * MiB});
    Appliance a(s);
    a.Env("ASAN_OPTIONS", "detect_leaks=0").Collect("/tmp/trace");
    std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-y", "-o", "/tmp/trace", "-e", "signal=none",
                                     "-e", "trace=rename,renameat,renameat2,unlink,unlinkat,rmdir,fsync"};
    std::vector<std::string> probe = Probe("TakeAwayUnendedSet");
    argv.insert(argv.end(), probe.begin(), probe.end());
    ASSERT_EQ(a.Run(argv), 0) << a.SyslogText() << a.Stderr();
    EXPECT_EQ(a.ProbeStdout(), "P:idx=A P:pkg=B\n") << a.SyslogText();
    std::vector<std::string> calls;
    std::istringstream trace(a.Read("/tmp/trace"));
    for (std::string line; std::getline(trace, line);)
        calls.push_back(line.substr(line.find_first_not_of(" ", line.find(' '))));
    auto mark = std::find_if(calls.begin(), calls.end(), [](const std::string &call) {
        return call.rfind("unlink(\"/volume1/@ZoviUpgrade.unended\")", 0) == 0;
    });
    ASSERT_NE(mark, calls.end()) << a.Read("/tmp/trace");
    const std::regex taken("^(rename|renameat2?|unlink|unlinkat|rmdir)\\(.*\"/volume1/(ZoviUpgrade[^/\"]*|"
                           "checksum\\.zovi|upd@te/[^/\"]*)\"");
    auto last = std::find_if(std::make_reverse_iterator(mark), calls.rend(),
                             [&](const std::string &call) { return std::regex_search(call, taken); });
    ASSERT_NE(last, calls.rend()) << a.Read("/tmp/trace");
    SCOPED_TRACE("since " + *last);
    std::string between;
    for (auto call = last.base(); call != mark; ++call)
        between += *call + "\n";
    EXPECT_NE(between.find("</volume1>)"), std::string::npos) << between;
    EXPECT_NE(between.find("</volume1/upd@te>)"), std::string::npos) << between;
}
