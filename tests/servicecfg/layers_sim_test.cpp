// Reading and writing the layer files of services on their real paths, inside the appliance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_probe.h"
#include "support/appliance.h"

using servicecfgtest::RunStore;
using testsupport::Appliance;
using testsupport::Scenario;

namespace {

// kBasePlain is json-c's plain text of kBase with its key order kept, which is the form the store
// probe prints.
constexpr const char *kBase = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}})";
constexpr const char *kBasePlain = R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})";

// Layers 1 and 2 read as empty objects even though their files do not exist. Reading any layer
// creates neither the override nor the run-time directory.
TEST(ServiceCfgLayers, ABaseFileAloneReadsAsItselfAndCreatesNothing)
{
    Scenario s;
    s.ServiceConfig("plain", kBase);
    Appliance a(s);
    auto out = RunStore(a, {"merged|plain", "layer|plain|0", "layer|plain|1", "layer|plain|2",
                            "ls|/usr/zovi/etc/zoviservice.override", "ls|/run/zoviservice"});
    EXPECT_EQ(out, (std::vector<std::string>{
                       std::string("merged: ") + kBasePlain,
                       std::string("layer: ") + kBasePlain,
                       "layer: {}",
                       "layer: {}",
                       "ls: missing",
                       "ls: missing",
                   }));
}

// Layers merge by top-level key only: the override's required_resource replaces the base's object
// instead of merging into it. A key that a higher layer sets ends up after the base's untouched
// keys, in the order the layers apply it, so "a" from layer 2 comes last.
TEST(ServiceCfgLayers, RunTimeWinsOverOverrideWhichWinsOverBaseKeyByKey)
{
    Scenario s;
    s.ServiceConfig("mix", R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}, "a": 1, "b": [1],
                               "required_resource": {"share": ["s"], "custom": ["c"]}})")
        .ServiceConfig("mix", R"({"b": [2], "required_resource": {"volume": ["v"]}})", 1)
        .ServiceConfig("mix", R"({"a": 3})", 2);
    Appliance a(s);
    auto out = RunStore(a, {"merged|mix"});
    EXPECT_EQ(out, std::vector<std::string>{R"(merged: {"auto_start":"yes","init_job_map":{"upstart":["job"]},)"
                                            R"("b":[2],"required_resource":{"volume":["v"]},"a":3})"});
}

// An override that parses but is not an object ("[1]") is deleted and logged, and layer 2 still
// applies above it. One that does not parse ("{") stays on disk and is skipped. The run-time
// string "text" is deleted, so layer 2 then reads {}.
TEST(ServiceCfgLayers, AnOverrideOfTheWrongKindIsDeletedButAnUnparsableOneStays)
{
    Scenario s;
    s.ServiceConfig("arr", kBase).ServiceConfig("arr", "[1]", 1).ServiceConfig("arr", R"({"r": 1})", 2);
    s.ServiceConfig("brace", kBase).ServiceConfig("brace", "{", 1).ServiceConfig("brace", "\"text\"", 2);
    Appliance a(s);
    auto out = RunStore(a, {"merged|arr", "stat|/usr/zovi/etc/zoviservice.override/arr.cfg", "merged|brace",
                            "cat|/usr/zovi/etc/zoviservice.override/brace.cfg",
                            "stat|/run/zoviservice/service/brace.cfg", "layer|brace|2"});
    EXPECT_EQ(out, (std::vector<std::string>{
                       std::string(R"(merged: {"auto_start":"yes","init_job_map":{"upstart":["job"]},"r":1})"),
                       "stat: missing",
                       std::string("merged: ") + kBasePlain,
                       "cat: {",
                       "stat: missing",
                       "layer: {}",
                   }));
    EXPECT_TRUE(a.Logged("err", "servicecfg_root_object_get:"));
    EXPECT_TRUE(a.Logged("err", " Incorrect object format on service [arr] type [1] config, remove file "
                                "[/usr/zovi/etc/zoviservice.override/arr.cfg]"));
    EXPECT_TRUE(a.Logged("err", " Incorrect object format on service [brace] type [2] config, remove file "
                                "[/run/zoviservice/service/brace.cfg]"));
}

// A base that is an array fails without setting a triple and its file is kept. A non-string
// auto_start and an unparsable base both fail in validation. An override without a base fails the
// merged read, though that layer alone still reads. An empty service name fails while building the
// path, even with type 7.
TEST(ServiceCfgLayers, ABaseFileThatIsMissingOfTheWrongKindOrInvalidFailsTheRead)
{
    Scenario s;
    s.ServiceConfig("basearr", "[1]")
        .ServiceConfig("invalid", R"({"auto_start": true, "init_job_map": {"upstart": ["job"]}})")
        .ServiceConfig("basebrace", "{")
        .ServiceConfig("nobase", R"({"a": 1})", 1);
    Appliance a(s);
    auto out = RunStore(a, {"merged|basearr", "stat|/usr/zovi/etc/zoviservice.d/basearr.cfg", "merged|invalid",
                            "merged|basebrace", "merged|nobase", "layer|nobase|1", "layer||7"});
    EXPECT_EQ(out, (std::vector<std::string>{
                       "merged: NULL [0x0000 -]",
                       "stat: file 0644 0:0",
                       "merged: NULL [0x4000 servicecfg_validate]",
                       "merged: NULL [0x4000 servicecfg_validate]",
                       "merged: NULL [0x0000 -]",
                       R"(layer: {"a":1})",
                       "layer: NULL [0x0D00 servicecfg_config_path_get]",
                   }));
    EXPECT_TRUE(a.Logged("err", " Incorrect object format on service [basearr]"));
    EXPECT_TRUE(a.Logged("err", " Failed to validate service file [/usr/zovi/etc/zoviservice.d/invalid.cfg]"));
    EXPECT_TRUE(a.Logged("err", " [/usr/zovi/etc/zoviservice.d/basebrace.cfg] is not a json format file."));
    EXPECT_TRUE(a.Logged("err", " Failed to validate service file [/usr/zovi/etc/zoviservice.d/basebrace.cfg]"));
    EXPECT_TRUE(a.Logged("err", " service config for service [nobase] is not exist"));
    EXPECT_TRUE(a.Logged("err", " Fail to get config for service []"));
}

// The first run-time write creates /run/zoviservice and its service directory with mode 0755 and
// root ownership, and the merged read then shows the new key after the base's.
TEST(ServiceCfgLayers, WritingTheRunTimeLayerCreatesItsDirectories)
{
    Scenario s;
    s.ServiceConfig("plain", kBase);
    Appliance a(s);
    auto out = RunStore(a, {"set-layer|plain|2|{\"x\": [\"y\"]}", "stat|/run/zoviservice", "stat|/run/zoviservice/service",
                            "stat|/run/zoviservice/service/plain.cfg", "ls|/run/zoviservice/service",
                            "cat|/run/zoviservice/service/plain.cfg", "merged|plain"});
    EXPECT_EQ(out, (std::vector<std::string>{
                       "set-layer: 0",
                       "stat: dir 0755 0:0",
                       "stat: dir 0755 0:0",
                       "stat: file 0644 0:0",
                       "ls: plain.cfg",
                       R"(cat: {\n  "x":[\n    "y"\n  ]\n})",
                       R"(merged: {"auto_start":"yes","init_job_map":{"upstart":["job"]},"x":["y"]})",
                   }));
}

// A non-empty directory at the target path makes the final rename fail. The listing proves the
// temporary file was removed, and no base config is needed to reach that step.
TEST(ServiceCfgLayers, AFailedWriteLeavesNoTemporaryFileBesideTheTarget)
{
    Scenario s;
    s.Dir("/run/zoviservice/service/blocked.cfg").File("/run/zoviservice/service/blocked.cfg/keep", "k");
    Appliance a(s);
    auto out = RunStore(a, {"set-layer|blocked|2|{}", "ls|/run/zoviservice/service"});
    EXPECT_EQ(out, (std::vector<std::string>{"set-layer: -1 [0x2800 servicecfg_root_object_set]", "ls: blocked.cfg"}));
}

} // namespace
