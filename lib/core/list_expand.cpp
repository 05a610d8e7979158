/*
 * Grows a list by copying it into a block twice as large, compacting its string storage.
 * VORLCListExpand frees the old block only after the copy succeeded, so on failure the caller's
 * list is left unchanged.
 */
#include <cstdlib>
#include <cstring>

#include "internal/list_block.h"
#include "internal/module.h"

VORLC_MODULE("list_expand");

SzList *vorlc::ListCopyDoubled(const SzList *list)
{
    // Doubling a size above INT_MAX / 2 would overflow int, so such a list cannot grow.
    if (list->cbSize > INT_MAX / 2)
        return nullptr;
    int size = list->cbSize * 2;
    auto *copy = static_cast<SzList *>(std::malloc(static_cast<size_t>(size)));
    if (!copy)
        return nullptr;
    copy->sortType = list->sortType;
    ListInitEmpty(copy, size);

    // Only the strings that items still point to are copied, so the bytes of removed items
    // are reclaimed here.
    char *const *from = ListItems(const_cast<SzList *>(list));
    char **to = ListItems(copy);
    for (int i = 0; i < list->nItem; ++i) {
        // Gap slots point at the block's own empty string, so they are pointed at the copy's,
        // costing only a pointer slot.
        if (from[i] == list->pszEmpty) {
            to[i] = copy->pszEmpty;
            copy->cbFree -= static_cast<int>(sizeof(char *));
            continue;
        }
        // Strings are stacked downward from pszTop with their NUL; each item costs its bytes plus
        // one pointer slot of cbFree.
        size_t cb = std::strlen(from[i]) + 1;
        copy->pszTop -= cb;
        std::memcpy(copy->pszTop, from[i], cb);
        to[i] = copy->pszTop;
        copy->cbFree -= static_cast<int>(cb + sizeof(char *));
    }
    copy->nItem = list->nItem;
    return copy;
}

SzList *VORLCListExpand(SzList *list)
{
    if (!list) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    SzList *copy = vorlc::ListCopyDoubled(list);
    if (!copy) {
        VORLC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // After success only the returned block is valid; the caller's old pointer must not be used
    // again.
    std::free(list);
    return copy;
}
