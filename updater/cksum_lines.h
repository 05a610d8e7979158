// Lines of a patch's checksum list, taken by the file they describe.
#pragma once

namespace updt {

// Appends to the file szOut every file line of the checksum list szList whose path field is
// szName as a whole, ignoring case (a line of "packages/zImage.bak" is no line of "zImage"). The
// list is read only when it is a regular file: it is opened without following a link and without
// waiting on a FIFO; szOut is never written through a link. Returns the number of lines appended
// (0 when no line describes the name); -1 (logged) when the list cannot be read or szOut written.
int AppendCksumLines(const char *szList, const char *szName, const char *szOut);

} // namespace updt
