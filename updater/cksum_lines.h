// Lines of a patch's checksum list, taken by the file they describe.
#pragma once

namespace updt {

// Appends to the file szOut every file line of the checksum list szList that the verifier takes
// for the file szName of the list's directory: read as the verifier reads it (a path may hold
// blanks) with a path of that exact name ("./zImage" is a line of "zImage", "packages/zImage.bak"
// and "ZIMAGE" are not). The
// list is read only when it is a regular file: it is opened without following a link and without
// waiting on a FIFO; szOut is never written through a link. Returns the number of lines appended
// (0 when no line describes the name); -1 (logged) when the list cannot be read or szOut written.
int AppendCksumLines(const char *szList, const char *szName, const char *szOut);

} // namespace updt
