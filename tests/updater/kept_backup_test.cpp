// The kept backups' marks and sums, on folders made here: the CRC-32 they take, the marks that
// earlier versions of the updater wrote, and what is no mark.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "kept_backup.h"
#include "support/temp_dir.h"

using namespace testsupport;

namespace {

// A dump of 64 KiB and 7 bytes whose every byte differs from its neighbours.
std::string Pattern()
{
    std::string bytes(65543, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7 + (i >> 8)) & 0xFF);
    return bytes;
}

TEST(KeptBackup, CrcIsThatOfIeee8023InOnePieceOrMany)
{
    const std::string check = "123456789";
    const auto *data = reinterpret_cast<const unsigned char *>(check.data());
    EXPECT_EQ(updt::Crc32(0, data, check.size()), 0xCBF43926u);
    EXPECT_EQ(updt::Crc32(updt::Crc32(0, data, 4), data + 4, 5), 0xCBF43926u);
    EXPECT_EQ(updt::Crc32(0, data, 0), 0u);
}

// Dumps and the mark that the updater wrote for them before its sums came from zlib: they read as
// the same sums, the copies pass their check, and the same dumps give the mark byte for byte.
TEST(KeptBackup, MarkWrittenByTheEarlierSumsReadsTheSame)
{
    TempDir dir;
    WriteFile(dir / "mtd_check", "123456789");
    WriteFile(dir / "mtd_RedBoot Config", Pattern());
    WriteFile(dir / "mtd_empty", "");
    const std::string mark = "9 cbf43926 mtd_check\n65543 fa8775ef mtd_RedBoot Config\n0 00000000 mtd_empty\n";
    WriteFile(dir / ".complete", mark);
    updt::KeptBackup backup(dir.path().c_str());
    std::vector<updt::KeptCopy> copies;
    ASSERT_EQ(backup.ReadMark(copies), updt::MarkForm::Sums);
    std::string bad;
    EXPECT_TRUE(backup.CheckCopies(copies, bad)) << bad;
    std::vector<updt::KeptCopy> summed;
    for (const char *name : {"mtd_check", "mtd_RedBoot Config", "mtd_empty"}) {
        updt::KeptCopy copy;
        ASSERT_TRUE(backup.Sum(name, copy, false)) << name;
        summed.push_back(copy);
    }
    EXPECT_EQ(updt::MarkText(summed), mark);

    // A byte changed, or one more, is no longer the copy made.
    WriteFile(dir / "mtd_check", "123456780");
    WriteFile(dir / "mtd_empty", "x");
    EXPECT_FALSE(backup.CheckCopies(copies, bad));
    EXPECT_EQ(bad, "mtd_check");
    WriteFile(dir / "mtd_check", "123456789");
    EXPECT_FALSE(backup.CheckCopies(copies, bad));
    EXPECT_EQ(bad, "mtd_empty");
}

TEST(KeptBackup, MarkFormsAndWhatIsNoMark)
{
    struct Case {
        const char *name;
        std::string text;
        updt::MarkForm form;
        std::vector<std::string> names;  // "-NAME" for a file that was not there, "=NAME" without sums
        bool listNames = false;          // the text is MarkText's with every name alone first
    } cases[] = {
        {"the dumps' earlier mark, empty", "", updt::MarkForm::Earlier, {}},
        {"the boot files' earlier mark, the names alone", "zImage\nrd.gz\n", updt::MarkForm::Earlier,
         {"=zImage", "=rd.gz"}},
        {"sums and a file that was not there", "12 0000abcd zImage\n- vendor\n0 00000000 mtd_RedBoot Config\n",
         updt::MarkForm::Sums, {"zImage", "-vendor", "mtd_RedBoot Config"}},
        {"a line cut short", "12 0000abcd zImage\n12 0000", updt::MarkForm::Garbled, {}},
        {"the boot files' mark: every name alone, then its sums", "zImage\nvendor\n12 0000abcd zImage\n- vendor\n",
         updt::MarkForm::Sums, {"zImage", "-vendor"}, true},
        {"a name alone that an earlier updater added beside the sums", "zImage\n12 0000abcd zImage\nrd.gz\n",
         updt::MarkForm::Sums, {"zImage", "=rd.gz"}},
        {"a name twice", "12 0000abcd zImage\n- zImage\n", updt::MarkForm::Garbled, {}},
        {"a name alone twice", "zImage\n12 0000abcd zImage\nzImage\n", updt::MarkForm::Garbled, {}},
        {"a name in another folder", "12 0000abcd ../zImage\n", updt::MarkForm::Garbled, {}},
        {"the mark itself", "- .complete\n", updt::MarkForm::Garbled, {}},
        {"a sum that is no number", "12 0000abcx zImage\n", updt::MarkForm::Garbled, {}},
        {"a sentence", "not a mark\n", updt::MarkForm::Garbled, {}},
        {"an empty line", "zImage\n\nrd.gz\n", updt::MarkForm::Garbled, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<updt::KeptCopy> copies;
        EXPECT_EQ(updt::ParseMark(c.text, copies), c.form);
        std::vector<std::string> names;
        for (const updt::KeptCopy &copy : copies)
            names.push_back((copy.absent ? "-" : copy.summed ? "" : "=") + copy.name);
        EXPECT_EQ(names, c.names);
        if (c.form == updt::MarkForm::Sums && c.names.size() == copies.size() &&
            std::none_of(copies.begin(), copies.end(), [](const updt::KeptCopy &copy) { return !copy.summed && !copy.absent; })) {
            EXPECT_EQ(updt::MarkText(copies, c.listNames), c.text);
        }
    }
}

// An earlier updater reads the boot files' mark as its lines, each a name it kept: every name of
// the mark, kept or not there before, stands alone on a line of its own, so that such an updater
// neither saves over a kept copy nor restores a file that was not there.
TEST(KeptBackup, BootFilesMarkListsEveryNameAloneForAnEarlierUpdater)
{
    std::vector<updt::KeptCopy> copies(3);
    copies[0] = {.name = "zImage", .summed = true, .size = 12, .crc = 0xabcd};
    copies[1] = {.name = "vendor", .absent = true};
    copies[2] = {.name = "checksum.zovi", .summed = true};
    std::string text = updt::MarkText(copies, true);
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    for (const char *name : {"zImage", "vendor", "checksum.zovi"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), name), lines.end()) << name << " not alone in\n" << text;
    std::vector<updt::KeptCopy> read;
    ASSERT_EQ(updt::ParseMark(text, read), updt::MarkForm::Sums) << text;
    ASSERT_EQ(read.size(), 3u);
    EXPECT_TRUE(read[0].summed && read[0].size == 12 && read[0].crc == 0xabcdu);
    EXPECT_TRUE(read[1].absent);
    EXPECT_TRUE(read[2].summed && read[2].size == 0);
    // A name with a blank cannot stand alone for such an updater.
    EXPECT_EQ(updt::MarkText({{.name = "RedBoot Config", .absent = true}}, true), "");
}

// A copy is written back only as it was checked: one changed in place after its check is told
// as it goes (the bytes already written then stand for nothing, and the caller fails).
TEST(KeptBackup, CopyChangedAfterItsCheckFailsItsWriteBack)
{
    TempDir dir;
    WriteFile(dir / "zImage", "123456789");
    updt::KeptBackup backup(dir.path().c_str());
    std::vector<updt::KeptCopy> copies;
    ASSERT_EQ(updt::ParseMark("9 cbf43926 zImage\n", copies), updt::MarkForm::Sums);
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed after its check" : "as it was checked");
        WriteFile(dir / "zImage", "123456789");
        vorlc::UniqueFd copy = backup.OpenCopy(copies[0]);
        ASSERT_TRUE(copy);
        if (changed) {
            std::ofstream inPlace(dir / "zImage", std::ios::in | std::ios::out | std::ios::binary);
            inPlace << "0";
        }
        vorlc::UniqueFd target(open((dir / "target").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(target);
        EXPECT_EQ(updt::KeptBackup::WriteBack(copies[0], copy.get(), target.get()), !changed);
        EXPECT_EQ(ReadFile(dir / "target"), changed ? "023456789" : "123456789");
    }
}

// Only a regular file of the folder itself is a mark or a copy: a link, a FIFO or a folder at
// their place is none, and nothing waits on a FIFO.
TEST(KeptBackup, MarksAndCopiesAreRegularFilesReachedWithoutALink)
{
    TempDir dir, elsewhere;
    WriteFile(elsewhere / "mine", "123456789");
    WriteFile(elsewhere / ".complete", "9 cbf43926 zImage\n");
    ASSERT_EQ(symlink((elsewhere / "mine").c_str(), (dir / "zImage").c_str()), 0);
    ASSERT_EQ(symlink((elsewhere / ".complete").c_str(), (dir / ".complete").c_str()), 0);
    updt::KeptBackup backup(dir.path().c_str());
    std::vector<updt::KeptCopy> copies;
    EXPECT_FALSE(backup.HasMark());
    EXPECT_EQ(backup.ReadMark(copies), updt::MarkForm::None);
    ASSERT_EQ(updt::ParseMark("9 cbf43926 zImage\n", copies), updt::MarkForm::Sums);
    EXPECT_FALSE(backup.OpenCopy(copies[0]));
    unlink((dir / "zImage").c_str());
    ASSERT_EQ(mkfifo((dir / "zImage").c_str(), 0600), 0);
    EXPECT_FALSE(backup.OpenCopy(copies[0]));

    // The folder itself reached through a link is no backup.
    TempDir parent;
    ASSERT_EQ(symlink(elsewhere.path().c_str(), (parent / "b@ckup").c_str()), 0);
    updt::KeptBackup linked((parent / "b@ckup").c_str());
    EXPECT_FALSE(linked.HasMark());
    EXPECT_EQ(linked.ReadMark(copies), updt::MarkForm::None);
    ASSERT_EQ(updt::ParseMark("9 cbf43926 mine\n", copies), updt::MarkForm::Sums);
    EXPECT_FALSE(linked.OpenCopy(copies[0]));
}

} // namespace
