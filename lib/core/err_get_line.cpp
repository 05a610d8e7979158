/*
 * Returns the line number last stored by VORLCErrSet, 0 before any call.
 */
#include "internal/error_triple.h"
#include "vorlc/error.h"

int VORLCErrGetLine(void)
{
    return vorlc::gErrorTriple.line;
}
