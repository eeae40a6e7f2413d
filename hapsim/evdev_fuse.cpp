// The FUSE side of the emulated event device: the folder, its one file, and the file operations
// handed to the emulator. The event interface's ioctls arrive as restricted FUSE ioctls.
#define FUSE_USE_VERSION 35
#include "hapsim/evdev_fuse.h"

#include <fuse3/fuse_lowlevel.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "hapsim/evdev_emulator.h"

namespace {
// Presents the emulated device as a single file in a private, temporary FUSE folder. Serve takes
// the waiting kernel requests without blocking, libfuse passes them to the handlers in kOps, and
// these call the emulator and send the reply. A blocking read with no events is parked in the
// session, and Wake answers it, and notifies pollers, once the file is readable or the device
// unplugged. A request must get exactly one reply, since the reply frees it. Mount has to succeed
// before Serve does anything, and the destructor undoes it.
constexpr fuse_ino_t kFileIno = 2;
constexpr const char *kFileName = "event0";
// Limits the data of an ioctl in both directions; a larger request is refused before its answer
// buffer is allocated.
constexpr size_t kMaxIoctl = 4096;
} // namespace

// The state that the handlers share, reached through the user data of each request. It owns the
// parked requests and the poll handles until they are answered or destroyed, but only borrows the
// emulator, which must outlive it.
struct EvdevFuseFile::Session {
    EvdevEmulator *emulator = nullptr;
    fuse_session *se = nullptr;
    fuse_buf buf{};
    // Numbers go up and are not handed out again, so an effect's owner cannot be mistaken for a
    // file opened later.
    uint64_t nextFh = 1;
    struct ParkedRead {
        fuse_req_t req;
        uint64_t fh;
        size_t size;
    };
    std::vector<ParkedRead> parked; // blocking reads that wait for events
    // One handle for each file with a waiting poller, the newest one. An entry must be destroyed
    // when it is replaced or removed.
    std::map<uint64_t, fuse_pollhandle *> polls;
    bool mounted = false;
    bool ended = false; // the kernel dropped the file system (unmounted from outside)
};

namespace {

using Session = EvdevFuseFile::Session;

Session &Of(fuse_req_t req) {
    return *static_cast<Session *>(fuse_req_userdata(req));
}

void Attributes(fuse_ino_t ino, struct stat *st) {
    std::memset(st, 0, sizeof *st);
    st->st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else {
        // The size stays 0. Reads still arrive because Open sets direct_io; through the page cache
        // the kernel would take that size as the end of the file.
        st->st_mode = S_IFREG | 0660;
        st->st_nlink = 1;
    }
    st->st_uid = getuid();
    st->st_gid = getgid();
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    if (parent != FUSE_ROOT_ID || std::strcmp(name, kFileName) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // The zeroed entry also leaves the cache timeouts at 0, so the kernel does not hold on to the
    // name or the attributes and asks again.
    fuse_entry_param e{};
    e.ino = kFileIno;
    Attributes(kFileIno, &e.attr);
    fuse_reply_entry(req, &e);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    if (ino != FUSE_ROOT_ID && ino != kFileIno) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    Attributes(ino, &st);
    fuse_reply_attr(req, &st, 0);
}

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) {
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    char buf[512];
    size_t used = 0;
    const char *names[] = {".", "..", kFileName};
    const fuse_ino_t inos[] = {FUSE_ROOT_ID, FUSE_ROOT_ID, kFileIno};
    // The offset is the index of the next entry, and an entry carries i + 1 as the place to
    // resume. A call with offset 2 returns event0 alone; offset 3 gives an empty reply, which ends
    // the listing.
    for (off_t i = off; i < 3; ++i) {
        struct stat st;
        Attributes(inos[i], &st);
        const size_t need = fuse_add_direntry(req, buf + used, sizeof buf - used, names[i], &st, i + 1);
        // fuse_add_direntry returns the space it needs even when the entry does not fit, so the
        // result must be checked before it is added to used.
        if (need > sizeof buf - used || used + need > size) break;
        used += need;
    }
    fuse_reply_buf(req, buf, used);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    if (ino != kFileIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    Session &s = Of(req);
    if (s.emulator->Unplugged()) {
        fuse_reply_err(req, ENODEV);
        return;
    }
    fi->fh = s.nextFh++;
    fi->direct_io = 1; // every read and write reaches the device: no page cache, no read-ahead
    fi->nonseekable = 1;
    // The emulator must know the file before the reply goes out, as the first read or ioctl may
    // follow at once.
    s.emulator->Open(fi->fh);
    fuse_reply_open(req, fi);
}

// The kernel sends this when a descriptor is closed and the release later, when the last reference
// is gone, so effects end with the close and do not wait for the release.
void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
    Of(req).emulator->Flush(fi->fh);
    fuse_reply_err(req, 0);
}

void AnswerParked(Session &s, uint64_t fh, int err);

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
    Session &s = Of(req);
    // Parked reads are answered before the emulator forgets the file. Left behind, they would not
    // become readable again, and Wake would pass them over until an unplug.
    AnswerParked(s, fi->fh, EBADF);
    auto p = s.polls.find(fi->fh);
    if (p != s.polls.end()) {
        fuse_pollhandle_destroy(p->second);
        s.polls.erase(p);
    }
    s.emulator->Release(fi->fh);
    fuse_reply_err(req, 0);
}

void Interrupted(fuse_req_t req, void *data) {
    Session &s = *static_cast<Session *>(data);
    for (size_t i = 0; i < s.parked.size(); ++i) {
        if (s.parked[i].req != req) continue;
        // The request leaves the list before the reply frees it, so Wake cannot answer it a second
        // time. A request that is no longer listed has had its answer, and nothing is done.
        s.parked.erase(s.parked.begin() + static_cast<long>(i));
        fuse_reply_err(req, EINTR);
        return;
    }
}

// Answers one read; false when it has to wait for events.
bool TryRead(Session &s, fuse_req_t req, uint64_t fh, size_t size, bool mayWait) {
    std::vector<uint8_t> out(size);
    const long n = s.emulator->Read(fh, out.data(), size);
    // The request stays unanswered here, and the caller must park it. With mayWait false, the same
    // result goes to the reader as EAGAIN.
    if (n == -EAGAIN && mayWait) return false;
    if (n < 0)
        fuse_reply_err(req, static_cast<int>(-n));
    else
        fuse_reply_buf(req, reinterpret_cast<const char *>(out.data()), static_cast<size_t>(n));
    return true;
}

void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info *fi) {
    Session &s = Of(req);
    const bool blocking = (fi->flags & O_NONBLOCK) == 0;
    if (TryRead(s, req, fi->fh, size, blocking)) return;
    // Parking comes before the interrupt function is set, because libfuse calls that function at
    // once if the request was already interrupted, and Interrupted must then find it in the list.
    s.parked.push_back({req, fi->fh, size});
    fuse_req_interrupt_func(req, Interrupted, &s);
}

void AnswerParked(Session &s, uint64_t fh, int err) {
    for (size_t i = 0; i < s.parked.size();) {
        if (s.parked[i].fh == fh) {
            fuse_reply_err(s.parked[i].req, err);
            // The next entry moves into this index, so the index advances only when nothing is
            // erased.
            s.parked.erase(s.parked.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

void Write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t, fuse_file_info *fi) {
    const long n = Of(req).emulator->Write(fi->fh, reinterpret_cast<const uint8_t *>(buf), size);
    if (n < 0)
        fuse_reply_err(req, static_cast<int>(-n));
    else
        fuse_reply_write(req, static_cast<size_t>(n));
}

void Ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *, fuse_file_info *fi, unsigned flags,
           const void *in, size_t inSize, size_t outSize) {
    // A 32-bit caller on a 64-bit kernel may lay out the event structures differently, so its
    // ioctls are refused, not misread.
    if (flags & FUSE_IOCTL_COMPAT) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    if (outSize > kMaxIoctl || inSize > kMaxIoctl) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    std::vector<uint8_t> out(outSize);
    size_t length = 0;
    // A result of 0 or more becomes the return value of the caller's ioctl, such as the length of
    // the name; length separately tells how much of the buffer is sent back.
    const long r = Of(req).emulator->Ioctl(fi->fh, cmd, in, inSize, out.data(), outSize, &length);
    if (r < 0)
        fuse_reply_err(req, static_cast<int>(-r));
    else
        fuse_reply_ioctl(req, static_cast<int>(r), out.data(), length);
}

void Poll(fuse_req_t req, fuse_ino_t, fuse_file_info *fi, fuse_pollhandle *ph) {
    Session &s = Of(req);
    // A handle comes along only when the kernel wants to be notified later. It belongs to the
    // session from here on, and an older one for the same file is destroyed first.
    if (ph) {
        auto &slot = s.polls[fi->fh];
        if (slot) fuse_pollhandle_destroy(slot);
        slot = ph;
    }
    unsigned events = POLLOUT | POLLWRNORM;
    if (s.emulator->Unplugged())
        events = POLLERR | POLLHUP;
    else if (s.emulator->Readable(fi->fh))
        events |= POLLIN | POLLRDNORM;
    fuse_reply_poll(req, events);
}

// Operations that are not set stay null, and libfuse answers them itself.
const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops ops{};
    ops.lookup = Lookup;
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.flush = Flush;
    ops.release = Release;
    ops.read = Read;
    ops.write = Write;
    ops.ioctl = Ioctl;
    ops.poll = Poll;
    return ops;
}();

} // namespace

bool EvdevFuseFile::Mount(EvdevEmulator &emulator, std::string *error) {
    // Checked first so that a missing or forbidden /dev/fuse gives its own message before a folder
    // is created.
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        *error = std::string("cannot emulate an event device: /dev/fuse: ") + std::strerror(errno);
        return false;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/hapsim-evdev-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, terminated copy of the
    // pattern.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        *error = "cannot create a folder for the event device: " + std::string(std::strerror(errno));
        return false;
    }
    // Stored as soon as the folder exists: if a later step fails, the destructor still finds it
    // and removes it.
    folder_ = name.data();
    path_ = folder_ + "/" + kFileName;
    // Created before the FUSE session, which keeps this pointer as the user data that Of returns.
    session_ = new Session;
    session_->emulator = &emulator;
    char arg0[] = "hapsim", opt[] = "-o", fsname[] = "fsname=hapsim-evdev,subtype=hapsim";
    char *argv[] = {arg0, opt, fsname, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    session_->se = fuse_session_new(&args, &kOps, sizeof kOps, session_);
    if (!session_->se || fuse_session_mount(session_->se, folder_.c_str()) != 0) {
        *error = "cannot mount the event device's file system on " + folder_;
        return false;
    }
    session_->mounted = true;
    return true;
}

// Gives -1 before a successful mount and after the kernel has ended the session, which tells the
// caller that there is nothing to wait on.
int EvdevFuseFile::Fd() const {
    return session_ && session_->mounted && !session_->ended ? fuse_session_fd(session_->se) : -1;
}

void EvdevFuseFile::Serve() {
    if (Fd() < 0) return;
    pollfd fd{Fd(), POLLIN, 0};
    // The timeout of 0 means that only requests already waiting are handled, so the caller's loop
    // and the physics steps are not held up by a quiet file system.
    while (poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN)) {
        const int n = fuse_session_receive_buf(session_->se, &session_->buf);
        if (n == -EINTR || n == -EAGAIN) continue;
        if (n <= 0) {
            session_->ended = true; // polling a dead session would spin
            break;
        }
        fuse_session_process_buf(session_->se, &session_->buf);
    }
    Wake();
}

void EvdevFuseFile::Wake() {
    if (!session_) return;
    Session &s = *session_;
    for (size_t i = 0; i < s.parked.size();) {
        // A copy, because the erase below would leave a reference pointing at another entry.
        const Session::ParkedRead r = s.parked[i];
        // Readable is asked afresh for each parked read: when two wait on one file and the first
        // empties the queue, the second stays parked. After an unplug they are let go with ENODEV.
        if (s.emulator->Unplugged() || s.emulator->Readable(r.fh)) {
            s.parked.erase(s.parked.begin() + static_cast<long>(i));
            TryRead(s, r.req, r.fh, r.size, false);
        } else {
            ++i;
        }
    }
    for (auto it = s.polls.begin(); it != s.polls.end();) {
        if (s.emulator->Unplugged() || s.emulator->Readable(it->first)) {
            // A handle serves for one notification. The kernel then polls again and hands over a
            // new handle if the caller goes on waiting.
            fuse_lowlevel_notify_poll(it->second);
            fuse_pollhandle_destroy(it->second);
            it = s.polls.erase(it);
        } else {
            ++it;
        }
    }
}

EvdevFuseFile::~EvdevFuseFile() {
    if (session_) {
        // Replies and handles need a live session, so they are dealt with before it is destroyed;
        // a reader still blocked gets ENODEV instead of waiting on.
        for (const Session::ParkedRead &r : session_->parked) fuse_reply_err(r.req, ENODEV);
        for (auto &[fh, ph] : session_->polls) fuse_pollhandle_destroy(ph);
        if (session_->se) {
            // A session whose mount failed has nothing to unmount but must still be destroyed.
            if (session_->mounted) fuse_session_unmount(session_->se);
            fuse_session_destroy(session_->se);
        }
        // libfuse allocates this memory on the first receive and leaves it to the caller to free;
        // without a receive the pointer is null, which free accepts.
        std::free(session_->buf.mem);
        delete session_;
    }
    // The folder can be removed only after the unmount, since a mount point in use is busy.
    if (!folder_.empty()) ::rmdir(folder_.c_str());
}
