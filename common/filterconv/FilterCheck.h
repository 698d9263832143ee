// What can be told of a filter slot from its form alone, before any limit of a runtime is
// known: a type name outside the control daemon's table, a FIIR cell without one of its
// two parts (the converter refuses it, naming neither the cell nor the part), and a live
// section whose matrix has no cells (it converts, and the runtime then plays nothing).
// The conversion tool reports these for the file it reads; the control daemon refuses a
// slot with any error when it is announced or activated.
//
// What you may rely on: pure functions of the slot; texts name the cell by its place in
// the slot ("sections.0.rates.48000.cells[1] (input 1, output 1)"), with a file's control
// characters shown as \xHH.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "oxi/endpoint/filter_slot.pb.h"

namespace filter {

struct SlotFindings {
    std::vector<std::string> warnings;  // the slot converts; what it holds will be refused later
    std::vector<std::string> errors;    // the slot cannot play as it is
};

// A text from a file as a terminal may show it: control characters become \xHH, so a file
// cannot move the cursor or fake a line of a program's own.
std::string shownText(const std::string& text);

// The slot's type name (a warning: a slot may carry none, or be mended before it is
// activated) and the cells of every rate.
SlotFindings checkSlot(const oxi::endpoint::FilterSlot& slot);

// The errors of the cells at one rate only: what an activation at that rate meets.
std::vector<std::string> cellErrorsAt(const oxi::endpoint::FilterSlot& slot, int32_t rate);

}  // namespace filter
