// Descriptors of the library's own that a child keeps when the library closes every descriptor
// from 3 up in it (PROC_FORK_CLOSE_FDS). Such a descriptor stands for something that a child must
// go on holding: the boot device's holder record, whose lock every child of the holder holds, so
// that the holder's mount is not taken over while one of them still works in it.
#pragma once

namespace vorlc {

// Registers fd (3 or above, open) to be kept. False, with errno set, when it cannot be looked at
// or the table is full.
bool KeepAcrossCloseAll(int fd);

// Takes fd out of the table again; to be called before it is closed.
void ForgetKept(int fd);

// Closes every descriptor from 3 up to limit - 1 but the registered ones that are still the files
// they were registered as. For a child right after fork: no allocation, no lock.
void CloseAllButKept(int limit);

} // namespace vorlc
