// What the conversion tool tells about a filter slot beyond its format: the keys of a
// filter JSON that the format does not define (the reader ignores them, so a misspelt
// key is a part left out), and what the slot's form tells (common/filterconv/FilterCheck.h:
// a type name the control daemon does not take, a FIIR cell without one of its two parts,
// a live section without cells), which the control daemon checks alike when a slot is
// announced. The tool reads no configuration, so the limits that come from it are the
// control daemon's to check.
#pragma once

#include <string>
#include <vector>

#include "common/filterconv/FilterCheck.h"
#include "oxi/endpoint/filter_slot.pb.h"

namespace transcode {

// The path of every key of the JSON text that the FilterSlot schema does not define
// ("sections.0.rates.48000.cells[0].fiir.fir.fir_tap"), keys in name order at each level; nothing for a
// text that is no JSON object (the reader reports that).
std::vector<std::string> unknownJsonKeys(const std::string& json);

using filter::SlotFindings;
using filter::checkSlot;

}  // namespace transcode
