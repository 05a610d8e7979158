#include "internal/credential_log.h"
#include "internal/module.h"
#include "vorlc/credential.h"

VORLC_MODULE("reset_credentials");

// Only a process that is root, or that switched away from root for its effective ids only, may
// switch: it takes effective root back first.
int ResetCredentials(struct passwd pw, bool fEffectiveOnly)
{
    if (!SetEffectiveCredentials(0, 0)) {
        VORLC_AUTH_LOG("ERROR: You shall not pass by ResetCredentials!");
        return 0;
    }
    return DoResetCredentials(pw, fEffectiveOnly);
}
