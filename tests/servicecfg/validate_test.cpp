// The rule table of base configuration files and its validator: which files pass, and the one
// message that names the first rule a file breaks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "servicecfg_test_util.h"
#include "support/child_syslog.h"
#include "support/temp_dir.h"
#include "vorlc/error.h"
#include "vorlc/servicecfg.h"

using servicecfgtest::ErrLines;
using testsupport::RunInChild;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Runs the base-configuration validator on JSON written to a scratch file and checks three things:
// its return value, the error code it leaves, and the syslog lines it writes. Validate writes the
// file, runs the check through RunInChild and replaces the scratch path in the log with PATH.
// RuleFailure builds the two lines a broken rule must log. kMinimal is the smallest passing file:
// auto_start plus init_job_map holding a non-empty upstart list.
constexpr const char *kMinimal = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}})";

// One run as the tests compare it: the return value, with the error code added on failure, and the
// error lines the run logged.
struct Outcome {
    std::string result;  // "0", or "-1 0x4000"
    std::vector<std::string> log;
};

// Validates content written to a file in a child; "(none)" writes no file.
Outcome Validate(const std::string &content)
{
    TempDir dir;
    std::string path = dir / "svc.cfg";
    // For "(none)" nothing is written, so the validator gets a path that does not exist.
    if (content != "(none)")
        WriteFile(path, content);
    // The lambda's out comes back as r.output, and ErrLines reads the run's error lines from r.
    auto r = RunInChild([&](std::string &out) {
        int result = ZOVIServiceCfgValidate(path.c_str());
        char code[16];
        std::snprintf(code, sizeof code, " 0x%04X", VORLCErrGet());
        // A failure reads e.g. "-1 0x4000"; a pass is just "0", because the error code is ignored
        // then.
        out = std::to_string(result) + (result ? code : "");
        return 0;
    });
    Outcome o{r.output, ErrLines(r)};
    // The path in messages is the scratch file's; show it as "PATH".
    for (auto &line : o.log)
        if (auto at = line.find(path); at != std::string::npos)
            line.replace(at, path.size(), "PATH");
    return o;
}

// A broken rule must log exactly these two lines, in this order. Comparing whole vectors makes an
// extra, missing or reordered line fail.
std::vector<std::string> RuleFailure(const std::string &message)
{
    return {"servicecfg_validate " + message, "servicecfg_validate [PATH] CheckFromat failed"};
}

TEST(ServiceCfgRules, TableHoldsTwentySevenRulesInOrder)
{
    std::vector<std::string> rows;
    // Walks the table up to the entry with a null key. Each row is written as parent/key, its type
    // number and required or optional; a top-level rule shows "-" as its parent.
    for (const SERVICE_CFG_RULE *rule = gServiceCfgRules; rule->key; ++rule)
        rows.push_back(std::string(rule->parent ? rule->parent : "-") + "/" + rule->key + " " +
                       std::to_string(rule->type) + (rule->optional ? " optional" : " required"));
    // The spot checks fix the order of the rows, and the order decides which broken rule gets
    // reported.
    ASSERT_EQ(rows.size(), 27u);
    EXPECT_EQ(rows[0], "-/service_name 6 optional");
    EXPECT_EQ(rows[7], "-/auto_start 6 required");
    EXPECT_EQ(rows[8], "required_resource/volume 5 optional");
    EXPECT_EQ(rows[10], "required_resource/custom 5 optional");
    EXPECT_EQ(rows[11], "-/init_job_map 4 required");
    EXPECT_EQ(rows[12], "init_job_map/upstart 5 required");
    EXPECT_EQ(rows[13], "init_job_map/sysv 5 optional");
    EXPECT_EQ(rows[16], "-/firewall_section_map 5 optional");
    EXPECT_EQ(rows[24], "-/request_service 5 optional");
    EXPECT_EQ(rows[26], "-/set_stop_on_bootup 6 optional");
}

TEST(ServiceCfgValidate, FilesThatPass)
{
    // The third file shows that array elements are not checked: upstart holding [1] passes because
    // the array is not empty.
    const char *valid[] = {
        kMinimal,
        // Every rule's key present with its type, and keys no rule names.
        R"({"service_name": "s", "ip_sensitive": "no", "mtu_sensitive": "no", "link_sensitive": "no",
            "hostname_sensitive": "no", "user_controllable": "yes", "support_one_click_enable": "no",
            "auto_start": "yes", "required_resource": {"volume": ["v"], "share": ["s"], "custom": ["c"]},
            "init_job_map": {"upstart": ["u"], "sysv": ["s"]}, "required_zoviservice": ["a"],
            "conflict_zoviservice": ["b"], "firewall_section_map": ["f"], "status_hook": "h", "start_hook": "h",
            "stop_hook": "h", "restart_hook": "h", "reload_hook": "h", "display_name": "d",
            "skip_bootup_check": "no", "request_service": ["r"], "set_start_on_bootup": "yes",
            "set_stop_on_bootup": "yes", "unknown": [], "custom": 5})",
        // An empty "required_resource" object passes its three optional rules.
        R"({"auto_start": "no", "init_job_map": {"upstart": [1]}, "required_resource": {}})",
    };
    for (const char *content : valid) {
        Outcome o = Validate(content);
        EXPECT_EQ(o.result, "0") << content;
        // gtest builds the failure message only when the assertion fails, so o.log[0] is read only
        // when the log is not empty.
        EXPECT_TRUE(o.log.empty()) << content << "\n" << o.log[0];
    }
}

// auto_start (row 7) comes before init_job_map's upstart and sysv (rows 12, 13), so a file missing
// auto_start reports that first. An optional key that is present must still have its type: a null
// service_name fails. A non-object met as the parent of child rules (required_resource, the root)
// gives "is not a json type object". init_job_map as an array fails its own row's type check
// instead.
TEST(ServiceCfgValidate, TheFirstBrokenRuleIsNamed)
{
    struct {
        const char *content;
        const char *message;
    } cases[] = {
        {R"({"init_job_map": {"upstart": ["job"]}})", "required key [auto_start] not exist"},
        // Only the first failing rule is reported, though "sysv" is empty as well.
        {R"({"init_job_map": {"upstart": ["job"], "sysv": []}})", "required key [auto_start] not exist"},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"], "sysv": []}})", "[sysv] json array is empty"},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": []}})", "[upstart] json array is empty"},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "required_resource": {"volume": []}})",
         "[volume] json array is empty"},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "required_resource": "all"})",
         "[required_resource] is not a json type object"},
        {R"({"auto_start": true, "init_job_map": {"upstart": ["j"]}})", "[auto_start] json type is not correct"},
        {R"({"auto_start": "yes", "service_name": null, "init_job_map": {"upstart": ["j"]}})",
         "[service_name] json type is not correct"},
        {R"({"auto_start": "yes"})", "required key [init_job_map] not exist"},
        {R"({"auto_start": "yes", "init_job_map": {}})", "required key [upstart] not exist"},
        {R"({"auto_start": "yes", "init_job_map": ["upstart"]})", "[init_job_map] json type is not correct"},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": "j"}})", "[upstart] json type is not correct"},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "request_service": {}})",
         "[request_service] json type is not correct"},
        // A root that is no object fails the first rule; the missing parent is shown as "root".
        {R"(["auto_start"])", "[root] is not a json type object"},
    };
    // Every case must fail with the same code, 0x4000, and log exactly the two rule lines.
    for (const auto &c : cases) {
        Outcome o = Validate(c.content);
        EXPECT_EQ(o.result, "-1 0x4000") << c.content;
        EXPECT_EQ(o.log, RuleFailure(c.message)) << c.content;
    }
}

TEST(ServiceCfgValidate, UnreadableOrUnparsableFiles)
{
    // Unparsable JSON logs one line of its own and no CheckFromat line, with the same code as a
    // broken rule.
    Outcome broken = Validate("{");
    EXPECT_EQ(broken.result, "-1 0x4000");
    EXPECT_EQ(broken.log, std::vector<std::string>{"servicecfg_validate [PATH] is not a json format file."});

    // A missing file gives a different code, 0x0700, and logs nothing.
    Outcome missing = Validate("(none)");
    EXPECT_EQ(missing.result, "-1 0x0700");
    EXPECT_TRUE(missing.log.empty());

    // A file standing where a directory is needed: not ENOENT, so "not accessible".
    TempDir dir;
    WriteFile(dir / "file", "x");
    std::string path = dir / "file/svc.cfg";
    auto r = RunInChild([&](std::string &out) {
        int inaccessible = ZOVIServiceCfgValidate(path.c_str());
        // These codes are printed in decimal, not in hex as in Validate.
        out += std::to_string(inaccessible) + " " + std::to_string(VORLCErrGet()) + "\n";
        int null = ZOVIServiceCfgValidate(nullptr);
        out += std::to_string(null) + " " + std::to_string(VORLCErrGet()) + " " + VORLCErrGetFile() + "\n";
        return 0;
    });
    EXPECT_EQ(r.output, "-1 33024\n-1 3328 servicecfg_validate\n");
    // Only the null call logs anything; the inaccessible path returns -1 without an error line.
    EXPECT_EQ(ErrLines(r), std::vector<std::string>{"servicecfg_validate Bad Parameters."});
}

} // namespace
