// The motion-controller driver's configuration keys.
#pragma once

#include "devices/device_channel.h"
#include "servo/config_reply.h"
#include "servo/line_tokens.h"

namespace imc {

// The channel's parser: one configuration line for the driver, answered into reply.
int IMC_Parse(DeviceChannel &dc, const LineTokens &l, ConfigReply &reply);

} // namespace imc
