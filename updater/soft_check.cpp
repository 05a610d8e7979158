// The soft pre-check ("-p"): repeats the update's checks of the installed build, of the add-on
// packages the new version does not support and of the room for the extracted packages, without
// changing anything, and leaves the verdict in the user's language in "/tmp/customized_reason".
#include <libgen.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "check_rules.h"
#include "internal/bounded_format.h"
#include "internal/module.h"
#include "updater.h"
#include "vorlc/file.h"
#include "vorlc/list.h"

VORLC_MODULE("updater_util");

namespace {

constexpr char kReasonPath[] = "/tmp/customized_reason";
constexpr int kInformUser = 62;

using ListPtr = std::unique_ptr<SzList, decltype(&VORLCListFree)>;
using CharPtr = std::unique_ptr<char, decltype(&free)>;

// A text in a fixed buffer. What does not fit is cut, and nothing is added after a cut.
template <size_t N>
class BoundedText {
public:
    BoundedText &Add(std::string_view text)
    {
        if (cut_)
            return *this;
        size_t room = N - 1 - length_;
        size_t take = text.size();
        if (take > room) {
            cut_ = true;
            take = room;
        }
        memcpy(sz_ + length_, text.data(), take);
        length_ += take;
        sz_[length_] = '\0';
        return *this;
    }
    const char *Get() const { return sz_; }
    bool Empty() const { return length_ == 0; }

private:
    char sz_[N] = {};
    size_t length_ = 0;
    bool cut_ = false;
};

// The error triple's module, "" while nothing was recorded.
const char *ErrFile()
{
    const char *szFile = VORLCErrGetFile();
    return szFile ? szFile : "";
}

// A text of the language file; empty (logged) when the key is missing, empty or too long.
void ReadText(const char *szStrings, const char *szKey, char (&szText)[512])
{
    memset(szText, 0, sizeof(szText));
    if (VORLCFileGetKeyValue(szStrings, szKey, szText, sizeof(szText), 0) <= 0) {
        szText[0] = '\0';
        VORLC_LOG(LOG_ERR, "Failed to find key [0x%04X %s:%d]", VORLCErrGet(), ErrFile(),
                  VORLCErrGetLine());
    }
}

// The language file's text with the version text in place of its "%s". The text comes from a file
// and is never handed to printf: only the first "%s" takes the argument and "%%" stands for "%";
// everything else is copied as it stands.
void ExpandVersionText(std::string_view format, const char *szVersion, BoundedText<4096> &reason)
{
    bool used = false;
    size_t start = 0;
    for (size_t i = 0; i + 1 < format.size(); ++i) {
        if (format[i] != '%')
            continue;
        if (format[i + 1] == '%') {
            reason.Add(format.substr(start, i + 1 - start));
            start = i + 2;
            ++i;
        } else if (format[i + 1] == 's' && !used) {
            reason.Add(format.substr(start, i - start)).Add(szVersion);
            used = true;
            start = i + 2;
            ++i;
        }
    }
    reason.Add(format.substr(start));
}

void SetKey(const char *szKey, const char *szValue)
{
    if (VORLCFileSetKeyValue(kReasonPath, szKey, szValue, nullptr) != 1)
        VORLC_LOG(LOG_ERR, "Failed to set key value [0x%04X %s:%d]", VORLCErrGet(), ErrFile(),
                  VORLCErrGetLine());
}

// Appends the list item of the package to the group's list when the package is enabled.
void CollectPackage(const BlockedPackage &package, SzList **pList)
{
    char szItem[1024];
    if (!UPDTIsPackageEnabled(package) ||
        !vorlc::FormatBounded(szItem, "<li style=\"list-style-position: inside;\">%s</li>", package.szDisplay))
        return;
    if (VORLCListAppend(pList, szItem) < 0)
        VORLC_LOG(LOG_ERR, "Failed to append %s to list", szItem);
}

// Lists the enabled packages of the two groups: the first ten blocked packages in order (not
// compatible yet), then the last two in reverse order (never supported).
void CollectPackages(ListPtr &incompatible, ListPtr &neverSupport)
{
    constexpr int count = static_cast<int>(sizeof(kBlockedPackages) / sizeof(kBlockedPackages[0]));
    SzList *raw = incompatible.release();
    for (int i = 0; i < kIncompatiblePackageCount; ++i)
        CollectPackage(kBlockedPackages[i], &raw);
    incompatible.reset(raw);
    raw = neverSupport.release();
    for (int i = count - 1; i >= kIncompatiblePackageCount; --i)
        CollectPackage(kBlockedPackages[i], &raw);
    neverSupport.reset(raw);
}

// The headings and items of the groups that hold enabled packages, each group closed by "<br>".
void PackagePart(const char *szStrings, SzList *pIncompatible, SzList *pNeverSupport, BoundedText<4096> &part)
{
    if (pIncompatible->nItem == 0 && pNeverSupport->nItem == 0)
        return;
    char szIncompatibleDesc[512];
    char szNeverSupportDesc[512];
    ReadText(szStrings, "incompatible_desc", szIncompatibleDesc);
    ReadText(szStrings, "never_support_desc", szNeverSupportDesc);
    char szIncompatible[2048];
    char szNeverSupport[2048];
    if (VORLCListDump2Str(pIncompatible, "", szIncompatible, sizeof(szIncompatible)) < 0)
        VORLC_LOG(LOG_ERR, "Failed to dump incompatible list to string");
    if (VORLCListDump2Str(pNeverSupport, "", szNeverSupport, sizeof(szNeverSupport)) < 0)
        VORLC_LOG(LOG_ERR, "Failed to dump never_support list to string");
    if (pIncompatible->nItem > 0)
        part.Add(szIncompatibleDesc).Add(szIncompatible).Add("<br>");
    if (pNeverSupport->nItem > 0)
        part.Add(szNeverSupportDesc).Add(szNeverSupport).Add("<br>");
}

// The update's room test for the packages, for every installed build. True when there is room.
bool CheckPackageSizeFullVolume(const PATCH_VERSION_INFO &patch)
{
    static const char kTest[] = "CheckPackageSizeFullVolume";
    UPDT_ROOM_COUNTS counts = {};
    switch (UPDTFindPackageRoom(UPDTPackageRoomNeed(&patch), &counts)) {
    case UPDT_ROOM_FOUND:
        VORLC_LOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", kTest, counts.listed,
                  counts.external);
        [[fallthrough]];
    case UPDT_ROOM_ONLY_EXTERNAL:
        VORLC_LOG(LOG_ERR, "%s, err=%d", kTest, 0);
        return true;
    case UPDT_ROOM_MISSING:
        VORLC_LOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", kTest, counts.listed,
                  counts.external);
        break;
    case UPDT_ROOM_NO_MOUNTS:
        VORLC_LOG(LOG_ERR, "Failed to enumerate file system path, errno=%d \n", VORLCErrGet());
        break;
    case UPDT_ROOM_NO_LIST:
        break;
    }
    VORLC_LOG(LOG_ERR, "%s, err=%d", kTest, -1);
    return false;
}

// A copy of the program path, whose directory is the patch directory; NULL (logged) when it cannot
// be made.
CharPtr CopyProgPath()
{
    CharPtr copy(strdup(gszProgPath), &free);
    if (!copy)
        VORLC_LOG(LOG_ERR, "Failed to strdup, err=%m");
    return copy;
}

} // namespace

int UPDTSoftCheck(void)
{
    CharPtr progPath = CopyProgPath();
    if (!progPath)
        return kInformUser;
    char szStrings[1024];
    bool fits = vorlc::FormatBounded(szStrings, "%s/texts/%s/strings", dirname(progPath.get()), gszLang);
    unlink(kReasonPath);
    if (!fits || !VORLCFileIsRegular(szStrings)) {
        if (!fits)
            VORLC_ERR_SET(ERR_BUFFER_TOO_SMALL);  // a cut path could name another file
        VORLC_LOG(LOG_ERR, "Failed to get strings! %s[0x%04X %s:%d]", szStrings, VORLCErrGet(), ErrFile(),
                  VORLCErrGetLine());
        return kInformUser;
    }

    SYS_VERSION_INFO sys = {};
    int error = 0;
    if (UPDTGetSysVersionInfo("/", &sys, &error) != 0) {
        VORLC_LOG(LOG_ERR, "Failed to get system info, errorNum = %d", error);
        VORLC_LOG(LOG_ERR, "Failed to parse version to update");
        return kInformUser;
    }

    if (sys.buildnumber < kMinimumInstalledBuild) {
        VORLC_LOG(LOG_ERR, "orgHXMVersion=%d", sys.orgHXMVersion);
        char szFormat[512];
        ReadText(szStrings, "not_enough_version", szFormat);
        BoundedText<128> version;
        version.Add(sys.os_name).Add(" ").Add(UPDTVersionToInstallFirst(sys.orgHXMVersion));
        BoundedText<4096> reason;
        ExpandVersionText(szFormat, version.Get(), reason);
        VORLCFileSetKeyValue(kReasonPath, "can_continue", "no", nullptr);
        SetKey("reason", reason.Get());
        if (!reason.Empty()) {
            VORLC_LOG(LOG_ERR, "Version not enough");
            return kInformUser;
        }
    }

    ListPtr incompatible(VORLCListAlloc(512), &VORLCListFree);
    ListPtr neverSupport(VORLCListAlloc(512), &VORLCListFree);
    if (!incompatible || !neverSupport) {
        VORLC_LOG(LOG_ERR, "Failed to allocate list");
        VORLC_LOG(LOG_ERR, "soft check failed");
        return kInformUser;
    }
    CollectPackages(incompatible, neverSupport);
    BoundedText<4096> packagePart;
    PackagePart(szStrings, incompatible.get(), neverSupport.get(), packagePart);

    PATCH_VERSION_INFO patch = {};
    CharPtr patchDir = CopyProgPath();
    if (!patchDir) {
        VORLC_LOG(LOG_ERR, "soft check failed");
        return kInformUser;
    }
    if (UPDTGetPatchVersionInfo(dirname(patchDir.get()), &patch, &error) != 0) {
        VORLC_LOG(LOG_ERR, "Failed to get patch info, errorNum = %d", error);
        VORLC_LOG(LOG_ERR, "soft check failed");
        return kInformUser;
    }

    char szFullVolume[512] = {};
    BoundedText<4096> volumePart;
    if (!CheckPackageSizeFullVolume(patch)) {
        ReadText(szStrings, "full_volume_desc", szFullVolume);
        volumePart.Add(szFullVolume).Add("<br>");
    }

    BoundedText<4096> reason;
    if (!packagePart.Empty() || !volumePart.Empty()) {
        char szConfirm[512];
        ReadText(szStrings, "confirm_continue", szConfirm);
        reason.Add(packagePart.Get()).Add(szFullVolume).Add("<br>").Add(szConfirm);
    }
    SetKey("can_continue", "yes");
    SetKey("reason", reason.Get());
    if (reason.Empty())
        return 0;
    VORLC_LOG(LOG_ERR, "Inform user or block update flow");
    return kInformUser;
}
