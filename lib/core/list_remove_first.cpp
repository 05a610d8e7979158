/*
 * Removes item 0 and returns its string, which still points into the list block.
 */
#include "internal/module.h"
#include "vorlc/list.h"

VORLC_MODULE("list_remove_first");

const char *VORLCListRemoveFirst(SzList *list)
{
    if (!list) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return VORLCListRemove(list, 0);
}
