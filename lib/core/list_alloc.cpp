/*
 * Allocates one list block of size bytes, raised to the minimum size when smaller, and lays it out
 * as an empty unsorted list; returns null on allocation failure.
 */
#include <cstdlib>

#include "internal/list_block.h"
#include "internal/module.h"

VORLC_MODULE("list_alloc");

SzList *VORLCListAlloc(int size)
{
    if (size < vorlc::kListMinSize)
        size = vorlc::kListMinSize;
    auto *list = static_cast<SzList *>(std::malloc(static_cast<size_t>(size)));
    if (!list) {
        VORLC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    list->sortType = SZLIST_SORT_NONE;
    vorlc::ListInitEmpty(list, size);
    return list;
}
