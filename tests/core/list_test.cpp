/*
 * Tests a list kept in one memory block: a header, then the item pointer slots, then free space,
 * then the item strings packed down to the block's end, with cbFree as the gap between slots and
 * strings. The tests cover the minimum size, insertion with doubling growth, gap filling, sorted
 * insertion and binary search, removal, expansion, reset, and joining the items into a buffer.
 * They also check that bad arguments are refused with an error code and a module name, read back
 * through VORLCErrGet and VORLCErrGetFile. Any call that may grow the list gets &l.p, because
 * growth replaces the block and ListHolder must free the latest one.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "internal/list_block.h"
#include "support/private_mounts.h"
#include "vorlc/error.h"
#include "vorlc/list.h"

namespace {

// Size of the list header; a new block's cbFree is cbSize minus this, so the pointer slots start
// right after it.
constexpr int kHeader = static_cast<int>(sizeof(SzList));
// Each stored item costs one pointer slot plus its text and NUL; the cbFree arithmetic below is
// built from this and kHeader.
constexpr int kPtr = static_cast<int>(sizeof(char *));

// Owns a list for a test; the list may move, so tests pass &l.p where it may grow.
struct ListHolder {
    // Replaced by calls that grow the block, so the destructor frees whichever block is current.
    SzList *p;
    // Sizes below 512 are raised to 512, as the first test shows.
    explicit ListHolder(int size) : p(VORLCListAlloc(size)) {}
    ~ListHolder() { VORLCListFree(p); }
};

// Copies each item's text through VORLCListGet, so lists compare by content and a gap shows as "".
std::vector<std::string> Items(SzList *list)
{
    std::vector<std::string> out;
    for (int i = 0; i < list->nItem; ++i)
        out.emplace_back(VORLCListGet(list, i));
    return out;
}

// The block's bookkeeping: free space lies exactly between the item pointers and the strings,
// the shared empty string is the block's NUL last byte, and every item points into the block.
void ExpectConsistent(SzList *list)
{
    char *base = reinterpret_cast<char *>(list);
    char *end = base + list->cbSize;
    // First byte past the nItem pointer slots, where free space begins.
    char *itemsEnd = reinterpret_cast<char *>(vorlc::ListItems(list) + list->nItem);
    EXPECT_EQ(list->pszEmpty, end - 1);
    EXPECT_EQ(*list->pszEmpty, '\0');
    EXPECT_EQ(list->cbFree, list->pszTop - itemsEnd);
    for (int i = 0; i < list->nItem; ++i) {
        char *item = vorlc::ListItems(list)[i];
        // Gap items pass this check too: they point at pszEmpty, the block's last byte, which the
        // last stored text's NUL also occupies.
        EXPECT_TRUE(item >= list->pszTop && item < end) << "item " << i;
    }
}

// Checks the code and module name that the library recorded for the most recent failure.
void ExpectTriple(int code, const char *module)
{
    EXPECT_EQ(VORLCErrGet(), code);
    EXPECT_STREQ(VORLCErrGetFile(), module);
}

} // namespace

// Zero, negative and small sizes all become 512; 512 itself is kept, and 1000 is used as given
// rather than rounded up.
TEST(ListAlloc, SmallSizesBecomeTheMinimumBlock)
{
    for (int size : {0, -5, 100, 512}) {
        ListHolder l(size);
        ASSERT_NE(l.p, nullptr);
        EXPECT_EQ(l.p->cbSize, 512) << size;
        EXPECT_EQ(l.p->cbFree, 512 - kHeader);
        EXPECT_EQ(l.p->nItem, 0);
        EXPECT_EQ(l.p->sortType, SZLIST_SORT_NONE);
        // The string area starts empty: pszTop is the block's end.
        EXPECT_EQ(l.p->pszTop, reinterpret_cast<char *>(l.p) + 512);
        ExpectConsistent(l.p);
    }
    ListHolder big(1000);
    EXPECT_EQ(big.p->cbSize, 1000);
    EXPECT_EQ(big.p->cbFree, 1000 - kHeader);
}

// On a 64-bit build, "item-0".."item-9" cost 8+7 bytes each and "item-10".."item-99" 8+8, 1590
// bytes in all plus the header: too much for 1024, so the block doubles twice and never skips a
// size.
TEST(ListInsert, AppendsInOrderAndDoublesTheBlockWhenFull)
{
    ListHolder l(0);
    std::vector<std::string> expected;
    std::vector<int> sizes = {512};
    for (int i = 0; i < 100; ++i) {
        std::string text = "item-" + std::to_string(i);
        // The returned index is the new item's position, which for an append is the old count.
        ASSERT_EQ(VORLCListAppend(&l.p, text.c_str()), i);
        expected.push_back(text);
        // Records each distinct block size in the order it appears.
        if (l.p->cbSize != sizes.back())
            sizes.push_back(l.p->cbSize);
    }
    EXPECT_EQ(Items(l.p), expected);
    EXPECT_EQ(sizes, (std::vector<int>{512, 1024, 2048}));
    ExpectConsistent(l.p);
}

// The 3001-byte text does not fit in 1024 or 2048, so one append doubles three times to reach
// 4096.
TEST(ListInsert, OneLargeTextDoublesSeveralTimes)
{
    ListHolder l(512);
    ASSERT_EQ(VORLCListAppend(&l.p, "first"), 0);
    std::string big(3000, 'x');
    ASSERT_EQ(VORLCListAppend(&l.p, big.c_str()), 1);
    EXPECT_EQ(l.p->cbSize, 4096);
    // Header, two slots, "first" with its NUL (6) and the large text with its NUL (3001).
    EXPECT_EQ(l.p->cbFree, 4096 - kHeader - 2 * kPtr - 6 - 3001);
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{"first", big}));
    ExpectConsistent(l.p);
}

// Prepend returns index 0 and shifts "b" up; inserting at 2 moves "d" to index 3.
TEST(ListInsert, PrependAndInsertInTheMiddleShiftTheItems)
{
    ListHolder l(0);
    ASSERT_EQ(VORLCListAppend(&l.p, "b"), 0);
    ASSERT_EQ(VORLCListPrepend(&l.p, "a"), 0);
    ASSERT_EQ(VORLCListAppend(&l.p, "d"), 2);
    ASSERT_EQ(VORLCListInsert(&l.p, 2, "c"), 2);
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{"a", "b", "c", "d"}));
    // Four slots and four one-letter texts of 2 bytes each.
    EXPECT_EQ(l.p->cbFree, 512 - kHeader - 4 * kPtr - 4 * 2);
    ExpectConsistent(l.p);
}

// Inserting at 3 into an empty list creates items 0 to 2 as gaps; each costs one slot and no
// string bytes.
TEST(ListInsert, AnIndexPastTheEndFillsTheGapWithEmptyItems)
{
    ListHolder l(0);
    ASSERT_EQ(VORLCListInsert(&l.p, 3, "three"), 3);
    EXPECT_EQ(l.p->nItem, 4);
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{"", "", "", "three"}));
    // A gap is the pszEmpty pointer itself, not a copy of an empty string.
    EXPECT_EQ(VORLCListGet(l.p, 1), l.p->pszEmpty);
    // 6 is "three" with its NUL; the gaps add only their slots.
    EXPECT_EQ(l.p->cbFree, 512 - kHeader - 4 * kPtr - 6);
    ExpectConsistent(l.p);

    // A gap never matches, not even an empty text; a stored text does.
    EXPECT_EQ(VORLCListFind(l.p, ""), -1);
    EXPECT_EQ(VORLCListFind(l.p, "three"), 3);
    EXPECT_EQ(VORLCListFind(l.p, "four"), -1);
}

TEST(ListInsert, AnItemOfTheSameListCanBeAppendedWhileTheBlockGrows)
{
    ListHolder l(0);
    // Two copies take 2*(201+kPtr) bytes, which still leaves room in 512; the third does not fit,
    // so its source lies in the block that growth replaces, and the test checks that the text
    // still arrives intact.
    std::string first(200, 'a');
    ASSERT_EQ(VORLCListAppend(&l.p, first.c_str()), 0);
    // Fits: the copy lands in the same block.
    ASSERT_EQ(VORLCListAppend(&l.p, VORLCListGet(l.p, 0)), 1);
    ASSERT_EQ(l.p->cbSize, 512);
    // Does not fit: the text lies in the block that the growth replaces.
    ASSERT_EQ(VORLCListAppend(&l.p, VORLCListGet(l.p, 1)), 2);
    EXPECT_EQ(l.p->cbSize, 1024);
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{first, first, first}));
    ExpectConsistent(l.p);
}

TEST(ListInsert, AnIndexBeyondTheLargestListFailsWithoutTouchingTheList)
{
    ListHolder l(0);
    ASSERT_EQ(VORLCListAppend(&l.p, "kept"), 0);
    SzList *before = l.p;
    // Each index needs a slot array of roughly INT_MAX bytes or more, which an int block size
    // cannot hold.
    for (int index : {INT_MAX, INT_MAX / kPtr}) {
        EXPECT_EQ(VORLCListInsert(&l.p, index, "x"), -1) << index;
        ExpectTriple(0x0200, "list_insert");
        // The block was not replaced by the failed insert.
        EXPECT_EQ(l.p, before);
        EXPECT_EQ(Items(l.p), (std::vector<std::string>{"kept"}));
        ExpectConsistent(l.p);
    }
}

// The block is mostly never touched, so its size costs address space only.
TEST(ListInsert, GrowthPastTheLargestIntFailsAndKeepsTheLargerCopy)
{
    // 1 << 29 is 512 MiB; the first doubling gives 1 << 30, and the second would give 1 << 31,
    // above INT_MAX.
    ListHolder l(1 << 29);
    ASSERT_NE(l.p, nullptr);
    ASSERT_EQ(VORLCListAppend(&l.p, "kept"), 0);
    SzList *before = l.p;
    // Needs more than the 1 GiB of one doubling; the second doubling would pass INT_MAX.
    int index = static_cast<int>((1LL << 30) / kPtr) + 1000;
    EXPECT_EQ(VORLCListInsert(&l.p, index, "x"), -1);
    ExpectTriple(0x0200, "list_insert");
    // The block from the successful first doubling replaced the old one even though the insert
    // failed, so the holder frees the 1 GiB copy.
    EXPECT_NE(l.p, before);
    EXPECT_EQ(l.p->cbSize, 1 << 30);
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{"kept"}));
    ExpectConsistent(l.p);
}

// With SZLIST_SORT_BYTES the index passed to insert is not used for placement; texts go to their
// byte-order position, and that position is returned.
TEST(ListInsert, SortedByBytesKeepsOrderAndDuplicatesTogether)
{
    ListHolder l(0);
    l.p->sortType = SZLIST_SORT_BYTES;
    for (const char *text : {"b", "a", "c"})
        ASSERT_GE(VORLCListInsert(&l.p, 0, text), 0);
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(VORLCListAppend(&l.p, "b"), 1); // before the equal item
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{"a", "b", "b", "c"}));
    int found = VORLCListFind(l.p, "b");
    // With duplicates, either equal item may be found.
    EXPECT_TRUE(found == 1 || found == 2) << found;
    EXPECT_EQ(VORLCListFind(l.p, "bb"), -1);
    EXPECT_EQ(VORLCListFind(l.p, "0"), -1);
}

// The caseless list sorts "Ete" before the accented text and mixes cases by letter; VORLCListFind
// refuses such a list, failing under the name list_find.
TEST(ListInsert, SortedCaselessOrdersByUnicodeIgnoringCase)
{
    ListHolder l(0);
    l.p->sortType = SZLIST_SORT_CASELESS;
    for (const char *text : {"b", "C", "A", "\xC3\xA9t\xC3\xA9", "Ete", "d"}) // été
        ASSERT_GE(VORLCListAppend(&l.p, text), 0) << text;
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{"A", "b", "C", "d", "Ete", "\xC3\xA9t\xC3\xA9"}));
    EXPECT_EQ(VORLCListFind(l.p, "b"), -1);
    ExpectTriple(0x0D00, "list_find");
}

// The second and third arguments are the last and first index searched, and the last argument
// selects caseless comparison, as "C" finding "c" shows.
TEST(ListBSearch, GivesTheIndexOrTheComplementOfTheInsertionPoint)
{
    ListHolder l(0);
    l.p->sortType = SZLIST_SORT_BYTES;
    // An empty range (last index -1) gives ~0, meaning insertion point 0.
    EXPECT_EQ(VORLCListBSearch(l.p, -1, 0, "a", 0), ~0);
    for (const char *text : {"a", "c", "e"})
        VORLCListAppend(&l.p, text);
    struct {
        const char *key;
        int result;
    } cases[] = {{"a", 0}, {"c", 1}, {"e", 2}, {"0", ~0}, {"b", ~1}, {"d", ~2}, {"f", ~3}};
    for (auto &c : cases)
        EXPECT_EQ(VORLCListBSearch(l.p, 2, 0, c.key, 0), c.result) << c.key;
    EXPECT_EQ(VORLCListBSearch(l.p, 2, 0, "C", 1), 1);
    // A failing comparison (invalid UTF-8) ends the search at the lower bound.
    EXPECT_EQ(VORLCListBSearch(l.p, 2, 0, "\xFF", 1), ~0);
}

// A removed item's text stays in the string area; only its pointer slot returns to cbFree.
TEST(ListRemove, TakesItemsOutAndGivesBackOnlyTheirSlots)
{
    ListHolder l(0);
    for (const char *text : {"a", "b", "c", "d"})
        VORLCListAppend(&l.p, text);
    int freeBefore = l.p->cbFree;
    EXPECT_STREQ(VORLCListRemove(l.p, 1), "b");
    EXPECT_EQ(l.p->cbFree, freeBefore + kPtr);
    EXPECT_STREQ(VORLCListRemoveFirst(l.p), "a");
    EXPECT_STREQ(VORLCListRemoveLast(l.p), "d");
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{"c"}));
    EXPECT_STREQ(VORLCListRemove(l.p, 0), "c");
    EXPECT_EQ(l.p->nItem, 0);
    ExpectConsistent(l.p);

    // On an empty list, RemoveFirst and RemoveLast record list_remove as the module, while a NULL
    // list gets their own names in the argument test.
    EXPECT_EQ(VORLCListRemove(l.p, 0), nullptr);
    ExpectTriple(0x0D00, "list_remove");
    EXPECT_EQ(VORLCListRemoveFirst(l.p), nullptr);
    EXPECT_EQ(VORLCListRemoveLast(l.p), nullptr);
    ExpectTriple(0x0D00, "list_remove");
}

// Builds gap, "a", "removed", "c" and then removes "removed", so the expansion sees a gap, a dead
// text and two live texts.
TEST(ListExpand, CopiesLiveStringsIntoTheDoubledBlock)
{
    ListHolder l(0);
    VORLCListInsert(&l.p, 1, "a"); // item 0 is a gap
    VORLCListAppend(&l.p, "removed");
    VORLCListAppend(&l.p, "c");
    VORLCListRemove(l.p, 2);
    // An arbitrary sort value, so the test can check that expansion copies it unchanged.
    l.p->sortType = 7;
    SzList *copy = VORLCListExpand(l.p);
    ASSERT_NE(copy, nullptr);
    // The holder now frees the copy.
    l.p = copy;
    EXPECT_EQ(l.p->cbSize, 1024);
    EXPECT_EQ(l.p->sortType, 7);
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{"", "a", "c"}));
    // The gap points at the new block's own empty string.
    EXPECT_EQ(VORLCListGet(l.p, 0), l.p->pszEmpty);
    EXPECT_EQ(l.p->cbFree, 1024 - kHeader - 3 * kPtr - 4); // "removed" is not carried over
    ExpectConsistent(l.p);

    EXPECT_EQ(VORLCListExpand(nullptr), nullptr);
    ExpectTriple(0x0D00, "list_expand");
}

// Each text costs kPtr plus 20 bytes; on a 64-bit build 40 of them (1120 bytes) grow the block to
// 2048.
TEST(ListReset, EmptiesTheListInItsOwnBlock)
{
    ListHolder l(0);
    l.p->sortType = SZLIST_SORT_BYTES;
    for (int i = 0; i < 40; ++i)
        VORLCListAppend(&l.p, "some text of a line");
    SzList *block = l.p;
    int size = l.p->cbSize;
    // Reset returns the same block: it keeps the size and sortType and drops every item and text.
    EXPECT_EQ(VORLCListReset(l.p), block);
    EXPECT_EQ(l.p->nItem, 0);
    EXPECT_EQ(l.p->cbSize, size);
    EXPECT_EQ(l.p->cbFree, size - kHeader);
    EXPECT_EQ(l.p->sortType, SZLIST_SORT_BYTES);
    ExpectConsistent(l.p);
    for (int i = 0; i < 40; ++i)
        VORLCListAppend(&l.p, "some text of a line");
    // The second fill fits without growth, which shows that reset reclaimed the string area.
    EXPECT_EQ(l.p, block);
    // A NULL list gives NULL from reset, and free accepts NULL.
    EXPECT_EQ(VORLCListReset(nullptr), nullptr);
    VORLCListFree(nullptr);
}

// The result is the joined length without the NUL: "a<br>b<br>c" is 1+4+1+4+1 = 11.
TEST(ListDump2Str, JoinsItemsWithTheSeparator)
{
    ListHolder l(0);
    for (const char *text : {"a", "b", "c"})
        VORLCListAppend(&l.p, text);
    char buf[32];
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(VORLCListDump2Str(l.p, "<br>", buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "a<br>b<br>c");
    // Byte 31 was 'X' before the call, so the call zeroes the whole size given.
    EXPECT_EQ(buf[sizeof buf - 1], '\0'); // the whole buffer is cleared
    EXPECT_EQ(VORLCListDump2Str(l.p, "", buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    // Twelve bytes are exactly enough for 11 characters and the NUL.
    EXPECT_EQ(VORLCListDump2Str(l.p, "<br>", buf, 12), 11);

    // Eleven characters and the NUL need twelve bytes; the items that fitted stay.
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(VORLCListDump2Str(l.p, "<br>", buf, 11), -1);
    ExpectTriple(0xBF00, "list_dump_2_str");
    EXPECT_STREQ(buf, "a<br>b");
    // Only the 11 bytes given were zeroed; buf[11] keeps its 'X'.
    EXPECT_EQ(buf[10], '\0');
    EXPECT_EQ(buf[11], 'X');

    VORLCListReset(l.p);
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(VORLCListDump2Str(l.p, ",", buf, sizeof buf), 0);
    // An empty list yields length 0 and a buffer of zeros.
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));
}

// Each failing call records the same code, with the called function's own module name.
TEST(ListArguments, BadArgumentsAreRefusedByTheCalledModule)
{
    ListHolder l(0);
    VORLCListAppend(&l.p, "a");
    SzList *none = nullptr;
    char buf[8];
    struct {
        const char *what;
        std::function<bool()> fails;
        const char *module;
    } cases[] = {
        {"insert NULL plist", [&] { return VORLCListInsert(nullptr, 0, "x") == -1; }, "list_insert"},
        {"insert NULL list", [&] { return VORLCListInsert(&none, 0, "x") == -1; }, "list_insert"},
        {"insert NULL text", [&] { return VORLCListInsert(&l.p, 0, nullptr) == -1; }, "list_insert"},
        {"insert negative index", [&] { return VORLCListInsert(&l.p, -1, "x") == -1; }, "list_insert"},
        {"append NULL plist", [&] { return VORLCListAppend(nullptr, "x") == -1; }, "list_append"},
        {"append NULL list", [&] { return VORLCListAppend(&none, "x") == -1; }, "list_append"},
        {"append NULL text", [&] { return VORLCListAppend(&l.p, nullptr) == -1; }, "list_append"},
        {"prepend NULL list", [&] { return VORLCListPrepend(&none, "x") == -1; }, "list_prepend"},
        {"prepend NULL text", [&] { return VORLCListPrepend(&l.p, nullptr) == -1; }, "list_prepend"},
        {"get NULL list", [&] { return VORLCListGet(nullptr, 0) == nullptr; }, "list_get"},
        {"get negative index", [&] { return VORLCListGet(l.p, -1) == nullptr; }, "list_get"},
        {"get index past the end", [&] { return VORLCListGet(l.p, 1) == nullptr; }, "list_get"},
        {"find NULL list", [&] { return VORLCListFind(nullptr, "a") == -1; }, "list_find"},
        {"find NULL text", [&] { return VORLCListFind(l.p, nullptr) == -1; }, "list_find"},
        {"remove NULL list", [&] { return VORLCListRemove(nullptr, 0) == nullptr; }, "list_remove"},
        {"remove negative index", [&] { return VORLCListRemove(l.p, -1) == nullptr; }, "list_remove"},
        {"remove index past the end", [&] { return VORLCListRemove(l.p, 1) == nullptr; }, "list_remove"},
        {"remove first of NULL", [&] { return VORLCListRemoveFirst(nullptr) == nullptr; }, "list_remove_first"},
        {"remove last of NULL", [&] { return VORLCListRemoveLast(nullptr) == nullptr; }, "list_remove_last"},
        {"dump NULL list", [&] { return VORLCListDump2Str(nullptr, ",", buf, 8) == -1; }, "list_dump_2_str"},
        {"dump NULL separator", [&] { return VORLCListDump2Str(l.p, nullptr, buf, 8) == -1; }, "list_dump_2_str"},
        {"dump NULL buffer", [&] { return VORLCListDump2Str(l.p, ",", nullptr, 8) == -1; }, "list_dump_2_str"},
        {"dump zero size", [&] { return VORLCListDump2Str(l.p, ",", buf, 0) == -1; }, "list_dump_2_str"},
    };
    for (auto &c : cases) {
        // Clears the error first, so a value left over from an earlier case cannot satisfy the
        // checks.
        VORLCErrSet(0, nullptr, 0);
        EXPECT_TRUE(c.fails()) << c.what;
        EXPECT_EQ(VORLCErrGet(), 0x0D00) << c.what;
        EXPECT_STREQ(VORLCErrGetFile(), c.module) << c.what;
    }
    // None of the refused calls changed the list.
    EXPECT_EQ(Items(l.p), (std::vector<std::string>{"a"}));
}

// The refusal is also told to the system log: a socket of our own stands in for "/dev/log" in a
// private mount namespace, so the host's log is never touched.
TEST(ListDump2Str, BadArgumentsAreLoggedAsParameterError)
{
    // Private mount namespaces need root.
    if (!testsupport::CanMount())
        GTEST_SKIP() << "needs root for a private mount namespace";
    // The lambda's nonzero returns mark which setup step failed.
    int rc = testsupport::RunInPrivateMounts([] {
        // Closing the log makes the next syslog call connect afresh, so it reaches the socket
        // bound below instead of a connection already held.
        closelog();
        // A tmpfs over /dev hides the host's /dev/log from this namespace.
        if (!testsupport::MountTmpfs("/dev", "64k"))
            return 10;
        int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return 11;
        char buf[8];
        if (VORLCListDump2Str(nullptr, ",", buf, sizeof buf) != -1)
            return 12;
        char msg[512] = {};
        // MSG_DONTWAIT makes the test fail rather than hang if the message was never sent; sizeof
        // msg - 1 and the zero fill keep msg NUL-terminated for the regex.
        if (recv(sock, msg, sizeof msg - 1, MSG_DONTWAIT) <= 0)
            return 13;
        // User facility and error priority, then the module and line prefix.
        static const std::regex kLine("<11>.*: list_dump_2_str:[0-9]+ Parameter error");
        return std::regex_match(msg, kLine) ? 0 : 14;
    });
    EXPECT_EQ(rc, 0);
}
