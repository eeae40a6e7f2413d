// Opening, starting and closing a device, and the exported setup calls.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "client/bounded_text.h"
#include "client/control_access.h"
#include "client/packet_exchange.h"
#include "client/setup.h"
#include "client/status.h"
#include "client/text_lines.h"
#include "protocol/inprocess_transport.h"
#include "protocol/packet_layout.h"
#include "protocol/socket_transport.h"
#include "protocol/transport.h"

namespace {

constexpr size_t kLineMax = kTextLineMax;

// Paths are written with "/" here; a device file written elsewhere may use "\".
void Slashes(char *path) {
    for (char *p = path; *p; ++p)
        if (*p == '\\') *p = '/';
}

bool IsRegularFile(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A configuration file name that is not found from the working directory is looked for in the
// device file's folder, then in the folder above it (where names like "config/x.cfg" of a device
// file kept in "config" start), so an application may start from anywhere. Names found as written,
// absolute names and names found nowhere stay as they are (the error then quotes the name as written).
void FindBesideDeviceFile(char *config, size_t capacity, const char *deviceFile) {
    if (config[0] == '\0' || config[0] == '/' || IsRegularFile(config)) return;
    const char *slash = std::strrchr(deviceFile, '/');
    if (!slash) return; // the device file is in the working directory too
    char beside[2 * kLineMax];
    for (const char *folder : {"", "../"}) {
        int n = std::snprintf(beside, sizeof beside, "%.*s%s%s", static_cast<int>(slash - deviceFile) + 1,
                              deviceFile, folder, config);
        if (n < 0 || static_cast<size_t>(n) >= capacity || !IsRegularFile(beside)) continue;
        std::memcpy(config, beside, static_cast<size_t>(n) + 1);
        return;
    }
}

struct DeviceLine {
    char type[kLineMax], config[kLineMax], address[kLineMax], number[kLineMax];
};

// Finds the first line of the device file naming the device. 1 found, 0 not found, -1 no file.
int FindDevice(const char *deviceFile, const char *name, DeviceLine *out) {
    if (!IsRegularFile(deviceFile)) return -1;
    FILE *f = std::fopen(deviceFile, "r");
    if (!f) return -1;
    char line[kLineMax], token[kLineMax];
    int found = 0;
    while (!found && ReadLine(f, line, sizeof line)) {
        if (line[0] == '\0' || line[0] == '!') continue;
        const char *p = Token(line, " =:,\t", token, sizeof token);
        if (std::strcmp(token, name) != 0) continue;
        p = Token(p, " ,\t=", out->type, sizeof out->type);
        p = Token(p, " ,\t", out->config, sizeof out->config);
        p = Token(p, " ,\t", out->address, sizeof out->address);
        Token(p, " ,\t", out->number, sizeof out->number);
        Slashes(out->config);
        found = 1;
    }
    std::fclose(f);
    return found;
}

// ZANDREL_REPLY_TIMEOUT_MS, a positive number of milliseconds, else the default.
int ReplyTimeoutMs() {
    const char *text = std::getenv("ZANDREL_REPLY_TIMEOUT_MS");
    if (!text || !*text) return kDefaultReplyTimeoutMs;
    char *end = nullptr;
    long ms = std::strtol(text, &end, 10);
    return *end == '\0' && ms > 0 && ms <= 24L * 3600 * 1000 ? static_cast<int>(ms) : kDefaultReplyTimeoutMs;
}

void Release(Haptic_ID *id) {
    if (!id) return;
    if (id->transport) id->transport->close(&id->transport);
    delete id;
}

HAP_Status *ZDC_Connect(Haptic_ID **out, const char *type, const char *address, const char *number) {
    Haptic_ID *id = new (std::nothrow) Haptic_ID;
    *out = id;
    if (!id) return ZDC_SetSharedError(kClientOutOfMemory, "ZDC_Connect(No memory for the connection)");
    id->status = &id->ownStatus;
    int made;
    if (std::strcmp(type, "Socket") == 0) {
        id->commType = kCommSocket;
        id->replyTimeoutMs = ReplyTimeoutMs();
        made = ZDC_SocketClientCreate(&id->transport, address, std::atoi(number), id->replyTimeoutMs);
    } else if (std::strcmp(type, "FunCall") == 0) {
        id->commType = kCommFunCall;
        made = ZDC_InProcessCreate(&id->transport);
        if (made < 0)
            return ZDC_SetError(id, kClientOutOfMemory,
                                "ZDC_Connect(No memory for the in-process transport)");
        if (!made)
            return ZDC_SetError(id, kSecondInProcessOpen,
                                "ZDC_Connect(An in-process device is already open: one per process; "
                                "serve further devices through haphost)");
    } else {
        // No serial or named-pipe transport exists.
        id->commType = std::strcmp(type, "Serial") == 0 ? kCommSerial : kCommNamedPipe;
        return ZDC_SetError(id, 12005, "ZDC_Connect(Communication Type not found)");
    }
    if (id->transport) id->status = id->transport->status.get();
    if (!made) return id->status;
    uint8_t magic[2];
    Put16(magic, kByteOrderMagic, 0);
    if (Failed(ZDC_Exchange(id, BuildRequest(id, kPacketInitialize, magic, 2), nullptr)))
        return ZDC_Trail(id->status, " :From ZDC_Connect ");
    return id->status;
}

// Stops servoing, closes the device and ends the server's session; failures are not reported. A
// server that stopped taking bytes, or whose reply timed out, gets no more requests: each would
// only wait out the stall again.
void ShutDownServer(Haptic_ID *id) {
    auto stalled = [id] { return Failed(id->status) && id->status->number == kWriteStalled; };
    id->pending = 0;
    if (id->broken) return;
    if (stalled() || (Failed(ZDC_SendSetupLine(id, "PF_StartServoing", "0")) && stalled())) return;
    if (Failed(ZDC_SendSetupLine(id, "DC_Initialize", "0")) && stalled()) return;
    ZDC_SendPacket(id, id->sendBuf, BuildRequest(id, kPacketTerminate, nullptr, 0));
}

// A failed open leaves nothing behind: the server side is closed as HAP_Close closes it, the
// connection is released and the application's pointer is NULL again. The message and its trail
// live on in the shared error record.
HAP_Status *FailOpen(Haptic_ID **idp, const char *trail) {
    Haptic_ID *id = *idp;
    HAP_Status *shared = SharedCopy(ZDC_Trail(id->status, trail));
    ShutDownServer(id);
    Release(id);
    *idp = nullptr;
    return shared;
}

} // namespace

extern "C" ZANDREL_EXPORT HAP_Status *HAP_Open(Haptic_ID **idp, const char *deviceName,
                                               const char *givenFile) {
    if (!idp || *idp) return ZDC_SetSharedError(12006, "HAP_Open(Haptic_ID pointer is not NULL)");
    if (!givenFile || !deviceName)
        return ZDC_SetSharedError(12007, "HAP_Open(Device File '%s' not found)", "");
    // The caller's text may be a literal in read-only memory: the slashes are turned on a copy.
    char deviceFile[4096];
    if (std::strlen(givenFile) >= sizeof deviceFile)
        return ZDC_SetSharedError(12007, "HAP_Open(Device File '%.900s' name too long)", givenFile);
    std::memcpy(deviceFile, givenFile, std::strlen(givenFile) + 1);
    Slashes(deviceFile);
    DeviceLine line{};
    int found = FindDevice(deviceFile, deviceName, &line);
    if (found < 0) return ZDC_SetSharedError(12007, "HAP_Open(Device File '%.900s' not found)", deviceFile);
    if (found == 0) return ZDC_SetSharedError(12008, "HAP_Open(Device Name '%.900s' not found)", deviceName);
    HAP_Status *s = ZDC_Connect(idp, line.type, line.address, line.number);
    if (Failed(s)) {
        // The connection never worked: release it so that the application can try again.
        HAP_Status *shared = SharedCopy(s);
        Release(*idp);
        *idp = nullptr;
        return ZDC_Trail(shared, " :from HAP_Open");
    }
    Haptic_ID *id = *idp;
    id->isOpen = 1;
    Trace(id, "HAP_Open(%d, \"%.40s\", \"%.40s\")\n", TraceId(idp), deviceName, deviceFile);
    ClearStatus(id);
    FindBesideDeviceFile(line.config, sizeof line.config, deviceFile);
    if (!IsRegularFile(line.config)) {
        ZDC_SetError(id, 12010, "HAP_Open(Configuration File '%.900s' not found)", line.config);
        return FailOpen(idp, "");
    }
    CopyBounded(id->configFile, line.config);
    if (Failed(ZDC_SendSetupFile(id, line.config))) return FailOpen(idp, " :from HAP_Open");
    if (Failed(ZDC_FetchDeviceInfo(id))) return FailOpen(idp, " from HAP_Open");
    return id->status;
}

extern "C" ZANDREL_EXPORT HAP_Status *HAP_StartServer(Haptic_ID *id) {
    if (!id) return NullConnection("HAP_StartServer");
    Trace(id, "HAP_StartServer(%d)\n", TraceId(id));
    ClearStatus(id);
    if (Failed(ZDC_SendSetupLine(id, "DC_Initialize", "1"))) return ZDC_Trail(id->status, " :From HAP_StartServer");
    if (Failed(ZDC_FetchDeviceInfo(id))) return ZDC_Trail(id->status, " from HAP_StartServer");
    if (Failed(ZDC_SendSetupLine(id, "PF_StartServoing", "1"))) return ZDC_Trail(id->status, " :From HAP_StartServer");
    id->serverStarted = 1;
    if (!id->timeCntl && Failed(ZDC_Instantiate(id, &id->timeCntl, "wTIM")))
        return ZDC_Trail(id->status, " :From HAP_StartServer ");
    return id->status;
}

extern "C" ZANDREL_EXPORT HAP_Status *HAP_Close(Haptic_ID **idp) {
    if (!idp || !*idp || !(*idp)->isOpen) return SharedNoError();
    Haptic_ID *id = *idp;
    Trace(id, "HAP_Close(%d)\n", TraceId(idp));
    ClearStatus(id);
    // A peek reply never taken must not stop the removals and the shutdown requests.
    id->pending = 0;
    id->peekReplyTaken = false;
    id->peekCount = id->peekNext = 0;
    while (!id->controls.empty()) {
        HAP_Handle h = id->controls.front().get(); // the application's own handle variables stay as they are
        if (Failed(ZDCRemoveControl(id, &h))) {
            ZDC_Trail(id->status, " :From HAP_Close ");
            break;
        }
    }
    ShutDownServer(id);
    Release(id);
    *idp = nullptr;
    return SharedNoError();
}

extern "C" ZANDREL_EXPORT HAP_Status *HAP_SendSetupLine(Haptic_ID *id, const char *name, const char *value) {
    if (!id) return NullConnection("HAP_SendSetupLine");
    Trace(id, "HAP_SendSetupLine(%d, \"%.30s\", \"%.30s\")\n", TraceId(id), name ? name : "", value ? value : "");
    ClearStatus(id);
    if (Failed(ZDC_SendSetupLine(id, name, value))) return ZDC_Trail(id->status, " :From HAP_SendSetupLine ");
    return id->status;
}

extern "C" ZANDREL_EXPORT HAP_Status *HAP_SetupLine(Haptic_ID *id, const char *name, const char *value) {
    if (!id) return NullConnection("HAP_SetupLine");
    Trace(id, "HAP_SetupLine(%d, \"%.30s\", \"%.30s\")\n", TraceId(id), name ? name : "", value ? value : "");
    ClearStatus(id);
    if (Failed(ZDC_SendSetupLine(id, name, value))) return ZDC_Trail(id->status, " :From HAP_SetupLine ");
    return id->status;
}

extern "C" ZANDREL_EXPORT HAP_Status *HAP_SendSetupFile(Haptic_ID *id, const char *fileName) {
    if (!id) return NullConnection("HAP_SendSetupFile");
    Trace(id, "HAP_SendSetupFile(%d, \"%.60s\")\n", TraceId(id), fileName ? fileName : "");
    ClearStatus(id);
    if (Failed(ZDC_SendSetupFile(id, fileName))) return ZDC_Trail(id->status, " :From HAP_SendSetupFile");
    return id->status;
}

extern "C" ZANDREL_EXPORT HAP_Status *HAP_GetSetupData(Haptic_ID *id, const char *name, char *value) {
    if (!id) return NullConnection("HAP_GetSetupData");
    // The value is an output: its pointer is traced, not its contents.
    Trace(id, "HAP_GetSetupData(%d, \"%.40s\", \"%d\")\n", TraceId(id), name ? name : "", TraceId(value));
    ClearStatus(id);
    if (!name || !value) return ZDC_Trail(ZDC_SetError(id, 12502, "ZDC_GetSetupData(name '%s' not found)", ""),
                                          " :From HAP_GetSetupData ");
    if (Failed(ZDC_GetSetupData(id, name, value, 1000))) return ZDC_Trail(id->status, " :From HAP_GetSetupData ");
    return id->status;
}

extern "C" ZANDREL_EXPORT HAP_Status *HAP_GetDeviceInfo(Haptic_ID *id, HAP_DeviceInfo **info) {
    if (!id) return NullConnection("HAP_GetDeviceInfo");
    Trace(id, "HAP_GetDeviceInfo(%d, %d)\n", TraceId(id), TraceId(info));
    ClearStatus(id);
    if (Failed(ZDC_FetchDeviceInfo(id))) return ZDC_Trail(id->status, " :From HAP_GetDeviceInfo ");
    if (info) *info = &id->deviceInfo;
    return id->status;
}

extern "C" ZANDREL_EXPORT HAP_Status *HAP_SetUnits(Haptic_ID *id, unsigned char units) {
    if (!id) return NullConnection("HAP_SetUnits");
    Trace(id, "HAP_SetUnits(%d, %d)\n", TraceId(id), units);
    ClearStatus(id);
    if (Failed(ZDC_SendAndGetPacket(id, id->sendBuf, BuildRequest(id, kPacketUnits, &units, 1))))
        return ZDC_Trail(id->status, " :From HAP_SetUnits ");
    id->units = units;
    return id->status;
}

extern "C" ZANDREL_EXPORT HAP_Status *HAP_GetUnits(Haptic_ID *id, unsigned char *units) {
    if (!id) return NullConnection("HAP_GetUnits");
    Trace(id, "HAP_GetUnits(%d, %d)\n", TraceId(id), TraceId(units));
    ClearStatus(id);
    if (units) *units = id->units;
    return id->status;
}

extern "C" ZANDREL_EXPORT HAP_Status *HAP_SendConfig(Haptic_ID *id) {
    if (!id) return NullConnection("HAP_SendConfig");
    Trace(id, "HAP_SendConfig(%d)\n", TraceId(id));
    ClearStatus(id);
    return id->status;
}
