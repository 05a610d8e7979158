/*
 * Returns the error code last stored by VORLCErrSet, 0 before any call.
 */
#include "internal/error_triple.h"
#include "vorlc/error.h"

int VORLCErrGet(void)
{
    return vorlc::gErrorTriple.code;
}
