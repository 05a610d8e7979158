#include <cstring>

#include "internal/list_block.h"
#include "internal/module.h"

VORLC_MODULE("list_remove");

const char *VORLCListRemove(SzList *list, int index)
{
    if (!list || index < 0 || index >= list->nItem) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // Only the pointer slot is given back; the string's bytes stay until the block is copied.
    char **items = vorlc::ListItems(list);
    char *taken = items[index];
    std::memmove(&items[index], &items[index + 1], static_cast<size_t>(list->nItem - index - 1) * sizeof(char *));
    list->nItem -= 1;
    list->cbFree += static_cast<int>(sizeof(char *));
    return taken;
}
