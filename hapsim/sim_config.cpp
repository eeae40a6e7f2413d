// Reading the device file and the configuration file the way the library does: "!" comments,
// tokens split at the same separators, "\" written as "/", indexes counted from 1 until a
// "Version" of 2 arrives.
#include "hapsim/sim_config.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "client/text_lines.h"
#include "hapsim/sim_log.h"
#include "servo/line_tokens.h"

namespace {

// Counts and indexes from a configuration are bounded: a file asking for more is refused rather
// than sizing tables from untrusted numbers.
constexpr long kMaxRecords = 64;
constexpr long kMaxToggles = 255; // a count the controller reports in one byte

// Follows symbolic links, so a link to a file counts. A directory, FIFO or device node does not,
// which keeps the later fopen from opening one; a missing path simply gives false.
bool IsRegularFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void Slashes(std::string &path) {
    for (char &c : path)
        if (c == '\\') c = '/';
}

// The part before the last slash: "/etc/hap/devices" gives "/etc/hap", "/devices" gives "/", and a
// bare name gives "." so that the result can always be prefixed to a relative name.
std::string Folder(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Resolves the name written in the device file. An absolute path is taken as it stands; a relative
// one is tried from the working directory, then from the device file's folder, then from that
// folder's parent. The first regular file wins, and an empty name is never found. With
// /etc/hap/devices, "arm.cfg" is looked for in /etc/hap and then in /etc.
bool FindConfigPath(const std::string &devicesFile, const std::string &written, std::string *out) {
    if (written.empty()) return false;
    if (written[0] == '/' || IsRegularFile(written)) {
        *out = written;
        return IsRegularFile(written);
    }
    const std::string folder = Folder(devicesFile);
    for (const std::string &base : {folder, Folder(folder)}) {
        std::string candidate = base + "/" + written;
        if (IsRegularFile(candidate)) {
            *out = candidate;
            return true;
        }
    }
    return false;
}

bool FindDeviceLine(const std::string &devicesFile, const std::string &device, std::string *configName,
                    std::string *error) {
    if (!IsRegularFile(devicesFile)) {
        *error = "device file '" + devicesFile + "' not found";
        return false;
    }
    FILE *f = std::fopen(devicesFile.c_str(), "r");
    if (!f) {
        *error = "device file '" + devicesFile + "' cannot be read";
        return false;
    }
    char line[kTextLineMax], name[kTextLineMax], type[kTextLineMax], config[kTextLineMax];
    bool found = false;
    // The search stops at the first line with this name, so a later duplicate has no effect.
    while (!found && ReadLine(f, line, sizeof line)) {
        if (line[0] == '\0' || line[0] == '!') continue;
        // Each call goes on from where the previous one stopped. The separators differ by field: a
        // name also ends at ':' and a type at '=', while the configuration name may contain both.
        const char *p = Token(line, " =:,\t", name, sizeof name);
        if (device != name) continue;
        // The type is read only to step past it to the configuration name.
        p = Token(p, " ,\t=", type, sizeof type);
        Token(p, " ,\t", config, sizeof config);
        *configName = config;
        Slashes(*configName);
        found = true;
    }
    std::fclose(f);
    if (!found) *error = "device '" + device + "' not found in " + devicesFile;
    return found;
}

// The record index of an indexed key ("Axis3"), or -1 when the key has no index or it lies
// outside 0 .. limit - 1.
long KeyIndex(const char *key, size_t letters, bool oneBased, long limit) {
    // The caller has already matched the first letters characters, so the digits start right
    // behind them.
    const char *digits = key + letters;
    if (*digits < '0' || *digits > '9') return -1;
    long index = 0;
    for (; *digits >= '0' && *digits <= '9'; ++digits) {
        index = index * 10 + (*digits - '0');
        // Stops long before the multiplication could overflow, however many digits the key has.
        if (index > 100000) return -1;
    }
    if (*digits != '\0') return -1;
    // With indexes counted from 1, "Axis1" becomes record 0 and "Axis0" becomes -1, which the
    // range test below refuses.
    if (oneBased) --index;
    return index >= 0 && index < limit ? index : -1;
}

bool Leading(const char *key, const char *letters) {
    return std::strncmp(key, letters, std::strlen(letters)) == 0;
}

// Fills a record from the values in the order of the table; fields without a value keep what they
// had, except for the force fields settled below.
void SetAxis(SimAxisRecord &r, const LineTokens &l) {
    double *fields[] = {&r.scale,       &r.minExtent, &r.maxExtent,      &r.forceScale,
                        &r.forceOffset, &r.maxForce,  &r.continuousForce};
    for (int i = 0; i < l.count && i < 7; ++i) *fields[i] = LineNumber(l.values[i]);
    // A written force scale of 0 is taken as 1. With three values or fewer the maximum force
    // becomes 0, and without a seventh value the continuous force follows the maximum: six values
    // ending in 8 give 8 for both.
    if (l.count >= 4 && r.forceScale == 0) r.forceScale = 1;
    if (l.count <= 3) r.maxForce = 0;
    if (l.count < 7) r.continuousForce = r.maxForce;
}

// Both kinds of axes share one table, so 6 and 2 need 8 records. It only grows: lowering a count
// later keeps the records and what was set in them.
void Resize(SimConfig *c) {
    size_t want = static_cast<size_t>(c->numPAxes + c->numNPAxes);
    if (c->records.size() < want) c->records.resize(want);
}

// One configuration line; false with *error for a count out of bounds.
bool ApplyLine(const LineTokens &l, double *version, SimConfig *c, std::string *error) {
    if (!l.key || l.IsQuery()) return true;
    const char *key = l.key;
    // Judged anew for each line, so a Version line changes the indexes only of the lines after it.
    const bool oneBased = *version < 1.999;
    // Axis lines are checked against the records made so far, so the counts must come before the
    // axes they make room for.
    const long limit = static_cast<long>(c->records.size());
    if (std::strcmp(key, "Version") == 0) {
        *version = LineNumber(l.values[0]);
    } else if (std::strcmp(key, "DeviceType") == 0) {
        c->deviceType = l.values[0];
    } else if (std::strcmp(key, "NumPAxes") == 0 || std::strcmp(key, "NumAxes") == 0 ||
               std::strcmp(key, "NumToggles") == 0 || std::strcmp(key, "NumNPAxes") == 0 ||
               std::strcmp(key, "NumValuators") == 0) {
        long n = LineInteger(l.values[0]);
        const bool toggles = std::strcmp(key, "NumToggles") == 0;
        if (n < 0 || n > (toggles ? kMaxToggles : kMaxRecords)) {
            *error = std::string(key) + " " + l.values[0] + " is out of bounds";
            return false;
        }
        // The fourth letter tells the names apart: P or A (NumPAxes, NumAxes) sets numPAxes, while
        // N or V (NumNPAxes, NumValuators) sets numNPAxes.
        int &count = toggles ? c->numToggles : (key[3] == 'P' || key[3] == 'A') ? c->numPAxes : c->numNPAxes;
        count = static_cast<int>(n);
        Resize(c);
    } else if (Leading(key, "Axis")) {
        long i = KeyIndex(key, 4, oneBased, limit);
        // The library warns about such a line and goes on without it; so does the simulation.
        if (i < 0) {
            SimLog("%s is outside the axis records; line ignored", key);
            return true;
        }
        SetAxis(c->records[static_cast<size_t>(i)], l);
    } else if (Leading(key, "IMC")) {
        long i = KeyIndex(key, 3, oneBased, 2);
        // An index equal to the number of controllers adds the next one, and a lower one updates
        // an existing entry. A gap is refused: the second controller cannot come before the first.
        if (i < 0 || i > static_cast<long>(c->controllers.size())) {
            *error = std::string(key) + ": controllers are defined in order, at most two";
            return false;
        }
        if (i == static_cast<long>(c->controllers.size())) c->controllers.emplace_back();
        SimController &m = c->controllers[static_cast<size_t>(i)];
        m.port = l.values[0];
        if (l.count > 1) m.baud = LineInteger(l.values[1]);
        int *counts[] = {&m.axes, &m.toggles, &m.valuators};
        const long bounds[] = {kMaxRecords, kMaxToggles, kMaxRecords};
        // Values from the third on are axes, toggles and valuators; those left out keep their
        // present counts.
        for (int k = 0; k < 3 && 2 + k < l.count; ++k) {
            long n = LineInteger(l.values[2 + k]);
            if (n < 0 || n > bounds[k]) {
                *error = std::string(key) + ": count " + l.values[2 + k] + " is out of bounds";
                return false;
            }
            *counts[k] = static_cast<int>(n);
        }
    } else if (Leading(key, "IMode") || Leading(key, "Mode") || Leading(key, "Nub")) {
        // Length of the matched name, so that KeyIndex starts at the digits: 5 for IMode, 4 for
        // Mode, 3 for Nub.
        const size_t letters = key[0] == 'I' ? 5 : key[0] == 'M' ? 4 : 3;
        long i = KeyIndex(key, letters, oneBased, 2);
        if (i < 0 || i >= static_cast<long>(c->controllers.size())) return true; // no such controller
        SimController &m = c->controllers[static_cast<size_t>(i)];
        const char *v = l.values[0];
        if (key[0] == 'N') {
            // Other words leave the setting unchanged, without an error.
            if (!std::strcmp(v, "ON") || !std::strcmp(v, "TRUE") || !std::strcmp(v, "1")) m.nub = true;
            if (!std::strcmp(v, "OFF") || !std::strcmp(v, "FALSE") || !std::strcmp(v, "0")) m.nub = false;
        } else if (v[0] >= '0' && v[0] <= '7' && v[1] == '\0') {
            (key[0] == 'I' ? m.imode : m.mode) = v[0] - '0';
        } else {
            *error = std::string(key) + " takes 0 .. 7, not " + v;
            return false;
        }
    }
    return true;
}

} // namespace

// Accepts COM1 to COM99 in capitals and without a leading zero; 0 means that the name is no such
// port.
int PortNumber(const std::string &port) {
    if (port.size() < 4 || port.size() > 5 || port.compare(0, 3, "COM") != 0 || port[3] == '0') return 0;
    int n = 0;
    for (size_t i = 3; i < port.size(); ++i) {
        if (port[i] < '0' || port[i] > '9') return 0;
        n = n * 10 + (port[i] - '0');
    }
    return n;
}

// Two steps: the device's line gives a configuration name, which is then resolved to a path. Both
// loading and --check use it, so they agree on the file.
bool FindSimConfigFile(const std::string &devicesFileWritten, const std::string &device, std::string *path,
                       std::string *error) {
    std::string devicesFile = devicesFileWritten;
    Slashes(devicesFile);
    std::string written;
    if (!FindDeviceLine(devicesFile, device, &written, error)) return false;
    if (!FindConfigPath(devicesFile, written, path)) {
        *error = "configuration file '" + written + "' of " + device + " not found";
        return false;
    }
    return true;
}

// On failure *out may be partly filled, so the caller must not go on with it.
bool LoadSimConfig(const std::string &devicesFile, const std::string &device, SimConfig *out,
                   std::string *error) {
    out->deviceName = device;
    if (!FindSimConfigFile(devicesFile, device, &out->configPath, error)) return false;
    FILE *f = std::fopen(out->configPath.c_str(), "r");
    if (!f) {
        *error = "configuration file '" + out->configPath + "' cannot be read";
        return false;
    }
    // The library sends "Version 1.0" before the file: indexes count from 1 until the file says 2.
    double version = 1.0;
    char line[kTextLineMax];
    bool ok = true;
    int number = 0;
    while (ok && ReadLine(f, line, sizeof line)) {
        ++number;
        if (line[0] == '\0' || line[0] == '!') continue;
        LineTokens l(line);
        if (!l.key) continue;
        SimConfigLine kept{l.key, {}};
        // Lines are kept before they are applied, including those ApplyLine does not act on and
        // keys without values.
        for (int i = 0; i < l.count; ++i) kept.values.emplace_back(l.values[i]);
        out->lines.push_back(std::move(kept));
        ok = ApplyLine(l, &version, out, error);
        if (!ok) *error = out->configPath + " line " + std::to_string(number) + ": " + *error;
    }
    std::fclose(f);
    return ok;
}
