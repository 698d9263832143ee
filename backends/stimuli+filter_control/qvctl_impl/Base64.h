// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) for the filter
// chunks the loader writes carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

std::string qvctl_base64_encode(const uint8_t* data, size_t count);
// Reads up to the first "=" or the first character outside the alphabet and ignores the
// rest; a single leftover character yields no byte.
std::vector<uint8_t> qvctl_base64_decode(const std::string& text);
