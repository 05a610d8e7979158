/*
 * Joins a list's items into the caller's buffer with the separator between them, NUL-terminated,
 * and returns the joined length, or -1 when a parameter is bad or the text and its NUL would not
 * fit.
 */
#include <cstring>

#include "internal/list_block.h"
#include "internal/module.h"

VORLC_MODULE("list_dump_2_str");

int VORLCListDump2Str(SzList *list, const char *separator, char *buffer, int size)
{
    if (!list || !separator || !buffer || size <= 0) {
        VORLC_LOG(LOG_ERR, "Parameter error");
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Zeroing the whole buffer leaves a NUL after whatever has been copied so far.
    std::memset(buffer, 0, static_cast<size_t>(size));
    const size_t cbSeparator = std::strlen(separator);
    char **items = vorlc::ListItems(list);
    size_t total = 0;
    for (int i = 0; i < list->nItem; ++i) {
        const size_t cbItem = std::strlen(items[i]);
        // Example: size 8, items "ab" and "cd", separator ", ": the second item adds 4 bytes to a
        // total of 2, 4 < 6 passes, and the result 6 leaves room for the NUL.
        const size_t cbAdd = cbItem + (i > 0 ? cbSeparator : 0);
        // Compared before adding, so that the sum cannot wrap around.
        if (cbAdd >= static_cast<size_t>(size) - total) {
            VORLC_ERR_SET(ERR_JOIN_TOO_LONG);
            return -1;
        }
        if (i > 0) {
            std::memcpy(buffer + total, separator, cbSeparator);
            total += cbSeparator;
        }
        std::memcpy(buffer + total, items[i], cbItem);
        total += cbItem;
    }
    return static_cast<int>(total);
}
