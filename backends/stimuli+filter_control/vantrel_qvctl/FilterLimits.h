// qvctl::filterLimitRefusal: whether a room-correction blob fits the runtime as the daemon
// set it up, checked before anything is sent. The runtime's loader refuses a cell longer
// than its limits only with a general failure, part-way through a transfer; this names
// the limit and the configuration key that sets it instead.
//
// What you may rely on:
// - FIIR blobs: the channel count against the outputs, each channel's FIR taps and IIR
//   sections against "topology_details.fiir.max_num_fir_taps" and
//   "topology_details.fiir.max_num_iir_sections".
// - DRFIR blobs: each cell's low- and high-band taps against the runtime's DRFIR limits,
//   and the low-band cells against "topology_details.drfir.max_num_cells_low" when set.
// - MRFIR blobs: the layer count against "topology_details.mrfir.max_num_layers", each
//   resample part's stage kind against "topology_details.mrfir.resampler_type" and its
//   coefficients against "topology_details.mrfir.resampler.max_num_iir_sections" or
//   "...max_num_fir_taps", each layer's cells against "topology_details.mrfir.max_num_cells_low"
//   when set, each cell's taps against "topology_details.mrfir.max_num_fir_taps" and its
//   output against the outputs.
// - Each text names the key and, where the runtime's set-up checks one, the values the
//   key takes ("128 to 2048"), so that raising a limit is not a guess.
// - Other blobs, blobs too short to read and MRFIR blobs of more factors or stages than the
//   loader takes pass: the loader judges them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qvdsp_rt/qvdsp.h"

namespace qvctl {

// Empty when the blob fits; otherwise why not, naming the limit and its key. numOutputs:
// the runtime's outputs, 0 or negative when not known (no channel check).
std::string filterLimitRefusal(const std::vector<uint8_t>& blob, const qvdsp_config& config, int32_t numOutputs);

}  // namespace qvctl
