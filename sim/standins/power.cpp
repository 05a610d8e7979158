#include "standins.h"

namespace sim {

// The host's poweroff, reboot and halt reach its service manager: these never touch anything.
int PowerMain(int argc, char **argv)
{
    RecordCall(argc, argv);
    return 0;
}

} // namespace sim
