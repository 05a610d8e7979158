// The rebalancing of erase blocks between flash partitions, on rows built here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater.h"

namespace {

// One flash row as the cases write it: start and size count 64 KiB erase blocks, which Rows scales
// to bytes, and balance is copied unchanged.
struct Row {
    const char *part;
    int balance;
    uint32_t start, size;
};

// The six flash rows in flash order, each one erase block (64 KiB) per unit of size given.
std::vector<PATCH_INFO> Rows(const std::vector<Row> &rows)
{
    // The table has one element more than the rows given, and PATCH_INFO{} leaves it zeroed, so
    // its part is null; Shown stops there, and the call is passed only the count of given rows.
    std::vector<PATCH_INFO> table(rows.size() + 1, PATCH_INFO{});
    for (size_t i = 0; i < rows.size(); ++i) {
        table[i].part = rows[i].part;
        table[i].file = rows[i].part;
        table[i].balance = rows[i].balance;
        // Block counts become byte values here; rd.gz at block 52 with 192 blocks starts at
        // 0x340000 and spans 0xC00000 bytes.
        table[i].start = rows[i].start * 0x10000;
        table[i].size = rows[i].size * 0x10000;
        // Every row gets frequired 1, while nadjust and fneedupdate keep the zero of PATCH_INFO{},
        // so the expected strings show only what the rebalancing changed.
        table[i].frequired = 1;
    }
    return table;
}

// "part:start:size:nadjust:balance:fneedupdate" per row, start and size in erase blocks.
std::string Shown(const std::vector<PATCH_INFO> &table)
{
    std::string text;
    for (const PATCH_INFO &row : table) {
        // The zeroed element after the given rows has a null part, so it never appears in the
        // text.
        if (!row.part)
            break;
        // Start and size are divided back into erase blocks; every row, the last one included,
        // ends in a space, which is why each expected string ends in one.
        text += std::string(row.part) + ":" + std::to_string(row.start / 0x10000) + ":" +
                std::to_string(row.size / 0x10000) + ":" + std::to_string(row.nadjust) + ":" +
                std::to_string(row.balance) + ":" + std::to_string(row.fneedupdate) + " ";
    }
    return text;
}

// In the first case zImage lacks 2 blocks; rd.gz with 3 lends one, is then still above RedBoot's 1
// and lends again, so zImage grows from 48 to 50 blocks and rd.gz starts 2 blocks higher, at 54,
// with 190 blocks and balance 1. In the second RedBoot and zImage both spare 2; RedBoot lends,
// shrinks to 3 blocks, and zImage and rd.gz each start one block lower.
TEST(FlashRebalancing, LendsFromTheRowWithMostToSpareAndShiftsTheRowsBehind)
{
    // The global erase block size must be set before the call and match the 0x10000 scale Rows and
    // Shown use.
    gEraseBlockSize = 0x10000;
    struct Case {
        const char *name;
        std::vector<Row> rows;
        int result;
        // A null after skips the table check; the fourth case gives one with -1 to show that a
        // refusal leaves every start, size and nadjust as built.
        const char *after;
    } cases[] = {
        {"the greatest balance lends, twice",
         {{"RedBoot", 1, 0, 4}, {"zImage", -2, 4, 48}, {"rd.gz", 3, 52, 192}, {"vendor", 0, 244, 10},
          {"RedBoot Config", 0, 254, 1}, {"FIS Directory", 0, 255, 1}},
         0,
         "RedBoot:0:4:0:1:0 zImage:4:50:2:0:1 rd.gz:54:190:-2:1:1 vendor:244:10:0:0:0 RedBoot Config:254:1:0:0:0 "
         "FIS Directory:255:1:0:0:0 "},
        {"the earlier of two equals lends; the bootloader shrinks and the rows behind it move down",
         {{"RedBoot", 2, 0, 4}, {"zImage", 2, 4, 48}, {"rd.gz", -1, 52, 192}, {"vendor", 0, 244, 10},
          {"RedBoot Config", 0, 254, 1}, {"FIS Directory", 0, 255, 1}},
         0,
         "RedBoot:0:3:-1:1:1 zImage:3:48:0:2:1 rd.gz:51:193:1:0:1 vendor:244:10:0:0:0 RedBoot Config:254:1:0:0:0 "
         "FIS Directory:255:1:0:0:0 "},
        {"fixed-size rows never lend, however much they spare",
         {{"RedBoot", 0, 0, 4}, {"zImage", -1, 4, 48}, {"rd.gz", 0, 52, 192}, {"vendor", 9, 244, 10},
          {"RedBoot Config", 0, 254, 1}, {"FIS Directory", 0, 255, 1}},
         -1, nullptr},
        {"a fixed-size row whose data does not fit is refused before any block moves",
         {{"RedBoot", 5, 0, 4}, {"zImage", 5, 4, 48}, {"rd.gz", 5, 52, 192}, {"vendor", -1, 244, 10},
          {"RedBoot Config", 0, 254, 1}, {"FIS Directory", 0, 255, 1}},
         -1,
         "RedBoot:0:4:0:5:0 zImage:4:48:0:5:0 rd.gz:52:192:0:5:0 vendor:244:10:0:-1:0 RedBoot Config:254:1:0:0:0 "
         "FIS Directory:255:1:0:0:0 "},
        {"nothing to borrow from",
         {{"RedBoot", 0, 0, 4}, {"zImage", -3, 4, 48}, {"rd.gz", 2, 52, 192}, {"vendor", 0, 244, 10},
          {"RedBoot Config", 0, 254, 1}, {"FIS Directory", 0, 255, 1}},
         -1, nullptr},
        {"every row fits: nothing marked",
         {{"RedBoot", 0, 0, 4}, {"zImage", 0, 4, 48}, {"rd.gz", 0, 52, 192}, {"vendor", 0, 244, 10},
          {"RedBoot Config", 0, 254, 1}, {"FIS Directory", 0, 255, 1}},
         0,
         "RedBoot:0:4:0:0:0 zImage:4:48:0:0:0 rd.gz:52:192:0:0:0 vendor:244:10:0:0:0 RedBoot Config:254:1:0:0:0 "
         "FIS Directory:255:1:0:0:0 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PATCH_INFO> table = Rows(c.rows);
        // Only the six given rows are counted, not the zeroed element after them.
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(table.data(), static_cast<int>(c.rows.size())), c.result);
        if (c.after) {
            EXPECT_EQ(Shown(table), c.after);
        }
    }
}

// zImage lacks 3 blocks and gets them from two lenders: rd.gz lends 2 and RedBoot 1. RedBoot
// shrinks from 4 to 3 blocks, so zImage starts at block 3 with 48 + 3 = 51 blocks and ends at 54,
// where rd.gz now starts with 192 - 2 = 190 blocks.
TEST(FlashRebalancing, ABorrowerTakesFromSeveralLendersInTurn)
{
    gEraseBlockSize = 0x10000;
    std::vector<PATCH_INFO> table = Rows({{"RedBoot", 1, 0, 4},
                                          {"zImage", -3, 4, 48},
                                          {"rd.gz", 2, 52, 192},
                                          {"vendor", 0, 244, 10},
                                          {"RedBoot Config", 0, 254, 1},
                                          {"FIS Directory", 0, 255, 1}});
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(table.data(), 6), 0);
    // rd.gz (2) lends, then rd.gz and RedBoot are equal at 1 and the earlier RedBoot lends.
    EXPECT_EQ(Shown(table), "RedBoot:0:3:-1:0:1 zImage:3:51:3:0:1 rd.gz:54:190:-2:0:1 vendor:244:10:0:0:0 "
                            "RedBoot Config:254:1:0:0:0 FIS Directory:255:1:0:0:0 ");
}

} // namespace
