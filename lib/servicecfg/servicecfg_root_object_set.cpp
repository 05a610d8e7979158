// Writing a service's configuration layer: the object goes into a temporary file beside the
// target, which then replaces the target with one rename, so readers see the old or the new file.
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "internal/arg_check.h"
#include "internal/bounded_format.h"
#include "internal/module.h"
#include "internal/store.h"
#include "internal/unique_fd.h"
#include "vorlc/fs.h"
#include "vorlc/servicecfg.h"

VORLC_MODULE("servicecfg_root_object_set");

namespace {

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};

// The temporary file: removed on every failure, kept (as the target) only by the rename.
class TempName {
public:
    explicit TempName(const char *name) : name_(name) {}
    ~TempName()
    {
        if (!name_.empty())
            unlink(name_.c_str());
    }
    TempName(const TempName &) = delete;
    TempName &operator=(const TempName &) = delete;
    void Committed() { name_.clear(); }

private:
    std::string name_;
};

} // namespace

int ZOVIServiceCfgObjectWrite(const char *szPath, json_object *pObj)
{
    if (!VORLC_ARG_CHECK(szPath != nullptr, "((void *)0) != szPath") || !VORLC_ARG_CHECK(pObj != nullptr, "NULL != pObj"))
        return -1;

    std::unique_ptr<char, FreeDeleter> copy(strdup(szPath));
    const char *szDir = copy ? dirname(copy.get()) : nullptr;
    if (!szDir) {
        VORLC_LOG(LOG_ERR, "faild to get dir path [%s]", szPath);
        return -1;
    }
    // Another writer may make the directory at the same moment; that is as good.
    if (ZOVIFSMkdirP(szDir, nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
        VORLC_LOG(LOG_ERR, "ZOVIFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", szDir, VORLCErrGet(), VORLCErrGetFile(),
                  VORLCErrGetLine());
        return -1;
    }

    char szTemp[vorlc::servicecfg::kPathSize] = {};
    if (!vorlc::FormatBounded(szTemp, "%s.XXXXXX", szPath)) {
        VORLC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    // The descriptor stays open so that the file json-c writes by name can be synced.
    vorlc::UniqueFd fd(mkostemp(szTemp, O_CLOEXEC));
    if (!fd) {
        VORLC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    TempName temp(szTemp);
    if (json_object_to_file_ext(szTemp, pObj, JSON_C_TO_STRING_PRETTY) != 0) {
        VORLC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    // The mode is given before the rename, so the file never shows under the target's name
    // with the temporary file's 0600.
    if (fchmod(fd.get(), 0644) != 0) {
        VORLC_LOG(LOG_ERR, "Fail to chmod [%s]. errno=%m", szPath);
        return -1;
    }
    // The data reaches the disk before the rename can, so a power cut leaves the old file or
    // the whole new one.
    if (fsync(fd.get()) != 0 || fd.close() != 0) {
        VORLC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    if (rename(szTemp, szPath) != 0) {
        VORLC_ERR_SET(ERR_RENAME_FAILED);
        return -1;
    }
    temp.Committed();
    return 0;
}

int ZOVIServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int type)
{
    if (!szServ || !pObj) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    char szPath[vorlc::servicecfg::kPathSize] = {};
    if (ZOVIServiceCfgConfigPathGet(type, szServ, szPath, sizeof szPath) != 0)
        return -1;
    if (vorlc::servicecfg::LayerPathWasCut(type, szServ, szPath)) {
        VORLC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return ZOVIServiceCfgObjectWrite(szPath, pObj);
}
