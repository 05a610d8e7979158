// Test support: a scratch directory removed with everything in it, and small file helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <algorithm>

namespace testsupport {

class TempDir {
public:
    TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
    explicit TempDir(const std::filesystem::path &parent)
    {
        std::string tmpl = (parent / "updater-test.XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            std::abort();
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Where programs that a test starts as another user reach a scratch directory: the temporary
// folder when every user may pass through each folder on the way, else (a private TMPDIR, mode 0700
// as a per-user temporary folder is) /tmp.
inline std::filesystem::path SharedTempParent()
{
    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    std::error_code ec;
    for (std::filesystem::path p = std::filesystem::canonical(tmp, ec); !ec; p = p.parent_path()) {
        struct stat st;
        if (stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            break;
        if (p == p.parent_path())
            return tmp;
    }
    return "/tmp";
}

// A scratch directory of the given mode there.
class SharedTempDir : public TempDir {
public:
    explicit SharedTempDir(mode_t mode) : TempDir(SharedTempParent()) { chmod(path().c_str(), mode); }
};

inline void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Names in dir, sorted, joined by spaces: shows leftover temporary files at a glance.
inline std::string ListDir(const std::string &dir)
{
    std::string names;
    std::vector<std::string> all;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        all.push_back(e.path().filename().string());
    std::sort(all.begin(), all.end());
    for (const auto &n : all)
        names += (names.empty() ? "" : " ") + n;
    return names;
}

} // namespace testsupport
