/*
 * Empties a list in place, keeping its block and size; null passes through.
 */
#include "internal/list_block.h"

SzList *VORLCListReset(SzList *list)
{
    if (list)
        vorlc::ListInitEmpty(list, list->cbSize);
    return list;
}
