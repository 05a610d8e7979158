// Enumerating the services on the appliance's real base directory: which files count, and
// invalid files moved aside into the error directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "store_probe.h"
#include "support/appliance.h"

using servicecfgtest::RunStore;
using testsupport::Appliance;
using testsupport::Scenario;

namespace {

// Holds both keys that every file counted as valid in these tests has. The "bad" file below lacks
// "auto_start" and is rejected with a log line that names that key.
constexpr const char *kBase = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}})";
// The layer-0 directory that ZOVIServiceCfgConfigPathGet(0, ...) also builds paths in.
constexpr const char *kDir = "/usr/zovi/etc/zoviservice.d";

// "op: 0 [b,a]" with the items sorted, since the directory's order is the file system's.
std::string Sorted(const std::string &line)
{
    // Sorts only the text between the first '[' and the last ']'. For example, "op: 0 [b,a]"
    // becomes "op: 0 [a,b]", and a line with no brackets is returned unchanged.
    size_t open = line.find('['), close = line.rfind(']');
    if (open == std::string::npos || close == std::string::npos)
        return line;
    std::vector<std::string> items;
    std::stringstream ss(line.substr(open + 1, close - open - 1));
    for (std::string item; std::getline(ss, item, ',');)
        items.push_back(item);
    // std::getline yields no field after a trailing comma. Without this step, "[good,]" would lose
    // the empty service name and no longer sort to "[,good]".
    if (line[close - 1] == ',')
        items.push_back("");
    std::sort(items.begin(), items.end());
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i ? "," : "") + items[i];
    return line.substr(0, open + 1) + text + "]";
}

// Counts syslog lines that contain the text, not how many times it occurs.
int CountLogged(const Appliance &a, const std::string &text)
{
    auto lines = a.Syslog();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const auto &l) { return l.text.find(text) != std::string::npos; }));
}

// Only regular files named in lowercase "*.cfg" are enumerated, including ".cfg" itself.
// "GOOD.CFG", "cfg", "note.cfgx" and the directory "dir.cfg" are neither listed nor moved aside.
TEST(ServiceCfgEnum, ValidCfgFilesAreListedAndInvalidOnesMovedAside)
{
    Scenario s;
    s.ServiceConfig("good", kBase)
        .ServiceConfig("bad", R"({"init_job_map": {"upstart": ["job"]}})")
        .ServiceConfig("broken", "{")
        .ServiceConfig("", kBase)  // ".cfg": the empty service name
        .File(std::string(kDir) + "/note.cfgx", kBase)
        .File(std::string(kDir) + "/GOOD.CFG", kBase)
        .File(std::string(kDir) + "/cfg", kBase)
        .Dir(std::string(kDir) + "/dir.cfg");
    Appliance a(s);
    // The commands run in order against one appliance, and each yields exactly one output line.
    auto out = RunStore(a, {"enum", "ls|/usr/zovi/etc/zoviservice.d", "ls|/usr/zovi/etc/zoviservice.d/error",
                            "stat|/usr/zovi/etc/zoviservice.d/error", "services", "enum"});
    ASSERT_EQ(out.size(), 6u) << out[0];
    EXPECT_EQ(Sorted(out[0]), "enum: 0 [/usr/zovi/etc/zoviservice.d/.cfg,/usr/zovi/etc/zoviservice.d/good.cfg]");
    EXPECT_EQ(out[1], "ls: .cfg GOOD.CFG cfg dir.cfg error good.cfg note.cfgx");
    EXPECT_EQ(out[2], "ls: bad.cfg broken.cfg");
    // Only the prefix is compared, so the rest of the stat line is not checked.
    EXPECT_EQ(out[3].substr(0, 14), "stat: dir 0755");
    // Service names are the file names without ".cfg", so ".cfg" gives the empty name.
    EXPECT_EQ(Sorted(out[4]), "services: 0 [,good]");
    EXPECT_EQ(Sorted(out[5]), Sorted(out[0])) << "a second enumeration finds the same";
    EXPECT_TRUE(a.Logged("err", " required key [auto_start] not exist"));
    // The first invalid file made the error directory; the second found it there, which is logged.
    EXPECT_EQ(CountLogged(a, "servicecfg_enum:"), 1) << a.SyslogText();
    EXPECT_TRUE(a.Logged("err", " Failed to mkdir [/usr/zovi/etc/zoviservice.d/error] errno=17/File exists"));
}

// Here "error" is a regular file, so mkdir fails with errno 17 and the rename fails with errno 20.
// "bad.cfg" stays where it is, and "good" is still reported.
TEST(ServiceCfgEnum, AnInvalidFileThatCannotBeMovedStaysAndTheEnumerationGoesOn)
{
    Scenario s;
    // A JSON array at the top level is not a valid configuration.
    s.ServiceConfig("good", kBase).ServiceConfig("bad", "[]").File(std::string(kDir) + "/error", "not a directory");
    Appliance a(s);
    auto out = RunStore(a, {"services", "ls|/usr/zovi/etc/zoviservice.d"});
    EXPECT_EQ(out, (std::vector<std::string>{"services: 0 [good]", "ls: bad.cfg error good.cfg"}));
    EXPECT_TRUE(a.Logged("err", " Failed to mkdir [/usr/zovi/etc/zoviservice.d/error] errno=17/File exists"));
    EXPECT_TRUE(a.Logged("err", " Failed to move file [/usr/zovi/etc/zoviservice.d/bad.cfg] to "
                                "[/usr/zovi/etc/zoviservice.d/error/bad.cfg] errno=20/Not a directory"));
}

// The move overwrites the older "error/bad.cfg". The enumeration is empty because the only file
// was invalid.
TEST(ServiceCfgEnum, AMovedFileReplacesOneOfTheSameNameInTheErrorDirectory)
{
    Scenario s;
    s.ServiceConfig("bad", R"({"auto_start": []})").File(std::string(kDir) + "/error/bad.cfg", "older");
    Appliance a(s);
    auto out = RunStore(a, {"enum", "cat|/usr/zovi/etc/zoviservice.d/error/bad.cfg"});
    EXPECT_EQ(out, (std::vector<std::string>{"enum: 0 []", R"(cat: {"auto_start": []})"}));
}

// A default Appliance has no base directory, so both operations return -1, report error 0x0900
// from file_enum_dir and list nothing.
TEST(ServiceCfgEnum, AMissingBaseDirectoryFailsTheEnumeration)
{
    Appliance a;
    auto out = RunStore(a, {"enum", "services"});
    EXPECT_EQ(out, (std::vector<std::string>{"enum: -1 [0x0900 file_enum_dir] []",
                                             "services: -1 [0x0900 file_enum_dir] []"}));
}

} // namespace
