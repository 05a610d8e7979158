// The probe that runs the MTD calls inside the appliance. Each argument is one call, its fields
// separated by "|"; each prints one line "call: result".
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mtd_probe.h"
#include "support/appliance.h"
#include "vorlc/error.h"
#include "vorlc/mtd.h"

namespace {

// Splits at each '|'; getline yields no element for an empty last field, so "a|" gives only "a".
std::vector<std::string> Fields(const std::string &call)
{
    std::vector<std::string> fields;
    std::stringstream ss(call);
    for (std::string field; std::getline(ss, field, '|');)
        fields.push_back(field);
    return fields;
}

// The pointer refers into field, so it stays valid only while the caller's vector of fields lives.
const char *Device(const std::string &field)
{
    return field == "NULL" ? nullptr : field.c_str();
}

// Base 0 reads "0x100" as hexadecimal and "010" as octal; values above 32 bits keep their low 32
// bits, and text that is not a number throws.
uint32_t Number(const std::string &text)
{
    return static_cast<uint32_t>(std::stoull(text, nullptr, 0));
}

// Descriptors of this process open on a flash device.
int OpenDevices()
{
    // Resolves each entry of /proc/self/fd and counts targets under "/dev/mtd". "." and ".." are
    // not links, so readlink fails for them and they are skipped. The directory's own descriptor
    // points elsewhere and is not counted.
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(dir)) {
            char target[256] = {};
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            // Reading at most 255 bytes into a zeroed 256-byte array keeps the target
            // NUL-terminated.
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "/dev/mtd", 8) == 0)
                count++;
        }
        closedir(dir);
    }
    return count;
}

std::string Info(const std::vector<std::string> &f)
{
    // Filling the buffer with 0xAA lets a failed call be classed as untouched, zeroed or changed.
    std::string buffer(Number(f.at(2)), '\xAA');
    int rc = ZOVIMTDGetDeviceInfo(Device(f.at(1)), buffer.data(), static_cast<unsigned>(buffer.size()));
    if (rc != 0) {
        bool untouched = buffer.find_first_not_of('\xAA') == std::string::npos;
        bool zeroed = buffer.find_first_not_of('\0') == std::string::npos;
        return std::to_string(rc) + (untouched ? " untouched" : zeroed ? " zeroed" : " changed");
    }
    mtd_info_user info;
    // Copied out because the string's bytes need not be aligned for mtd_info_user. Past the
    // structure, "zero" means the call cleared the rest of the caller's length.
    memcpy(&info, buffer.data(), sizeof info);
    char text[96];
    snprintf(text, sizeof text, "0 size=0x%x erasesize=0x%x rest=%s", info.size, info.erasesize,
             buffer.find_first_not_of('\0', sizeof info) == std::string::npos ? "zero" : "kept");
    return text;
}

std::string Parts(const std::vector<std::string> &f)
{
    // Parsed signed, so "-256" reaches the call as a negative size.
    int size = static_cast<int>(std::stol(f.at(3)));
    // A "buf" buffer is at least 256 bytes even for size 0 or a negative size, so those cases
    // still pass a real pointer; the call is still given the stated size.
    std::string buffer(f.at(2) == "buf" ? static_cast<size_t>(std::max(size, 256)) : 0, '\xAA');
    // -7 marks out as not written, printed as "unset".
    int out = -7;
    auto *records = f[2] == "buf" ? reinterpret_cast<fis_image_desc *>(buffer.data()) : nullptr;
    int rc = ZOVIMTDGetPartitionInfo(Device(f.at(1)), records, size, f.at(4) == "out" ? &out : nullptr);
    std::string text = std::to_string(rc) + " out=" + (out == -7 ? "unset" : std::to_string(out));
    // Names come from the first rc records, and only when a buffer was given and the count is
    // positive.
    if (records && rc > 0) {
        text += " names=";
        for (int i = 0; i < rc; i++)
            text += std::string(i ? "," : "") + records[i].name;
    }
    // The whole buffer, including any 0xAA filler the call did not overwrite, so tests compare it
    // byte for byte with the flash.
    if (records)
        std::ofstream("/tmp/records", std::ios::binary).write(buffer.data(), static_cast<long>(buffer.size()));
    return text;
}

} // namespace

// Dispatches each argument on its first field and prints one "call: result" line. The closing line
// then reports leftover flash descriptors and the error triple as four hexadecimal digits.
APPLIANCE_PROBE(MtdCalls)
{
    for (const std::string &call : args) {
        std::vector<std::string> f = Fields(call);
        std::string result;
        if (f[0] == "info") {
            result = Info(f);
        } else if (f[0] == "erase") {
            result = std::to_string(ZOVIMTDErasePartition(Device(f.at(1))));
        } else if (f[0] == "range") {
            result = std::to_string(ZOVIMTDErasePartitionRange(Device(f.at(1)), Number(f.at(2)), Number(f.at(3))));
        } else if (f[0] == "lock") {
            result = std::to_string(ZOVIMTDILock(Device(f.at(1)), static_cast<int>(Number(f.at(2)))));
        } else if (f[0] == "unlock") {
            result = std::to_string(ZOVIMTDUnlock(Device(f.at(1))));
        } else if (f[0] == "resize") {
            result = std::to_string(ZOVIMTDModifyPartitionSize(Device(f.at(1)), Number(f.at(2)), Number(f.at(3))));
        } else if (f[0] == "fis") {
            fis_entry_user entry;
            // Zeroing first and copying at most sizeof name - 1 characters keeps the name
            // terminated. The copy made afterwards shows whether the call wrote into the caller's
            // entry.
            memset(&entry, 0, sizeof entry);
            strncpy(entry.name, f.at(2).c_str(), sizeof entry.name - 1);
            entry.flash_base = Number(f.at(3));
            entry.size = Number(f.at(4));
            entry.data_length = Number(f.at(5));
            fis_entry_user copy = entry;
            int rc = ZOVIMTDModifyFISEntry(Device(f.at(1)), f[2] == "NULL" ? nullptr : &entry);
            result = std::to_string(rc) + (memcmp(&copy, &entry, sizeof entry) ? " entry changed" : "");
        } else if (f[0] == "parts") {
            result = Parts(f);
        } else {
            result = "unknown call";
        }
        printf("%s: %s\n", call.c_str(), result.c_str());
    }
    printf("after: %s, triple 0x%04X\n", OpenDevices() == 0 ? "no descriptor left" : "descriptors left",
           VORLCErrGet());
    return 0;
}

namespace mtdtest {

std::vector<std::string> RunMtd(testsupport::Appliance &a, const std::vector<std::string> &calls)
{
    // A probe's standard output starts with GoogleTest's line, which is skipped. On a nonzero exit
    // a line "exit N: stderr" is added, so a crash shows up in the comparison.
    int rc = a.Run(testsupport::Probe("MtdCalls", calls));
    std::vector<std::string> lines;
    std::istringstream in(a.Stdout());
    std::string line;
    std::getline(in, line);  // GoogleTest's first line
    while (std::getline(in, line))
        lines.push_back(line);
    if (rc != 0)
        lines.push_back("exit " + std::to_string(rc) + ": " + a.Stderr());
    return lines;
}

} // namespace mtdtest
