// hapsim --check: a device's configuration file read line by line as the library's server reads
// it, listing what the server would ignore, cut or refuse, with file and line.
#include "hapsim/sim_check.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/text_lines.h"
#include "devices/device_channel.h"
#include "hapsim/sim_config.h"
#include "protocol/packet_server.h"
#include "server/config_parse.h"
#include "servo/config_reply.h"
#include "servo/line_tokens.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"

namespace {

// The keys the drivers read from the configuration, by the device types that choose them. The
// server's own keys come from its parser (PFConfigKeyKnown).
struct DriverKeys {
    const char *deviceTypes[10];
    const char *whole[6];   // keys written without an index
    const char *indexed[8]; // keys written with a controller index ("IMC0")
};

const DriverKeys kDriverKeys[] = {
    {{"Dravik", "Zandrel", "ZDJStick3", "ZDHandC", "ZDYoke", "ZDTWheel", "TMMotorSport", "ZDWheel", "PVYoke"},
     {"DMO"},
     {"IMC", "FIFO", "PktWatchdog", "Nub", "Mode", "IMode", "EncWatchdog", "TRGThresh"}},
    {{"IForce", "CHForceFX"}, {"IFORCE"}, {}},
    {{"Joy"}, {"JoyStick"}, {}},
    {{"Evdev"}, {"EvdevDevice", "EvdevAxis", "EvdevButton", "EvdevMinInterval", "EvdevAutocenter"}, {}},
};

// "Trace" is read by the client and never reaches the server.
constexpr const char *kClientKeys[] = {"Trace"};

// Commands that open the device or start the servo when the server reads them: a check runs neither.
constexpr const char *kCommands[] = {"DC_Initialize", "PF_StartServoing"};

bool Listed(const char *key, const char *const *names, size_t count) {
    for (size_t i = 0; i < count && names[i]; ++i)
        if (std::strcmp(key, names[i]) == 0) return true;
    return false;
}

bool IndexedKey(const char *key, const char *name) {
    const size_t n = std::strlen(name);
    if (std::strncmp(key, name, n) != 0 || key[n] == '\0') return false;
    return std::strspn(key + n, "0123456789") == std::strlen(key + n);
}

bool DriverKnows(const char *deviceType, const char *key) {
    for (const DriverKeys &d : kDriverKeys) {
        if (!Listed(deviceType, d.deviceTypes, std::size(d.deviceTypes))) continue;
        if (Listed(key, d.whole, std::size(d.whole))) return true;
        for (const char *name : d.indexed)
            if (name && IndexedKey(key, name)) return true;
    }
    return false;
}

class Checker {
  public:
    explicit Checker(std::string file) : file_(std::move(file)) {}
    int findings = 0;

    void Report(int line, const std::string &what) {
        std::printf("%s:%d: %s\n", file_.c_str(), line, what.c_str());
        ++findings;
    }

    // One line through the server as a Setup packet takes it; what it recorded is reported and
    // cleared, so that each line is judged on its own.
    void Serve(int number, const std::string &text) {
        char answer[1500];
        const LineTokens line(text.c_str());
        ConfigReply reply(answer, sizeof answer);
        int ok = PFConfigParse(line, reply);
        if (ok && PF_ALL.deviceType[0]) ok = DCParse(line, reply);
        if (PF_ALL.errorText[0] && number > 0)
            Report(number,
                   std::string(ServerErrorPending() || !ok ? "refused: " : "warning: ") + PF_ALL.errorText);
        ClearServerError();
        PF_ALL.errorNumber = 0;
    }

    // Values that begin as a number but go on: the server reads the number and drops the rest.
    void TrailingText(int number, const LineTokens &l) {
        ClassicNumbers numbers;
        for (int i = 0; i < l.count; ++i) {
            char *end = nullptr;
            const double v = std::strtod(l.values[i], &end);
            if (end == l.values[i] || *end == '\0') continue;
            char read[40];
            std::snprintf(read, sizeof read, "%g", v);
            Report(number,
                   std::string(l.key) + ": value '" + l.values[i] + "' has trailing text; read as " + read);
        }
    }

  private:
    std::string file_;
};

} // namespace

int CheckConfiguration(const std::string &devicesFile, const std::string &device) {
    std::string path, error;
    if (!FindSimConfigFile(devicesFile, device, &path, &error)) {
        std::fprintf(stderr, "hapsim: %s\n", error.c_str());
        return 1;
    }
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) {
        std::fprintf(stderr, "hapsim: configuration file '%s' cannot be read\n", path.c_str());
        return 1;
    }
    StartComm();
    Checker check(path);
    check.Serve(0, "Version: 1.0"); // what the client sends first
    char line[kTextLineMax + 1];
    int number = 0;
    while (std::fgets(line, sizeof line, f)) {
        ++number;
        size_t n = std::strlen(line);
        if (n > 0 && line[n - 1] != '\n' && !std::feof(f)) {
            check.Report(number, "line longer than " + std::to_string(kTextLineMax - 1) +
                                     " characters: the client reads only its start");
            for (int c; (c = std::fgetc(f)) != EOF && c != '\n';) {
            }
        }
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        if (line[0] == '\0' || line[0] == '!') continue;
        LineTokens l(line);
        if (!l.key) continue;
        if (Listed(l.key, kClientKeys, std::size(kClientKeys))) continue;
        if (Listed(l.key, kCommands, std::size(kCommands))) {
            check.Report(number, std::string(l.key) + ": a command; the server runs it on reading the file");
            continue;
        }
        if (l.IsQuery()) {
            check.Report(number, std::string(l.key) + ": no value; the client refuses the file");
            continue;
        }
        const ConfigKeyUse use = PFConfigKeyUse(l.key);
        if (use == ConfigKeyUse::kOutsideRecords)
            check.Report(number, std::string(l.key) + ": ignored; the index is outside the " +
                                     std::to_string(AxisRecords().size()) + " axis records" +
                                     (PF_ALL.version < 1.999 ? " (counted from 1 before Version: 2.0)" : ""));
        else if (use == ConfigKeyUse::kUnknown && !DriverKnows(PF_ALL.deviceType, l.key))
            check.Report(number, std::string(l.key) + ": ignored; neither the server nor the " +
                                     (PF_ALL.deviceType[0] ? PF_ALL.deviceType : "(no DeviceType yet)") +
                                     " driver reads this key");
        check.TrailingText(number, l);
        check.Serve(number, line);
    }
    std::fclose(f);
    check.Serve(0, "Version: 2.0");
    EndComm();
    if (check.findings == 0)
        std::printf("%s: clean\n", path.c_str());
    else
        std::printf("%s: %d finding%s\n", path.c_str(), check.findings, check.findings == 1 ? "" : "s");
    return check.findings == 0 ? 0 : 1;
}
