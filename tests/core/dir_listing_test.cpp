/*
 * Tests directory enumeration into an SzList, single-line pattern matching, and collecting patch
 * file names into fixed 64-byte slots. The enumeration tests build a temporary directory holding
 * regular files, a "#" name, a subdirectory, a live and a dangling symlink and a FIFO. For each
 * flag combination they compare the returned count and the set of names. Lists are owned by a
 * unique_ptr that frees with VORLCListFree. Failure cases check the error code and module name
 * left in the error triple.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "support/temp_dir.h"
#include "vorlc/error.h"
#include "vorlc/file.h"
#include "vorlc/list.h"
#include "vorlc/system.h"

using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

using ListPtr = std::unique_ptr<SzList, decltype(&VORLCListFree)>;

// Copies the first nItem entries into a set, so comparisons ignore enumeration order and any
// duplicate collapses into one name.
std::set<std::string> Items(SzList *list)
{
    std::set<std::string> items;
    for (int i = 0; i < list->nItem; ++i)
        items.insert(VORLCListGet(list, i));
    return items;
}

// A directory of every kind of entry.
struct Tree {
    TempDir dir;
    Tree()
    {
        WriteFile(dir / "a.cfg", "x");
        WriteFile(dir / "B.CFG", "x");
        WriteFile(dir / "#hidden.cfg", "x");
        mkdir((dir / "sub.cfg").c_str(), 0755);
        symlink((dir / "a.cfg").c_str(), (dir / "link.cfg").c_str());
        // The target "missing" is never created, so this link resolves to nothing; no expected set
        // below contains it or fifo.cfg.
        symlink((dir / "missing").c_str(), (dir / "dangling.cfg").c_str());
        mkfifo((dir / "fifo.cfg").c_str(), 0644);
    }
};

TEST(FileEnumDir, ListsTheChosenKindsOnly)
{
    Tree tree;
    // With a null pattern "#hidden.cfg" is listed, but the empty pattern "" drops it, as
    // VORLCFileLineMatch does for "#comment". VORLC_ENUM_FILES counts the live link as a file.
    // Only the caseless suffix case picks up "B.CFG".
    struct Case {
        const char *pattern;
        int flags;
        std::set<std::string> names;
    } cases[] = {
        {nullptr, 0, {"a.cfg", "B.CFG", "#hidden.cfg", "sub.cfg", "link.cfg"}},
        {nullptr, VORLC_ENUM_FILES, {"a.cfg", "B.CFG", "#hidden.cfg", "link.cfg"}},
        {nullptr, VORLC_ENUM_DIRS, {"sub.cfg"}},
        {".cfg", VORLC_MATCH_SUFFIX | VORLC_ENUM_FILES, {"a.cfg", "link.cfg"}},  // "#..." never matches
        {".cfg", VORLC_MATCH_SUFFIX | VORLC_MATCH_CASELESS, {"a.cfg", "B.CFG", "sub.cfg", "link.cfg"}},
        {"", 0, {"a.cfg", "B.CFG", "sub.cfg", "link.cfg"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        // The call takes the address of a raw pointer and may leave a different list there.
        // Ownership is released for the call, and the unique_ptr takes back whatever pointer raw
        // holds afterwards.
        ListPtr list(VORLCListAlloc(512), &VORLCListFree);
        SzList *raw = list.release();
        int count = VORLCFileEnumDir(tree.dir.path().c_str(), c.pattern, &raw, c.flags);
        list.reset(raw);
        EXPECT_EQ(count, static_cast<int>(c.names.size()));
        EXPECT_EQ(Items(list.get()), c.names);
    }
}

TEST(FileEnumDir, CountsItemsAlreadyInTheList)
{
    TempDir dir;
    WriteFile(dir / "one", "");
    WriteFile(dir / "two", "");
    SzList *list = VORLCListAlloc(512);
    for (const char *item : {"x", "y", "z"})
        VORLCListAppend(&list, item);
    // The result is the list's total size: three preloaded items plus two directory entries give
    // 5, not 2.
    EXPECT_EQ(VORLCFileEnumDir(dir.path().c_str(), nullptr, &list, 0), 5);
    VORLCListFree(list);
}

TEST(FileEnumDir, RefusesBadArgumentsAndMissingDirectories)
{
    TempDir dir;
    SzList *list = VORLCListAlloc(512);
    SzList *none = nullptr;
    // Each bad argument returns -1: a null directory, a null list address, a null list and
    // negative flags. The code is checked after the first and the last of these.
    EXPECT_EQ(VORLCFileEnumDir(nullptr, nullptr, &list, 0), -1);
    EXPECT_EQ(VORLCErrGet(), 0x0D00);
    EXPECT_EQ(VORLCFileEnumDir(dir.path().c_str(), nullptr, nullptr, 0), -1);
    EXPECT_EQ(VORLCFileEnumDir(dir.path().c_str(), nullptr, &none, 0), -1);
    EXPECT_EQ(VORLCFileEnumDir(dir.path().c_str(), nullptr, &list, -1), -1);
    EXPECT_EQ(VORLCErrGet(), 0x0D00);
    // A missing directory sets a different code (0x0900) and names the module "file_enum_dir".
    EXPECT_EQ(VORLCFileEnumDir((dir / "missing").c_str(), nullptr, &list, 0), -1);
    EXPECT_EQ(VORLCErrGet(), 0x0900);
    EXPECT_STREQ(VORLCErrGetFile(), "file_enum_dir");
    VORLCListFree(list);
}

TEST(FileLineMatch, MatchesAsFlagsSay)
{
    struct Case {
        const char *text, *pattern;
        int flags, result;
    } cases[] = {
        {"abc.cfg", ".cfg", VORLC_MATCH_SUFFIX, 1},
        {"abc.cfg\n", ".cfg", VORLC_MATCH_SUFFIX, 1},
        {"abc", "abcd", VORLC_MATCH_SUFFIX, 0},
        {"abc.cfg", "abc", VORLC_MATCH_PREFIX, 1},
        {"xabc", "abc", VORLC_MATCH_PREFIX, 0},
        {"xabcx", "abc", 0, 1},
        {"xabcx", "abd", 0, 0},
        {"anything", "", 0, 1},
        {"#comment", "", 0, 0},
        {";comment", "c", 0, 0},
        {"readme.TXT", ".txt", VORLC_MATCH_CASELESS | VORLC_MATCH_SUFFIX, 1},
        {"readme.TXT", ".txt", VORLC_MATCH_SUFFIX, 0},
        // Upper-casing lengthens the sharp s to "SS": the copy is sized for it.
        {"straße", "STRASSE", VORLC_MATCH_CASELESS | VORLC_MATCH_PREFIX, 1},
        {"ßßßß", "SSSSSSSS", VORLC_MATCH_CASELESS, 1},
        {"a\xff", "A", VORLC_MATCH_CASELESS, 0},  // not UTF-8: the conversion fails
    };
    // The cases show the rules. A suffix match ignores a trailing newline. The empty pattern
    // matches anything except a line starting with "#", and a line starting with ";" never
    // matches. Caseless matching upper-cases a UTF-8 copy sized for growth. Bytes that are not
    // UTF-8 make it fail.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
        EXPECT_EQ(VORLCFileLineMatch(c.text, c.pattern, c.flags), c.result);
    }
    // A null text returns 0 and sets 0x0D00; negative flags also return 0.
    EXPECT_EQ(VORLCFileLineMatch(nullptr, "a", 0), 0);
    EXPECT_EQ(VORLCErrGet(), 0x0D00);
    EXPECT_EQ(VORLCFileLineMatch("a", "a", -1), 0);
}

// Of six regular files only "zImage" is reported. The other names, the "packages" directory and
// the symlink are left out.
TEST(SystemPatchFileGet, ListsPatchFilesButTheStagedOnes)
{
    TempDir dir;
    for (const char *name : {"zImage", "hda1.tgz", "checksum.zovi", "indexdb.txz", "zovihdpack_img.txz",
                             "RedBoot.msys"})
        WriteFile(dir / name, "x");
    mkdir((dir / "packages").c_str(), 0755);
    symlink("zImage", (dir / "link").c_str());  // a link is no regular file entry
    char slots[32][64];
    int count = -1;
    // The size is in bytes: sizeof(slots) is 32 × 64 = 2048, so 32 slots of 64 characters each.
    EXPECT_EQ(VORLCSystemPatchFileGet(dir.path().c_str(), slots[0], sizeof(slots), &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(slots[0], "zImage");
}

TEST(SystemPatchFileGet, StopsWhenTheSlotsRunOut)
{
    TempDir dir;
    for (const char *name : {"one", "two", "three"})
        WriteFile(dir / name, "x");
    char slots[3][64] = {};
    memset(slots[2], 'G', sizeof(slots[2]));  // guard slot beyond the 128 bytes given
    int count = -1;
    // 128 bytes hold two 64-byte slots for three files, so the call returns -7 with count 2 and
    // leaves the guard row unwritten.
    EXPECT_EQ(VORLCSystemPatchFileGet(dir.path().c_str(), slots[0], 128, &count), -7);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(slots[2][0], 'G');

    // A size that is no multiple of 64 never lets a name run past its end.
    count = -1;
    // 130 / 64 still gives two whole slots; the spare 2 bytes receive no part of a third name.
    EXPECT_EQ(VORLCSystemPatchFileGet(dir.path().c_str(), slots[0], 130, &count), -7);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(slots[2][0], 'G');
}

TEST(SystemPatchFileGet, LongNamesAndBadArguments)
{
    TempDir dir;
    WriteFile(dir / std::string(64, 'n'), "x");
    char slots[4][64];
    int count = -1;
    // A 64-character name needs 65 bytes with its terminator and fits no slot: -7 with count 0.
    EXPECT_EQ(VORLCSystemPatchFileGet(dir.path().c_str(), slots[0], sizeof(slots), &count), -7);
    EXPECT_EQ(count, 0);
    // A null directory, zero size, null slots or null count each return -1; a missing directory
    // returns -5 instead.
    EXPECT_EQ(VORLCSystemPatchFileGet(nullptr, slots[0], sizeof(slots), &count), -1);
    EXPECT_EQ(VORLCSystemPatchFileGet(dir.path().c_str(), slots[0], 0, &count), -1);
    EXPECT_EQ(VORLCSystemPatchFileGet(dir.path().c_str(), nullptr, 64, &count), -1);
    EXPECT_EQ(VORLCSystemPatchFileGet(dir.path().c_str(), slots[0], 64, nullptr), -1);
    EXPECT_EQ(VORLCSystemPatchFileGet((dir / "missing").c_str(), slots[0], 64, &count), -5);
}

} // namespace
