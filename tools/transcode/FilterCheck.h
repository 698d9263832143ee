// What the conversion tool tells about a filter slot beyond its format: the keys of a
// filter JSON that the format does not define (the reader ignores them, so a misspelt
// key is a part left out), a type name the control daemon does not take, and a FIIR
// cell without one of its two parts, which the runtime's converter refuses at
// activation. The tool reads no configuration, so the limits that come from it are the
// control daemon's to check.
#pragma once

#include <string>
#include <vector>

#include "oxi/endpoint/filter_slot.pb.h"

namespace transcode {

// The path of every key of the JSON text that the FilterSlot schema does not define
// ("sections.0.rates.48000.cells[0].fiir.fir.fir_tap"), keys in name order at each level; nothing for a
// text that is no JSON object (the reader reports that).
std::vector<std::string> unknownJsonKeys(const std::string& json);

struct SlotFindings {
    std::vector<std::string> warnings;  // the slot converts; what it holds will be refused later
    std::vector<std::string> errors;    // the slot cannot play as it is
};

// The slot's type name and its FIIR cells.
SlotFindings checkSlot(const oxi::endpoint::FilterSlot& slot);

}  // namespace transcode
