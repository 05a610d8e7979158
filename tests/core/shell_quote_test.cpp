// Names put into shell command lines reach the program as one word, unchanged.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "internal/shell_quote.h"

namespace {

// Gives the quoted word, or "<failed:...>" with whatever ShellQuote left at the buffer's start, so
// a failure stands out in the EXPECT_EQ message.
std::string Quote(const char *word, size_t size = 256)
{
    // Filled with 'x' rather than NULs, so the result ends only where ShellQuote wrote its own
    // terminator.
    std::string out(size, 'x');
    if (!vorlc::ShellQuote(word, out.data(), size))
        return "<failed:" + std::string(out.c_str()) + ">";
    return out.c_str();
}

// What "/bin/sh" makes of the quoted word: its arguments, one per line.
std::string ShellWords(const std::string &quoted)
{
    // The quoted text is pasted in unchanged, so the shell's own parsing decides how many
    // arguments printf prints: "'my patch'" gives one line "[my patch]", unquoted it would give
    // two.
    std::string cmd = "printf '[%s]\\n' " + quoted;
    FILE *fp = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (fp && fgets(buf, sizeof buf, fp))
        out += buf;
    if (fp)
        pclose(fp);
    return out;
}

TEST(ShellQuote, PlainWordsStayAsTheyAre)
{
    for (const char *word : {"/volume1/upd@te", "hda1.tgz", "/dev/sda4", "a-b_c+d=e:f,g%h", "Z9"})
        EXPECT_EQ(Quote(word), word);
}

TEST(ShellQuote, OtherNamesAreSingleQuoted)
{
    struct {
        const char *word;
        const char *quoted;
    } cases[] = {
        {"/volume1/my patch", "'/volume1/my patch'"},
        {"a;rm -rf /", "'a;rm -rf /'"},
        {"$(reboot)", "'$(reboot)'"},
        {"it's", "'it'\\''s'"},
        {"", "''"},
        {"tab\there", "'tab\there'"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Quote(c.word), c.quoted) << c.word;
}

TEST(ShellQuote, TheShellSeesExactlyOneUnchangedWord)
{
    for (const char *word : {"/volume1/my patch", "it's \"x\" `id` $HOME \\ * ?", "", "new\nline", "'"}) {
        std::string quoted = Quote(word);
        EXPECT_EQ(ShellWords(quoted), std::string("[").append(word).append("]\n")) << quoted;
    }
}

TEST(ShellQuote, AWordThatDoesNotFitIsAFailureNotACutWord)
{
    char out[8];
    // "1234567" and its NUL take exactly 8 bytes; "12345678" needs 9, so it must fail with an
    // empty result rather than a cut word.
    EXPECT_TRUE(vorlc::ShellQuote("1234567", out, sizeof out));
    EXPECT_STREQ(out, "1234567");
    EXPECT_FALSE(vorlc::ShellQuote("12345678", out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(vorlc::ShellQuote("a b c d", out, sizeof out));  // 9 bytes quoted
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(vorlc::ShellQuote(nullptr, out, sizeof out));

    // The ShellWord wrapper is held to the same rule: ok() is false and the text is empty when the
    // quoted word does not fit in 8 bytes.
    vorlc::ShellWord<8> big("12345678");
    EXPECT_FALSE(big.ok());
    EXPECT_STREQ(big.c_str(), "");
    vorlc::ShellWord<> ok("my patch");
    EXPECT_TRUE(ok.ok());
    EXPECT_STREQ(ok.c_str(), "'my patch'");
}

} // namespace
