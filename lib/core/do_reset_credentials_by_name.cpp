/*
 * Switches the process to a named user: the name is looked up in the password database and the
 * entry is passed to DoResetCredentials along with the caller's effective-only choice. Every
 * failure is logged and returns 0.
 */
#include <pwd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/credential_log.h"
#include "internal/module.h"
#include "vorlc/credential.h"

VORLC_MODULE("do_reset_credentials_by_name");

int DoResetCredentialsByName(const char *szName, bool fEffectiveOnly)
{
    if (!szName) {
        VORLC_AUTH_LOG("ERROR: name shall NOT be NULL");
        return 0;
    }
    vorlc::ErrnoText text;
    long cbBuffer = vorlc::PasswdBufferSize();
    // pw's strings live in this buffer, which lasts until the function returns and so past the
    // DoResetCredentials call.
    vorlc::LookupBuffer buffer(static_cast<char *>(std::malloc(static_cast<size_t>(cbBuffer))));
    if (!buffer) {
        VORLC_AUTH_LOG("ERROR: malloc(%ld) [%s]", cbBuffer, text(errno));
        return 0;
    }
    struct passwd pw;
    struct passwd *pResult = nullptr;
    int err = getpwnam_r(szName, &pw, buffer.get(), static_cast<size_t>(cbBuffer), &pResult);
    // An unknown name gives err 0 with a null result, which is logged as not found.
    if (!pResult) {
        VORLC_AUTH_LOG("ERROR: getpwnam(%s) [%s]", szName, err ? text(err) : "Name not found");
        return 0;
    }
    return DoResetCredentials(pw, fEffectiveOnly);
}

// An embedded null byte in the string ends the name there.
int DoResetCredentialsByName(const std::string &strName, bool fEffectiveOnly)
{
    return DoResetCredentialsByName(strName.c_str(), fEffectiveOnly);
}
