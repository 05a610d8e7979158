/*
 * Releases a list; its items and strings all live in the one malloc'd block.
 */
#include <cstdlib>

#include "vorlc/list.h"

void VORLCListFree(SzList *list)
{
    std::free(list);
}
