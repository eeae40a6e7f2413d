// The motion-controller driver's channel: each tick's read and write, closing, and its registration.
// Keys, negotiation, the force packet and the older protocol are in files of their own.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <unistd.h>

#include "devices/device_channel.h"
#include "devices/device_types.h"
#include "devices/imc/imc_framing.h"
#include "devices/imc/imc_keys.h"
#include "devices/imc/imc_negotiation.h"
#include "devices/imc/imc_old.h"
#include "devices/imc/imc_state.h"
#include "devices/serial_line.h"
#include "servo/config_reply.h"
#include "servo/line_tokens.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"

namespace {

using namespace imc;

// How long the line must stay quiet before a goodbye, and how many answers are read meanwhile.
constexpr int kQuietMs = 20;
constexpr int kQuietReadsMax = 50;

int IMC_Write(DeviceChannel &dc, const DeviceFrame &frame) {
    return WriteControllers(DriverState<ImcState>(dc), frame);
}

// Brings a controller whose reply was short or misframed back into step: zeros, the packet again,
// a resynchronisation on the start byte, and a renegotiation when that is not enough. 1 when the
// reply in rx can be taken apart, 2 when this tick's reply is skipped, 0 after a recorded failure.
int Recover(ImcState &s, int i) {
    ImcRecord &r = s.imc[i];
    if (ResendAndResync(s, r, r.tx[0])) return 1;
    r.outOfStep = 1;
    if (!IMC_Reconnect(s, i)) {
        RecordServerError(0, "IMC_Read leaving- (IMC_Reconnect Failed)");
        return 0;
    }
    BackInStep(r);
    return 2;
}

// Reads one signed value at p and moves p behind it, high byte first in the wide format: 0xFF 0xFE
// is -2, and so is a single 0xFE. The caller must have made sure the bytes are there.
int ReadValue(const uint8_t *rx, size_t &p, bool wide) {
    int v = wide ? static_cast<int16_t>(rx[p] << 8 | rx[p + 1]) : static_cast<int8_t>(rx[p]);
    p += wide ? 2 : 1;
    return v;
}

// Runs in the servo tick: no allocation; blocks only on the serial line's read time-out.
int IMC_Read(DeviceChannel &dc, DeviceFrame &frame) {
    ImcState &s = DriverState<ImcState>(dc);
    if (s.opened == 0) {
        RecordServerError(0, "IMC_Read leaving- not opened)");
        return 0;
    }
    for (int i = 0; i < s.imcCount && i < kControllers; ++i) {
        ImcRecord &r = s.imc[i];
        if (!r.Ready()) continue;
        DropStrayReply(r, true);
        if (r.protocol == 0) {
            if (!IMC_Read_Old(s, i, frame)) {
                RecordServerError(6054, "IMC_Read(IMC_Read_Old failed)");
                return 0;
            }
            DropStrayReply(r, false);
            continue;
        }
        const uint16_t length = static_cast<uint16_t>(std::max<int16_t>(r.txLength, 0));
        r.rxCount = static_cast<int16_t>(LLC_SerialRead(r.port, r.rx.data(), length));
        if (frame.generic0 != 0 && !frame.generic0Taken) {
            r.rx[0] = 0xEF;
            frame.generic0Taken = true;
        }
        if (r.rxCount < r.txLength || r.rx[0] != 0xFF) {
            int recovered = Recover(s, i);
            if (recovered == 0) return 0;
            if (recovered == 2) continue;
        }
        const bool wide = (r.imode & 4) != 0;
        const uint8_t *rx = r.rx.data();
        size_t p = 1;
        for (uint16_t j = 0; j < r.axisCount; ++j) {
            int v = ReadValue(rx, p, wide);
            if (wide) {
                AddRawDelta(frame, static_cast<size_t>(r.firstAxis) + j, v, r.raw16[j], true);
                r.raw16[j] = static_cast<int16_t>(v);
            } else {
                AddRawDelta(frame, static_cast<size_t>(r.firstAxis) + j, v, r.raw8[j], false);
                r.raw8[j] = static_cast<int8_t>(v);
            }
        }
        if (r.imode & 2)
            for (uint16_t k = 0; k < r.valuatorCount; ++k) {
                const size_t at = static_cast<size_t>(r.axisCount) + k;
                int v = ReadValue(rx, p, wide);
                if (wide) {
                    AddRawDelta(frame, static_cast<size_t>(r.firstValuator) + k, v, r.raw16[at], true);
                    r.raw16[at] = static_cast<int16_t>(v);
                } else {
                    AddRawDelta(frame, static_cast<size_t>(r.firstValuator) + k, v, r.raw8[at], false);
                    r.raw8[at] = static_cast<int8_t>(v);
                }
            }
        if (r.imode & 1) {
            const uint8_t bits = rx[p++];
            if (r.toggleCount <= r.toggleCursor) r.toggleCursor = 0;
            const int group = std::min(8, r.toggleCount - r.toggleCursor);
            // The cursor counts within this controller's toggles, which start at firstToggle.
            for (int b = 0; b < group; ++b)
                frame.SetToggle(static_cast<size_t>(r.firstToggle) + r.toggleCursor + b,
                                (bits >> (7 - b)) & 1);
            r.toggleCursor = static_cast<uint16_t>(r.toggleCursor + 8);
        }
        r.rxCount = static_cast<int16_t>(r.rxCount - static_cast<int>(p));
        if (r.pending >= 2 && r.pending <= 7) {
            r.rxCount = static_cast<int16_t>(r.rxCount - 4);
            if (r.pending == 4 || r.pending == 5) r.pktWatchdogState = r.pending == 4;
            if (r.pending == 6 || r.pending == 7) r.encWatchdogState = r.pending == 6;
        } else if (r.pending != 8) {
            r.rxCount = 0;
            r.outOfStep = 1;
        }
        r.pending = 0;
        if (r.rxCount != 0) r.outOfStep = 1;
        DropStrayReply(r, false);
    }
    return 1;
}

uint16_t IMC_Native(DeviceChannel &, uint16_t, uint16_t) {
    return 1;
} // the server runs every control itself

// Every controller hears its goodbye, whatever happened to the one before it: a controller left
// without one keeps its motors enabled.
int IMC_Close(DeviceChannel &dc) {
    ImcState &s = DriverState<ImcState>(dc);
    int ok = 1;
    for (int i = 0; i < s.imcCount && i < kControllers; ++i) {
        ImcRecord &r = s.imc[i];
        if (r.protocol == 0) {
            if (!IMC_Close_Old(s, i)) ok = 0;
            continue;
        }
        // A goodbye right behind a packet still unanswered would be taken for a command riding on
        // it: the answers (a stopped servo may leave several) are awaited until the line is quiet.
        if (r.pending != 0 && r.port != -1 && r.Ready()) {
            SetReadTimeout(r, kQuietMs);
            uint8_t answer[64];
            for (int k = 0;
                 k < kQuietReadsMax && r.port != -1 && LLC_SerialRead(r.port, answer, sizeof answer) > 0;)
                ++k;
            if (r.port != -1) SetReadTimeout(r, kDefaultTimeoutMs);
            r.pending = 0;
        }
        const uint8_t goodbye[7] = {0xFE, 0x00, 0x00, static_cast<uint8_t>(r.axisCount & 0xFF),
                                    0x00, 0x00, 0xFE};
        if (LLC_SerialWrite(r.port, goodbye, sizeof goodbye) != sizeof goodbye) {
            ClosePort(r);
            RecordServerError(6033, "IMC_Close(LLC_SerialWrite failed)");
            ok = 0;
            continue;
        }
        Wait(100);
        uint8_t answer[7];
        if (LLC_SerialRead(r.port, answer, 7) < 7) {
            ClosePort(r);
            RecordServerError(6034, "IMC_Close(bad return)");
            ok = 0;
            continue;
        }
        r.raw16.clear();
        r.raw8.clear();
        r.rx.clear();
        r.tx.clear();
        ClosePort(r);
    }
    return ok;
}

} // namespace

// Fills in the handlers and hands the channel over; no port is opened until the initer runs. The
// private block must be an ImcState, since State casts to that type without checking.
int DCImc() {
    auto dc = std::make_unique<DeviceChannel>();
    dc->initer = IMC_Init;
    dc->parser = IMC_Parse;
    dc->reader = IMC_Read;
    dc->writer = IMC_Write;
    dc->native = IMC_Native;
    dc->closer = IMC_Close;
    dc->priv = std::make_unique<ImcState>();
    DCInstallChannel(std::move(dc));
    return 1;
}
