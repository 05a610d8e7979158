// The scenario file: one directive a line, words separated by blanks, "#" starts a comment line.
// See README.md beside this file for the directives.
#include "scenario.h"

#include <cstring>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace sim {
namespace {

// Splits on runs of blanks and tabs only, so leading, trailing and repeated separators make no
// empty words: "  a\t b " gives {"a", "b"}, and a blank line gives an empty vector, which
// ParseScenario skips.
std::vector<std::string> SplitWords(std::string_view line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            i++;
        // Skips the trailing case where only blanks were left after the last word, which would
        // otherwise add an empty string.
        if (i > start)
            words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

// Succeeds only when the whole text is digits in the given base, with no sign, prefix, blank or
// suffix: "12" passes, while "", "12k" and "-1" fail, and so does a value beyond uint64_t. For
// "12k", from_chars has already stored 12 in value before false is returned.
bool ParseNumber(std::string_view text, uint64_t &value, int base = 10)
{
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// Options of a directive: "key=value" words and bare flags such as "ro".
class Options {
public:
    // Reads words from index from onward, so callers pass the index after their positional words.
    // A word without '=' becomes a flag with an empty value. A key given twice is an error, even
    // when it appears once bare and once as "key=value".
    bool Take(const std::vector<std::string> &words, size_t from, std::string &error)
    {
        for (size_t i = from; i < words.size(); i++) {
            const std::string &w = words[i];
            size_t eq = w.find('=');
            // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c".
            std::string key = eq == std::string::npos ? w : w.substr(0, eq);
            if (values_.count(key)) {
                error = "option given twice: " + key;
                return false;
            }
            values_[key] = eq == std::string::npos ? std::string() : w.substr(eq + 1);
            flags_[key] = eq == std::string::npos;
        }
        return true;
    }
    // Has does not mark the key as used, so an option that is only tested and never read with Get
    // or Flag still comes back from Unused.
    bool Has(const std::string &key) const { return values_.count(key) != 0; }
    // Marks the key as used even when it is absent. The fallback is returned only when the key was
    // never given: "key=" gives "", and so does a bare "key", which the number parsers then
    // reject.
    std::string Get(const std::string &key, const std::string &fallback = "")
    {
        used_[key] = true;
        auto it = values_.find(key);
        return it == values_.end() ? fallback : it->second;
    }
    // True only when the key was a bare word. "ro=1" is stored with a value, so it gives false,
    // but it still counts as used.
    bool Flag(const std::string &key)
    {
        used_[key] = true;
        // The short-circuit keeps flags_[key] from adding an entry for a key that was never given.
        return values_.count(key) && flags_[key];
    }
    // The first option that no directive asked for, or "".
    std::string Unused() const
    {
        for (const auto &[key, value] : values_)
            if (!used_.count(key))
                return key;
        return "";
    }

private:
    // Each key's text after '=', or "" for a bare flag.
    std::map<std::string, std::string> values_;
    // True where the word had no '='.
    std::map<std::string, bool> flags_;
    // Keys asked for through Get or Flag. Unused compares against these.
    std::map<std::string, bool> used_;
};

// Resolves relative host paths against the scenario file's folder: "img.bin" with baseDir "/tmp/s"
// gives "/tmp/s/img.bin". Absolute paths pass through unchanged, and so does "", which keeps an
// absent option empty so callers can test for it.
std::string HostPath(const std::string &baseDir, const std::string &path)
{
    if (path.empty() || path[0] == '/' || baseDir.empty())
        return path;
    return baseDir + "/" + path;
}

// "none" is accepted beside the three ext variants and means no file system.
bool ValidFs(const std::string &fs)
{
    return fs == "none" || fs == "ext2" || fs == "ext3" || fs == "ext4";
}

// The path must be absolute, and ".." is rejected as an inner or final component: "/etc/x" passes,
// while "etc/x", "/a/../b", "/a/.." and "/.." fail. Names that merely contain dots, such as
// "/a..b", pass.
bool ValidInsidePath(const std::string &path)
{
    return !path.empty() && path[0] == '/' && path.find("/../") == std::string::npos &&
           (path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0);
}

// Accepts a single non-empty path component that is neither "." nor "..". It checks kernel file,
// device, volume device and serial names.
bool ValidDeviceName(const std::string &name)
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    return true;
}

} // namespace

// A trailing k, m or g (either case) multiplies by 2^10, 2^20 or 2^30: "4k" gives 4096, "2M" gives
// 2097152, and "512" gives 512. The division test rejects products that would overflow. For G the
// limit is 2^34-1, so "17179869184G" fails.
bool ParseSize(std::string_view text, uint64_t &bytes)
{
    if (text.empty())
        return false;
    uint64_t unit = 1;
    switch (text.back()) {
    case 'k': case 'K': unit = 1ULL << 10; break;
    case 'm': case 'M': unit = 1ULL << 20; break;
    case 'g': case 'G': unit = 1ULL << 30; break;
    default: break;
    }
    // Only a recognised suffix is removed. Any other trailing letter stays, so ParseNumber rejects
    // it. A lone "k" leaves empty text, which fails.
    if (unit != 1)
        text.remove_suffix(1);
    uint64_t n = 0;
    if (!ParseNumber(text, n) || n > UINT64_MAX / unit)
        return false;
    bytes = n * unit;
    return true;
}

// A "0x"/"0X" prefix means plain hex with no suffix: "0x20000" and "128k" both give 131072. A bare
// "0x" is only two characters long, so it falls through to ParseSize, which rejects it.
bool ParseFlashNumber(std::string_view text, uint64_t &value)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return ParseNumber(text.substr(2), value, 16);
    return ParseSize(text, value);
}

// Accepts a number from 1 to 4095, or an errno name such as "EIO", matched case-sensitively by
// scanning every number's strerrorname_np. "0" is rejected, so a parsed errno is always nonzero.
bool ParseErrno(std::string_view text, int &error)
{
    uint64_t n = 0;
    if (ParseNumber(text, n)) {
        if (n < 1 || n > 4095)
            return false;
        error = static_cast<int>(n);
        return true;
    }
    for (int e = 1; e < 4096; e++) {
        const char *name = strerrorname_np(e);
        // Numbers without a name give null and are skipped.
        if (name && text == name) {
            error = e;
            return true;
        }
    }
    return false;
}

// The answer of a simulated request: "ok" (the default) gives 0, else an errno by name or number.
static bool ParseAnswer(Options &o, const char *key, int &answer, std::string &error)
{
    // An absent key defaults to "ok" and gives 0. "key=EPERM" or "key=1" gives 1. A bare "key"
    // gives "", which is neither "ok" nor an errno, so it fails.
    std::string value = o.Get(key, "ok");
    if (value == "ok") {
        answer = 0;
        return true;
    }
    if (ParseErrno(value, answer))
        return true;
    error = std::string("bad answer (ok or an errno): ") + key + "=" + value;
    return false;
}

// Exact-name linear search over devices and disks alike. The pointer is into the vector and is
// only good until the next push_back.
const Device *Scenario::FindDevice(std::string_view name) const
{
    for (const Device &d : devices)
        if (d.name == name)
            return &d;
    return nullptr;
}

// Fills out directive by directive and stops at the first bad line, with why set to "line N: ..."
// counted from 1. out is only appended to, so after a failure it holds the lines parsed so far.
// Order matters: a partition must follow its disk, and mtd and fault must follow the flash line.
// Checks that need the whole file run after the loop.
bool ParseScenario(std::string_view text, const std::string &baseDir, Scenario &out, std::string &why)
{
    // Splits on '\n' only. Text ending in '\n' yields no extra empty line, because pos then equals
    // the size, while "a\n\nb" gives three lines.
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos)
            nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }

    for (size_t n = 0; n < lines.size(); n++) {
        std::string error;
        auto fail = [&](const std::string &what) {
            why = "line " + std::to_string(n + 1) + ": " + what;
            return false;
        };
        std::vector<std::string> w = SplitWords(lines[n]);
        // Only a first word starting with '#' makes a comment line, so blanks may precede it. A
        // '#' after other words is an ordinary word, so "hostname box # x" fails the usage check.
        if (w.empty() || w[0][0] == '#')
            continue;
        const std::string &verb = w[0];

        if (verb == "hostname") {
            if (w.size() != 2)
                return fail("usage: hostname NAME");
            // A later hostname line replaces an earlier one.
            out.hostname = w[1];
        } else if (verb == "file" || verb == "dir") {
            if (w.size() < 2 || !ValidInsidePath(w[1]))
                return fail("usage: " + verb + " /PATH [mode=OCTAL] ...");
            PathEntry e;
            e.kind = verb == "file" ? PathEntry::Kind::File : PathEntry::Kind::Dir;
            e.path = w[1];
            e.mode = verb == "file" ? 0644 : 0755;
            std::string tag;
            // The here-document marker must be the last word and start with "<<". In "file /etc/x
            // mode=600 <<END", "END" is removed from the words before the options are read.
            if (verb == "file" && w.size() >= 3 && w.back().rfind("<<", 0) == 0) {
                tag = w.back().substr(2);
                w.pop_back();
                if (tag.empty())
                    return fail("a here-document needs an end word: <<EOF");
            }
            Options o;
            if (!o.Take(w, 2, error))
                return fail(error);
            if (o.Has("mode")) {
                uint64_t mode = 0;
                // Octal up to 07777, so setuid, setgid and sticky bits are allowed. "8" or "0o7"
                // fails.
                if (!ParseNumber(o.Get("mode"), mode, 8) || mode > 07777)
                    return fail("bad mode: " + o.Get("mode"));
                e.mode = static_cast<mode_t>(mode);
            }
            if (verb == "file") {
                e.hostFile = HostPath(baseDir, o.Get("from"));
                // Needs exactly one content source: it fails both when neither from= nor <<TAG is
                // given and when both are.
                if (tag.empty() == e.hostFile.empty())
                    return fail("a file needs either from=HOSTFILE or a here-document <<END");
                if (!tag.empty()) {
                    // Looks for a line exactly equal to the tag, with no surrounding blanks. Each
                    // line in between gets a '\n' appended, and an immediate terminator gives
                    // empty content. Setting n to end resumes parsing after the terminator.
                    size_t end = n + 1;
                    while (end < lines.size() && lines[end] != tag)
                        end++;
                    if (end == lines.size())
                        return fail("here-document not closed by " + tag);
                    for (size_t i = n + 1; i < end; i++)
                        e.content.append(lines[i]).push_back('\n');
                    n = end;
                }
            }
            if (!o.Unused().empty())
                return fail("unknown option: " + o.Unused());
            out.paths.push_back(std::move(e));
        } else if (verb == "symlink") {
            if (w.size() != 3 || !ValidInsidePath(w[1]))
                return fail("usage: symlink /PATH TARGET");
            // The target is kept exactly as written and may be relative.
            out.paths.push_back({PathEntry::Kind::Symlink, w[1], w[2], "", 0777});
        } else if (verb == "remove") {
            // "remove /" is refused. Remove entries share the paths list with creations, in file
            // order.
            if (w.size() != 2 || !ValidInsidePath(w[1]) || w[1] == "/")
                return fail("usage: remove /PATH");
            out.paths.push_back({PathEntry::Kind::Remove, w[1], "", "", 0});
        } else if (verb == "kernel") {
            if (w.size() < 2 || !ValidDeviceName(w[1]))
                return fail("usage: kernel NAME [VALUE...|absent|counter [N]]");
            KernelFile k;
            k.name = w[1];
            // "absent" as the only value leaves the content empty, meaning no file. "counter [N]"
            // stores the start N (0 if omitted) as decimal text. Anything else is literal: "kernel
            // x absent more" has four words, so it becomes the text "absent more\n".
            if (w.size() == 3 && w[2] == "absent") {
                k.content.reset();
            } else if (w.size() >= 3 && w[2] == "counter") {
                uint64_t start = 0;
                if (w.size() > 4 || (w.size() == 4 && !ParseNumber(w[3], start)))
                    return fail("usage: kernel NAME counter [N]");
                k.counter = true;
                k.content = std::to_string(start);
            } else {
                // The rest of the line, as written, then a line end; nothing at all: an empty file.
                std::string_view line = lines[n];
                // Takes the text from the raw line so inner spacing survives: "kernel version  1.2
                // beta" gives "1.2   beta\n".
                size_t at = line.find(w[1]) + w[1].size();
                size_t first = line.find_first_not_of(" \t", at);
                k.content = first == std::string_view::npos ? "" : std::string(line.substr(first)) + "\n";
            }
            for (const KernelFile &other : out.kernel)
                if (other.name == k.name)
                    return fail("kernel file given twice: " + k.name);
            out.kernel.push_back(std::move(k));
        } else if (verb == "device" || verb == "disk") {
            if (w.size() < 2 || !ValidDeviceName(w[1]))
                return fail("usage: " + verb + " NAME size=SIZE ...");
            // Devices and disks share one name space, so a later partition lookup finds at most
            // one disk.
            if (out.FindDevice(w[1]))
                return fail("device given twice: " + w[1]);
            Device d;
            d.name = w[1];
            d.disk = verb == "disk";
            Options o;
            if (!o.Take(w, 2, error))
                return fail(error);
            d.image = HostPath(baseDir, o.Get("image"));
            // size= is optional when image= is given. Without an image, a size that is missing or
            // parses as 0 is refused below.
            if (o.Has("size") && !ParseSize(o.Get("size"), d.size))
                return fail("bad size: " + o.Get("size"));
            if (d.size == 0 && d.image.empty())
                return fail("a device needs size=SIZE or image=FILE");
            d.readOnly = o.Flag("ro");
            if (!d.disk) {
                d.fs = o.Get("fs", "none");
                d.fill = HostPath(baseDir, o.Get("from"));
                if (!ValidFs(d.fs))
                    return fail("bad fs (ext2, ext3, ext4 or none): " + d.fs);
                if (!d.fill.empty() && d.fs == "none")
                    return fail("from=DIR needs a file system: fs=ext2, ext3 or ext4");
                // Runs after the defaults are filled in, so the default fs "none" and an empty
                // from= pass with image=.
                if (!d.image.empty() && (d.fs != "none" || !d.fill.empty()))
                    return fail("image=FILE takes no fs= or from=");
            }
            if (!o.Unused().empty())
                return fail("unknown option: " + o.Unused());
            out.devices.push_back(std::move(d));
        } else if (verb == "partition") {
            uint64_t number = 0;
            // The disk name comes first, then the number 1 to 4; options start at the fourth word.
            if (w.size() < 3 || !ParseNumber(w[2], number) || number < 1 || number > 4)
                return fail("usage: partition DISK N(1-4) start=SECTOR size=SIZE|sectors=N [type=HEX] [fs=..] [from=DIR]");
            Device *disk = nullptr;
            for (Device &d : out.devices)
                if (d.name == w[1] && d.disk)
                    disk = &d;
            if (!disk)
                return fail("no disk named " + w[1] + " before this line");
            Partition p;
            p.number = static_cast<int>(number);
            for (const Partition &other : disk->partitions)
                if (other.number == p.number)
                    return fail("partition given twice");
            Options o;
            if (!o.Take(w, 3, error))
                return fail(error);
            // start counts sectors and is required. start=0 is refused further down.
            if (!ParseNumber(o.Get("start"), p.start))
                return fail("partition needs start=SECTOR");
            uint64_t bytes = 0;
            // size= wins over sectors=. If both are given, sectors= is never read, so Unused
            // reports it as unknown. size=1M gives 2048 sectors, while size=1000 fails because it
            // is not whole sectors.
            if (o.Has("size")) {
                if (!ParseSize(o.Get("size"), bytes) || bytes % 512 != 0 || bytes == 0)
                    return fail("bad size (whole sectors): " + o.Get("size"));
                p.sectors = bytes / 512;
            } else if (!ParseNumber(o.Get("sectors"), p.sectors) || p.sectors == 0) {
                return fail("partition needs size=SIZE or sectors=N");
            }
            // Hex without prefix, defaulting to 0x83: "type=c" gives 12, and 0 or anything above
            // 0xFF is refused.
            uint64_t type = 0x83;
            if (o.Has("type") && (!ParseNumber(o.Get("type"), type, 16) || type == 0 || type > 0xFF))
                return fail("bad type: " + o.Get("type"));
            p.type = static_cast<unsigned>(type);
            p.fs = o.Get("fs", "none");
            p.fill = HostPath(baseDir, o.Get("from"));
            if (!ValidFs(p.fs) || (!p.fill.empty() && p.fs == "none"))
                return fail("bad fs or from= without fs=");
            if (!o.Unused().empty())
                return fail("unknown option: " + o.Unused());
            // The end sector must fit in 32 bits. The byte check runs only when the disk has a
            // size: with size=1M, start=1 sectors=2047 ends at exactly 1M and passes, while
            // sectors=2048 fails.
            if (p.start == 0 || p.start + p.sectors > UINT32_MAX ||
                (disk->size && (p.start + p.sectors) * 512 > disk->size))
                return fail("partition outside its disk");
            // Half-open ranges [start, start+sectors): a partition ending at sector 2148 and one
            // starting at 2148 do not overlap.
            for (const Partition &other : disk->partitions)
                if (p.start < other.start + other.sectors && other.start < p.start + p.sectors)
                    return fail("partition overlaps partition " + std::to_string(other.number));
            disk->partitions.push_back(std::move(p));
        } else if (verb == "volume") {
            if (w.size() < 2 || !ValidInsidePath(w[1]) || w[1] == "/")
                return fail("usage: volume /PATH size=SIZE [free=SIZE] [fs=tmpfs|ext4] [device=NAME] [reserved=SIZE] [ro]");
            Volume v;
            v.path = w[1];
            Options o;
            if (!o.Take(w, 2, error))
                return fail(error);
            // size= is required and must be nonzero.
            if (!ParseSize(o.Get("size"), v.size) || v.size == 0)
                return fail("volume needs size=SIZE");
            if (o.Has("free")) {
                uint64_t f = 0;
                // free= may not exceed size=, so free=size is the most.
                if (!ParseSize(o.Get("free"), f) || f > v.size)
                    return fail("bad free=SIZE (at most the size)");
                v.free = f;
            }
            v.fs = o.Get("fs", "tmpfs");
            if (v.fs != "tmpfs" && v.fs != "ext4")
                return fail("volume fs is tmpfs or ext4");
            v.device = o.Get("device");
            // device= needs fs=ext4 and a plain device name.
            if (!v.device.empty() && (v.fs != "ext4" || !ValidDeviceName(v.device)))
                return fail("device=NAME is for an ext4 volume");
            // Allows up to half the size: with size=100M, reserved=50M passes and 51M fails.
            if (o.Has("reserved")) {
                if (v.fs != "ext4")
                    return fail("reserved=SIZE is for an ext4 volume");
                // mke2fs holds back at most half of a file system for root.
                if (!ParseSize(o.Get("reserved"), v.reserved) || v.reserved > v.size / 2)
                    return fail("bad reserved=SIZE (at most half the size)");
            }
            v.readOnly = o.Flag("ro");
            if (!o.Unused().empty())
                return fail("unknown option: " + o.Unused());
            out.volumes.push_back(std::move(v));
        } else if (verb == "mount") {
            // The device must start with "/dev/". Whether it names a scenario device is checked
            // only after every line has been read.
            if (w.size() < 3 || w[1].rfind("/dev/", 0) != 0 || !ValidInsidePath(w[2]))
                return fail("usage: mount /dev/NAME /DIR [type=T] [ro]");
            MountEntry m;
            m.device = w[1];
            m.dir = w[2];
            Options o;
            if (!o.Take(w, 3, error))
                return fail(error);
            m.type = o.Get("type");
            m.readOnly = o.Flag("ro");
            if (!o.Unused().empty())
                return fail("unknown option: " + o.Unused());
            out.mounts.push_back(std::move(m));
        } else if (verb == "flash") {
            if (out.flash)
                return fail("flash given twice");
            Flash f;
            Options o;
            if (!o.Take(w, 1, error))
                return fail(error);
            f.image = HostPath(baseDir, o.Get("image"));
            // From 1 byte up to 4G inclusive: UINT32_MAX + 1 is allowed, so both "4G" and
            // "0x100000000" pass.
            if (o.Has("size") && (!ParseFlashNumber(o.Get("size"), f.size) || f.size == 0 || f.size > UINT32_MAX + 1ULL))
                return fail("bad size (1 byte to 4G): " + o.Get("size"));
            if (f.size == 0 && f.image.empty())
                return fail("a flash needs size=SIZE or image=FILE");
            if (o.Has("erasesize") && (!ParseFlashNumber(o.Get("erasesize"), f.eraseSize) || f.eraseSize == 0 ||
                                       f.eraseSize > UINT32_MAX))
                return fail("bad erasesize: " + o.Get("erasesize"));
            // Starts from the Flash default, and is parsed as 64 bits so the range test runs
            // before narrowing.
            uint64_t base = f.base;
            if (o.Has("base") && (!ParseFlashNumber(o.Get("base"), base) || base > UINT32_MAX))
                return fail("bad base address: " + o.Get("base"));
            f.base = static_cast<uint32_t>(base);
            f.nor = o.Flag("nor");
            // Offsets are on unless "nooffsets" is given.
            f.offsets = !o.Flag("nooffsets");
            if (o.Has("killat")) {
                uint64_t n = 0;
                if (!ParseNumber(o.Get("killat"), n) || n == 0)
                    return fail("bad killat (a request number from 1): " + o.Get("killat"));
                f.killAt = n;
            }
            if (!o.Unused().empty())
                return fail("unknown option: " + o.Unused());
            out.flash = std::move(f);
        } else if (verb == "mtd") {
            if (!out.flash)
                return fail("mtd needs a flash line before it");
            MtdWindow m;
            uint64_t number = 0;
            // The number is 0 to 63. START and SIZE take hex or suffixed sizes, and SIZE is capped
            // at 32 bits. START is bounded only by the flash check below.
            if (w.size() < 4 || !ParseNumber(w[1], number) || number > 63 || !ParseFlashNumber(w[2], m.start) ||
                !ParseFlashNumber(w[3], m.size) || m.size > UINT32_MAX)
                return fail("usage: mtd N(0-63) START SIZE [erasesize=SIZE] [data=FILE] [length=BYTES] [nofis] "
                            "[locked] NAME...");
            m.number = static_cast<unsigned>(number);
            for (const MtdWindow &other : out.flash->windows)
                if (other.number == m.number)
                    return fail("mtd" + w[1] + " given twice");
            // Options first, then the name: the rest of the line, which may hold blanks.
            size_t first = 4;
            // Stops at the first word that has no '=' and is neither "nofis" nor "locked". That
            // word and all later ones form the name, even if they contain '='. "mtd 1 0x20000
            // 0x40000 locked boot config" gives options {locked} and name "boot config".
            while (first < w.size() && (w[first].find('=') != std::string::npos || w[first] == "nofis" ||
                                        w[first] == "locked"))
                first++;
            Options o;
            // Passes only the option words, and index 4 skips the verb, N, START and SIZE.
            if (!o.Take(std::vector<std::string>(w.begin(), w.begin() + static_cast<long>(first)), 4, error))
                return fail(error);
            // Rejoins the name with single blanks, so tabs and runs of blanks collapse to one.
            for (size_t i = first; i < w.size(); i++)
                m.name += (i > first ? " " : "") + w[i];
            if (o.Has("erasesize")) {
                uint64_t eraseSize = 0;
                if (!ParseFlashNumber(o.Get("erasesize"), eraseSize) || eraseSize > UINT32_MAX)
                    return fail("bad erasesize: " + o.Get("erasesize"));
                m.eraseSize = eraseSize;
            }
            m.data = HostPath(baseDir, o.Get("data"));
            if (o.Has("length")) {
                uint64_t length = 0;
                if (!ParseFlashNumber(o.Get("length"), length) || length > UINT32_MAX)
                    return fail("bad length: " + o.Get("length"));
                m.length = length;
            }
            m.inDirectory = !o.Flag("nofis");
            m.locked = o.Flag("locked");
            if (!o.Unused().empty())
                return fail("unknown option: " + o.Unused());
            // The 15-character limit holds even with nofis. An empty name is allowed only with
            // nofis.
            if (m.name.size() > 15)
                return fail("a FIS name has at most 15 characters: " + m.name);
            if (m.name.empty() && m.inDirectory)
                return fail("mtd" + w[1] + " needs a NAME (or nofis)");
            // Checked only when size= is given. An image-only flash has size 0 here, so its
            // windows are not bounded at this point.
            if (out.flash->size && m.start + m.size > out.flash->size)
                return fail("mtd" + w[1] + " lies outside the flash");
            out.flash->windows.push_back(std::move(m));
        } else if (verb == "fis") {
            uint64_t number = 0;
            // "keep" records the window number but turns off writeDirectory. The window's
            // existence is checked after the loop, so a fis line may come before its mtd line.
            if (!out.flash || w.size() < 2 || w.size() > 3 || !ParseNumber(w[1], number) ||
                (w.size() == 3 && w[2] != "keep"))
                return fail("usage: fis N [keep] (after a flash line)");
            out.flash->directory = static_cast<unsigned>(number);
            out.flash->writeDirectory = w.size() == 2;
        } else if (verb == "fault") {
            // Request names a fault may target, besides raw hex request codes.
            static const char *const kRequests[] = {"open", "read", "write", "MEMGETINFO", "MEMERASE", "MEMLOCK",
                                                    "MEMUNLOCK", "MEMMODIFYPARTSIZE", "MEMMODIFYFISENTRY",
                                                    "MEMMSYSFORMAT", "MEMMSYSSETPARTITION", "MEMMSYSGETPARTITION"};
            if (!out.flash || w.size() < 4)
                return fail("usage: fault DEVICE REQUEST ERRNO|corrupt [after=N] [times=N] [offset=OFFSET] "
                            "(after a flash line)");
            FlashFault f;
            f.device = w[1];
            uint64_t n = 0;
            // "*" or "mtd" followed by decimal digits. A bare "mtd" fails, because ParseNumber("")
            // fails.
            if (f.device != "*" && (f.device.rfind("mtd", 0) != 0 || !ParseNumber(f.device.substr(3), n)))
                return fail("a fault's device is mtdN or *: " + f.device);
            f.request = w[2];
            // A raw code needs a lowercase "0x" and a value that fits 32 bits, so "0X10" is
            // unknown.
            bool known = f.request.rfind("0x", 0) == 0 && ParseFlashNumber(f.request, n) && n <= UINT32_MAX;
            for (const char *r : kRequests)
                known = known || f.request == r;
            if (!known)
                return fail("unknown request: " + f.request);
            f.corrupt = w[3] == "corrupt";
            if (f.corrupt && f.request != "read" && f.request != "write")
                return fail("only read and write can corrupt");
            if (!f.corrupt && !ParseErrno(w[3], f.error))
                return fail("bad errno: " + w[3]);
            Options o;
            if (!o.Take(w, 4, error))
                return fail(error);
            // Both are decimal. When they are absent, the FlashFault defaults stand.
            if ((o.Has("after") && !ParseNumber(o.Get("after"), f.after)) ||
                (o.Has("times") && !ParseNumber(o.Get("times"), f.times)))
                return fail("after=N and times=N take numbers");
            if (o.Has("offset")) {
                uint64_t offset = 0;
                // One message covers both a bad number and an offset on any request other than
                // read or write.
                if (!ParseFlashNumber(o.Get("offset"), offset) || (f.request != "read" && f.request != "write"))
                    return fail("offset=OFFSET is for read and write");
                f.offset = offset;
            }
            if (!o.Unused().empty())
                return fail("unknown option: " + o.Unused());
            out.flash->faults.push_back(std::move(f));
        } else if (verb == "syscall405") {
            Options o;
            if (!o.Take(w, 1, error))
                return fail(error);
            // Each syscall405 line sets both answers, so a later line resets any key it omits back
            // to 0.
            for (auto [key, answer] : {std::pair{"reserve", &out.syscall405.reserve}, {"release", &out.syscall405.release}})
                if (!ParseAnswer(o, key, *answer, error))
                    return fail(error);
            if (!o.Unused().empty())
                return fail("unknown option: " + o.Unused());
        } else if (verb == "zovibios") {
            if (out.hwDriver)
                return fail("zovibios given twice");
            HwDriver d;
            Options o;
            if (!o.Take(w, 1, error))
                return fail(error);
            if (o.Has("rtc")) {
                std::string rtc = o.Get("rtc");
                uint64_t h = 0, m = 0, sec = 0;
                // Exactly two digits per field: "07:05:00" passes, "7:05:00" fails on length, and
                // "24:00:00" fails on range.
                if (rtc.size() != 8 || rtc[2] != ':' || rtc[5] != ':' || !ParseNumber(rtc.substr(0, 2), h) ||
                    !ParseNumber(rtc.substr(3, 2), m) || !ParseNumber(rtc.substr(6, 2), sec) || h > 23 || m > 59 ||
                    sec > 59)
                    return fail("bad rtc (HH:MM:SS): " + rtc);
                d.hours = static_cast<unsigned>(h);
                d.minutes = static_cast<unsigned>(m);
                d.seconds = static_cast<unsigned>(sec);
            }
            // Each answer defaults to 0 ("ok") when its option is absent.
            for (auto [key, answer] : {std::pair{"event", &d.eventError}, {"autopoweron", &d.autoPowerOnError},
                                       {"rtcget", &d.rtcGetError}})
                if (!ParseAnswer(o, key, *answer, error))
                    return fail(error);
            if (!o.Unused().empty())
                return fail("unknown option: " + o.Unused());
            out.hwDriver = d;
        } else if (verb == "serial") {
            if (w.size() != 2 || !ValidDeviceName(w[1]))
                return fail("usage: serial NAME (the line /dev/NAME)");
            for (const std::string &other : out.serialLines)
                if (other == w[1])
                    return fail("serial " + w[1] + " given twice");
            out.serialLines.push_back(w[1]);
        } else {
            return fail("unknown directive: " + verb);
        }
    }

    if (out.flash) {
        // Runs after all lines, so every mtd line has been seen. Only a fis line without "keep"
        // needs its window to exist.
        bool directoryFound = false;
        for (const MtdWindow &m : out.flash->windows)
            directoryFound = directoryFound || m.number == out.flash->directory;
        if (out.flash->writeDirectory && !directoryFound) {
            why = "fis " + std::to_string(out.flash->directory) + ": no such mtd window";
            return false;
        }
    }

    // "/dev/NAME" must name a scenario device, or a partition written as disk name plus number:
    // disk "sda" with partition 1 gives "/dev/sda1".
    for (const MountEntry &m : out.mounts) {
        std::string name = m.device.substr(5);
        bool known = out.FindDevice(name) != nullptr;
        for (const Device &d : out.devices)
            for (const Partition &p : d.partitions)
                known = known || d.name + std::to_string(p.number) == name;
        if (!known) {
            why = "mount of " + m.device + ": no such device in the scenario";
            return false;
        }
    }
    return true;
}

bool LoadScenario(const std::string &file, Scenario &out, std::string &error)
{
    // Reads the whole file as bytes, and baseDir becomes its folder: "s.txt" gives ".", "/s.txt"
    // gives "/", and "/a/b/s.txt" gives "/a/b".
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot read " + file;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    size_t slash = file.rfind('/');
    std::string base = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    if (!ParseScenario(text.str(), base, out, error)) {
        error = file + ": " + error;
        return false;
    }
    return true;
}

} // namespace sim
