/*
 * Returns the item pointer at index; it points into the list block and is valid only until an
 * insert or expand frees that block.
 */
#include "internal/list_block.h"
#include "internal/module.h"

VORLC_MODULE("list_get");

const char *VORLCListGet(SzList *list, int index)
{
    if (!list || index < 0 || index >= list->nItem) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return vorlc::ListItems(list)[index];
}
