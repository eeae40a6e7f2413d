// The record behind a meta handle: the controls of one composite effect, owned by the connection.
#pragma once

#include <string>
#include <vector>

#include "client/zandrel.h"

struct HAP_Meta {
    std::string kind;                 // the builder's kind name; a builder accepts only its own
    std::vector<HAP_Handle> controls; // in the builder's creation order; sized once, since the
                                      // connection's control records point into it
};
