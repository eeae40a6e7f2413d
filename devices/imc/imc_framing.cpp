// The force packet the servo tick sends every controller: forces, zeroed valuator and toggle
// slots, and at most one pending switch command.
#include "devices/imc/imc_framing.h"

#include <algorithm>

#include "devices/device_channel.h"
#include "devices/imc/imc_old.h"
#include "devices/imc/imc_state.h"
#include "devices/serial_line.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"

namespace imc {

// Runs in the servo tick: no allocation; the write blocks only until the port takes the bytes.
int WriteControllers(ImcState &s, const DeviceFrame &frame) {
    for (int i = 0; i < s.imcCount && i < kControllers; ++i) {
        ImcRecord &r = s.imc[i];
        if (!r.Ready()) continue; // not yet initialised
        if (r.protocol == 0) {
            if (!IMC_Write_Old(s, i, frame)) {
                RecordServerError(6055, "IMC_Write(IMC_Write_Old failed)");
                return 0;
            }
            continue;
        }
        // The value 4 in imode selects two bytes for each force and valuator slot, 2 adds the
        // valuator slots and 1 adds one toggle byte. An imode of 6 therefore gives wide forces and
        // valuators without the toggle byte.
        const bool wide = (r.imode & 4) != 0;
        uint8_t *tx = r.tx.data();
        size_t n = 0;
        tx[n++] = 0xFF;
        for (uint16_t j = 0; j < r.axisCount; ++j) {
            int v = ForceOf(frame, static_cast<size_t>(r.firstAxis) + j);
            if (wide) {
                v = std::clamp(v, -4095, 4095);
                // High byte first: -300 is 0xFED4 and goes out as FE D4.
                tx[n++] = static_cast<uint8_t>((v >> 8) & 0xFF);
                tx[n++] = static_cast<uint8_t>(v & 0xFF);
            } else {
                // The shift brings the 4095 range into one signed byte: 4095 gives 127, while
                // -4095 gives -128, which the clamp lifts to -127.
                tx[n++] = static_cast<uint8_t>(std::clamp(v >> 5, -127, 127));
            }
        }
        if (r.imode & 2)
            for (uint16_t k = 0; k < r.valuatorCount; ++k) {
                tx[n++] = 0;
                if (wide) tx[n++] = 0;
            }
        if (r.imode & 1) tx[n++] = 0;
        // 8 stands for a packet without a command. The values set below name the command sent,
        // even for switching on and odd for switching off.
        r.pending = 8;
        uint8_t command = 0;
        // A packet takes one command at most, so a second changed switch waits for a later call,
        // when its setting still differs from its state. DMO goes before the packet watchdog, and
        // that before the encoder watchdog.
        if (r.dmoSetting != r.dmoState) {
            command = r.dmoSetting ? 0x16 : 0x17;
            r.pending = r.dmoSetting ? 2 : 3;
            r.dmoState = r.dmoSetting;
        } else if (r.pktWatchdog != r.pktWatchdogState) {
            command = r.pktWatchdog ? 0x12 : 0x13;
            r.pending = r.pktWatchdog ? 4 : 5;
        } else if (r.encWatchdog != r.encWatchdogState) {
            command = r.encWatchdog ? 0x14 : 0x15;
            r.pending = r.encWatchdog ? 6 : 7;
        }
        if (command != 0) {
            tx[n++] = 0xFE;
            tx[n++] = 0x00;
            tx[n++] = 0x00;
            tx[n++] = command;
        }
        r.txLength = static_cast<int16_t>(n);
        LLC_SerialWrite(r.port, tx, static_cast<uint16_t>(n));
    }
    ++s.writeCount;
    return 1;
}

} // namespace imc
