// Hardware events and the scheduled power-on, in the appliance: the requests that reach the
// hardware driver "/dev/zovibios" (decoded by the simulator's driver), the command bytes that
// reach the power controller on "/dev/ttyS1", the power-on times converted from local time to UTC
// with their day shifts, and the failures.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "vorlc/error.h"
#include "vorlc/hw.h"

using namespace testsupport;

namespace {

// Splits text at each sep into fields and keeps the empty ones: "a||b" gives three fields with an
// empty middle one, and empty text gives no field at all.
std::vector<std::string> Fields(const std::string &text, char sep)
{
    std::vector<std::string> fields;
    std::stringstream ss(text);
    for (std::string field; std::getline(ss, field, sep);)
        fields.push_back(field);
    // std::getline yields nothing after a final separator, so the empty last field is added here:
    // "a|b|" gives "a", "b" and "".
    if (!text.empty() && text.back() == sep)
        fields.push_back("");
    return fields;
}

// "%XX" stands for the byte of that hex value; "*N" for N bytes "0123456789..." over again.
std::string Text(const std::string &field)
{
    // A leading '*' turns the rest of the field into a count: "*12" gives "012345678901", ten
    // digits and then "01" again. Such a field takes no "%XX" escape.
    if (!field.empty() && field[0] == '*') {
        std::string text;
        for (int i = 0, n = std::stoi(field.substr(1)); i < n; i++)
            text += static_cast<char>('0' + i % 10);
        return text;
    }
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        // The escape needs two more characters in the field, and a '%' with fewer after it is
        // copied as it is. The two characters are read in base 16 and replace all three.
        if (field[i] == '%' && i + 2 < field.size()) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Descriptors of this process on the driver or the serial line.
int OpenHardware()
{
    // Counts the entries of /proc/self/fd whose link points at the driver node or at a
    // pseudo-terminal under /dev/pts/, which is how the serial line shows up here. The probe
    // prints the count once all calls are done, so a nonzero count means some call left its
    // descriptor open.
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(dir)) {
            // readlink does not end the target with a NUL, so the buffer starts zeroed and one
            // byte is kept free for it. Entries such as "." and ".." are not links, fail readlink
            // and are not counted.
            char target[256] = {};
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                (strcmp(target, "/dev/zovibios") == 0 || strncmp(target, "/dev/pts/", 9) == 0))
                count++;
        }
        closedir(dir);
    }
    return count;
}

// The result, with the error triple when the call failed.
std::string Result(int rc)
{
    // The triple is appended only for a negative result with a nonzero error code, formatted like
    // " [0x0D00 name]" with the code in four hex digits.
    std::string text = std::to_string(rc);
    if (rc < 0 && VORLCErrGet() != 0) {
        char triple[96];
        snprintf(triple, sizeof triple, " [0x%04X %s]", VORLCErrGet(), VORLCErrGetFile());
        text += triple;
        // Clearing the error once it is shown keeps a later failure from printing this call's
        // triple. A failing call that sets no error shows a bare -1.
        VORLCErrSet(0, "", 0);
    }
    return text;
}

// "HH:MM/0xWW,..." into the table's entries from the first.
void FillTimes(AUTO_POWER_ON &table, const std::string &entries)
{
    // Each comma field fills the entry at its position even when it does not parse. An empty
    // field, as in "07:30/0x0a,,01:02/0x03", leaves its entry as the caller zeroed it, so the
    // third time lands at index 2.
    int i = 0;
    for (const std::string &e : Fields(entries, ',')) {
        unsigned hour = 0, minute = 0, weekdays = 0;
        // sscanf must fill all three values: hour, minute and a hex weekday mask. Each is narrowed
        // to unsigned char without a range check, so "99:99/0x01" reaches the table as hour 99 and
        // minute 99.
        if (sscanf(e.c_str(), "%u:%u/%x", &hour, &minute, &weekdays) == 3) {
            table.time[i].hour = static_cast<unsigned char>(hour);
            table.time[i].minute = static_cast<unsigned char>(minute);
            table.time[i].weekdays = static_cast<unsigned char>(weekdays);
        }
        i++;
    }
}

// The lines of the probe's output (after GoogleTest's first line).
std::vector<std::string> Lines(const Appliance &a)
{
    // The probe's output ends with a newline, so Fields yields a trailing empty line, which is
    // dropped along with any other empty lines at the end.
    std::vector<std::string> lines = Fields(a.Stdout(), '\n');
    if (!lines.empty())
        lines.erase(lines.begin());
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// An appliance whose events go to the driver (the system information file says so).
Scenario Driver(const HwDriverSpec &spec = {})
{
    // With "supportuart2" set to "no" the events take the driver path. spec can make the simulated
    // driver's requests fail, as {.event = "EIO"} does.
    Scenario s;
    s.Info("supportuart2", "no").Zovibios(spec);
    return s;
}

} // namespace

// One call per argument, its fields separated by "|"; prints "call: result", then
// "after: N descriptors" for what is left open on the driver or the line.
//   send|CODE|LEN|TEXT        ZOVIHWEventSend; TEXT "NULL" a null pointer ("%XX", "*N": Text())
//   schedule|TZ|ENABLED|NUM|HH:MM/0xWW,...   ZOVIExternalAutoPowerOnHWSet in the time zone TZ
//   null                      ZOVIExternalAutoPowerOnHWSet(NULL)
//   now                       the CLOCK_MONOTONIC time, in seconds
//   uart|PATH                 ZOVIUartSetup on PATH opened read-write ("-1": a bad descriptor),
//                             then the line's settings
APPLIANCE_PROBE(Hw)
{
    // Calls run in argument order in one process, so state such as the TZ set by a schedule call
    // stays for the later calls.
    for (const std::string &call : args) {
        std::vector<std::string> f = Fields(call, '|');
        std::string result;
        if (f[0] == "send") {
            // The text is built even for "NULL", but it is handed on only when the fourth field is
            // something else.
            std::string text = Text(f.at(3));
            // Base 0 lets the code be written in hex as "0x5205". The length is decimal and may be
            // negative.
            result = Result(ZOVIHWEventSend(std::stoi(f.at(1), nullptr, 0), std::stoi(f.at(2)),
                                            f[3] == "NULL" ? nullptr : text.c_str()));
        } else if (f[0] == "schedule") {
            // The time zone must be in the environment before the call, because the power-on times
            // are converted from local time to UTC.
            setenv("TZ", f.at(1).c_str(), 1);
            AUTO_POWER_ON table;
            // Zeroing the whole table makes the entries past num and any padding zero, which the
            // memcmp below and the entries past num both rely on.
            memset(&table, 0, sizeof table);
            table.enabled = std::stoi(f.at(2));
            table.num = std::stoi(f.at(3));
            FillTimes(table, f.size() > 4 ? f[4] : "");
            // A copy taken before the call lets the probe flag any write into the caller's table.
            AUTO_POWER_ON before = table;
            result = Result(ZOVIExternalAutoPowerOnHWSet(&table));
            if (memcmp(&before, &table, sizeof table) != 0)
                result += " (the caller's table changed)";
        } else if (f[0] == "null") {
            result = Result(ZOVIExternalAutoPowerOnHWSet(nullptr));
        } else if (f[0] == "now") {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            char text[64];
            // Seconds with six digits of microseconds. The pause case reads this back after the
            // five characters of "now: ".
            snprintf(text, sizeof text, "%lld.%06ld", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
            result = text;
        } else if (f[0] == "uart") {
            // O_NOCTTY keeps a terminal from becoming the process's controlling terminal. "-1"
            // hands the call a descriptor that is not open.
            int fd = f.at(1) == "-1" ? -1 : open(f[1].c_str(), O_RDWR | O_NOCTTY);
            result = Result(ZOVIUartSetup(fd));
            termios t;
            // The settings are printed only for a descriptor that is a terminal. For /dev/null,
            // tcgetattr fails and only the result shows.
            if (fd >= 0 && tcgetattr(fd, &t) == 0) {
                char text[160];
                // Each flag prints as 0 or 1, and each speed only as 9600 or "other". With %#x, a
                // zero lflag prints as "0".
                snprintf(text, sizeof text, " speed=%s/%s cs8=%d parity=%d cstopb=%d crtscts=%d cread=%d clocal=%d lflag=%#x",
                         cfgetispeed(&t) == B9600 ? "9600" : "other", cfgetospeed(&t) == B9600 ? "9600" : "other",
                         (t.c_cflag & CSIZE) == CS8, (t.c_cflag & PARENB) != 0, (t.c_cflag & CSTOPB) != 0,
                         (t.c_cflag & CRTSCTS) != 0, (t.c_cflag & CREAD) != 0, (t.c_cflag & CLOCAL) != 0,
                         static_cast<unsigned>(t.c_lflag));
                result += text;
            }
            // Closed here so that the final count covers only descriptors left open by the
            // library.
            if (fd >= 0)
                close(fd);
        } else {
            result = "unknown call";
        }
        printf("%s: %s\n", call.c_str(), result.c_str());
    }
    // Counted once, after every call, so a descriptor leaked by any call shows.
    printf("after: %d descriptors\n", OpenHardware());
    return 0;
}

TEST(HwEventSend, DriverGetsTheCodeLengthAndTextCutTo127Bytes)
{
    Appliance a(Driver());
    ASSERT_EQ(a.Run(Probe("Hw", {"send|0x5205|3|LA1", "send|0x4002|2|LA1", "send|0x4003|9|ab", "send|0x5700|0|NULL",
                                 "send|0x5100|200|*200", "send|0x1234|127|*127", "send|0x5100|1|NULL",
                                 "send|0x5100|-1|NULL", "send|0x5100|-5|x"})),
              0)
        << a.Stderr();
    // Lengths 1 and -1 with a null text give -1. Length -5 with a text gives 0, although nothing
    // is sent, as the request list shows.
    EXPECT_EQ(Lines(a), (std::vector<std::string>{"send|0x5205|3|LA1: 0", "send|0x4002|2|LA1: 0", "send|0x4003|9|ab: 0",
                                                  "send|0x5700|0|NULL: 0", "send|0x5100|200|*200: 0",
                                                  "send|0x1234|127|*127: 0", "send|0x5100|1|NULL: -1",
                                                  "send|0x5100|-1|NULL: -1", "send|0x5100|-5|x: 0",
                                                  "after: 0 descriptors"}));
    // The first 127 bytes of the digit cycle: the 200-byte text is cut to these, so both calls
    // send the same data.
    std::string cut = Text("*127");
    // The data field shows what reached the driver: length 2 of "LA1" gives "LA", and with length
    // 9 the record of "ab" ends at the text's NUL.
    EXPECT_EQ(a.ZovibiosRequests(),
              (std::vector<std::string>{"HWIOC_EVENT code=0x5205 len=3 data=\"LA1\" -> 0",
                                        "HWIOC_EVENT code=0x4002 len=2 data=\"LA\" -> 0",
                                        "HWIOC_EVENT code=0x4003 len=9 data=\"ab\" -> 0",
                                        "HWIOC_EVENT code=0x5700 len=0 data=\"\" -> 0",
                                        "HWIOC_EVENT code=0x5100 len=200 data=\"" + cut + "\" -> 0",
                                        "HWIOC_EVENT code=0x1234 len=127 data=\"" + cut + "\" -> 0"}))
        << "a negative length sends nothing; the 128th byte is always NUL";
    EXPECT_EQ(a.ZovibiosRequests("open").size(), 0u);
    EXPECT_EQ(a.ZovibiosLog().find("O_RDONLY"), std::string::npos) << "the node is opened read-write";
}

TEST(HwEventSend, DriverFailuresAreTheResult)
{
    {
        Scenario s;
        s.Info("supportuart2", "no");  // no driver node
        Appliance a(s);
        ASSERT_EQ(a.Run(Probe("Hw", {"send|0x5700|0|NULL"})), 0) << a.Stderr();
        // Without the node the call fails with -1 and no triple is shown.
        EXPECT_EQ(Lines(a), (std::vector<std::string>{"send|0x5700|0|NULL: -1", "after: 0 descriptors"}));
    }
    // An injected EIO on the event request becomes the call's -1, and the request record marks it.
    Appliance a(Driver({.event = "EIO"}));
    ASSERT_EQ(a.Run(Probe("Hw", {"send|0x5700|0|NULL"})), 0) << a.Stderr();
    EXPECT_EQ(Lines(a), (std::vector<std::string>{"send|0x5700|0|NULL: -1", "after: 0 descriptors"}));
    EXPECT_EQ(a.ZovibiosRequests(),
              (std::vector<std::string>{"HWIOC_EVENT code=0x5700 len=0 data=\"\" -> EIO (injected)"}));
    EXPECT_EQ(a.SyslogText(), "") << "the driver path logs nothing";
}

TEST(HwEventSend, SerialControllerGetsEachCodesCommandBytes)
{
    // Each code paired with the bytes the line must carry for it, in the order they are sent.
    struct {
        const char *code;
        std::string bytes;
    } cases[] = {
        {"0x4002", "4"},   {"0x4003", "5"},   {"0x5100", "B"},   {"0x5101", "@"},    {"0x5102", "A"},
        {"0x5200", "8"},   {"0x5201", ":"},   {"0x5202", ";"},   {"0x5203", "7"},    {"0x5204", "9"},
        {"0x5205", "LA1"}, {"0x5206", "LA2"}, {"0x5207", "LA3"}, {"0x5400", "1"},    {"0x5500", "q"},
        {"0x5600", "p"},   {"0x5700", "s"},   {"0x5701", "r"},   {"0x5800", "u"},    {"0x5801", "t"},
        // Codes outside the table go by their second byte.
        {"0x1000", "8"},   {"0x0800", "8"},   {"0x10FF", "8"},   {"0x0900", ";"},    {"0x1101", ";"},
        {"0x0100", std::string(1, '\0')},     {"0x5300", std::string(1, '\0')},     {"0x7fff", std::string(1, '\0')},
    };
    std::vector<std::string> calls;
    std::string expected;
    for (const auto &c : cases) {
        // len and data are not used on this path: not even a NULL text with a length.
        calls.push_back(std::string("send|") + c.code + "|5|NULL");
        // The expected line text is these bytes run together in case order.
        expected += c.bytes;
    }
    Scenario s;
    // "yes" selects the serial controller. The driver is simulated too, so any request that
    // reached it would be seen.
    s.Info("supportuart2", "yes").Serial().Zovibios();
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("Hw", calls)), 0) << a.Stderr();
    std::vector<std::string> lines = Lines(a);
    // One output line per call, plus the "after" line.
    ASSERT_EQ(lines.size(), calls.size() + 1);
    for (size_t i = 0; i < calls.size(); i++)
        EXPECT_EQ(lines[i], calls[i] + ": -1") << "a nonzero length with no text is refused first";
    // The refused calls put no byte on the line.
    EXPECT_EQ(a.SerialText(), "");

    calls.clear();
    for (const auto &c : cases)
        calls.push_back(std::string("send|") + c.code + "|3|xyz");
    // A zero length with a null text is accepted and sends the bytes of 0x5700's entry. A length
    // of -1 is accepted but sends nothing.
    calls.push_back("send|0x5700|0|NULL");
    calls.push_back("send|0x5700|-1|x");
    ASSERT_EQ(a.Run(Probe("Hw", calls)), 0) << a.Stderr();
    lines = Lines(a);
    ASSERT_EQ(lines.size(), calls.size() + 1);
    for (size_t i = 0; i < calls.size(); i++)
        EXPECT_EQ(lines[i], calls[i] + ": 0");
    EXPECT_EQ(lines.back(), "after: 0 descriptors");
    EXPECT_EQ(a.SerialText(), expected + "s") << "one command per event, nothing for a negative length";
    EXPECT_EQ(a.ZovibiosRequests(), std::vector<std::string>{}) << "the driver hears none of them";
}

TEST(HwEventSend, SerialCommandsThatNeedAPauseWaitBeforeTheLineIsOpened)
{
    Scenario s;
    s.Info("supportuart2", "yes").Serial();
    Appliance a(s);
    // The "now" readings bracket each send, so the pause can be checked both against the call's
    // own duration and against the time each byte reached the line.
    ASSERT_EQ(a.Run(Probe("Hw", {"now", "send|0x5301|0|NULL", "now", "send|0x5302|0|NULL", "now"})), 0) << a.Stderr();
    std::vector<std::string> lines = Lines(a);
    ASSERT_EQ(lines.size(), 6u);
    // Each "now: " line is read past its five-character prefix.
    double start = std::stod(lines[0].substr(5)), middle = std::stod(lines[2].substr(5)),
           end = std::stod(lines[4].substr(5));
    std::vector<SerialByte> bytes = a.SerialBytes();
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(bytes[0].byte, '3');
    EXPECT_EQ(bytes[1].byte, '2');
    // The first byte arrives at least 1.2 seconds after the reading taken before its call, and
    // that call lasts at least as long. The second command needs 0.6 seconds.
    EXPECT_GE(bytes[0].time - start, 1.2);
    EXPECT_GE(middle - start, 1.2);
    EXPECT_GE(bytes[1].time - middle, 0.6);
    EXPECT_GE(end - middle, 0.6);
}

TEST(HwEventSend, SerialFailuresAreLogged)
{
    {
        // "supportuart2" counts only as exactly "yes": otherwise the driver is used.
        Scenario s;
        s.Info("supportuart2", "Yes").Serial().Zovibios();
        Appliance a(s);
        ASSERT_EQ(a.Run(Probe("Hw", {"send|0x5700|0|NULL"})), 0) << a.Stderr();
        EXPECT_EQ(a.SerialText(), "");
        // The one event went to the driver and the line stayed silent.
        EXPECT_EQ(a.ZovibiosRequests().size(), 1u);
    }
    {
        Scenario s;
        s.Info("supportuart2", "yes");  // no line
        Appliance a(s);
        ASSERT_EQ(a.Run(Probe("Hw", {"send|0x5700|0|NULL"})), 0) << a.Stderr();
        EXPECT_EQ(Lines(a), (std::vector<std::string>{"send|0x5700|0|NULL: -1", "after: 0 descriptors"}));
        ASSERT_EQ(a.Syslog().size(), 1u) << a.SyslogText();
        EXPECT_EQ(a.Syslog()[0].priority, "err");
        // The log carries the errno and its text; 2 is ENOENT, for the absent /dev/ttyS1.
        EXPECT_EQ(a.Syslog()[0].text, "open uart2 error, error=(2)No such file or directory");
    }
    // A line that takes no byte.
    Scenario s;
    // /dev/ttyS1 pointing at /dev/full opens, but every write to it fails.
    s.Info("supportuart2", "yes").Symlink("/dev/ttyS1", "/dev/full");
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("Hw", {"send|0x5700|0|NULL"})), 0) << a.Stderr();
    EXPECT_EQ(Lines(a), (std::vector<std::string>{"send|0x5700|0|NULL: -1", "after: 0 descriptors"}));
    ASSERT_EQ(a.Syslog().size(), 1u) << a.SyslogText();
    EXPECT_EQ(a.Syslog()[0].priority, "err");
    // Only the start of the message is checked, because the errno text after it comes from the
    // system. rfind at position 0 tests for a prefix.
    EXPECT_EQ(a.Syslog()[0].text.rfind("write to uart2 error, error=(", 0), 0u) << a.SyslogText();
}

TEST(UartSetup, SetsTheLineTo9600Baud8N1WithoutFlowControlOrLocalModes)
{
    Scenario s;
    // No system information is set for this case. The line is simulated only so that /dev/ttyS1
    // exists.
    s.Serial();
    Appliance a(s);
    // The three calls cover a real line, a descriptor that is not open, and a descriptor that is
    // not a terminal.
    ASSERT_EQ(a.Run(Probe("Hw", {"uart|/dev/ttyS1", "uart|-1", "uart|/dev/null"})), 0) << a.Stderr();
    EXPECT_EQ(Lines(a), (std::vector<std::string>{"uart|/dev/ttyS1: 0 speed=9600/9600 cs8=1 parity=0 cstopb=0 "
                                                  "crtscts=0 cread=1 clocal=1 lflag=0",
                                                  "uart|-1: -1", "uart|/dev/null: 0", "after: 0 descriptors"}))
        << "a descriptor that is no terminal still gives 0";
}

TEST(AutoPowerOnHWSet, TimesReachTheDriverInUtcWithTheirDayShift)
{
    // zone is a POSIX TZ string, in which a minus sign means east of UTC.
    struct Case {
        const char *zone;
        std::string local, utc;
    } cases[] = {
        {"UTC0", "07:30/0x0a,00:00/0x7f", "07:30/0x0a,00:00/0x7f"},
        // 8 hours east: the day before for morning times; 08:00 lands on midnight of the same day.
        {"CST-8", "07:30/0x0a,08:00/0x01,03:00/0x01,12:00/0x00,00:00/0x7f,07:59/0x40",
         "23:30/0x05,00:00/0x01,19:00/0x40,04:00/0x00,16:00/0x7f,23:59/0x20"},
        // Half-hour offsets carry their sign into the minutes.
        {"IST-5:30", "00:10/0x01,05:30/0x01,05:29/0x02", "18:40/0x40,00:00/0x01,23:59/0x01"},
        {"NST3:30", "23:45/0x40,20:29/0x02,20:30/0x02", "03:15/0x01,23:59/0x02,00:00/0x04"},
        // 5 hours west with daylight saving time in effect all year: 4 hours.
        {"EST5EDT,0/0,J365/25", "21:00/0x01,19:59/0x41", "01:00/0x02,23:59/0x41"},
    };
    std::vector<std::string> calls;
    for (const Case &c : cases) {
        // The count of local entries becomes num, so every entry given is in use.
        size_t n = Fields(c.local, ',').size();
        calls.push_back(std::string("schedule|") + c.zone + "|1|" + std::to_string(n) + "|" + c.local);
    }
    Appliance a(Driver());
    ASSERT_EQ(a.Run(Probe("Hw", calls)), 0) << a.Stderr();
    std::vector<std::string> lines = Lines(a);
    ASSERT_EQ(lines.size(), calls.size() + 1);
    for (size_t i = 0; i < calls.size(); i++)
        EXPECT_EQ(lines[i], calls[i] + ": 0");
    EXPECT_EQ(lines.back(), "after: 0 descriptors");

    // Worked example: in CST-8, 07:30 on mask 0x0a is 23:30 UTC the day before, and each weekday
    // bit moves down one place, so 0x0a becomes 0x05. A low bit wraps to 0x40, as 03:00/0x01 gives
    // 19:00/0x40. West of UTC the bits move up, and NST3:30 takes 23:45/0x40 to 03:15/0x01. A time
    // that stays on its day keeps its mask.
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        expected.push_back("HWIOC_AUTO_POWER_ON num=" + std::to_string(Fields(c.local, ',').size()) +
                           " enabled=1 times=" + c.utc + " -> 0");
        // Each accepted table with enabled set is followed by an event with code 0x5700.
        expected.push_back("HWIOC_EVENT code=0x5700 len=0 data=\"\" -> 0");
    }
    EXPECT_EQ(a.ZovibiosRequests(), expected);
}

TEST(AutoPowerOnHWSet, OnlyTheEntriesInUseAreConvertedTheRestZero)
{
    Appliance a(Driver());
    // num 0 and 1 with one or two entries, then num 100 with a set first entry and 99 zero ones.
    ASSERT_EQ(a.Run(Probe("Hw", {"schedule|CST-8|1|0|07:30/0x0a", "schedule|CST-8|1|1|07:30/0x0a,09:00/0x01",
                                 "schedule|CST-8|1|100|" + std::string("09:15/0x7f,") + "00:00/0x00"})),
              0)
        << a.Stderr();
    std::vector<std::string> requests = a.ZovibiosRequests("HWIOC_AUTO_POWER_ON");
    ASSERT_EQ(requests.size(), 3u);
    // With num 0 the record shows no times at all.
    EXPECT_EQ(requests[0], "HWIOC_AUTO_POWER_ON num=0 enabled=1 times=- -> 0");
    // Only the first of the two entries is in use. The 09:00 time is neither converted nor listed,
    // so the copy sent has it zeroed.
    EXPECT_EQ(requests[1], "HWIOC_AUTO_POWER_ON num=1 enabled=1 times=23:30/0x05 -> 0");
    std::string all = "01:15/0x7f";
    for (int i = 1; i < 100; i++)
        all += ",16:00/0x00";  // an empty entry is midnight local time: 16:00 UTC, still no day
    EXPECT_EQ(requests[2], "HWIOC_AUTO_POWER_ON num=100 enabled=1 times=" + all + " -> 0");
    // Every one of the three tables raises the enabled event.
    EXPECT_EQ(a.ZovibiosRequests("code=0x5700").size(), 3u);
}

TEST(AutoPowerOnHWSet, ScheduleThatIsOffReachesTheDriverAsGiven)
{
    Appliance a(Driver());
    // With enabled 0 the entries are sent unconverted and num is not checked against the table's
    // size, so 500 is passed on.
    ASSERT_EQ(a.Run(Probe("Hw", {"schedule|CST-8|0|2|07:30/0x0a,23:45/0x41,,01:02/0x03",
                                 "schedule|CST-8|0|500|07:30/0x0a"})),
              0)
        << a.Stderr();
    EXPECT_EQ(Lines(a), (std::vector<std::string>{"schedule|CST-8|0|2|07:30/0x0a,23:45/0x41,,01:02/0x03: 0",
                                                  "schedule|CST-8|0|500|07:30/0x0a: 0", "after: 0 descriptors"}))
        << "the caller's table is never written back";
    // With num 500 the record lists the table's first 100 entries, and only the first of them is
    // set.
    std::string hundred = "07:30/0x0a";
    for (int i = 1; i < 100; i++)
        hundred += ",00:00/0x00";
    // The empty third field leaves entry 2 zero, so 01:02 sits at index 3, past num, where the
    // record lists it as beyond. A disabled table is followed by event 0x5701.
    EXPECT_EQ(a.ZovibiosRequests(),
              (std::vector<std::string>{
                  "HWIOC_AUTO_POWER_ON num=2 enabled=0 times=07:30/0x0a,23:45/0x41 beyond=3:01:02/0x03 -> 0",
                  "HWIOC_EVENT code=0x5701 len=0 data=\"\" -> 0",
                  "HWIOC_AUTO_POWER_ON num=500 enabled=0 times=" + hundred + " -> 0",
                  "HWIOC_EVENT code=0x5701 len=0 data=\"\" -> 0"}))
        << "local times and any count, as the caller gave them";
}

TEST(AutoPowerOnHWSet, FailuresAndWhatTheyLeave)
{
    {
        Scenario s;
        s.Info("supportuart2", "no");  // no driver node
        Appliance a(s);
        ASSERT_EQ(a.Run(Probe("Hw", {"schedule|UTC0|1|1|07:30/0x0a", "null"})), 0) << a.Stderr();
        // A missing node gives -1 with no error code set, while a null table sets code 0x0D00.
        EXPECT_EQ(Lines(a), (std::vector<std::string>{"schedule|UTC0|1|1|07:30/0x0a: -1",
                                                      "null: -1 [0x0D00 external/external_auto_power_on_hw_set]",
                                                      "after: 0 descriptors"}));
        // Neither failure writes to the log.
        EXPECT_EQ(a.SyslogText(), "");
    }
    {
        // A table that cannot be converted never reaches the driver.
        Appliance a(Driver());
        // Counts above 100 and below 0, hour 24 and minute 60 are refused. The 99:99 entry lies
        // past num 1 and is not checked.
        ASSERT_EQ(a.Run(Probe("Hw", {"schedule|UTC0|1|101|", "schedule|UTC0|1|-1|", "schedule|UTC0|1|2|07:30/0x0a,24:00/0x01",
                                     "schedule|UTC0|1|1|07:60/0x01", "schedule|UTC0|1|1|23:59/0x01,99:99/0x01"})),
                  0)
            << a.Stderr();
        const std::string refused = ": -1 [0x0D00 external/external_auto_power_on_hw_set]";
        EXPECT_EQ(Lines(a), (std::vector<std::string>{"schedule|UTC0|1|101|" + refused, "schedule|UTC0|1|-1|" + refused,
                                                      "schedule|UTC0|1|2|07:30/0x0a,24:00/0x01" + refused,
                                                      "schedule|UTC0|1|1|07:60/0x01" + refused,
                                                      "schedule|UTC0|1|1|23:59/0x01,99:99/0x01: 0",
                                                      "after: 0 descriptors"}));
        // Only the last table reaches the driver.
        EXPECT_EQ(a.ZovibiosRequests("HWIOC_AUTO_POWER_ON"),
                  (std::vector<std::string>{"HWIOC_AUTO_POWER_ON num=1 enabled=1 times=23:59/0x01 -> 0"}));
    }
    {
        // A refused table raises no event.
        Appliance a(Driver({.autoPowerOn = "EIO"}));
        // The disabled table is sent to the driver as well, so its injected failure also returns
        // -1.
        ASSERT_EQ(a.Run(Probe("Hw", {"schedule|UTC0|1|1|07:30/0x0a", "schedule|UTC0|0|0|"})), 0) << a.Stderr();
        EXPECT_EQ(Lines(a), (std::vector<std::string>{"schedule|UTC0|1|1|07:30/0x0a: -1", "schedule|UTC0|0|0|: -1",
                                                      "after: 0 descriptors"}));
        // Neither refused table is followed by an event.
        EXPECT_EQ(a.ZovibiosRequests("HWIOC_EVENT"), std::vector<std::string>{});
    }
    // An event that fails does not undo a table the driver took.
    Appliance a(Driver({.event = "EIO"}));
    ASSERT_EQ(a.Run(Probe("Hw", {"schedule|UTC0|1|1|07:30/0x0a"})), 0) << a.Stderr();
    // The result stays 0 although the event sent after the table failed.
    EXPECT_EQ(Lines(a), (std::vector<std::string>{"schedule|UTC0|1|1|07:30/0x0a: 0", "after: 0 descriptors"}));
    EXPECT_EQ(a.ZovibiosRequests(),
              (std::vector<std::string>{"HWIOC_AUTO_POWER_ON num=1 enabled=1 times=07:30/0x0a -> 0",
                                        "HWIOC_EVENT code=0x5700 len=0 data=\"\" -> EIO (injected)"}));
}

TEST(AutoPowerOnHWSet, WithTheSerialControllerTheEventGoesOnTheLine)
{
    Scenario s;
    s.Info("supportuart2", "yes").Serial().Zovibios();
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("Hw", {"schedule|UTC0|1|1|07:30/0x0a", "schedule|UTC0|0|0|"})), 0) << a.Stderr();
    // The enabled and disabled events go out on the line as the bytes of codes 0x5700 and 0x5701
    // in the serial table, while both tables still reach the driver.
    EXPECT_EQ(a.SerialText(), "sr");
    EXPECT_EQ(a.ZovibiosRequests(), (std::vector<std::string>{"HWIOC_AUTO_POWER_ON num=1 enabled=1 times=07:30/0x0a -> 0",
                                                              "HWIOC_AUTO_POWER_ON num=0 enabled=0 times=- -> 0"}));
}
