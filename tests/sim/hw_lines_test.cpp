// The appliance's hardware driver "/dev/zovibios" and serial line "/dev/ttyS1": the driver's
// requests arrive with their data, are answered (the clock from the scenario, failures as the
// scenario names them) and logged decoded; every byte sent on the line is logged with its time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/appliance.h"

using namespace testsupport;

namespace {

std::vector<std::string> Split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::stringstream ss(text);
    for (std::string part; std::getline(ss, part, sep);)
        parts.push_back(part);
    return parts;
}

std::string ErrnoName(int error)
{
    const char *name = strerrorname_np(error);
    return name ? name : std::to_string(error);
}

std::string ProbeOutput(const Appliance &a)
{
    std::string out = a.Stdout();
    size_t nl = out.find('\n');
    return nl == std::string::npos ? out : out.substr(nl + 1);
}

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

// One request per argument on a freshly opened "/dev/zovibios"; prints one word per request:
//   clock                         "HH:MM:SS+rest" (the rest of the record as hex), or the errno
//   event:CODE:LEN:TEXT           "0" when the record came back as it went, or the errno
//   schedule:NUM:ENABLED[:H:M:W]  "0", or the errno
//   other                         a request the driver does not know: the errno
//   read                          a read: the errno
APPLIANCE_PROBE(Zovibios)
{
    for (const std::string &step : args) {
        std::vector<std::string> f = Split(step, ':');
        int fd = open("/dev/zovibios", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            printf("open:%s ", ErrnoName(errno).c_str());
            continue;
        }
        int rc = 0;
        std::string word;
        if (f[0] == "clock") {
            unsigned char rtc[7];
            memset(rtc, 0xAA, sizeof rtc);
            rc = ioctl(fd, 0xC0074B05, rtc);
            char text[64];
            snprintf(text, sizeof text, "%02u:%02u:%02u+%02x%02x%02x%02x", rtc[2], rtc[1], rtc[0], rtc[3], rtc[4],
                     rtc[5], rtc[6]);
            word = text;
        } else if (f[0] == "event") {
            unsigned char record[136] = {};
            int code = std::stoi(f[1], nullptr, 0), len = std::stoi(f[2]);
            memcpy(record, &code, 4);
            memcpy(record + 4, &len, 4);
            std::string text = f.size() > 3 ? f[3] : "";
            memcpy(record + 8, text.data(), std::min<size_t>(text.size(), 128));
            unsigned char sent[136];
            memcpy(sent, record, sizeof sent);
            rc = ioctl(fd, 0xC0884B01, record);
            word = memcmp(sent, record, sizeof sent) == 0 ? "0" : "changed";
        } else if (f[0] == "schedule") {
            unsigned char table[308] = {};
            int num = std::stoi(f[1]), enabled = std::stoi(f[2]);
            memcpy(table, &num, 4);
            memcpy(table + 4, &enabled, 4);
            for (size_t i = 3, e = 0; i + 2 < f.size(); i += 3, e++) {
                table[8 + 3 * e] = static_cast<unsigned char>(std::stoi(f[i + 1]));
                table[9 + 3 * e] = static_cast<unsigned char>(std::stoi(f[i]));
                table[10 + 3 * e] = static_cast<unsigned char>(std::stoi(f[i + 2], nullptr, 0));
            }
            rc = ioctl(fd, 0xC1344B13, table);
            word = "0";
        } else if (f[0] == "other") {
            int value = 0;
            rc = ioctl(fd, _IOWR('K', 2, int), &value);
        } else if (f[0] == "read") {
            char byte;
            rc = static_cast<int>(read(fd, &byte, 1));
        }
        printf("%s ", rc < 0 ? ErrnoName(errno).c_str() : word.c_str());
        close(fd);
    }
    printf("\n");
    return 0;
}

// "%XX" in text stands for the byte of that hex value (an argument cannot hold a NUL).
std::string Unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Sends each argument ("%XX" a byte in hex) on "/dev/ttyS1" as a program does: open, the line set to 9600 baud 8N1 raw,
// one write, close; a number N instead waits N milliseconds. Prints the CLOCK_MONOTONIC time
// before each write and the settings the line kept at the end.
APPLIANCE_PROBE(SerialSend)
{
    for (const std::string &arg : args) {
        std::string text = Unescape(arg);
        if (!text.empty() && isdigit(static_cast<unsigned char>(text[0]))) {
            usleep(static_cast<useconds_t>(std::stoi(text) * 1000));
            continue;
        }
        int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
        termios t;
        if (fd < 0 || tcgetattr(fd, &t) != 0)
            return 1;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        t.c_cflag = (t.c_cflag & ~(CRTSCTS | PARENB | CSTOPB | CSIZE)) | CS8 | CREAD | CLOCAL;
        t.c_lflag = 0;
        if (tcsetattr(fd, TCSANOW, &t) != 0)
            return 2;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        printf("%lld.%06ld ", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return 3;
        if (close(fd) != 0)
            return 4;
    }
    int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
    termios t;
    if (fd < 0 || tcgetattr(fd, &t) != 0)
        return 5;
    printf("%s cs8=%d clocal=%d lflag=%d\n", cfgetospeed(&t) == B9600 ? "9600" : "other", (t.c_cflag & CSIZE) == CS8,
           (t.c_cflag & CLOCAL) != 0, t.c_lflag != 0);
    close(fd);
    return 0;
}

TEST(HardwareDriver, AnswersTheDriversRequestsAndLogsTheirData)
{
    Scenario s;
    s.Zovibios({.rtc = "23:59:30"});
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("Zovibios", {"clock", "event:0x5700:0:", "event:0x5205:3:L\"A1", "schedule:0:1",
                                       "schedule:1:0:7:30:0x0a:23:5:0x7f", "other", "read"})),
              0)
        << a.Stderr();
    EXPECT_EQ(ProbeOutput(a), "23:59:30+00000000 0 0 0 0 ENOTTY EINVAL \n");
    EXPECT_EQ(a.ZovibiosRequests(),
              (std::vector<std::string>{
                  "HWIOC_RTC_GET -> 0 23:59:30", "HWIOC_EVENT code=0x5700 len=0 data=\"\" -> 0",
                  "HWIOC_EVENT code=0x5205 len=3 data=\"L\\x22A1\" -> 0",
                  "HWIOC_AUTO_POWER_ON num=0 enabled=1 times=- -> 0",
                  "HWIOC_AUTO_POWER_ON num=1 enabled=0 times=07:30/0x0a beyond=1:23:05/0x7f -> 0",
                  "ioctl 0xc0044b02 -> ENOTTY"}));
    EXPECT_EQ(a.ZovibiosRequests("open").size(), 0u) << "opens are left out of the requests";
    EXPECT_NE(a.ZovibiosLog().find("open O_RDWR -> 0\nHWIOC_RTC_GET"), std::string::npos) << a.ZovibiosLog();
}

TEST(HardwareDriver, EventTextIsShownUpToItsNulOrAsUnterminated)
{
    Scenario s;
    s.Zovibios();
    Appliance a(s);
    ASSERT_EQ(a.Run(Probe("Zovibios", {"event:0x4002:200:" + std::string(128, 'x'), "clock"})), 0) << a.Stderr();
    EXPECT_EQ(a.ZovibiosRequests(),
              (std::vector<std::string>{"HWIOC_EVENT code=0x4002 len=200 data=\"" + std::string(128, 'x') +
                                            "\" unterminated -> 0",
                                        "HWIOC_RTC_GET -> 0 00:00:00"}))
        << "the clock reads midnight unless the scenario sets it";
}

TEST(HardwareDriver, FailsTheRequestsTheScenarioNames)
{
    struct Case {
        HwDriverSpec spec;
        std::string output;
    } cases[] = {
        {{.event = "EIO"}, "EIO 0 00:00:00+00000000 "},
        {{.autoPowerOn = "EINVAL"}, "0 EINVAL 00:00:00+00000000 "},
        {{.rtcGet = "ENODEV"}, "0 0 ENODEV "},
    };
    for (const Case &c : cases) {
        Scenario s;
        s.Zovibios(c.spec);
        Appliance a(s);
        ASSERT_EQ(a.Run(Probe("Zovibios", {"event:0x5700:0:", "schedule:0:0", "clock"})), 0) << a.Stderr();
        EXPECT_EQ(ProbeOutput(a), c.output + "\n");
        std::string failed = c.spec.event != "ok" ? "HWIOC_EVENT" : c.spec.autoPowerOn != "ok" ? "HWIOC_AUTO_POWER_ON"
                                                                                              : "HWIOC_RTC_GET";
        std::vector<std::string> lines = a.ZovibiosRequests(" (injected)");
        ASSERT_EQ(lines.size(), 1u) << a.ZovibiosLog();
        EXPECT_EQ(lines[0].rfind(failed + " ", 0), 0u) << lines[0];
    }
}

TEST(HardwareLines, ExistOnlyWhenTheScenarioStatesThem)
{
    Appliance a;
    ASSERT_EQ(a.Run({"/bin/sh", "-c", "test -e /dev/zovibios || test -e /dev/ttyS1 || echo none"}), 0);
    EXPECT_EQ(a.Stdout(), "none\n");
    EXPECT_EQ(a.ZovibiosLog(), "");
    EXPECT_EQ(a.SerialLog(), "");
}

TEST(SerialLine, LogsEveryByteInOrderWithItsTime)
{
    Scenario s;
    s.Serial();
    Appliance a(s);
    double before = Now();
    // After a close the line is still up: the next open and write go through.
    ASSERT_EQ(a.Run(Probe("SerialSend", {"s", "LA1", "300", "@%00%0a"})), 0) << a.Stderr();
    double after = Now();
    std::vector<std::string> words = Split(ProbeOutput(a), ' ');
    ASSERT_EQ(words.size(), 7u) << ProbeOutput(a);
    EXPECT_EQ(words[3] + " " + words[4] + " " + words[5] + " " + words[6], "9600 cs8=1 clocal=1 lflag=0\n")
        << "the line keeps the settings the program gave it";

    EXPECT_EQ(a.SerialText(), std::string("sLA1\x40\x00\n", 7)) << "no byte translated, none added";
    std::vector<SerialByte> bytes = a.SerialBytes();
    ASSERT_EQ(bytes.size(), 7u);
    double sentLast = std::stod(words[2]);
    EXPECT_GE(bytes[0].time, before);
    EXPECT_LE(bytes[6].time, after);
    EXPECT_GE(bytes[4].time, sentLast);
    // The logger stamps a byte when it reads it, which a loaded machine may delay a little.
    EXPECT_GE(bytes[4].time - bytes[3].time, 0.2) << "the pause of 0.3 s shows between the writes";
    EXPECT_NE(a.SerialLog().find(" 40 @\n"), std::string::npos) << a.SerialLog();
    EXPECT_NE(a.SerialLog().find(" 00 .\n"), std::string::npos) << a.SerialLog();
}
