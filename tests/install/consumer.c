/* A program of someone else's, built against the installed headers and libraries only. */
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include "vorlc/error.h"
#include "vorlc/file.h"
#include "vorlc/servicecfg.h"

/* The pkg-config flags give this program the libraries' 64-bit file offsets and times, also on the
 * 32-bit appliance. */
_Static_assert(sizeof(off_t) == 8 && sizeof(time_t) == 8, "64-bit off_t and time_t from pkg-config");

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    VORLCErrSet(ERR_KEY_NOT_FOUND, "consumer", __LINE__);
    if (VORLCErrGet() != ERR_KEY_NOT_FOUND)
        return 1;
    if (VORLCFileSetKeyValue(argv[1], "buildnumber", "42", NULL) != 1)
        return 1;
    char value[16];
    if (VORLCFileGetKeyValue(argv[1], "buildnumber", value, sizeof value, 0) != 3)
        return 1;
    if (VORLCFileGetKeyValue(argv[1], "missing", value, sizeof value, 0) != 0 || VORLCErrGet() != ERR_KEY_NOT_FOUND)
        return 1;
    /* The service configuration store's validation, which reads its file with json-c. */
    if (ZOVIServiceCfgValidate(NULL) != -1 || VORLCErrGet() != ERR_BAD_PARAMETERS)
        return 1;
    printf("%s\n", value);
    return 0;
}
