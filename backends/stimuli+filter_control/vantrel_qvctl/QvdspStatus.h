// Runtime statuses inside the control daemon: as thrown std::error_code values of the
// category "qvdsp_status", as texts for messages, and the runtime version the daemon
// works with.
//
// What you may rely on: every function here keeps no state but the one category
// instance (made once, thread-safely) and may run on any thread.
#pragma once

#include <string>
#include <system_error>

#include "qvdsp_rt/qvdsp.h"

// {status, the "qvdsp_status" category}; the message is the runtime's status name.
std::error_code make_error_code(qvdsp_status status);

// "nxdsp error <n>" for 0x1nnn, the runtime's status name for 0x7nnn, else "unknown".
std::string statusToString(int32_t status);

// The runtime version the daemon requires: 7.6.x.
int getVersionMajor();
int getVersionMinor();

// True for "v7.6.<patch>..." texts. Throws std::runtime_error "Failed to regex parse
// version: '<text>'" for a text not of the form v<major>.<minor>.<patch>, and
// std::out_of_range for a number beyond int32.
bool isRuntimeVersionCompatible(const std::string& version);
