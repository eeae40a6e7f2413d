// The emulated event device's file: a FUSE file system of one file, "event0", in a folder of its
// own, served on hapsim's event loop (no threads of its own).
#pragma once

#include <string>

#include "hapsim/sim_loop.h"

class EvdevEmulator;

class EvdevFuseFile : public SimFileServer {
  public:
    struct Session;

    EvdevFuseFile() = default;
    EvdevFuseFile(const EvdevFuseFile &) = delete;
    EvdevFuseFile &operator=(const EvdevFuseFile &) = delete;
    ~EvdevFuseFile(); // unmounts and removes the folder

    // Mounts a fresh folder under $TMPDIR (or /tmp); false with *error (no /dev/fuse, no right to
    // mount).
    bool Mount(EvdevEmulator &emulator, std::string *error);
    const std::string &Path() const { return path_; } // the file
    const std::string &Folder() const { return folder_; }
    int Fd() const override; // readable when a request waits

    // Serves the requests that wait, then answers parked reads and polls the emulator's new
    // events satisfy. Called when Fd() is readable and after every physics step.
    void Serve() override;

  private:
    void Wake();
    Session *session_ = nullptr;
    std::string folder_, path_;
};
