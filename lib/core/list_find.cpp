/*
 * Returns the index of the first item that equals text byte for byte: by binary search when the
 * list is byte-sorted, by a linear scan when unsorted, and -1 when absent or for a caseless-sorted
 * list.
 */
#include <cstring>

#include "internal/list_block.h"
#include "internal/module.h"

VORLC_MODULE("list_find");

int VORLCListFind(SzList *list, const char *text)
{
    if (!list || !text || list->sortType == SZLIST_SORT_CASELESS) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (list->sortType == SZLIST_SORT_BYTES) {
        int position = VORLCListBSearch(list, list->nItem - 1, 0, text, 0);
        return position >= 0 ? position : -1;
    }
    char **items = vorlc::ListItems(list);
    for (int i = 0; i < list->nItem; ++i) {
        // Gap slots are recognised by pointer and skipped.
        if (items[i] != list->pszEmpty && std::strcmp(items[i], text) == 0)
            return i;
    }
    return -1;
}
