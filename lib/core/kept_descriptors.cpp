#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "internal/kept_descriptors.h"

namespace vorlc {

namespace {

// One slot per kept descriptor, with the file it was registered as, so that a child that closed
// the number itself and got it back for another file does not keep that one. A slot is claimed
// and freed by its descriptor alone (no lock that a fork could leave taken): the file is filled in
// before the descriptor is stored, and the descriptor is cleared first.
struct Slot {
    std::atomic<int> fd{-1};
    dev_t dev = 0;
    ino_t ino = 0;
};
constexpr int kClaimed = -2;
Slot gSlots[8];

void CloseRange(unsigned first, unsigned last)
{
    if (first > last || close_range(first, last, 0) == 0)
        return;
    for (unsigned fd = first; fd <= last; ++fd)
        close(static_cast<int>(fd));
}

} // namespace

bool KeepAcrossCloseAll(int fd)
{
    struct stat st;
    if (fd < 3) {
        errno = EBADF;
        return false;
    }
    if (fstat(fd, &st) != 0)
        return false;
    for (Slot &slot : gSlots) {
        int free = -1;
        if (slot.fd.compare_exchange_strong(free, kClaimed)) {
            slot.dev = st.st_dev;
            slot.ino = st.st_ino;
            slot.fd.store(fd);
            return true;
        }
    }
    errno = EMFILE;
    return false;
}

void ForgetKept(int fd)
{
    for (Slot &slot : gSlots) {
        int kept = fd;
        slot.fd.compare_exchange_strong(kept, -1);
    }
}

void CloseAllButKept(int limit)
{
    // The kept descriptors in ascending order; the ranges between them are closed.
    int kept[sizeof gSlots / sizeof gSlots[0]];
    int count = 0;
    for (Slot &slot : gSlots) {
        int fd = slot.fd.load();
        struct stat st;
        if (fd < 3 || fd >= limit || fstat(fd, &st) != 0 || st.st_dev != slot.dev || st.st_ino != slot.ino)
            continue;
        int i = count++;
        for (; i > 0 && kept[i - 1] > fd; --i)
            kept[i] = kept[i - 1];
        kept[i] = fd;
    }
    unsigned first = 3;
    for (int i = 0; i < count; ++i) {
        auto fd = static_cast<unsigned>(kept[i]);
        if (fd < first)
            continue;  // registered twice
        if (fd > first)
            CloseRange(first, fd - 1);
        first = fd + 1;
    }
    if (limit > 0)
        CloseRange(first, static_cast<unsigned>(limit - 1));
}

} // namespace vorlc
