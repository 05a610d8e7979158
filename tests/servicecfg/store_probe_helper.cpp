// The probe that runs store calls inside the appliance, where the configuration files have their
// real paths. Each argument is one operation, its fields separated by "|"; each prints one line
// "op: result" (a failure with the triple it left, as "-1 [0x0D00 module]", "[0x0000 -]" for none).
#include <dirent.h>
#include <json-c/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "store_probe.h"
#include "support/appliance.h"
#include "vorlc/error.h"
#include "vorlc/list.h"
#include "vorlc/servicecfg.h"

namespace {

// std::getline drops an empty last field, so "info|pkg|0x080|" gives three fields, and arg() then
// returns "" for the fourth. "layer||7" keeps its empty middle field.
std::vector<std::string> Fields(const std::string &op)
{
    std::vector<std::string> fields;
    std::stringstream ss(op);
    for (std::string field; std::getline(ss, field, '|');)
        fields.push_back(field);
    return fields;
}

// Prints "-" when no module is set, so after the reset in the probe a call that left no error
// shows as [0x0000 -].
std::string Triple()
{
    char text[128];
    std::snprintf(text, sizeof text, "[0x%04X %s]", VORLCErrGet(), VORLCErrGetFile() ? VORLCErrGetFile() : "-");
    return text;
}

std::string Result(int result)
{
    // Only negative results carry the triple; 0 and 1 print bare.
    return result < 0 ? std::to_string(result) + " " + Triple() : std::to_string(result);
}

// Takes ownership of OBJ and releases it after printing, so callers pass the store's result
// straight in.
std::string Json(json_object *obj)
{
    if (!obj)
        return "NULL " + Triple();
    std::string text = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
    json_object_put(obj);
    return text;
}

std::string Items(SzList *list)
{
    std::string text = "[";
    // A null list prints as "[]".
    for (int i = 0; list && i < list->nItem; ++i)
        text += std::string(i ? "," : "") + VORLCListGet(list, i);
    return text + "]";
}

// An empty ITEMS string gives an empty list, because getline yields no field; "a,b" gives two
// items.
SzList *MakeList(const std::string &items)
{
    SzList *list = VORLCListAlloc(512);
    std::stringstream ss(items);
    for (std::string item; std::getline(ss, item, ',');)
        VORLCListAppend(&list, item.c_str());
    return list;
}

std::string Stat(const std::string &path)
{
    struct stat st;
    // lstat is used so that a symbolic link reports "other" instead of its target's kind.
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    char text[64];
    std::snprintf(text, sizeof text, "%s %04o %u:%u", S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other",
                  static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_gid));
    return text;
}

// Names are sorted and joined by single spaces. An empty directory prints "" and one that cannot
// be opened prints "missing".
std::string Listing(const std::string &path)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(path.c_str())) {
        while (dirent *entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        closedir(dir);
    } else
        return "missing";
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto &name : names)
        text += (text.empty() ? "" : " ") + name;
    return text;
}

std::string RunOne(const std::vector<std::string> &f)
{
    const std::string &op = f[0];
    auto arg = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
    // Base 0 lets the ids be written in hex, as in "0x080", and the layer types in decimal.
    auto number = [&](size_t i) { return static_cast<int>(std::stol(arg(i), nullptr, 0)); };
    if (op == "layer")
        return Json(ZOVIServiceCfgRootObjectGetByType(arg(1).c_str(), number(2)));
    if (op == "merged")
        return Json(ZOVIServiceCfgRootObjectGet(arg(1).c_str()));
    if (op == "set-layer") {
        // An unparsable JSON field gives a null object, which goes to the store unchanged. The
        // store does not keep the object, so it is released here either way.
        json_object *obj = json_tokener_parse(arg(3).c_str());
        int result = ZOVIServiceCfgRootObjectSet(arg(1).c_str(), obj, number(2));
        json_object_put(obj);
        return Result(result);
    }
    if (op == "enum" || op == "services") {
        SzList *list = VORLCListAlloc(512);
        int result = op == "enum" ? ZOVIServiceCfgEnum(&list) : ZOVIServiceEnum(&list);
        std::string text = Result(result) + " " + Items(list);
        VORLCListFree(list);
        return text;
    }
    if (op == "info") {
        // The list is pre-filled from ITEMS so that tests can see how a read merges into existing
        // items.
        SzList *list = MakeList(arg(3));
        int result = ZOVIServiceCfgConfigInfoGet(arg(1).c_str(), static_cast<SERVICE_CFG_KEY>(number(2)), &list);
        std::string text = Result(result) + " " + Items(list);
        VORLCListFree(list);
        return text;
    }
    if (op == "set-info") {
        // The literal "NULL" passes no list at all, so the store's handling of a missing list can
        // be tested.
        SzList *list = arg(3) == "NULL" ? nullptr : MakeList(arg(3));
        int result = ZOVIServiceCfgConfigInfoSet(arg(1).c_str(), static_cast<SERVICE_CFG_KEY>(number(2)), list);
        VORLCListFree(list);
        return Result(result);
    }
    if (op == "str") {
        // One extra zeroed byte keeps the printed text terminated even if the store fills all SIZE
        // bytes it is given.
        std::vector<char> buffer(static_cast<size_t>(number(3)) + 1, '\0');
        int result = ZOVIServiceCfgStringValueGet(arg(1).c_str(), arg(2).c_str(), buffer.data(), number(3));
        return Result(result) + " \"" + buffer.data() + "\"";
    }
    if (op == "pkg")
        return std::to_string(ZOVIServiceIsPackage(arg(1).c_str()));
    if (op == "stat")
        return Stat(arg(1));
    if (op == "ls")
        return Listing(arg(1));
    if (op == "cat") {
        FILE *fp = std::fopen(arg(1).c_str(), "r");
        if (!fp)
            return "missing";
        std::string text;
        // One output line per operation: line ends show as "\n".
        for (int c; (c = std::fgetc(fp)) != EOF;)
            text += c == '\n' ? std::string("\\n") : std::string(1, static_cast<char>(c));
        std::fclose(fp);
        return text;
    }
    return "unknown operation";
}

} // namespace

APPLIANCE_PROBE(Store)
{
    for (const auto &op : args) {
        auto fields = Fields(op);
        // Clearing the triple before each operation keeps an earlier failure from showing in a
        // later line.
        VORLCErrSet(0, nullptr, 0);  // each operation shows only the triple it left itself
        std::printf("%s: %s\n", fields.empty() ? "" : fields[0].c_str(), fields.empty() ? "" : RunOne(fields).c_str());
    }
    return 0;
}

namespace servicecfgtest {

// A probe that exits non-zero yields the single line "probe failed:" followed by its stderr.
std::vector<std::string> RunStore(testsupport::Appliance &a, const std::vector<std::string> &ops)
{
    std::vector<std::string> lines;
    if (a.Run(testsupport::Probe("Store", ops)) != 0) {
        lines.push_back("probe failed: " + a.Stderr());
        return lines;
    }
    std::stringstream ss(a.Stdout());
    for (std::string line; std::getline(ss, line);)
        if (!line.starts_with("Running main()"))
            lines.push_back(line);
    return lines;
}

} // namespace servicecfgtest
