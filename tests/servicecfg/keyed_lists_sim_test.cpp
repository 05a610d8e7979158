// Reading and writing list-valued keys by id, string values and the package test, on the real
// configuration files inside the appliance.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "store_probe.h"
#include "support/appliance.h"
#include "vorlc/error.h"
#include "vorlc/list.h"
#include "vorlc/servicecfg.h"

using servicecfgtest::RunStore;
using testsupport::Appliance;
using testsupport::Scenario;

namespace {

// A valid base file with more keys.
std::string Base(const std::string &more = "")
{
    // Every base built here carries auto_start and init_job_map, and the layers tests show that a
    // base whose auto_start is not the string "yes" fails validation. MORE is spliced in after a
    // comma only when non-empty, so Base(R"("n": 5)") gives {"auto_start": "yes", "init_job_map":
    // {"upstart": ["job"]}, "n": 5} and Base() gives the two keys alone.
    return R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]})" + (more.empty() ? "" : ", " + more) + "}";
}

TEST(ServiceCfgKeyedList, CustomIsReadMergedAndWrittenToTheRunTimeLayer)
{
    Scenario s;
    s.ServiceConfig("pkg", Base(R"("custom": ["hxm-upgrade", 5, "other", "hxm-upgrade"])"));
    Appliance a(s);
    // The fourth field pre-fills the caller's list before the read, so the first info starts from
    // an empty list and the second from [other]. The sequence then writes, reads back and finally
    // writes the NULL case.
    auto out = RunStore(a, {"info|pkg|0x080|", "info|pkg|0x080|other", "set-info|pkg|0x080|other",
                            "cat|/run/zoviservice/service/pkg.cfg", "stat|/run/zoviservice/service/pkg.cfg",
                            "info|pkg|0x080|", "set-info|pkg|0x080|", "layer|pkg|2", "info|pkg|0x080|",
                            "set-info|pkg|0x080|a,b", "set-info|pkg|0x080|NULL", "layer|pkg|2"});
    // The base list loses the number 5 and the repeated item: [hxm-upgrade,other]. With [other]
    // already in the list, the caller's items stay first and only new items are appended:
    // [other,hxm-upgrade]. The write lands in the run-time layer and replaces the base's list on
    // reading rather than merging with it. An empty list is still written as {"custom":[]} so that
    // it hides the base. A NULL list after a,b ends in the same empty list.
    EXPECT_EQ(out, (std::vector<std::string>{
                       "info: 0 [hxm-upgrade,other]",
                       "info: 0 [other,hxm-upgrade]",
                       "set-info: 0",
                       R"(cat: {\n  "custom":[\n    "other"\n  ]\n})",
                       "stat: file 0644 0:0",
                       "info: 0 [other]",
                       "set-info: 0",
                       R"(layer: {"custom":[]})",  // the base's list stays hidden
                       "info: 0 []",
                       "set-info: 0",
                       "set-info: 0",
                       R"(layer: {"custom":[]})",
                   }));
}

// Ids are compared whole: 0x003, which is 0x001 and 0x002 ORed, is refused for both reading and
// writing instead of yielding both lists. 0 is refused too.
TEST(ServiceCfgKeyedList, IdsAreMatchedExactlyNotAsMasks)
{
    Scenario s;
    s.ServiceConfig("svc", Base(R"("required_resource": {"volume": ["v"], "share": ["s"]})"));
    Appliance a(s);
    auto out = RunStore(a, {"info|svc|0x003|", "info|svc|0|", "set-info|svc|0x003|x", "info|svc|0x001|",
                            "info|svc|0x002|", "info|nosvc|0x080|", "ls|/usr/zovi/etc/zoviservice.override"});
    // In this scenario 0x001 reads the volume list and 0x002 the share list. An unknown service
    // fails without setting any error triple, and the refused write creates no override directory.
    EXPECT_EQ(out, (std::vector<std::string>{
                       "info: -1 [0x0D00 servicecfg_config_info_get] []",
                       "info: -1 [0x0D00 servicecfg_config_info_get] []",
                       "set-info: -1 [0x0D00 servicecfg_config_info_set]",
                       "info: 0 [v]",
                       "info: 0 [s]",
                       "info: -1 [0x0000 -] []",
                       "ls: missing",
                   }));
    EXPECT_TRUE(a.Logged("err", " service config for service [nosvc] is not exist"));
}

// For svc, id 0x001 writes to layer 1 and keeps its "keep" key. The new required_resource object
// there then hides the base's whole object, so 0x002 reads [] instead of the base's share list.
// For odd, the override's string required_resource makes 0x001 fail, while the write replaces that
// string with an object.
TEST(ServiceCfgKeyedList, AnOverrideListCreatesItsParentWhichHidesTheBasesWholeObject)
{
    Scenario s;
    s.ServiceConfig("svc", Base(R"("required_resource": {"share": ["s"], "custom": ["c"]})"))
        .ServiceConfig("svc", R"({"keep": 1})", 1)
        .ServiceConfig("odd", Base(R"("required_resource": {"share": ["s"]})"))
        .ServiceConfig("odd", R"({"required_resource": "x", "init_job_map": {"upstart": ["o"]}})", 1);
    Appliance a(s);
    auto out = RunStore(a, {"set-info|svc|0x001|v1,v2", "layer|svc|1", "info|svc|0x002|", "info|svc|0x001|",
                            "info|odd|0x001|", "info|odd|0x004|", "set-info|odd|0x002|s2", "layer|odd|1",
                            "stat|/usr/zovi/etc/zoviservice.override", "stat|/usr/zovi/etc/zoviservice.override/svc.cfg"});
    EXPECT_EQ(out, (std::vector<std::string>{
                       "set-info: 0",
                       R"(layer: {"keep":1,"required_resource":{"volume":["v1","v2"]}})",
                       "info: 0 []",
                       "info: 0 [v1,v2]",
                       "info: -1 [0x4000 servicecfg_config_info_get] []",
                       "info: 0 [o]",
                       "set-info: 0",
                       R"(layer: {"init_job_map":{"upstart":["o"]},"required_resource":{"share":["s2"]}})",
                       "stat: dir 0755 0:0",
                       "stat: file 0644 0:0",
                   }));
}

// A directory at the run-time path stops the write. The listing shows that neither a temporary
// file nor any other entry is left beside it.
TEST(ServiceCfgKeyedList, AListThatCannotBeWrittenLeavesTheLayerAsItWas)
{
    Scenario s;
    s.ServiceConfig("pkg", Base()).Dir("/run/zoviservice/service/pkg.cfg");
    Appliance a(s);
    auto out = RunStore(a, {"set-info|pkg|0x080|x", "ls|/run/zoviservice/service"});
    EXPECT_EQ(out, (std::vector<std::string>{"set-info: -1 [0x2800 servicecfg_root_object_set]", "ls: pkg.cfg"}));
}

// SIZE counts the terminating NUL, so 4 holds "yes" but 3 cuts it to "ye"; both return 1.
// "display" comes from layer 2, so the lookup reads the merged object. A missing key returns 0. A
// number or an object fails with a triple. An unknown service fails without one.
TEST(ServiceCfgStringValue, TopLevelStringsAreCopiedAndCutToTheBuffer)
{
    Scenario s;
    s.ServiceConfig("svc", Base(R"("is_package": "yes", "n": 5)")).ServiceConfig("svc", R"({"display": "Name"})", 2);
    Appliance a(s);
    auto out = RunStore(a, {"str|svc|is_package|4", "str|svc|is_package|3", "str|svc|display|32", "str|svc|missing|8",
                            "str|svc|n|8", "str|svc|init_job_map|8", "str|none|is_package|8"});
    EXPECT_EQ(out, (std::vector<std::string>{
                       "str: 1 \"yes\"",
                       "str: 1 \"ye\"",
                       "str: 1 \"Name\"",
                       "str: 0 \"\"",
                       "str: -1 [0x4000 servicecfg_string_value_get] \"\"",
                       "str: -1 [0x4000 servicecfg_string_value_get] \"\"",
                       "str: -1 [0x0000 -] \"\"",
                   }));
}

// Only the exact lowercase "yes" counts: case, a leading blank, a longer string, a number, an
// absent key and an absent service all give 0. "late" shows that the run-time layer's "yes" wins
// over the base's "no".
TEST(ServiceCfgIsPackage, OnlyExactlyYesInLowerCase)
{
    Scenario s;
    s.ServiceConfig("yes", Base(R"("is_package": "yes")"))
        .ServiceConfig("caps", Base(R"("is_package": "YES")"))
        .ServiceConfig("blank", Base(R"("is_package": " yes")"))
        .ServiceConfig("long", Base(R"("is_package": "yesyesyesyesyesyesyesyesyesyesyesyes")"))
        .ServiceConfig("number", Base(R"("is_package": 1)"))
        .ServiceConfig("absent", Base())
        .ServiceConfig("late", Base(R"("is_package": "no")"))
        .ServiceConfig("late", R"({"is_package": "yes"})", 2);
    Appliance a(s);
    auto out = RunStore(a, {"pkg|yes", "pkg|caps", "pkg|blank", "pkg|long", "pkg|number", "pkg|absent", "pkg|missing",
                            "pkg|late"});
    EXPECT_EQ(out, (std::vector<std::string>{"pkg: 1", "pkg: 0", "pkg: 0", "pkg: 0", "pkg: 0", "pkg: 0", "pkg: 0",
                                             "pkg: 1"}));
}

// What a failed update does: every add-on package service loses "hxm-upgrade" from its "custom"
// list, which then lives in its run-time layer; other services are left alone. Prints each
// package service's merged list afterwards.
APPLIANCE_PROBE(TakeOutHxmUpgrade)
{
    // Return codes 1 to 4 tell which store call failed, since the test sees only the exit status.
    SzList *services = VORLCListAlloc(512);
    if (ZOVIServiceEnum(&services) != 0)
        return 1;
    for (int i = 0; i < services->nItem; ++i) {
        const char *szService = VORLCListGet(services, i);
        if (!ZOVIServiceIsPackage(szService))
            continue;
        SzList *custom = VORLCListAlloc(512);
        // The read merges into whatever the list already holds, so it starts from a freshly
        // allocated, empty list.
        if (ZOVIServiceCfgConfigInfoGet(szService, SERVICE_CFG_KEY_CUSTOM, &custom) != 0)
            return 2;
        int index = VORLCListFind(custom, "hxm-upgrade");
        // A write happens only when the item was found. That is why pkgC, which never held it,
        // gets no run-time file.
        if (index >= 0) {
            VORLCListRemove(custom, index);
            if (ZOVIServiceCfgConfigInfoSet(szService, SERVICE_CFG_KEY_CUSTOM, custom) != 0)
                return 3;
        }
        // Emptying the list first makes the second read print only what the store now merges, not
        // items left over from the first read.
        VORLCListReset(custom);
        if (ZOVIServiceCfgConfigInfoGet(szService, SERVICE_CFG_KEY_CUSTOM, &custom) != 0)
            return 4;
        printf("%s:", szService);
        for (int j = 0; j < custom->nItem; ++j)
            printf(" %s", VORLCListGet(custom, j));
        printf("\n");
        VORLCListFree(custom);
    }
    VORLCListFree(services);
    return 0;
}

TEST(ServiceCfgKeyedList, AFailedUpdateTakesHxmUpgradeOutOfPackageServices)
{
    Scenario s;
    // The package services hold the item in different layers: pkgA in the base next to another
    // item, pkgB only in the run-time layer, pkgD in the base, and pkgE in the override. "system"
    // holds it too but is not a package.
    s.ServiceConfig("pkgA", Base(R"("is_package": "yes", "custom": ["hxm-upgrade", "keep"])"))
        .ServiceConfig("pkgB", Base(R"("is_package": "yes")"))
        .ServiceConfig("pkgB", R"({"custom": ["hxm-upgrade"], "state": "on"})", 2)
        .ServiceConfig("pkgC", Base(R"("is_package": "yes")"))
        .ServiceConfig("pkgD", Base(R"("is_package": "yes", "custom": ["hxm-upgrade"])"))
        .ServiceConfig("pkgE", Base(R"("is_package": "yes")"))
        .ServiceConfig("pkgE", R"({"custom": ["hxm-upgrade"]})", 1)
        .ServiceConfig("system", Base(R"("custom": ["hxm-upgrade"])"));
    Appliance a(s);
    a.Collect("/run/zoviservice/service").Collect("/usr/zovi/etc/zoviservice.d");
    ASSERT_EQ(a.Run(testsupport::Probe("TakeOutHxmUpgrade")), 0) << a.Stderr() << a.SyslogText();
    std::string out = a.ProbeStdout();
    // Each expected line is looked up anywhere in the output, so the order in which services are
    // enumerated does not matter.
    for (const char *line : {"pkgA: keep\n", "pkgB:\n", "pkgC:\n", "pkgD:\n", "pkgE:\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    EXPECT_EQ(a.Read("/run/zoviservice/service/pkgA.cfg"), "{\n  \"custom\":[\n    \"keep\"\n  ]\n}");
    // A list that no lower layer holds goes; one that a lower layer holds stays empty above it.
    EXPECT_EQ(a.Read("/run/zoviservice/service/pkgB.cfg"), "{\n  \"state\":\"on\"\n}");
    // pkgD and pkgE keep an empty list in the run-time layer, since the base or override below
    // still holds the item and would show through otherwise.
    EXPECT_EQ(a.Read("/run/zoviservice/service/pkgD.cfg"), "{\n  \"custom\":[\n  ]\n}");
    EXPECT_EQ(a.Read("/run/zoviservice/service/pkgE.cfg"), "{\n  \"custom\":[\n  ]\n}");
    EXPECT_FALSE(a.Has("/run/zoviservice/service/pkgC.cfg")) << "nothing to take out, nothing written";
    EXPECT_FALSE(a.Has("/run/zoviservice/service/system.cfg"));
    EXPECT_EQ(a.Read("/usr/zovi/etc/zoviservice.d/pkgA.cfg"),
              Base(R"("is_package": "yes", "custom": ["hxm-upgrade", "keep"])"))
        << "the base layer is never written";
}

TEST(ServiceCfgKeyedList, BadArgumentsFailBeforeAnyFileIsRead)
{
    SzList *list = VORLCListAlloc(512);
    SzList *none = nullptr;
    // A null service, a null out pointer and a pointer to a null list are each refused. Only the
    // code left by the last call is checked.
    EXPECT_EQ(ZOVIServiceCfgConfigInfoGet(nullptr, SERVICE_CFG_KEY_CUSTOM, &list), -1);
    EXPECT_EQ(ZOVIServiceCfgConfigInfoGet("svc", SERVICE_CFG_KEY_CUSTOM, nullptr), -1);
    EXPECT_EQ(ZOVIServiceCfgConfigInfoGet("svc", SERVICE_CFG_KEY_CUSTOM, &none), -1);
    EXPECT_EQ(VORLCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(ZOVIServiceCfgConfigInfoSet(nullptr, SERVICE_CFG_KEY_CUSTOM, list), -1);
    // An id the store does not know, here 0x200, is refused like a null service.
    EXPECT_EQ(ZOVIServiceCfgConfigInfoSet("svc", 0x200, list), -1);
    EXPECT_EQ(VORLCErrGet(), ERR_BAD_PARAMETERS);
    char buffer[8];
    EXPECT_EQ(ZOVIServiceCfgStringValueGet(nullptr, "k", buffer, sizeof buffer), -1);
    EXPECT_EQ(ZOVIServiceCfgStringValueGet("svc", nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(ZOVIServiceCfgStringValueGet("svc", "k", nullptr, sizeof buffer), -1);
    // A buffer size of 0 is refused, and the module reported is the string getter's own.
    EXPECT_EQ(ZOVIServiceCfgStringValueGet("svc", "k", buffer, 0), -1);
    EXPECT_EQ(VORLCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_STREQ(VORLCErrGetFile(), "servicecfg_string_value_get");
    EXPECT_EQ(ZOVIServiceCfgEnum(nullptr), -1);
    EXPECT_EQ(ZOVIServiceCfgEnum(&none), -1);
    EXPECT_STREQ(VORLCErrGetFile(), "servicecfg_enum");
    EXPECT_EQ(ZOVIServiceEnum(nullptr), -1);
    EXPECT_EQ(ZOVIServiceEnum(&none), -1);
    EXPECT_STREQ(VORLCErrGetFile(), "service_enum");
    EXPECT_EQ(VORLCErrGet(), ERR_BAD_PARAMETERS);
    VORLCListFree(list);
}

} // namespace
