// Quoting of names inserted into shell command lines. A command line run through "/bin/sh" must
// hand every name to its program as one word, whatever blanks or shell characters it holds: a
// patch directory "/volume1/my patch" must never make "/bin/rm -rf" remove "/volume1/my".
//
// A plain word (letters, digits and "@%+=:,./_-") stays exactly as it is, so ordinary names give
// the usual command lines and log lines; anything else, the empty word included, is put in single
// quotes, an embedded quote written as '\''.
#pragma once

#include <cstddef>
#include <cstring>

namespace vorlc {

inline bool IsShellPlainChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c != '\0' && std::strchr("@%+=:,./_-", c) != nullptr;
}

// Writes word, quoted for the shell, with its NUL into out. False when word is NULL or the quoted
// text does not fit into size bytes (out then holds an empty string when size allows).
inline bool ShellQuote(const char *word, char *out, size_t size)
{
    if (!out || size == 0)
        return false;
    out[0] = '\0';
    if (!word)
        return false;
    bool plain = *word != '\0';
    for (const char *p = word; *p && plain; ++p)
        plain = IsShellPlainChar(*p);
    size_t used = 0;
    auto put = [&](const char *text) {
        size_t length = std::strlen(text);
        if (length >= size - used)
            return false;
        std::memcpy(out + used, text, length);
        used += length;
        return true;
    };
    bool fits = true;
    if (plain) {
        fits = put(word);
    } else {
        fits = put("'");
        for (const char *p = word; *p && fits; ++p) {
            char one[2] = {*p, '\0'};
            fits = put(*p == '\'' ? "'\\''" : one);
        }
        fits = fits && put("'");
    }
    out[fits ? used : 0] = '\0';
    return fits;
}

// A quoted word on the stack, for the arguments of a bounded command-line format:
//     vorlc::ShellWord dev(szDev);
//     if (!dev.ok() || !vorlc::FormatBounded(cmd, "/bin/mount %s %s", dev.c_str(), ...)) fail;
// A word that does not fit N bytes is not ok (and reads as the empty string).
template <size_t N = 4096>
class ShellWord {
public:
    explicit ShellWord(const char *word) : ok_(ShellQuote(word, text_, N)) {}
    ShellWord(const ShellWord &) = delete;
    ShellWord &operator=(const ShellWord &) = delete;

    bool ok() const { return ok_; }
    const char *c_str() const { return text_; }

private:
    char text_[N];
    bool ok_;
};

} // namespace vorlc
