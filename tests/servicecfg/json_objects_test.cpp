// The store's work on objects and names that needs no configuration file: layer paths, the
// shallow merge, arrays into string lists, and the key table.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

#include "servicecfg_test_util.h"
#include "support/child_syslog.h"
#include "vorlc/error.h"
#include "vorlc/list.h"
#include "vorlc/servicecfg.h"

using servicecfgtest::ErrLines;
using testsupport::RunInChild;

namespace {

// The compact form has no spaces, so tests can compare exact text, including key order.
std::string Plain(json_object *obj)
{
    return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
}

// Joins the first nItem entries with commas, for example "kept,b".
std::string Items(SzList *list)
{
    std::string text;
    for (int i = 0; i < list->nItem; ++i)
        text += std::string(i ? "," : "") + VORLCListGet(list, i);
    return text;
}

// Layer 0 is the base directory, 1 is the override directory and 2 is the runtime directory. An
// empty service name still yields a path ending in "/.cfg".
TEST(ServiceCfgPath, EachLayerHasItsDirectory)
{
    char szPath[4095];
    ASSERT_EQ(ZOVIServiceCfgConfigPathGet(0, "hxm-upgrade", szPath, sizeof szPath), 0);
    EXPECT_STREQ(szPath, "/usr/zovi/etc/zoviservice.d/hxm-upgrade.cfg");
    ASSERT_EQ(ZOVIServiceCfgConfigPathGet(1, "a", szPath, sizeof szPath), 0);
    EXPECT_STREQ(szPath, "/usr/zovi/etc/zoviservice.override/a.cfg");
    ASSERT_EQ(ZOVIServiceCfgConfigPathGet(2, "", szPath, sizeof szPath), 0);
    EXPECT_STREQ(szPath, "/run/zoviservice/service/.cfg");
    // Like snprintf, a short buffer gets the path cut.
    char small[10];
    // Still returns 0 when the path is cut. The 10-byte buffer holds 9 characters plus the
    // terminator, which gives "/run/zovi".
    ASSERT_EQ(ZOVIServiceCfgConfigPathGet(2, "svc", small, sizeof small), 0);
    EXPECT_STREQ(small, "/run/zovi");
}

TEST(ServiceCfgPath, BadArgumentsAndLayers)
{
    // The calls run in a child process. Whatever it writes to out comes back as r.output, and the
    // error messages it emits are read back through ErrLines.
    auto r = RunInChild([](std::string &out) {
        // The sentinel text shows that no failing call writes into the buffer.
        char szPath[64] = "untouched";
        auto note = [&](int result) {
            out += std::to_string(result) + " " + std::to_string(VORLCErrGet()) + " " + szPath + "\n";
        };
        // Each of the five calls returns -1 and leaves the same error code behind.
        note(ZOVIServiceCfgConfigPathGet(0, nullptr, szPath, sizeof szPath));
        note(ZOVIServiceCfgConfigPathGet(0, "s", nullptr, sizeof szPath));
        note(ZOVIServiceCfgConfigPathGet(0, "s", szPath, 0));
        note(ZOVIServiceCfgConfigPathGet(3, "s", szPath, sizeof szPath));
        note(ZOVIServiceCfgConfigPathGet(-1, "s", szPath, sizeof szPath));
        return 0;
    });
    EXPECT_EQ(r.output, "-1 3328 untouched\n-1 3328 untouched\n-1 3328 untouched\n-1 3328 untouched\n"
                        "-1 3328 untouched\n");
    EXPECT_EQ(ErrLines(r), (std::vector<std::string>{
                               "servicecfg_config_path_get Invaild Argument (((void *)0) != szServ)=[0]\n",
                               "servicecfg_config_path_get Invaild Argument (((void *)0) != szPath)=[0]\n",
                               "servicecfg_config_path_get Invaild Argument (0 < cbPath)=[0]\n",
                           }))
        << "a layer outside 0..2 is refused without a message";
}

// ZOVIServiceCfgObjectMerge(source, target) replaces each top-level key of target with the one
// from source. A nested object such as "r" is swapped whole, so "share" and "custom" are lost.
// Runtime is merged last, so its "a":3 wins over base's 1.
TEST(ServiceCfgMerge, LaterLayersReplaceTopLevelKeysWhole)
{
    json_object *base = json_tokener_parse(R"({"a": 1, "b": [1], "r": {"share": ["s"], "custom": ["c"]}})");
    json_object *override = json_tokener_parse(R"({"b": [2], "r": {"volume": ["v"]}, "new": "n"})");
    json_object *runtime = json_tokener_parse(R"({"a": 3})");
    ZOVIServiceCfgObjectMerge(override, base);
    ZOVIServiceCfgObjectMerge(runtime, base);
    // A replaced key is deleted and added anew, so it moves to the end.
    EXPECT_EQ(Plain(base), R"({"b":[2],"r":{"volume":["v"]},"new":"n","a":3})");
    // The source keeps its own reference: releasing it leaves the target whole.
    json_object_put(override);
    json_object_put(runtime);
    EXPECT_EQ(Plain(base), R"({"b":[2],"r":{"volume":["v"]},"new":"n","a":3})");
    json_object_put(base);
}

// A null object, an array as either argument, or the same object twice leaves both objects as they
// were.
TEST(ServiceCfgMerge, NothingHappensWithoutTwoDistinctObjects)
{
    json_object *target = json_tokener_parse(R"({"a": 1})");
    json_object *array = json_tokener_parse(R"([{"a": 2}])");
    ZOVIServiceCfgObjectMerge(nullptr, target);
    ZOVIServiceCfgObjectMerge(target, nullptr);
    ZOVIServiceCfgObjectMerge(array, target);
    ZOVIServiceCfgObjectMerge(target, array);
    ZOVIServiceCfgObjectMerge(target, target);
    EXPECT_EQ(Plain(target), R"({"a":1})");
    EXPECT_EQ(Plain(array), R"([{"a":2}])");
    json_object_put(target);
    json_object_put(array);
}

// Only string elements are appended, and only if no equal item is already in the list. In
// "custom", 7, null and the object are skipped, the second "hxm-upgrade" and "kept" are already
// present, and the count returned is 4 for kept, hxm-upgrade, b and a.
TEST(ServiceCfgListFromArray, StringsAreAddedOnceInArrayOrder)
{
    json_object *obj = json_tokener_parse(
        R"({"custom": ["hxm-upgrade", 7, "b", "hxm-upgrade", null, {"x": 1}, "a", "kept"], "text": "a", "empty": []})");
    SzList *list = VORLCListAlloc(512);
    VORLCListAppend(&list, "kept");
    EXPECT_EQ(ZOVIServiceCfgListGetFromArray(obj, "custom", &list), 4);
    EXPECT_EQ(Items(list), "kept,hxm-upgrade,b,a");
    // An absent key, a value that is no array and an empty array add nothing.
    EXPECT_EQ(ZOVIServiceCfgListGetFromArray(obj, "missing", &list), 0);
    EXPECT_EQ(ZOVIServiceCfgListGetFromArray(obj, "text", &list), 0);
    EXPECT_EQ(ZOVIServiceCfgListGetFromArray(obj, "empty", &list), 4);
    EXPECT_EQ(Items(list), "kept,hxm-upgrade,b,a");

    // A list pointer that holds null is refused just like a null argument.
    SzList *none = nullptr;
    EXPECT_EQ(ZOVIServiceCfgListGetFromArray(obj, "custom", &none), -1);
    // All four refused calls below also return -1.
    EXPECT_EQ(VORLCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(ZOVIServiceCfgListGetFromArray(obj, "custom", nullptr), -1);
    EXPECT_EQ(ZOVIServiceCfgListGetFromArray(obj, nullptr, &list), -1);
    EXPECT_EQ(ZOVIServiceCfgListGetFromArray(nullptr, "custom", &list), -1);
    VORLCListFree(list);
    json_object_put(obj);
}

TEST(ServiceCfgKeyTable, NineListKeysWithTheirLayers)
{
    std::vector<std::string> rows;
    // The table ends at the first entry whose key is null. Entries with no parent are top-level
    // keys and print as "-".
    for (const SERVICE_CFG_KEY_ENTRY *row = ZOVIServiceCfgKeyTableGet(); row->key; ++row) {
        char text[96];
        std::snprintf(text, sizeof text, "0x%03X %s/%s %d", row->id, row->parent ? row->parent : "-", row->key, row->type);
        rows.push_back(text);
    }
    // Each id is a single distinct bit, but the table is not ordered by id: custom (0x080) comes
    // third, and it is the only entry with type 2.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "0x001 required_resource/volume 1",
                        "0x002 required_resource/share 1",
                        "0x080 -/custom 2",
                        "0x004 init_job_map/upstart 1",
                        "0x008 init_job_map/sysv 1",
                        "0x010 -/required_zoviservice 1",
                        "0x020 -/conflict_zoviservice 1",
                        "0x040 -/firewall_section_map 1",
                        "0x100 -/request_service 1",
                    }));
}

} // namespace
