#include <unistd.h>

#include "internal/module.h"
#include "vorlc/credential.h"

VORLC_MODULE("set_effective_credentials");

int SetEffectiveCredentials(uid_t uid, gid_t gid)
{
    // The group first: once the user id is no longer root, the group could not be changed.
    if (getegid() != gid && setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0)
        return 0;
    if (geteuid() != uid && setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0)
        return 0;
    return 1;
}
