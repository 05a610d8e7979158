// The version records of the installed system and of the patch.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal/bounded_format.h"
#include "internal/module.h"
#include "updater.h"
#include "vorlc/file.h"

// Reads the installed system's and the patch's version key files into their records. Each key is
// read into a zero-filled fixed buffer through ReadKey, then converted by ToNumber, ToInt and
// CombinedVersion and copied by CopyField. A missing required key stops the read with its own
// result code, while productversion may be absent. The record is filled after all keys are read,
// then checked for a non-zero build and a combined version of at least 100.
VORLC_MODULE("updater_util");

namespace {

// A key's value read into a zero-filled buffer of its fixed size; a value that does not fit, a
// missing file or an absent key is a failed read.
template <size_t N>
bool ReadKey(const char *path, const char *key, char (&buffer)[N])
{
    // Zeroing first leaves the buffer terminated; only a positive return from the reader counts as
    // a read.
    memset(buffer, 0, N);
    return VORLCFileGetKeyValue(path, key, buffer, static_cast<int>(N), 0) > 0;
}

// Leading blanks and a sign accepted, the leading digits count, anything else reads as 0;
// values beyond the type's range are held at its bounds.
long long ToNumber(const char *text, long long min, long long max)
{
    long long value = strtoll(text, nullptr, 10);
    // strtoll already holds out-of-range text at the long long limits, so these bounds matter for
    // narrower targets: "99999999999" becomes INT_MAX through ToInt.
    return value < min ? min : value > max ? max : value;
}

int ToInt(const char *text)
{
    return static_cast<int>(ToNumber(text, INT_MIN, INT_MAX));
}

// majorversion x 100 + minorversion % 100 (the remainder keeps minorversion's sign), computed
// wide and held in range so no value of the files can overflow it.
int CombinedVersion(int major, int minor)
{
    // For major 6 and minor 123 this gives 623, minor -5 gives 595, and a major beyond INT_MAX /
    // 100 ends at INT_MAX.
    long long combined = static_cast<long long>(major) * 100 + minor % 100;
    return static_cast<int>(combined < INT_MIN ? INT_MIN : combined > INT_MAX ? INT_MAX : combined);
}

template <size_t N>
void CopyField(char (&field)[N], const char *text)
{
    // Copies at most N - 1 characters and always terminates, cutting off a longer text.
    snprintf(field, N, "%s", text);
}

} // namespace

int UPDTGetSysVersionInfo(const char *szRoot, SYS_VERSION_INFO *pInfo, int *pResult)
{
    if (!szRoot || !pInfo || !pResult) {
        VORLC_LOG(LOG_ERR, "bad parameters");
        return -1;
    }
    char szInfoPath[128];
    char szVersionPath[128];
    // A failed format of either path is reported as a version failure.
    if (!vorlc::FormatBounded(szInfoPath, "%s/%s", szRoot, "/etc.defaults/zoviinfo.conf") ||
        !vorlc::FormatBounded(szVersionPath, "%s/%s", szRoot, "/etc.defaults/VERSION")) {
        VORLC_LOG(LOG_ERR, "bad parameters");
        *pResult = UPDT_ERR_SYS_VERSION;
        return -1;
    }

    // Each size sets the longest value its key may have, with one byte going to the terminator.
    char szUnique[129], szOsName[9], szMajor[5], szMinor[5], szPhase[17], szProduct[33], szBuild[9];
    if (!ReadKey(szInfoPath, "unique", szUnique)) {
        VORLC_LOG(LOG_ERR, "fail to read company in %s", szInfoPath);
        *pResult = UPDT_ERR_SYS_UNIQUE;
        return -1;
    }
    // os_name alone is optional here and falls back to a default name.
    if (!ReadKey(szInfoPath, "os_name", szOsName))
        CopyField(szOsName, "HXM");
    if (!ReadKey(szVersionPath, "majorversion", szMajor)) {
        VORLC_LOG(LOG_ERR, "fail to read major version in %s", szVersionPath);
        *pResult = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (!ReadKey(szVersionPath, "minorversion", szMinor)) {
        VORLC_LOG(LOG_ERR, "fail to read minor version in %s", szVersionPath);
        *pResult = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (!ReadKey(szVersionPath, "buildphase", szPhase)) {
        VORLC_LOG(LOG_ERR, "fail to read buildphase in %s", szVersionPath);
        *pResult = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    memset(szProduct, 0, sizeof(szProduct));
    // productversion may be absent: only a negative return is logged, and the field then stays
    // empty, which later selects the numeric upgrade-log line.
    if (VORLCFileGetKeyValue(szVersionPath, "productversion", szProduct, sizeof(szProduct), 0) < 0) {
        VORLC_LOG(LOG_ERR, "fail to read porduct version in %s", szVersionPath);
        szProduct[0] = '\0';
    }
    if (!ReadKey(szVersionPath, "buildnumber", szBuild)) {
        VORLC_LOG(LOG_ERR, "fail to read buildnumber in %s", szVersionPath);
        *pResult = UPDT_ERR_SYS_VERSION;
        return -1;
    }

    // The record is written only now that every required key has been read.
    pInfo->majorversion = ToInt(szMajor);
    pInfo->minorversion = ToInt(szMinor);
    pInfo->buildnumber = ToInt(szBuild);
    pInfo->buildphase = ToInt(szPhase);
    pInfo->orgHXMVersion = CombinedVersion(pInfo->majorversion, pInfo->minorversion);
    CopyField(pInfo->unique, szUnique);
    CopyField(pInfo->os_name, szOsName);
    CopyField(pInfo->productversion, szProduct);

    // The record is already filled when this check rejects it, so only the result code tells it is
    // unusable; a combined value of 99 or below rejects, for example, major 0 with any minor.
    if (pInfo->buildnumber == 0 || pInfo->orgHXMVersion <= 99) {
        VORLC_LOG(LOG_ERR, "bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, szBuild, szMajor,
                  szMinor);
        *pResult = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    return 0;
}

int UPDTGetPatchVersionInfo(const char *szDir, PATCH_VERSION_INFO *pInfo, int *pResult)
{
    if (!szDir || !pInfo || !pResult) {
        VORLC_LOG(LOG_ERR, "bad parameters");
        return -1;
    }
    char szPath[512];
    struct stat st;
    // The patch's VERSION must be a non-empty regular file readable by its owner before any key is
    // read.
    if (!vorlc::FormatBounded(szPath, "%s/%s", szDir, "VERSION") || stat(szPath, &st) != 0 ||
        st.st_size <= 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IRUSR)) {
        VORLC_LOG(LOG_ERR, "the file [%s]", szPath);
        *pResult = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    char szUnique[129], szMajor[5], szMinor[5], szPhase[17], szProduct[33], szBuild[9];
    char szExtract[128], szPackage[128], szIndexdb[128], szHdpack[128];
    // A missing unique key gets its own result code; every other required key reports a version
    // failure.
    if (!ReadKey(szPath, "unique", szUnique)) {
        *pResult = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }
    struct Required {
        const char *key;
        char *buffer;
        int size;
        const char *failure;
    };
    const Required first[] = {
        {"majorversion", szMajor, sizeof(szMajor), "Fail to read new major version"},
        {"minorversion", szMinor, sizeof(szMinor), "Fail to read new minor version"},
        {"buildphase", szPhase, sizeof(szPhase), "Fail to read new build phase"},
    };
    const Required second[] = {
        {"buildnumber", szBuild, sizeof(szBuild), "Fail to read new build number"},
        {"extractsize", szExtract, sizeof(szExtract), "Fail to get patch size"},
        {"packageextractsize", szPackage, sizeof(szPackage), "Fail to get package size"},
        {"indexdbextractsize", szIndexdb, sizeof(szIndexdb), "Fail to get indexdb size"},
        {"zovihdpackimgextractsize", szHdpack, sizeof(szHdpack), "Fail to get zovihdpack size"},
    };
    // Reads each key in table order and stops at the first failure, leaving later buffers unread;
    // the log message names the key that failed.
    auto readAll = [&](const auto &keys) {
        for (const Required &r : keys) {
            memset(r.buffer, 0, static_cast<size_t>(r.size));
            if (VORLCFileGetKeyValue(szPath, r.key, r.buffer, r.size, 0) <= 0) {
                VORLC_LOG(LOG_ERR, "%s", r.failure);
                return false;
            }
        }
        return true;
    };
    if (!readAll(first)) {
        *pResult = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    // productversion is read between the two tables and, as for the system, may be missing without
    // failing the read.
    memset(szProduct, 0, sizeof(szProduct));
    if (VORLCFileGetKeyValue(szPath, "productversion", szProduct, sizeof(szProduct), 0) < 0) {
        VORLC_LOG(LOG_ERR, "Fail to read new product version");
        szProduct[0] = '\0';
    }
    if (!readAll(second)) {
        *pResult = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    CopyField(pInfo->unique, szUnique);
    CopyField(pInfo->productversion, szProduct);
    pInfo->majorversion = ToInt(szMajor);
    pInfo->minorversion = ToInt(szMinor);
    pInfo->buildphase = ToInt(szPhase);
    pInfo->buildnumber = ToInt(szBuild);
    pInfo->version = CombinedVersion(pInfo->majorversion, pInfo->minorversion);
    // Sizes keep the full long long range; text that is not a number reads as 0 and passes the
    // check below.
    pInfo->extractsize = ToNumber(szExtract, LLONG_MIN, LLONG_MAX);
    pInfo->packageextractsize = ToNumber(szPackage, LLONG_MIN, LLONG_MAX);
    pInfo->indexdbextractsize = ToNumber(szIndexdb, LLONG_MIN, LLONG_MAX);
    pInfo->zovihdpackimgextractsize = ToNumber(szHdpack, LLONG_MIN, LLONG_MAX);

    // A negative size would later pass every space check: the record is then not valid.
    bool negativeSize = pInfo->extractsize < 0 || pInfo->packageextractsize < 0 || pInfo->indexdbextractsize < 0 ||
                        pInfo->zovihdpackimgextractsize < 0;
    if (pInfo->buildnumber == 0 || pInfo->version < 100 || negativeSize) {
        VORLC_LOG(LOG_ERR, "bad buildnumber or version of patch in [%s]: %s, %s, %s", szPath, szBuild, szMajor,
                  szMinor);
        *pResult = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}
