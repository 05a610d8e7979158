/*
 * Switches the process to the user who owns a given file: the file's uid is looked up in the
 * password database and the entry is handed to DoResetCredentials. Every failure is logged and
 * returns 0.
 */
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "internal/credential_log.h"
#include "internal/module.h"
#include "vorlc/credential.h"

VORLC_MODULE("do_reset_credentials_by_executable");

int DoResetCredentialsByExecutable(const char *szPath, bool fFollowLinks)
{
    if (!szPath) {
        VORLC_AUTH_LOG("ERROR: path shall NOT be NULL");
        return 0;
    }
    vorlc::ErrnoText text;
    struct stat st;
    // With fFollowLinks false, a symbolic link's own owner is used rather than its target's.
    if ((fFollowLinks ? stat(szPath, &st) : lstat(szPath, &st)) != 0) {
        VORLC_AUTH_LOG("ERROR: stat(%s) [%s]", szPath, text(errno));
        return 0;
    }
    long cbBuffer = vorlc::PasswdBufferSize();
    // The buffer holds the strings that pw points into, so it has to live until DoResetCredentials
    // has returned, which it does by lasting to the end of the function.
    vorlc::LookupBuffer buffer(static_cast<char *>(std::malloc(static_cast<size_t>(cbBuffer))));
    if (!buffer) {
        VORLC_AUTH_LOG("ERROR: malloc(%ld) [%s]", cbBuffer, text(errno));
        return 0;
    }
    struct passwd pw;
    struct passwd *pResult = nullptr;
    int err = getpwuid_r(st.st_uid, &pw, buffer.get(), static_cast<size_t>(cbBuffer), &pResult);
    // getpwuid_r gives 0 with a null result when the uid has no entry, so the result pointer
    // decides success and err only picks the log text.
    if (!pResult) {
        VORLC_AUTH_LOG("ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid), err ? text(err) : "UID not found");
        return 0;
    }
    // The file's owner picks the user and its group only the mode; the user keeps its own group.
    bool fEffectiveOnly = IsEffectiveOnlyOwner(st.st_uid, st.st_gid) != 0;
    return DoResetCredentials(pw, fEffectiveOnly);
}

// An embedded null byte in the string ends the path there.
int DoResetCredentialsByExecutable(const std::string &strPath, bool fFollowLinks)
{
    return DoResetCredentialsByExecutable(strPath.c_str(), fFollowLinks);
}
