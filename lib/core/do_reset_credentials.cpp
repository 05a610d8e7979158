/*
 * Switches the process to a passwd entry's user, groups first, then either only the effective ids
 * or the real, effective and saved ids; 1 means success.
 */
#include <unistd.h>

#include "internal/module.h"
#include "vorlc/credential.h"

VORLC_MODULE("do_reset_credentials");

int DoResetCredentials(struct passwd pw, bool fEffectiveOnly)
{
    if (!CredentialsInitGroups(pw.pw_name, pw.pw_gid))
        return 0;
    if (fEffectiveOnly)
        return SetEffectiveCredentials(pw.pw_uid, pw.pw_gid);
    // The group ids change before the user ids, since once the user id is no longer root the
    // process can no longer change its groups.
    if (setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid) != 0)
        return 0;
    return setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid) == 0 ? 1 : 0;
}
