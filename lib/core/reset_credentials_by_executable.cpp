#include "internal/credential_log.h"
#include "internal/module.h"
#include "vorlc/credential.h"

VORLC_MODULE("reset_credentials_by_executable");

// Only a process that is root, or that switched away from root for its effective ids only, may
// switch: it takes effective root back first.
int ResetCredentialsByExecutable(const char *szPath, bool fFollowLinks)
{
    if (!SetEffectiveCredentials(0, 0)) {
        VORLC_AUTH_LOG("ERROR: You shall not pass by ResetCredentialsByExecutable!");
        return 0;
    }
    return DoResetCredentialsByExecutable(szPath, fFollowLinks);
}

int ResetCredentialsByExecutable(const std::string &strPath, bool fFollowLinks)
{
    return ResetCredentialsByExecutable(strPath.c_str(), fFollowLinks);
}
