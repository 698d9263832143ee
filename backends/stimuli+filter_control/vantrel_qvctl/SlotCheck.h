// qvctl::checkRoomCorrection and qvctl::slotRefusal: whether a slot of the store can play
// on the runtime as the daemon set it up, judged before anything of it is sent. One
// judgement serves both places a slot is looked at: its announcement (a slot update's
// begin, for every slot, active or not) and its transfer at activation, so a slot the
// announcement took is never refused later for its form or its length.
//
// What you may rely on:
// - The order of the checks, and the first refusal of them is the one named: the slot's
//   form at the rate (common/filterconv/FilterCheck.h: a FIIR cell without its FIR or IIR
//   part, a live section without cells), the converter (a refusal of its own, with the
//   form's findings added), the runtime's limits (FilterLimits.h: the key and the values it
//   takes) and the type name (with the names the daemon takes).
// - Every refusal names the slot and the rate ("Slot 1 at 48000 Hz: "), the cell where the
//   check knows one, and keeps the converter's and the limits' own texts.
// - Pure: reads the slot and the limits, logs nothing, sends nothing.
#pragma once

#include <cstdint>
#include <string>

#include "common/filterconv/FilterConverter.h"
#include "oxi/endpoint/filter_slot.pb.h"
#include "qvdsp_rt/qvdsp.h"

namespace qvctl {

// What a slot is judged against: the runtime's configuration, its outputs (0 or less when
// not known: no channel check) and the packing of the multi-rate cross terms.
struct SlotLimits {
    const qvdsp_config& config;
    int32_t numOutputs;
    const filter::qvdsp_rt::ShortFloatSettings& shortFloat;
};

struct CheckedRoomCorrection {
    std::string refusal;                   // empty: the slot plays at the rate
    filter::qvdsp_rt::ConvertedFilter live;  // the room-correction blob, when it plays
    int technology = -1;                   // the runtime's technology of its type name
};

// The slot's room correction at one rate, converted and judged.
CheckedRoomCorrection checkRoomCorrection(int32_t slot, const oxi::endpoint::FilterSlot& filter, int32_t sampleRate,
                                          const SlotLimits& limits);

// The first refusal over every rate the slot's live section holds, lowest first (a change
// of the runtime's rate would activate any of them); empty when every rate plays. A slot
// whose live section holds no rate, or that has none, is judged at baseRate, where its
// activation would convert it.
std::string slotRefusal(int32_t slot, const oxi::endpoint::FilterSlot& filter, int32_t baseRate,
                        const SlotLimits& limits);

}  // namespace qvctl
