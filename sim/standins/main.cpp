/*
 * Picks a tool by the base name of argv[0] and, failing that, by the first argument. In the second
 * case argv is shifted, so the tool sees its own name as argv[0].
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "standins.h"

int main(int argc, char **argv)
{
    struct Tool {
        const char *name;
        int (*run)(int, char **);
    };
    static const Tool tools[] = {{"cksum", sim::CksumMain}, {"sfdisk", sim::SfdiskMain},
                                 {"poweroff", sim::PowerMain}, {"reboot", sim::PowerMain}, {"halt", sim::PowerMain}};
    const char *self = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
    for (const Tool &t : tools)
        if (strcmp(self, t.name) == 0)
            return t.run(argc, argv);
    if (argc > 1)
        for (const Tool &t : tools)
            if (strcmp(argv[1], t.name) == 0)
                return t.run(argc - 1, argv + 1);
    // An unknown name exits 2, which keeps it apart from the tools' own usage status of 1.
    fprintf(stderr, "usage: appliance-standin cksum|sfdisk|poweroff|reboot|halt [ARG...]\n");
    return 2;
}
