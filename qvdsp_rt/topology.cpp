// Channel figures, sections, supported rates and group updates.
#include "qvdsp_rt/topology.h"

#include <new>

#include "nxdsp/vec.h"

bool qvdsp_samplerate_params(const qvdsp_config* config, int32_t sample_rate, int32_t block_size,
                             qvdsp_rate_params* params) {
  int32_t d = 1;
  while (sample_rate > 0 && sample_rate / d > 48000) d *= 2;
  const int32_t base = sample_rate > 0 ? sample_rate / d : 0;
  const bool rate_ok = sample_rate >= 32000 && d <= 4 && base >= 32000 && base <= 48000;
  const bool block_ok = block_size > 0 && nxdsp_is_pow2(static_cast<uint32_t>(block_size)) &&
                        static_cast<int64_t>(block_size) <= 8192LL * d;
  if (params) {
    qvdsp_rate_params p = {};
    p.fft_size = block_size > 0 ? static_cast<int32_t>(nxdsp_next_pow2(2u * static_cast<uint32_t>(block_size))) : 0;
    if (config) {
      const qvdsp_topology_details& t = config->topology_details;
      if (config->live_topology == QVDSP_LIVE_TOPOLOGY_DRFIR) {
        p.num_taps[0] = t.drfir.max_num_fir_taps_low;
        p.num_taps[1] = t.drfir.max_num_fir_taps_high;
      } else {
        p.num_taps[0] = p.num_taps[1] = t.fiir.max_num_fir_taps;
      }
      p.num_iir_sections = t.fiir.max_num_iir_sections;
    }
    p.base_rate_div_50 = base / 50;
    p.decimation = d;
    p.base_rate = base;
    p.supported = rate_ok && block_ok;
    *params = p;
  }
  return rate_ok && block_ok;
}

qvdsp_status qvdsp_get_channel_config_info(const qvdsp_io_config* io, qvdsp_channel_config_info* info) {
  if (!io || !info || io->num_inputs < 0 || io->num_outputs < 0 || (io->num_inputs > 0 && !io->inputs) ||
      (io->num_outputs > 0 && !io->outputs))
    return QVDSP_INVALID_ARGUMENT;
  int32_t groups = 0, main_channels = 0, subwoofers = 0;
  for (int32_t i = 0; i < io->num_inputs; ++i) {
    const int32_t id = io->inputs[i];
    if (id == QVDSP_LFE_GROUP) continue;
    ++main_channels;
    bool seen = false;
    for (int32_t j = 0; j < i && !seen; ++j) seen = io->inputs[j] == id;
    if (!seen) ++groups;
  }
  for (int32_t o = 0; o < io->num_outputs; ++o)
    if (io->outputs[o] == QVDSP_SUBWOOFER_OUTPUT) ++subwoofers;
  info->num_pre_buses = groups;
  info->num_non_lfe_channels = main_channels;
  info->num_buses = io->num_inputs - main_channels + groups;
  info->num_sub_woofers = subwoofers;
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_get_number_of_sections(const qvdsp_config* config, int32_t* n) {
  if (!n) return QVDSP_INVALID_ARGUMENT;
  const qvdsp_status st = qvdsp_validate_config(config);
  if (st != QVDSP_SUCCESS) return st;
  *n = 1 + (config->input_delay_gain_enabled ? 1 : 0) + (config->input_eq_num_sos > 0 ? 1 : 0) +
       (config->bass_control_topology == QVDSP_BASS_CONTROL_IIR ? 5 : 0);
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_get_section_info(int32_t index, const qvdsp_config* config, const qvdsp_io_config* io,
                                    qvdsp_section_info* info) {
  if (!config || !io || !info || index < 0) return QVDSP_INVALID_ARGUMENT;
  int32_t count = 0;
  qvdsp_status st = qvdsp_get_number_of_sections(config, &count);
  if (st != QVDSP_SUCCESS) return st;
  if (index >= count) return QVDSP_INVALID_ARGUMENT;
  qvdsp_channel_config_info ch;
  st = qvdsp_get_channel_config_info(io, &ch);
  if (st != QVDSP_SUCCESS) return st;
  const int32_t I = io->num_inputs, O = io->num_outputs;
  const int32_t B = ch.num_pre_buses, N = ch.num_non_lfe_channels, P = ch.num_buses, S = ch.num_sub_woofers;
  int32_t k = index;
  if (config->input_delay_gain_enabled) {
    if (k == 0) {
      *info = {I, I, I, QVDSP_SECTION_INPUT_DELAY_GAIN};
      return QVDSP_SUCCESS;
    }
    --k;
  }
  if (config->input_eq_num_sos != 0) {
    if (k == 0) {
      *info = {I, I, I, QVDSP_SECTION_INPUT_EQ};
      return QVDSP_SUCCESS;
    }
    --k;
  }
  if (config->bass_control_topology == QVDSP_BASS_CONTROL_IIR) {
    switch (k) {
      case 0:
        if (!(I + B > I)) return QVDSP_INVALID_ARGUMENT;
        *info = {I, I + B, N + I, QVDSP_SECTION_IIR};
        return QVDSP_SUCCESS;
      case 1:
        if (I + B != N + P) return QVDSP_INVALID_ARGUMENT;
        *info = {I + B, N + P, N + P, QVDSP_SECTION_IIR};
        return QVDSP_SUCCESS;
      case 2:
        if (!(S + 2 * N > N + P)) return QVDSP_INVALID_ARGUMENT;
        *info = {N + P, S + 2 * N, N + (S + N) * P, QVDSP_SECTION_DELAY_GAIN};
        return QVDSP_SUCCESS;
      case 3:
        *info = {S + 2 * N, S + 2 * N, S + 2 * N, QVDSP_SECTION_IIR};
        return QVDSP_SUCCESS;
      case 4:
        *info = {S + 2 * N, O, N + O, QVDSP_SECTION_DELAY_GAIN};
        return QVDSP_SUCCESS;
      default:
        k -= 5;
        break;
    }
  }
  qvdsp_section_info rc;
  switch (config->bass_control_topology) {
    case QVDSP_BASS_CONTROL_IIR: rc = {O, O, O, QVDSP_SECTION_ROOM_CORRECTION}; break;
    case QVDSP_BASS_CONTROL_IN_DRC: rc = {I, O, I * O, QVDSP_SECTION_ROOM_CORRECTION}; break;
    default:
      if (I != O) return QVDSP_INVALID_ARGUMENT;
      rc = {I, O, I < O ? I : O, QVDSP_SECTION_ROOM_CORRECTION};
      break;
  }
  const qvdsp_topology_details& t = config->topology_details;
  if (config->live_topology == QVDSP_LIVE_TOPOLOGY_DRFIR && t.drfir.max_num_cells_low > 0 &&
      rc.num_cells > t.drfir.max_num_cells_low)
    rc.num_cells = t.drfir.max_num_cells_low;
  if (config->live_topology == QVDSP_LIVE_TOPOLOGY_MRFIR && t.mrfir.max_num_cells_low > 0 &&
      rc.num_cells > t.mrfir.max_num_cells_low)
    rc.num_cells = t.mrfir.max_num_cells_low;
  if (config->live_topology == QVDSP_LIVE_TOPOLOGY_FIIR && rc.num_cells > rc.num_outputs) rc.num_cells = rc.num_outputs;
  *info = rc;
  return QVDSP_SUCCESS;
}

int32_t qvdsp_find_section_by_type(const qvdsp_config* config, const qvdsp_io_config* io, int32_t type) {
  qvdsp_section_info info;
  for (int32_t i = 0; qvdsp_get_section_info(i, config, io, &info) == QVDSP_SUCCESS; ++i) {
    if (info.type == type) return i;
  }
  return -1;
}

void qvdsp_group_init(qvdsp_group* group, nxdsp_xfade* xfade, uint32_t state, bool enabled) {
  if (!group) return;
  group->lanes[0] = group->lanes[1] = nullptr;
  group->xfade = xfade;
  group->extra = nullptr;
  new (&group->state) std::atomic<uint32_t>(state);
  new (&group->enabled) std::atomic<bool>(enabled);
  group->needs_filter = false;
  new (&group->filled) std::atomic<uint32_t>(0);
  new (&group->resume) std::atomic<bool>(false);
}

void qvdsp_group_resume(qvdsp_group* group, bool on) {
  if (group) group->resume.store(on, std::memory_order_release);
}

void qvdsp_group_expect_filters(qvdsp_group* group) {
  if (!group) return;
  group->needs_filter = true;
  group->filled.store(0, std::memory_order_release);
  // The switch itself never brings in an empty lane, whoever asked for the fade: an enable
  // or a commit taken up after a load rewrote the lane and ended without a commit.
  nxdsp_xfade_set_playable(group->xfade, &group->filled);
}

void qvdsp_group_set_lane_filled(qvdsp_group* group, int32_t lane, bool filled) {
  if (!group || lane < 0 || lane > 1) return;
  const uint32_t bit = 1u << lane;
  if (filled) {
    group->filled.fetch_or(bit, std::memory_order_seq_cst);
  } else {
    group->filled.fetch_and(~bit, std::memory_order_seq_cst);
  }
}

bool qvdsp_group_lane_filled(const qvdsp_group* group, int32_t lane) {
  if (!group || !group->needs_filter) return true;
  if (lane < 0 || lane > 1) return false;
  return (group->filled.load(std::memory_order_seq_cst) >> lane & 1u) != 0;
}

void qvdsp_group_set_enabled(qvdsp_group* group, bool enabled) {
  if (group) group->enabled.store(enabled, std::memory_order_release);
}

bool qvdsp_group_is_enabled(const qvdsp_group* group) {
  return group && group->enabled.load(std::memory_order_acquire);
}

namespace {

// Whether the lane the switch would bring in holds a filter.
bool active_lane_filled(const qvdsp_group* group) {
  if (!group->needs_filter) return true;
  int32_t lane = 0;
  if (nxdsp_xfade_get_active_lane(group->xfade, &lane) != NXDSP_OK) return false;
  return qvdsp_group_lane_filled(group, lane);
}

// Asks the switch to un-mute. A switch already on its way in (a load's commit asked for
// the fade-in) needs no second request, which would only block the next load's.
bool unmute(qvdsp_group* group) {
  nxdsp_xfade* x = group->xfade;
  const int32_t request = nxdsp_xfade_get_request(x);
  if (request == NXDSP_XFADE_REQUEST_FADE_IN) return true;
  if (request == NXDSP_XFADE_REQUEST_NONE) {
    const int32_t state = nxdsp_xfade_get_state(x);
    if (state != NXDSP_XFADE_BYPASS_WARMUP && state != NXDSP_XFADE_FADING_OUT && state != NXDSP_XFADE_MUTED)
      return true;
  }
  return nxdsp_xfade_set_muted(x, 0) == NXDSP_OK;
}

}  // namespace

void qvdsp_group_update(qvdsp_group* group) {
  if (!group || !group->xfade) return;
  const bool enabled = group->enabled.load(std::memory_order_acquire);
  switch (group->state.load(std::memory_order_relaxed)) {
    case QVDSP_GROUP_STATE_START: {
      // An enabled group whose lane has no filter starts muted and waits, off, for one. One
      // that starts playing is on: a later disable must mute it.
      const bool on = enabled && active_lane_filled(group);
      if (nxdsp_xfade_set_muted(group->xfade, on ? 0 : 1) == NXDSP_OK)
        group->state.store(on ? QVDSP_GROUP_STATE_TURNING_ON : QVDSP_GROUP_STATE_OFF, std::memory_order_relaxed);
      break;
    }
    case QVDSP_GROUP_STATE_OFF:
      if (enabled && active_lane_filled(group) && unmute(group))
        group->state.store(QVDSP_GROUP_STATE_TURNING_ON, std::memory_order_relaxed);
      break;
    case QVDSP_GROUP_STATE_TURNING_ON:
      group->state.store(QVDSP_GROUP_STATE_ON, std::memory_order_relaxed);
      break;
    case QVDSP_GROUP_STATE_ON:
      if (!enabled && nxdsp_xfade_set_muted(group->xfade, 1) == NXDSP_OK) {
        group->state.store(QVDSP_GROUP_STATE_TURNING_OFF, std::memory_order_relaxed);
      } else if (enabled && group->resume.load(std::memory_order_acquire)) {
        // A load muted the lane and committed: once the fade-out is over, and while no
        // other load has the lane, the filter comes in.
        nxdsp_xfade* x = group->xfade;
        const bool lent = (x->owners.load(std::memory_order_acquire) & NXDSP_XFADE_LENT(0)) != 0;
        if (nxdsp_xfade_get_state(x) == NXDSP_XFADE_MUTED && nxdsp_xfade_get_request(x) == NXDSP_XFADE_REQUEST_NONE &&
            !lent && group->resume.exchange(false, std::memory_order_acq_rel) && active_lane_filled(group))
          nxdsp_xfade_set_muted(x, 0);
      }
      break;
    case QVDSP_GROUP_STATE_TURNING_OFF:
      group->state.store(QVDSP_GROUP_STATE_OFF, std::memory_order_relaxed);
      break;
    default:
      break;
  }
}

namespace {

// The full-rate span (base-rate taps) in which the live topology's filter holds the band
// above the base band's edge: the FIIR taps, a DRFIR cell's full-rate taps, four times an
// MRFIR's full-rate layer (a band of half that span holds the layer's response wherever
// in it the cut starts, and what the layers' resamplers leave beside it: a real
// correction filter in layers of 256 plays within 0.1 dB of itself up to 26 kHz with it,
// and up to 0.38 dB below itself near 22 kHz with a band of the layer's length); at most
// the 2048 taps a set-up takes.
int32_t band_span(const qvdsp_config* config) {
  if (!config) return 0;
  const qvdsp_topology_details& t = config->topology_details;
  int32_t span = 0;
  switch (config->live_topology) {
    case QVDSP_LIVE_TOPOLOGY_FIIR:
      span = t.fiir.max_num_fir_taps;
      break;
    case QVDSP_LIVE_TOPOLOGY_DRFIR:
      span = t.drfir.max_num_fir_taps_high;
      break;
    case QVDSP_LIVE_TOPOLOGY_MRFIR:
      span = t.mrfir.max_num_fir_taps < 512 ? 4 * t.mrfir.max_num_fir_taps : 2048;
      break;
    default:
      break;
  }
  return span < 0 ? 0 : span > 2048 ? 2048 : span;
}

}  // namespace

int32_t qvdsp_subsamp_band_taps_at(const qvdsp_config* config, int32_t d) {
  const int32_t taps = band_span(config) / 2 * d;
  return taps > 16 * d ? taps : 16 * d;
}

int32_t qvdsp_subsamp_band_taps(const qvdsp_config* config, int32_t sample_rate) {
  qvdsp_rate_params p;
  const int32_t d = qvdsp_samplerate_params(config, sample_rate, 1, &p) ? p.decimation : 0;
  return d > 1 ? qvdsp_subsamp_band_taps_at(config, d) : 0;
}
