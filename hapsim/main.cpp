// hapsim: a simulated haptic device on a pseudo-terminal, for trying the library and its drivers
// without hardware.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/zandrel.h"
#include "hapsim/evdev_emulator.h"
#include "hapsim/evdev_fuse.h"
#include "hapsim/ft_sensor.h"
#include "hapsim/sim_check.h"
#include "hapsim/sim_child.h"
#include "hapsim/sim_config.h"
#include "hapsim/sim_device.h"
#include "hapsim/sim_log.h"
#include "hapsim/sim_loop.h"
#include "hapsim/sim_options.h"
#include "hapsim/sim_pty.h"
#include "hapsim/sim_record.h"
#include "servo/servo_realtime.h"

namespace {

// The control FIFO: created here and removed at exit. A second, write-only descriptor of our own
// keeps the read end from seeing end-of-file whenever a writer closes.
class ControlFifo {
  public:
    ~ControlFifo() {
        if (writer_ >= 0) ::close(writer_);
        if (reader_ >= 0) ::close(reader_);
        if (made_) ::unlink(path_.c_str());
    }
    bool Open(const std::string &path, std::string *error) {
        path_ = path;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            *error = "--control " + path + " exists already";
            return false;
        }
        if (mkfifo(path.c_str(), 0600) != 0) {
            *error = "cannot create the FIFO " + path + ": " + std::strerror(errno);
            return false;
        }
        made_ = true;
        reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader_ < 0 || writer_ < 0) {
            *error = "cannot open the FIFO " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    int Reader() const { return reader_; }

  private:
    std::string path_;
    bool made_ = false;
    int reader_ = -1, writer_ = -1;
};

class Link {
  public:
    ~Link() {
        if (!link_.empty()) RemoveLink(link_, target_);
    }
    bool Make(const std::string &link, const std::string &target, std::string *error) {
        if (!MakeLink(link, target, error)) return false;
        link_ = link;
        target_ = target;
        return true;
    }

  private:
    std::string link_, target_;
};

int Fail(const std::string &why) {
    SimLog("%s", why.c_str());
    return 1;
}

// The device file the library's rule chooses, made absolute: the command is handed the same file
// and may work in another folder.
bool ChooseDeviceFile(const std::string &given, std::string *chosen, std::string *error) {
    char path[4096];
    const HAP_Status *s = HAP_FindDeviceFile(given.empty() ? nullptr : given.c_str(), path, sizeof path);
    if (s->iserror) {
        *error = s->description;
        return false;
    }
    char *absolute = realpath(path, nullptr);
    *chosen = absolute ? absolute : path;
    std::free(absolute);
    return true;
}

int Run(SimOptions options) {
    SimDevice device;
    std::string error;
    if (!ChooseDeviceFile(options.devicesFile, &options.devicesFile, &error)) return Fail(error);
    if (options.check) return CheckConfiguration(options.devicesFile, options.device);
    device.options = options;
    if (!LoadSimConfig(options.devicesFile, options.device, &device.config, &error)) return Fail(error);
    std::unique_ptr<SimProtocol> protocol = MakeSimProtocol(device, &error);
    if (!protocol) return Fail(error);
    // One ZANDREL_COMn names one line: the command would find the sensor where the device should be.
    if (!options.sensorPort.empty() && options.sensorPort == device.port)
        return Fail("--sensor " + options.sensorPort + " is the port of the device itself");
    const SimConfig &c = device.config;
    device.physics.Build(c.records, c.numPAxes, options.spring);
    device.valuators.assign(static_cast<size_t>(c.numNPAxes), 0.0);
    device.toggles.assign(static_cast<size_t>(c.numToggles), 0);
    device.startTime = MonotonicSeconds();

    // Signals arrive through a descriptor the loop polls; the command gets the mask hapsim had.
    sigset_t handled, previous;
    sigemptyset(&handled);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&handled, s);
    sigprocmask(SIG_BLOCK, &handled, &previous);
    int signals = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0) return Fail("cannot take signals");

    // An event device is a file hapsim serves; every other device is a pseudo-terminal.
    auto *evdev = dynamic_cast<EvdevEmulator *>(protocol.get());
    SimPty pty;
    EvdevFuseFile file;
    if (evdev) {
        if (!file.Mount(*evdev, &error)) return Fail(error);
    } else if (!pty.Open(&error) || !pty.HoldLine(&error)) {
        return Fail(error);
    }
    const std::string devicePath = evdev ? file.Path() : pty.Path();
    Link link;
    if (!options.link.empty() && !link.Make(options.link, devicePath, &error)) return Fail(error);
    ControlFifo fifo;
    if (!options.control.empty() && !fifo.Open(options.control, &error)) return Fail(error);
    SimSensorLine sensor;
    if (!options.sensorPort.empty()) {
        if (!sensor.Start(&error)) return Fail(error);
        device.sensor = &sensor;
    }
    // Last of all: a start that fails must not cut an earlier record to its header.
    SimRecord record;
    if (!options.record.empty()) {
        if (!record.Open(options.record, c.numPAxes, &error)) return Fail(error);
        device.record = &record;
    }

    std::printf("hapsim: %s on %s\n", options.device.c_str(), devicePath.c_str());
    if (evdev) SimLog("event device '%s'", evdev->Name().c_str());
    if (device.sensor) {
        std::printf("hapsim: sensor on %s\n", sensor.Path().c_str());
        SimLog("sensor on %s", sensor.Path().c_str()); // for readers of the first line only
    }
    std::fflush(stdout);
    // The simulated device answers within the host's servo period only if its loop is scheduled
    // as well as that servo: say what it got (chrt sets it for hapsim and its command alike).
    sched_param param{};
    const int policy = sched_getscheduler(0);
    sched_getparam(0, &param);
    SimLog("loop runs under %s priority %d", ServoPolicyName(policy), param.sched_priority);

    SimLoopParts parts;
    parts.device = &device;
    parts.protocol = protocol.get();
    parts.pty = evdev ? nullptr : &pty;
    parts.file = evdev ? &file : nullptr;
    parts.signalFd = signals;
    parts.controlFd = fifo.Reader();
    parts.readStdin = options.command.empty();
    if (!options.command.empty()) {
        std::vector<std::pair<std::string, std::string>> environment = {
            {"ZANDREL_DEVICE_FILE", options.devicesFile}};
        if (evdev) {
            environment.emplace_back("ZANDREL_EVDEV", devicePath);
        } else {
            const int n = PortNumber(device.port);
            if (n == 0) return Fail("port " + device.port + " has no ZANDREL_COMn variable");
            environment.emplace_back("ZANDREL_COM" + std::to_string(n), devicePath);
        }
        if (device.sensor)
            environment.emplace_back("ZANDREL_COM" + std::to_string(PortNumber(options.sensorPort)),
                                     sensor.Path());
        parts.child = StartCommand(options.command, environment, previous, &error);
        if (parts.child < 0) {
            SimLog("%s", error.c_str());
            return 127;
        }
    }
    int status = RunSimLoop(parts);
    record.Flush();
    ::close(signals);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    // An ignored SIGCHLD survives exec from a parent that set it: the command would be reaped
    // unseen and its end never heard.
    signal(SIGCHLD, SIG_DFL);
    SimOptions options;
    switch (ParseOptions(argc, argv, &options)) {
    case OptionsResult::kHelp:
        return 0;
    case OptionsResult::kRefused:
        return 2;
    case OptionsResult::kRun:
        break;
    }
    return Run(options);
}
