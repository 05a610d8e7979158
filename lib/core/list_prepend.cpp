/*
 * Inserts text at index 0, or at its sorted place when the list is sorted, since VORLCListInsert
 * then chooses the index itself.
 */
#include "internal/module.h"
#include "vorlc/list.h"

VORLC_MODULE("list_prepend");

int VORLCListPrepend(SzList **plist, const char *text)
{
    if (!plist || !*plist || !text) {
        VORLC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    return VORLCListInsert(plist, 0, text);
}
