#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "standins.h"

namespace sim {

void RecordCall(int argc, char **argv)
{
    const char *name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
    std::string line = name;
    for (int i = 1; i < argc; i++)
        line.append(" ").append(argv[i]);
    line += "\n";
    int fd = open("/run/sim/calls.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One write with O_APPEND: lines of concurrent callers never interleave.
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

} // namespace sim
