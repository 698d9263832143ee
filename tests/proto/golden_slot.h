// The golden filter slot shared by the wire and JSON tests: every field of every
// message a FilterSlot can reach holds a non-default value somewhere in it, so
// its encoding exercises each field number.
#pragma once

#include "oxi/endpoint/filter_slot.pb.h"

#include <string>

namespace prototest {

oxi::endpoint::FilterSlot goldenSlot();

// Directory of the checked-in fixtures.
std::string dataDir();

// Lower-case hex of bytes, and back; fromHex skips whitespace and '#' comments
// to the end of the line.
std::string toHex(const std::string& bytes);
std::string fromHex(const std::string& text);

}  // namespace prototest
