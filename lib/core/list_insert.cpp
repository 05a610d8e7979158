/*
 * Inserts a copy of text at index, or at its sorted place when the list is sorted, doubling the
 * block as often as needed and handing a new block back through plist. An index past the end fills
 * the gap with empty slots. Returns the index used, or -1 on failure.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/list_block.h"
#include "internal/module.h"

VORLC_MODULE("list_insert");

int VORLCListInsert(SzList **plist, int index, const char *text)
{
    if (!plist || !*plist || !text || index < 0) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    SzList *const original = *plist;
    const size_t cbText = std::strlen(text) + 1;

    if (original->sortType == SZLIST_SORT_BYTES || original->sortType == SZLIST_SORT_CASELESS) {
        int caseless = original->sortType == SZLIST_SORT_CASELESS;
        int position = VORLCListBSearch(original, original->nItem - 1, 0, text, caseless);
        // A found equal item is pushed behind the new one; a miss uses the complement of the
        // search result.
        index = position >= 0 ? position : ~position;
    }

    // The space is counted in 64 bits: a far index or a huge text must fail, not wrap around.
    const int count = original->nItem;
    // Example: count 2 and index 5 need slots 2 to 5, so 4 pointers; any index below 2 needs just
    // one.
    const uint64_t nNewItems = index < count ? 1 : static_cast<uint64_t>(index) - count + 1;
    const uint64_t cbNeeded = cbText + nNewItems * sizeof(char *);
    if (cbNeeded > static_cast<uint64_t>(INT_MAX - vorlc::kListHeaderSize)) {
        VORLC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }

    // The original block stays allocated until the text is copied: text may be one of its items.
    SzList *list = original;
    while (static_cast<uint64_t>(list->cbFree) < cbNeeded) {
        SzList *bigger = vorlc::ListCopyDoubled(list);
        if (!bigger) {
            // A grown copy already holds every item, so the caller gets it and the original is
            // freed even though this call fails.
            if (list != original) {
                *plist = list;
                std::free(original);
            }
            VORLC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (list != original)
            std::free(list);
        list = bigger;
    }

    list->pszTop -= cbText;
    // memmove allows text to lie inside this same block.
    std::memmove(list->pszTop, text, cbText);

    char **items = vorlc::ListItems(list);
    if (index < count) {
        // Only the pointers shift; the strings themselves stay where they are.
        std::memmove(&items[index + 1], &items[index], static_cast<size_t>(count - index) * sizeof(char *));
        list->nItem = count + 1;
    } else {
        for (int i = count; i < index; ++i)
            items[i] = list->pszEmpty;
        list->nItem = index + 1;
    }
    items[index] = list->pszTop;
    // cbNeeded covers the text and every new pointer slot, gap slots included.
    list->cbFree -= static_cast<int>(cbNeeded);

    if (list != original) {
        *plist = list;
        std::free(original);
    }
    return index;
}
