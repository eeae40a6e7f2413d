// The pseudo-terminal the host opens as its serial port, and the optional symlink to it.
#pragma once

#include <string>

class SimPty {
  public:
    SimPty() = default;
    SimPty(const SimPty &) = delete;
    SimPty &operator=(const SimPty &) = delete;
    ~SimPty();

    // Opens a master in raw binary mode (no echo, no translation), non-blocking; false with *error.
    bool Open(std::string *error);
    int Master() const { return master_; }
    const std::string &Path() const { return path_; }

    // Keeps a descriptor of the slave end and watches it for the host's closes. A host that opens
    // the port exclusively leaves the slave exclusive after its close for as long as the master
    // lives, so an unprivileged host could not open it again (the driver closes and reopens for
    // the older protocol, and a program may open a device twice); after each close the slave is
    // made shareable again and replies the host never read are dropped. The master then no
    // longer sees a hangup: CloseWatch() tells of closes instead.
    bool HoldLine(std::string *error);
    // Readable when the host closed the line; -1 unless the line is held.
    int CloseWatch() const { return watch_; }
    // Takes the watch's events; true when the host closed the line since the last call.
    bool TakeClose();

  private:
    int master_ = -1;
    int slave_ = -1;
    int watch_ = -1;
    std::string path_;
};

// A symlink at link to target. An existing symlink is replaced (a stale one of an earlier run);
// any other file is left alone and refused.
bool MakeLink(const std::string &link, const std::string &target, std::string *error);
// Removes link if it still points to target.
void RemoveLink(const std::string &link, const std::string &target);
