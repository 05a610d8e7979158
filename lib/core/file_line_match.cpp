#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "internal/module.h"
#include "vorlc/file.h"
#include "vorlc/unicode.h"

VORLC_MODULE("file_line_match");

namespace {

// The upper-cased form of text in a buffer sized for what upper-casing makes of it (it can
// lengthen the text); false when the conversion fails or does not fit.
bool UpperCased(const char *text, std::string &out)
{
    // With no buffer the call only reports the length the upper-cased text needs.
    int length = VORLCUnicodeUtf8StrUpper(text, nullptr, 0);
    if (length < 0)
        return false;
    out.assign(static_cast<size_t>(length) + 1, '\0');
    int written = VORLCUnicodeUtf8StrUpper(text, out.data(), length + 1);
    // A second length that differs from the first is taken as failure.
    if (written != length)
        return false;
    out.resize(static_cast<size_t>(length));
    return true;
}

} // namespace

// Tests whether a text contains a pattern, starts with it, or ends with it before its last line
// feed, optionally ignoring case by upper-casing both. Comment lines starting with '#' or ';'
// never match, and any failure reads as no match.
int VORLCFileLineMatch(const char *text, const char *pattern, int flags)
{
    if (!text || !pattern || flags < 0) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    if (text[0] == '#' || text[0] == ';')
        return 0;
    std::string subject, needle;
    if (flags & VORLC_MATCH_CASELESS) {
        if (!UpperCased(text, subject) || !UpperCased(pattern, needle))
            return 0;
    } else {
        subject = text;
        needle = pattern;
    }

    // Prefix wins when both bits are set; with neither, any occurrence counts, and an empty
    // pattern matches in every mode.
    if (flags & VORLC_MATCH_PREFIX)
        return subject.find(needle) == 0 ? 1 : 0;
    if (flags & VORLC_MATCH_SUFFIX) {
        size_t lineEnd = subject.rfind('\n');
        // The text stops at its last line feed, so "name.txt\n" ends with ".txt"; without a line
        // feed the whole text is compared.
        std::string_view part(subject.data(), lineEnd == std::string::npos ? subject.size() : lineEnd);
        return part.size() >= needle.size() && part.substr(part.size() - needle.size()) == needle ? 1 : 0;
    }
    return subject.find(needle) != std::string::npos ? 1 : 0;
}
