// Whether the sub-sampler's band switches have nothing under way: the band's own switch
// plays one lane with no commit waiting, and the full-rate switch plays or is muted with no
// request. A commit crosses the band over after a warm-up of its cells' memory and a fade
// as long as room correction's, so tests that look at what a commit brought in play blocks
// until this holds.
#pragma once

#include "nxdsp/xfade.h"
#include "qvdsp_rt/subsampler.h"

namespace qvdsp_test {

inline bool band_switches_steady(qvdsp_subsamp_processor* ss) {
  if (!ss || !ss->full_rate_path) return true;
  nxdsp_xfade* bands = ss->full_rate_path->bands;
  nxdsp_xfade* group = ss->full_rate_switch;
  const int32_t g = nxdsp_xfade_get_state(group);
  return nxdsp_xfade_get_state(bands) == NXDSP_XFADE_ACTIVE && !nxdsp_xfade_switch_pending(bands) &&
         nxdsp_xfade_get_request(bands) == NXDSP_XFADE_REQUEST_NONE &&
         (g == NXDSP_XFADE_ACTIVE || g == NXDSP_XFADE_MUTED) && nxdsp_xfade_get_request(group) == NXDSP_XFADE_REQUEST_NONE;
}

// Plays `play` (one block) `blocks` times, then until the band's switches are steady (at
// most a few thousand blocks: a switch that never settles is the caller's to find).
template <typename Play>
void settle_band(qvdsp_subsamp_processor* ss, int blocks, Play play) {
  for (int i = 0; i < blocks; ++i) play();
  for (int i = 0; i < 4000 && !band_switches_steady(ss); ++i) play();
}

}  // namespace qvdsp_test
