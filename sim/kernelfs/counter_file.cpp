// Serves a single FUSE file whose content is a counter: writes of "1" or "0" move the count, and
// reads and stat report its decimal text. StartCounterFile mounts the file over path and forks.
// The child sets gCount and serves until the mount goes away, so the count lives only in that
// child.
#define FUSE_USE_VERSION 35
#include "counter_file.h"

#include <fuse_lowlevel.h>
#include "launcher/fuse_serve.h"
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/util.h"

namespace sim {
namespace {

long gCount = 0;

std::string Text()
{
    return std::to_string(gCount) + "\n";
}

struct stat Attributes()
{
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 1;
    // The size follows the current text; a count of -1 gives "-1\n", which is 3 bytes.
    st.st_size = static_cast<off_t>(Text().size());
    return st;
}

void GetAttr(fuse_req_t req, fuse_ino_t, struct fuse_file_info *)
{
    struct stat st = Attributes();
    fuse_reply_attr(req, &st, 0);
}

// Truncation (a shell's "> file") changes nothing: only writes count.
void SetAttr(fuse_req_t req, fuse_ino_t, struct stat *, int, struct fuse_file_info *)
{
    struct stat st = Attributes();
    fuse_reply_attr(req, &st, 0);
}

void Open(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi)
{
    fi->direct_io = 1;  // every read asks for the count anew
    fuse_reply_open(req, fi);
}

void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info *)
{
    std::string text = Text();
    // A read at or past the end returns nothing, which the reader sees as end of file.
    if (off >= static_cast<off_t>(text.size()))
        fuse_reply_buf(req, nullptr, 0);
    else
        fuse_reply_buf(req, text.data() + off, std::min(size, text.size() - static_cast<size_t>(off)));
}

void Write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t, struct fuse_file_info *)
{
    std::string value(buf, size);
    // Trailing newlines and spaces are stripped, so echo's "1\n" counts. Each write is judged
    // alone, and its offset is ignored.
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
        value.pop_back();
    if (value == "1")
        gCount++;
    else if (value == "0")
        gCount--;
    else
        return (void)fuse_reply_err(req, EINVAL);
    fuse_reply_write(req, size);
}

} // namespace

int StartCounterFile(const std::string &path, long initial, int fuse)
{
    std::string options = "fd=" + std::to_string(fuse) + ",rootmode=100644,user_id=0,group_id=0,allow_other";
    if (mount("appliance-kernel", path.c_str(), "fuse.appliance-kernel", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              options.c_str()) != 0)
        Die("cannot mount the counter on " + path, errno);
    pid_t pid = fork();
    if (pid < 0)
        Die("cannot start the counter of " + path, errno);
    if (pid > 0) {
        // The parent closes its copy of the descriptor, leaving the server child as its only
        // holder.
        close(fuse);
        return pid;
    }

    gCount = initial;
    struct fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.getattr = GetAttr;
    ops.setattr = SetAttr;
    ops.open = Open;
    ops.read = Read;
    ops.write = Write;
    // No userdata is passed because the handlers use the global count.
    ServeFuse("appliance-kernel", ops, nullptr, fuse);
}

} // namespace sim
