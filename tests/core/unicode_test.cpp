/*
 * Tests the library's Unicode helpers: upper-casing of UTF-8 and of UTF-16 text with the root
 * locale's rules, a case-insensitive UTF-8 comparison, and the process-wide ICU collator. Each
 * failure case checks the return value (-1 for upper-casing, -2 for the comparison) and the error
 * code and module name that the call left in the library's error state. The UTF-8 upper-caser is
 * expected to report the full result length even when it copies nothing. The UTF-16 one takes a
 * malloc'd block by address and may swap it for a larger one.
 */
#include <gtest/gtest.h>

#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vorlc/error.h"
#include "vorlc/unicode.h"

namespace {

void ExpectTriple(int code, const char *module)
{
    EXPECT_EQ(VORLCErrGet(), code);
    EXPECT_STREQ(VORLCErrGetFile(), module);
}

// Builds the string from an explicit length so that NULs are kept; the tests use this to check the
// terminator, e.g. length 4 for "ABC" and its NUL.
std::u16string ToU16(const UChar *s, int len)
{
    return std::u16string(s, static_cast<size_t>(len));
}

// A heap UTF-16 block as the upper-casing routine wants it, freed whatever it became.
struct HeapUChars {
    // Always the current block: the routine may write a new, larger block's address here through
    // &p.
    UChar *p;
    explicit HeapUChars(int units) : p(static_cast<UChar *>(std::malloc(sizeof(UChar) * units))) {}
    // Frees whichever block p holds at the end, whether the original one or the routine's
    // replacement.
    ~HeapUChars() { std::free(p); }
};

} // namespace

TEST(UnicodeUpper, UpperCasesUtf8WithRootRules)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"Hello, World 123", "HELLO, WORLD 123"},
        {"stra\xC3\x9F" "e", "STRASSE"},          // ß grows to two letters
        {"\xEF\xAC\x83", "FFI"},                  // the ffi ligature grows to three
        {"\xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xBF\xCF\x82", "\xCE\x9A\xCE\x8C\xCE\xA3\xCE\x9C\xCE\x9F\xCE\xA3"},
        {"istanbul", "ISTANBUL"},                 // no Turkish dotted capital in the root locale
        {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"}, // Deseret, outside the 16-bit plane
    };
    for (auto &c : cases) {
        char buf[64];
        // With 64 bytes every expected result fits, so len is the full byte length; the Greek word
        // keeps its byte count because each capital is also 2 bytes.
        int len = VORLCUnicodeUtf8StrUpper(c.in, buf, sizeof buf);
        EXPECT_EQ(len, static_cast<int>(strlen(c.out))) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(UnicodeUpper, CopiesOnlyAWholeTextAndAlwaysGivesItsLength)
{
    char buf[16];
    // The 'X' fill shows exactly which bytes a call wrote.
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(VORLCUnicodeUtf8StrUpper("", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(VORLCUnicodeUtf8StrUpper("", nullptr, 0), 0);

    // "STRASSE" is 7 bytes: 8 fit, 7 leave no room for the NUL and give "".
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(VORLCUnicodeUtf8StrUpper("stra\xC3\x9F" "e", buf, 8), 7);
    EXPECT_STREQ(buf, "STRASSE");
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(VORLCUnicodeUtf8StrUpper("stra\xC3\x9F" "e", buf, 7), 7);
    EXPECT_EQ(buf[0], '\0');
    // A result that does not fit still returns 7, and only a NUL is written: buf[1] keeps its 'X'.
    EXPECT_EQ(buf[1], 'X');
    // With no buffer the call just measures, so a caller allocates the result plus one: 8 bytes
    // for 7.
    EXPECT_EQ(VORLCUnicodeUtf8StrUpper("stra\xC3\x9F" "e", nullptr, 0), 7);

    // Source and destination may be the same buffer.
    char same[16] = "abc";
    // This passes only if the input is not overwritten before it has been read.
    EXPECT_EQ(VORLCUnicodeUtf8StrUpper(same, same, sizeof same), 3);
    EXPECT_STREQ(same, "ABC");
}

TEST(UnicodeUpper, FailuresLeaveTheDestinationUntouched)
{
    char buf[8] = "keep";
    // Invalid UTF-8 gives a different code from the bad arguments below, and the destination keeps
    // "keep" in both cases.
    EXPECT_EQ(VORLCUnicodeUtf8StrUpper("ab\xFF" "c", buf, sizeof buf), -1);
    ExpectTriple(0x8000, "unicode_utf8str_upper");
    EXPECT_STREQ(buf, "keep");

    struct {
        const char *what;
        const char *src;
        char *dst;
        int size;
    } bad[] = {
        {"NULL source", nullptr, buf, 8},
        {"negative size", "a", buf, -1},
        {"NULL destination with a size", "a", nullptr, 1},
    };
    for (auto &c : bad) {
        EXPECT_EQ(VORLCUnicodeUtf8StrUpper(c.src, c.dst, c.size), -1) << c.what;
        ExpectTriple(0x0D00, "unicode_utf8str_upper");
    }
    EXPECT_STREQ(buf, "keep");
}

TEST(UnicodeUpper16, FitsInTheCallersBuffer)
{
    HeapUChars dst(8);
    UChar *before = dst.p;
    const UChar src[] = u"abc";
    // Capacity counts UTF-16 units; "ABC" and its NUL need 4 of the 8, so the block is used in
    // place.
    EXPECT_EQ(VORLCUnicodeUtf16StrUpper(src, &dst.p, 8), 3);
    EXPECT_EQ(dst.p, before);
    EXPECT_EQ(ToU16(dst.p, 4), std::u16string(u"ABC\0", 4));
}

TEST(UnicodeUpper16, EnlargesTheBufferOnceWhenTheTextGrowsOrLacksRoomForItsEnd)
{
    struct {
        const char16_t *src;
        int capacity;
        const char16_t *upper;
    } cases[] = {
        {u"\uFB03\uFB03", 5, u"FFIFFI"}, // 2 units need 6 and the NUL: more than 2k+1
        {u"ab", 2, u"AB"},               // exactly full, no room for the NUL
        {u"\u00DF", 1, u"SS"},
    };
    // Each case needs more than its capacity: 6+1 units > 5, 2+1 > 2, 2+1 > 1.
    for (auto &c : cases) {
        HeapUChars dst(c.capacity);
        std::u16string upper(c.upper);
        // The length excludes the NUL; the enlarged block is read through the updated dst.p and
        // freed by HeapUChars.
        EXPECT_EQ(VORLCUnicodeUtf16StrUpper(c.src, &dst.p, c.capacity), static_cast<int>(upper.size()));
        EXPECT_EQ(ToU16(dst.p, static_cast<int>(upper.size()) + 1), upper + u'\0');
    }
}

TEST(UnicodeUpper16, RefusesBadArguments)
{
    HeapUChars dst(4);
    UChar *none = nullptr;
    // A null buffer address, a capacity of zero or below, a null source or a null block each give
    // -1; only the first and last error states are checked.
    EXPECT_EQ(VORLCUnicodeUtf16StrUpper(u"a", nullptr, 4), -1);
    ExpectTriple(0x0D00, "unicode_utf16str_upper");
    EXPECT_EQ(VORLCUnicodeUtf16StrUpper(u"a", &dst.p, 0), -1);
    EXPECT_EQ(VORLCUnicodeUtf16StrUpper(u"a", &dst.p, -3), -1);
    EXPECT_EQ(VORLCUnicodeUtf16StrUpper(nullptr, &dst.p, 4), -1);
    EXPECT_EQ(VORLCUnicodeUtf16StrUpper(u"a", &none, 4), -1);
    ExpectTriple(0x0D00, "unicode_utf16str_upper");
}

TEST(UnicodeCaseCmp, ComparesIgnoringCaseInCollationOrder)
{
    struct {
        const char *a;
        const char *b;
        int result;
    } cases[] = {
        {"abc", "ABC", 0},
        {"stra\xC3\x9F" "e", "STRASSE", 0},
        {"", "", 0},
        {"a", "B", -1},
        {"B", "a", 1},
        {"", "a", -1},
        {"Zebra", "apple", 1},
        {"\xC3\xA9t\xC3\xA9", "ETE", 1}, // été after ETE, before F
        {"\xC3\xA9t\xC3\xA9", "f", -1},
        {"item10", "item9", -1},         // no numeric ordering
    };
    // Results are exactly -1, 0 or 1, not just any sign, which leaves -2 free for errors.
    for (auto &c : cases)
        EXPECT_EQ(VORLCUnicodeUtf8StrCaseCmp(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

TEST(UnicodeCaseCmp, FailsOnNullOrInvalidText)
{
    EXPECT_EQ(VORLCUnicodeUtf8StrCaseCmp(nullptr, "a"), -2);
    ExpectTriple(0x0D00, "unicode_utf8str_case_cmp");
    EXPECT_EQ(VORLCUnicodeUtf8StrCaseCmp("a", nullptr), -2);
    ExpectTriple(0x0D00, "unicode_utf8str_case_cmp");
    // The error state is cleared so that the next check sees only the code set by the invalid-text
    // call.
    VORLCErrSet(0, nullptr, 0);
    // A lead byte with no continuation bytes, and later a sequence cut short at the end; each
    // counts as invalid text.
    EXPECT_EQ(VORLCUnicodeUtf8StrCaseCmp("\xC3", "a"), -2);
    ExpectTriple(0x8000, "unicode_utf8str_case_cmp");
    VORLCErrSet(0, nullptr, 0);
    EXPECT_EQ(VORLCUnicodeUtf8StrCaseCmp("a", "b\xE2\x82"), -2);
    ExpectTriple(0x8000, "unicode_utf8str_case_cmp");
}

TEST(UnicodeCollator, OpensTheRootCollatorOnceForTheProcess)
{
    UCollator *first = VORLCUnicodeOpenCollator();
    // ASSERT stops the test before a null pointer is compared; the equal second result shows the
    // collator is opened once and then reused.
    ASSERT_NE(first, nullptr) << "ICU's collation data is missing";
    EXPECT_EQ(VORLCUnicodeOpenCollator(), first);
}
