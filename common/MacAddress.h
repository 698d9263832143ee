// The hardware address of the first non-loopback network interface whose name matches a
// pattern (case-insensitive extended regular expression, searched anywhere in the name;
// empty matches every interface). Throws std::runtime_error "socket error <errno>",
// "ioctl error <errno>" or "Failed to get MAC address".
#pragma once

#include <array>
#include <cstdint>
#include <string>

std::array<uint8_t, 6> get_mac_address(const std::string& pattern);
