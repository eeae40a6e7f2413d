// One configuration line as the Setup handler takes it: cut into tokens once, the generic keys,
// then the driver's parser once a device type is set.
#pragma once

#include <string>

#include "devices/device_channel.h"
#include "server/config_parse.h"
#include "servo/config_reply.h"
#include "servo/line_tokens.h"
#include "servo/pf_server.h"
#include "servo/server_lock.h"

namespace setupline {

struct Result {
    int ok;
    std::string answer; // what the reply carries: the driver's answer, else the generic one
    bool driverAnswered;
};

inline Result Run(const std::string &text) {
    ServerLock lock;
    char buffer[1000];
    const LineTokens line(text.c_str());
    ConfigReply reply(buffer, sizeof buffer);
    int ok = PFConfigParse(line, reply);
    const size_t generic = reply.Length();
    bool driver = false;
    if (ok && PF_ALL.deviceType[0]) {
        ConfigReply own(buffer, sizeof buffer);
        ok = DCParse(line, own);
        driver = own.Length() > 0;
        return {ok, std::string(driver ? own.Text() : std::string_view(buffer, generic)), driver};
    }
    return {ok, std::string(reply.Text()), false};
}

} // namespace setupline
