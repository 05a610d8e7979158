// mkdir -p with an exact mode, an optional owner for the directories it creates, an optional
// replacement of files that stand where a directory is needed, and the position it got to.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/arg_check.h"
#include "internal/module.h"
#include "vorlc/fs.h"

VORLC_MODULE("fs_mkdir_p");

namespace {

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};

// Sets the umask aside for an exact mode and puts it back on every return, keeping errno.
class UmaskGuard {
public:
    explicit UmaskGuard(bool exact) : active_(exact), old_(exact ? umask(0) : 0) {}
    ~UmaskGuard()
    {
        if (active_)
            umask(old_);
    }
    UmaskGuard(const UmaskGuard &) = delete;
    UmaskGuard &operator=(const UmaskGuard &) = delete;

private:
    bool active_;
    mode_t old_;
};

struct Owner {
    bool change;
    uid_t uid;
    gid_t gid;
};

// Makes one prefix of the path a directory; records the triple and leaves errno on failure.
bool MakeComponent(const char *prefix, bool last, bool replace, mode_t mode, const Owner &owner)
{
    struct stat st;
    if (stat(prefix, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        if (!replace) {
            if (last) {
                errno = EEXIST;
                VORLC_ERR_SET(ERR_NOT_DIRECTORY);
            } else {
                errno = ENOTDIR;
                VORLC_ERR_SET(ERR_PATH_NOT_DIRECTORY);
            }
            return false;
        }
        unlink(prefix);  // a failure shows in the mkdir below
    }
    if (mkdir(prefix, mode) == 0) {
        if (owner.change && chown(prefix, owner.uid, owner.gid) != 0) {
            // the owner is a wish, not a condition of success
        }
        return true;
    }
    if (errno == EEXIST) {
        // Another process may have created it meanwhile.
        struct stat again;
        if (stat(prefix, &again) == 0) {
            if (S_ISDIR(again.st_mode))
                return true;
            errno = EEXIST;
        }
    }
    VORLC_ERR_SET(ERR_MKDIR_FAILED);
    return false;
}

} // namespace

int ZOVIFSMkdirP(const char *szPath, char **pszEnd, int replace, int uid, int gid, int mode)
{
    if (!VORLC_ARG_CHECK(szPath != nullptr, "((void *)0) != szPath") ||
        !VORLC_ARG_CHECK(*szPath != '\0', "0 != *szPath"))
        return -1;

    std::unique_ptr<char, FreeDeleter> copy(strdup(szPath));
    if (!copy) {
        VORLC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    char *base = copy.get();

    bool exact = mode != -1;
    UmaskGuard umaskGuard(exact);
    mode_t dirMode = exact ? static_cast<mode_t>(mode) : 0777;
    Owner owner{uid != -1 || gid != -1, uid == -1 ? geteuid() : static_cast<uid_t>(uid),
                gid == -1 ? getegid() : static_cast<gid_t>(gid)};

    char *component = base + (*base == '/' ? 1 : 0);
    for (;;) {
        char *stop = std::strchr(component, '/');
        if (!stop)
            stop = component + std::strlen(component);
        bool last = *stop == '\0' || stop[1] == '\0';
        char saved = *stop;
        *stop = '\0';
        bool made = MakeComponent(base, last, replace != 0, dirMode, owner);
        *stop = saved;
        if (pszEnd)
            *pszEnd = const_cast<char *>(szPath) + (stop - base);
        if (!made)
            return -1;
        if (last)
            return 0;
        component = stop + 1;
    }
}
