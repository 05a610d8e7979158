// mkpatch: makes a sample update package (a patch directory) for tests and the demo.
//
//   mkpatch DIR [--unique U] [--major N] [--minor N] [--build N] [--product V]
//               [--root-kb N] [--noflash] [--no-archive] [--corrupt-archive] [--updater PATH]
//               [--extractsize N] [--packagesize N] [--zimage-kb N] [--omit NAME]...
//
// DIR gets "VERSION", the boot files "zImage", "rd.bin" and "vendor", an xz-compressed system
// archive "hda1.tgz" of a small root tree (about --root-kb KB unpacked), "packages",
// "indexdb.txz", "zovihdpack_img.txz", optionally "noflashupdate" and a copy of the updater
// program, and "checksum.zovi" with a line for every file, made with the appliance's cksum
// (the stand-in beside this program), and a line for the ramdisk under its boot-partition name
// "rd.gz". Without --noflash it also gets the flash images "RedBoot.msys", "RedBoot Config" and
// "FIS Directory" (the directory of the appliance's flash layout, 16 MiB from 0xF8000000, with
// the data lengths of the patch's images). --zimage-kb sets the kernel's size (default 48);
// --omit leaves the named file out of the patch.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vorlc/cksum.h"

namespace fs = std::filesystem;

namespace {

struct Options {
    std::string dir;
    std::string unique = "zovi_armada";
    std::string major = "6", minor = "2", build = "7400", product = "6.2";
    long rootKB = 256;
    bool noflash = false, archive = true, corrupt = false;
    std::string updater;
    std::string extractsize, packagesize;
    long zimageKB = 48;
    std::vector<std::string> omit;
};

[[noreturn]] void Die(const std::string &message)
{
    fprintf(stderr, "mkpatch: %s\n", message.c_str());
    exit(1);
}

void Write(const fs::path &path, const std::string &content, mode_t mode = 0644)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        Die("cannot write " + path.string());
    out.close();
    chmod(path.c_str(), mode);
}

std::string Noise(size_t bytes, unsigned seed)
{
    std::mt19937 random(seed);
    std::string text(bytes, '\0');
    for (char &c : text)
        c = static_cast<char>('a' + random() % 26);
    return text;
}

void Run(const std::string &command)
{
    if (system(command.c_str()) != 0)
        Die("failed: " + command);
}

std::string Quote(const std::string &word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The cksum stand-in sits beside this program.
std::string CksumWords(const fs::path &file)
{
    std::string standin = (fs::read_symlink("/proc/self/exe").parent_path() / "appliance-standin").string();
    std::string command = Quote(standin) + " cksum -o 3 " + Quote(file.string());
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        Die("cannot run " + command);
    char line[512] = {};
    bool got = fgets(line, sizeof(line), pipe) != nullptr;
    if (pclose(pipe) != 0 || !got)
        Die("cksum failed for " + file.string());
    char checksum[64] = {}, size[64] = {};
    if (sscanf(line, "%63s %63s", checksum, size) != 2)
        Die("unexpected cksum output: " + std::string(line));
    return std::string(checksum) + " " + size;
}

std::string ChecksumLine(const fs::path &dir, const std::string &name)
{
    int offset = -1, sample = 0, size = 0;
    if (VORLCCksumSample((dir / name).c_str(), &offset, &sample, &size) != 0)
        Die("cannot sample " + name);
    return CksumWords(dir / name) + " " + name + " " + std::to_string(static_cast<long>(offset) + size) + " " +
           std::to_string(sample) + "\n";
}

Options Parse(int argc, char **argv)
{
    Options o;
    std::map<std::string, std::string *> values = {
        {"--unique", &o.unique}, {"--major", &o.major},   {"--minor", &o.minor},
        {"--build", &o.build},   {"--product", &o.product}, {"--updater", &o.updater},
        {"--extractsize", &o.extractsize}, {"--packagesize", &o.packagesize},
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (values.count(arg) && i + 1 < argc)
            *values[arg] = argv[++i];
        else if (arg == "--root-kb" && i + 1 < argc)
            o.rootKB = std::stol(argv[++i]);
        else if (arg == "--zimage-kb" && i + 1 < argc)
            o.zimageKB = std::stol(argv[++i]);
        else if (arg == "--omit" && i + 1 < argc)
            o.omit.push_back(argv[++i]);
        else if (arg == "--noflash")
            o.noflash = true;
        else if (arg == "--no-archive")
            o.archive = false;
        else if (arg == "--corrupt-archive")
            o.corrupt = true;
        else if (arg[0] != '-' && o.dir.empty())
            o.dir = arg;
        else
            Die("unknown argument " + arg);
    }
    if (o.dir.empty())
        Die("usage: mkpatch DIR [options]");
    return o;
}

// One 256-byte record of a RedBoot FIS directory; integers little-endian, as on the appliance.
std::string FisRecord(const std::string &name, uint32_t flashBase, uint32_t size, uint32_t dataLength)
{
    std::string record(256, '\0');
    record.replace(0, std::min<size_t>(name.size(), 15), name.substr(0, 15));
    auto put = [&](size_t at, uint32_t value) {
        for (int b = 0; b < 4; b++)
            record[at + b] = static_cast<char>((value >> (8 * b)) & 0xFF);
    };
    put(16, flashBase);
    put(24, size);
    put(32, dataLength);
    return record;
}

// The flash images: the bootloader, its configuration, and the FIS directory of the appliance's
// layout describing the patch's images.
void WriteFlashImages(const fs::path &dir, const Options &o)
{
    Write(dir / "RedBoot.msys", "bootloader " + o.build + "\n" + Noise(60 * 1024, 5));
    Write(dir / "RedBoot Config", "boot_script=true\nbuild=" + o.build + "\n" + std::string(4096, '\xFF'));
    const uint32_t base = 0xF8000000;
    struct Part {
        const char *name;
        const char *file;
        uint32_t start, size;
    } parts[] = {{"RedBoot", "RedBoot.msys", 0x000000, 0x040000},   {"zImage", "zImage", 0x040000, 0x300000},
                 {"rd.gz", "rd.bin", 0x340000, 0xC00000},           {"vendor", "vendor", 0xF40000, 0x0A0000},
                 {"RedBoot Config", "RedBoot Config", 0xFE0000, 0x010000},
                 {"FIS Directory", "FIS Directory", 0xFF0000, 0x010000}};
    const uint32_t directoryLength = 256 * (std::size(parts) + 1);
    std::string directory;
    for (const Part &p : parts) {
        uint32_t length = std::string(p.file) == "FIS Directory"
                              ? directoryLength
                              : fs::exists(dir / p.file) ? static_cast<uint32_t>(fs::file_size(dir / p.file)) : 0;
        directory += FisRecord(p.name, base + p.start, p.size, length);
    }
    directory += std::string(256, '\xFF');
    Write(dir / "FIS Directory", directory);
}

} // namespace

int main(int argc, char **argv)
{
    Options o = Parse(argc, argv);
    fs::path dir = o.dir;
    fs::create_directories(dir);

    Write(dir / "zImage", "kernel " + o.build + "\n" + Noise(static_cast<size_t>(o.zimageKB) * 1024, 1));
    Write(dir / "rd.bin", "ramdisk " + o.build + "\n" + Noise(32 * 1024, 2));
    Write(dir / "vendor", "vendor " + o.build + "\n");
    if (o.noflash)
        Write(dir / "noflashupdate", "");
    else
        WriteFlashImages(dir, o);

    // The system archive: a small root tree, tarred and xz-compressed.
    long archiveKB = 0;
    if (o.archive) {
        fs::path tree = dir / ".root";
        fs::create_directories(tree / "etc.defaults");
        fs::create_directories(tree / "usr/lib");
        Write(tree / "etc.defaults/VERSION", "buildnumber=\"" + o.build + "\"\n");
        Write(tree / "usr/lib/payload", Noise(static_cast<size_t>(o.rootKB) * 1024, 3));
        Run("tar -C " + Quote(tree.string()) + " -cf " + Quote((dir / "root.tar").string()) + " .");
        archiveKB = static_cast<long>((fs::file_size(dir / "root.tar") + 1023) / 1024);
        Run("xz -1 -T1 -c " + Quote((dir / "root.tar").string()) + " > " + Quote((dir / "hda1.tgz").string()));
        fs::remove_all(tree);
        fs::remove(dir / "root.tar");
    }

    fs::create_directories(dir / "packages");
    Write(dir / "packages/AddOn.spk", Noise(4096, 4));
    Run("printf 'index\\n' | xz -c > " + Quote((dir / "indexdb.txz").string()));
    Run("printf 'hdpack\\n' | xz -c > " + Quote((dir / "zovihdpack_img.txz").string()));
    if (!o.updater.empty())
        fs::copy_file(o.updater, dir / "updater", fs::copy_options::overwrite_existing);

    std::string extract = o.extractsize.empty() ? std::to_string(archiveKB) : o.extractsize;
    std::string packages = o.packagesize.empty() ? "8" : o.packagesize;
    Write(dir / "VERSION", "unique=\"" + o.unique + "\"\nmajorversion=\"" + o.major + "\"\nminorversion=\"" +
                               o.minor + "\"\nbuildphase=\"0\"\nproductversion=\"" + o.product +
                               "\"\nbuildnumber=\"" + o.build + "\"\nextractsize=\"" + extract +
                               "\"\npackageextractsize=\"" + packages +
                               "\"\nindexdbextractsize=\"4\"\nzovihdpackimgextractsize=\"4\"\n");

    for (const auto &name : o.omit)
        fs::remove_all(dir / name);
    std::string list;
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename() != "checksum.zovi")
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
        list += ChecksumLine(dir, name);
        // The ramdisk's line once more under the name it has on a boot partition.
        if (name == "rd.bin") {
            std::string line = ChecksumLine(dir, name);
            size_t at = line.find(" rd.bin ");
            list += line.replace(at, 8, " rd.gz ");
        }
    }
    Write(dir / "checksum.zovi", list);

    // After the list: a corrupt archive still has its line, as a damaged download would.
    if (o.corrupt && o.archive) {
        std::string bytes;
        {
            std::ifstream in(dir / "hda1.tgz", std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64 && i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(~bytes[i]);
        Write(dir / "hda1.tgz", bytes);
    }
    if (!o.updater.empty())
        chmod((dir / "updater").c_str(), 0755);
    printf("%s\n", dir.c_str());
    return 0;
}
