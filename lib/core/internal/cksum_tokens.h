// Tokens and numbers of checksum-list lines.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace vorlc {

// Lines are read in 512-byte pieces; a longer line goes on as a line of its own.
constexpr int kCksumLineSize = 512;
constexpr size_t kCksumTokenMax = 15;
constexpr size_t kCksumPathMax = 255;

constexpr bool IsCksumBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Takes the next token from cursor: blanks skipped, then up to max characters that are no blank
// and no line feed. A longer token is cut at max; its rest begins the next token. Empty when
// none is left.
inline std::string TakeCksumToken(const char *&cursor, size_t max = kCksumTokenMax)
{
    while (IsCksumBlank(*cursor))
        ++cursor;
    std::string token;
    while (*cursor && !IsCksumBlank(*cursor) && *cursor != '\n' && token.size() < max)
        token += *cursor++;
    return token;
}

// The five fields of a file line, as written.
struct CksumFileLine {
    std::string checksum, size, path, offsetField, sample;
};

// Reads a file line (up to its line feed). A line of at most five words is read token by token,
// each token cut at its limit. A line of more words names a path with blanks ("FIS Directory"):
// the first two words are the checksum and the size, the last two the offset field and the sample,
// and the path is the text between them, its inner blanks as written; there a word over its limit
// makes the line unreadable. False when a field is missing or too long.
inline bool ReadCksumFileLine(const char *line, CksumFileLine &fields)
{
    std::vector<std::pair<size_t, size_t>> words;  // start and end of each word
    for (size_t at = 0;;) {
        while (IsCksumBlank(line[at]))
            ++at;
        if (!line[at] || line[at] == '\n')
            break;
        size_t start = at;
        while (line[at] && !IsCksumBlank(line[at]) && line[at] != '\n')
            ++at;
        words.emplace_back(start, at);
    }
    if (words.size() <= 5) {
        const char *cursor = line;
        fields.checksum = TakeCksumToken(cursor);
        fields.size = TakeCksumToken(cursor);
        fields.path = TakeCksumToken(cursor, kCksumPathMax);
        fields.offsetField = TakeCksumToken(cursor);
        fields.sample = TakeCksumToken(cursor);
        return !fields.sample.empty();
    }
    auto text = [line](size_t start, size_t end) { return std::string(line + start, end - start); };
    size_t n = words.size();
    fields.checksum = text(words[0].first, words[0].second);
    fields.size = text(words[1].first, words[1].second);
    fields.path = text(words[2].first, words[n - 3].second);
    fields.offsetField = text(words[n - 2].first, words[n - 2].second);
    fields.sample = text(words[n - 1].first, words[n - 1].second);
    for (const std::string *field : {&fields.checksum, &fields.size, &fields.offsetField, &fields.sample})
        if (field->size() > kCksumTokenMax)
            return false;
    return true;
}

// Whether a listed path names the file name (a name without "/") of the list's directory as the
// verifier finds it: "name", "./name", ".//name" and "/name" do; "sub/name", "name/" do not.
inline bool CksumPathNames(const std::string &path, const char *name)
{
    size_t slash = path.rfind('/');
    size_t last = slash == std::string::npos ? 0 : slash + 1;
    if (path.compare(last, std::string::npos, name) != 0)
        return false;
    for (size_t start = 0; start < last;) {
        size_t end = path.find('/', start);
        if (end - start > 1 || (end - start == 1 && path[start] != '.'))
            return false;
        start = end + 1;
    }
    return true;
}

// The leading decimal digits of text as a 32-bit value, held at the 32-bit bounds.
inline int32_t CksumNumber(const std::string &text)
{
    long long value = strtoll(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : value);
}

} // namespace vorlc
