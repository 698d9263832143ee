// Status texts, the built-in configuration and its check, and library set-up. The log core
// is in qvdsp_log/.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qvdsp_rt/qvdsp.h"

// Turns status codes into texts, builds and checks the configuration, and keeps the library-wide
// parameters between init and terminate. Both public checks run the same check_config; a
// config_report decides whether a finding is logged or appended to the caller's buffer, so the
// verdict does not depend on the output. Limit findings take their range words from kConfigRanges,
// while the numeric bounds sit in check_config itself. The default configuration is one constant
// that callers get by pointer. Parameters set by qvdsp_lib_init can be read until
// qvdsp_lib_terminate, and a second init in between is refused.
const char* qvdsp_status_name(int32_t status) {
  switch (status) {
    case QVDSP_SUCCESS: return "Success";
    case QVDSP_GENERAL_FAILURE: return "General failure";
    case QVDSP_MEMORY_ERROR: return "Memory error";
    case QVDSP_INVALID_ARGUMENT: return "Invalid argument";
    case QVDSP_LOAD_NOT_SUPPORTED: return "Unsupported";
    case QVDSP_NOT_IMPLEMENTED: return "Not implemented";
    case QVDSP_OFF_LINE: return "Off-line";
    case QVDSP_DATA_OVERRUN: return "Data overrun";
    case QVDSP_NOT_INITIALIZED: return "Not initialized";
    case QVDSP_CACHE_HIT: return "Cache hit";
    case QVDSP_LOAD_MORE: return "Load more";
    case QVDSP_READY_TO_COMMIT: return "Ready to commit";
    case QVDSP_LOAD_NOT_READY: return "Load not ready";
    case QVDSP_INVALID_HANDLE: return "Invalid handle";
    case QVDSP_INVALID_FILTER_VERSION: return "Invalid filter version";
    case QVDSP_INVALID_FILTER_TYPE: return "Invalid filter type";
    case QVDSP_LAYER_HEADER_ERROR: return "Layer header error";
    case QVDSP_LAYER_INDEX_ERROR: return "Layer index error";
    case QVDSP_CELL_HEADER_ERROR: return "Cell header error";
    case QVDSP_CELL_INDEX_ERROR: return "Cell index error";
    default: return "Unknown error";
  }
}

namespace {

// The FIIR limits set here pass check_config: 1024 taps lie in 128 to 2048, and 32 sections sit on
// the upper bound of 16 to 32. A new default must stay within those bounds.
qvdsp_config make_default_config() {
  qvdsp_config c;
  std::memset(&c, 0, sizeof c);  // padding too, so records compare bytewise
  c.instance_index = 0;
  c.num_lanes = 1;
  c.bass_control_topology = QVDSP_BASS_CONTROL_NONE;
  c.drc_bypass_processor_enabled = true;
  c.delay_gain_enabled = true;
  c.maximum_delay_ms = 20.0f;
  c.input_delay_gain_enabled = false;
  c.maximum_input_delay_ms = 20.0f;
  c.output_clamping_enabled = false;
  c.dsp_gain = 0.316228f;
  c.use_reframer = false;
  c.stimuli_only = false;
  c.live_topology = QVDSP_LIVE_TOPOLOGY_FIIR;
  c.input_eq_num_sos = 0;
  c.lfe_add_10db_gain = false;
  c.subsampling_threshold = 48000;
  c.topology_details.fiir.max_num_fir_taps = 1024;
  c.topology_details.fiir.max_num_iir_sections = 32;
  c.topology_details.drfir.max_num_fir_taps_high = 1024;
  c.topology_details.drfir.max_num_fir_taps_low = 1024;
  c.topology_details.drfir.max_delay_high_ms = 10.0f;
  c.topology_details.drfir.max_num_cells_low = 0;
  c.topology_details.mrfir.max_num_fir_taps = 256;
  c.topology_details.mrfir.max_num_cells_low = 0;
  c.topology_details.mrfir.max_num_layers = 4;
  c.topology_details.mrfir.fdl_block_size_threshold = 64;
  c.topology_details.mrfir.cross_terms_short_float = false;
  c.topology_details.mrfir.resampler_type = QVDSP_RESAMPLER_IIR;
  c.topology_details.mrfir.resampler.max_num_iir_sections = 3;
  // Zero lies outside the 16 to 128 that check_config wants for a FIR resampler. It passes here
  // because the type is IIR; a copy that changes resampler_type to FIR must set this as well.
  c.topology_details.mrfir.resampler.max_num_fir_taps = 0;
  return c;
}

const qvdsp_config default_config = make_default_config();

// Both ends are allowed: with 128 and 2048, the value 128 gives false and 127 gives true.
bool outside(int32_t v, int32_t lo, int32_t hi) { return v < lo || v > hi; }

}  // namespace

const qvdsp_config* qvdsp_default_config() { return &default_config; }

namespace {

// What the set-up takes for each limit it checks, by the limit's key in the daemon's
// configuration: one table for the check's own words and for whoever names a limit.
struct config_range {
  const char* key;
  const char* range;
};
// Each key must match, character for character, the one check_config passes to QVDSP_LIMIT_WARN,
// or the lookup gives null where %s expects a text. The words are not derived from the bounds in
// check_config, so a changed bound has to be changed in both places.
const config_range kConfigRanges[] = {
    {"topology_details.fiir.max_num_fir_taps", "128 to 2048"},
    {"topology_details.fiir.max_num_iir_sections", "16 to 32"},
    {"topology_details.drfir.max_num_fir_taps_high", "128 to 2048"},
    {"topology_details.drfir.max_num_fir_taps_low", "128 to 2048"},
    {"topology_details.mrfir.max_num_fir_taps", "256 only"},
    {"topology_details.mrfir.max_num_cells_low", "at most 4096"},
    {"topology_details.mrfir.resampler.max_num_iir_sections", "2 to 7"},
    {"topology_details.mrfir.resampler.max_num_fir_taps", "16 to 128"},
};

}  // namespace

const char* qvdsp_config_range(const char* key) {
  if (key == nullptr) return nullptr;
  for (const config_range& row : kConfigRanges)
    if (std::strcmp(row.key, key) == 0) return row.range;
  // An unknown key gives null, like a null one, so callers must test the result before printing
  // it.
  return nullptr;
}

namespace {

// Where the check's findings go: logged at WARN one by one (qvdsp_validate_config), or
// gathered into a caller's text (qvdsp_config_faults), so both say the same words.
struct config_report {
  char* text;  // null: log each finding
  size_t size;
  // Length of the text so far without its terminator; add keeps it at size - 1 or less, so text +
  // used stays inside the buffer.
  size_t used;
  void add(const char* file, int32_t line, const char* format, ...) __attribute__((format(printf, 4, 5))) {
    // Longer findings are cut to 255 characters, in the log as well as in the gathered text.
    char message[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (n < 0) message[0] = '\0';
    if (text == nullptr) {
      qvdsp_log(nullptr, QVDSP_LOG_WARN, QVDSP_LOG_MODULE, file, line, "%s", message);
      return;
    }
    // Without this return, size - 1 below would wrap to a huge value. The finding's words are
    // dropped, but check_config still returns the failure.
    if (size == 0) return;
    // snprintf returns the length it wanted, not what fitted, hence the min. With size 16 and used
    // 10, a separator plus 8 characters wants 10, 5 fit, and used becomes 15. From then on one
    // byte is left for the terminator and further findings add nothing.
    const int written = std::snprintf(text + used, size - used, "%s%s", used == 0 ? "" : "; ", message);
    if (written > 0) used = std::min(size - 1, used + static_cast<size_t>(written));
  }
};

#define QVDSP_CONFIG_WARN(...) report.add(__FILE__, __LINE__, __VA_ARGS__)
// A limit's finding names its key and what the key takes, from the table above.
#define QVDSP_LIMIT_WARN(text, value, key) QVDSP_CONFIG_WARN(text " (%s: %s)", value, key, qvdsp_config_range(key))

// Carries on after a finding so that one call reports them all, with failed collecting the
// verdict. A null config is the exception, since nothing further can be read.
qvdsp_status check_config(const qvdsp_config* config, config_report& report) {
  if (!config) {
    QVDSP_CONFIG_WARN("No config");
    return QVDSP_INVALID_ARGUMENT;
  }
  bool failed = false;
  if (config->num_lanes != 1 && config->num_lanes != 2) {
    QVDSP_CONFIG_WARN("num_lanes must be 1 or 2");
    failed = true;
  }
  const qvdsp_topology_details& t = config->topology_details;
  switch (static_cast<int32_t>(config->live_topology)) {
    case QVDSP_LIVE_TOPOLOGY_FIIR:
      if (outside(t.fiir.max_num_fir_taps, 128, 2048)) {
        QVDSP_LIMIT_WARN("Number of taps %d invalid for FIIR", t.fiir.max_num_fir_taps, "topology_details.fiir.max_num_fir_taps");
        failed = true;
      }
      if (outside(t.fiir.max_num_iir_sections, 16, 32)) {
        QVDSP_LIMIT_WARN("Number of sections %d invalid for FIIR", t.fiir.max_num_iir_sections, "topology_details.fiir.max_num_iir_sections");
        failed = true;
      }
      break;
    case QVDSP_LIVE_TOPOLOGY_DRFIR:
      if (outside(t.drfir.max_num_fir_taps_high, 128, 2048)) {
        QVDSP_LIMIT_WARN("Number of hi taps %d invalid for DRFIR", t.drfir.max_num_fir_taps_high, "topology_details.drfir.max_num_fir_taps_high");
        failed = true;
      }
      if (outside(t.drfir.max_num_fir_taps_low, 128, 2048)) {
        QVDSP_LIMIT_WARN("Number of lo taps %d invalid for DRFIR", t.drfir.max_num_fir_taps_low, "topology_details.drfir.max_num_fir_taps_low");
        failed = true;
      }
      break;
    case QVDSP_LIVE_TOPOLOGY_MRFIR:
      if (t.mrfir.max_num_fir_taps != 256) {
        QVDSP_LIMIT_WARN("Number of taps %d invalid for MRFIR", t.mrfir.max_num_fir_taps, "topology_details.mrfir.max_num_fir_taps");
        failed = true;
      }
      if (t.mrfir.max_num_cells_low > 4096) {
        QVDSP_LIMIT_WARN("Number of cells %d invalid for MRFIR", t.mrfir.max_num_cells_low, "topology_details.mrfir.max_num_cells_low");
        failed = true;
      }
      // The limit of the chosen resampler is tested and the other is ignored, so that one may hold
      // a value out of its range.
      if (t.mrfir.resampler_type == QVDSP_RESAMPLER_IIR) {
        if (outside(t.mrfir.resampler.max_num_iir_sections, 2, 7)) {
          QVDSP_LIMIT_WARN("Max number of IIR sections %d invalid for MRFIR", t.mrfir.resampler.max_num_iir_sections, "topology_details.mrfir.resampler.max_num_iir_sections");
          failed = true;
        }
      } else if (t.mrfir.resampler_type == QVDSP_RESAMPLER_FIR) {
        if (outside(t.mrfir.resampler.max_num_fir_taps, 16, 128)) {
          QVDSP_LIMIT_WARN("Max number of FIR taps (resampling) %d invalid for MRFIR",
                            t.mrfir.resampler.max_num_fir_taps, "topology_details.mrfir.resampler.max_num_fir_taps");
          failed = true;
        }
      } else {
        QVDSP_CONFIG_WARN("Resampler type %d unknown for MRFIR", static_cast<int32_t>(t.mrfir.resampler_type));
        failed = true;
      }
      break;
    default:
      QVDSP_CONFIG_WARN("live_topology invalid");
      failed = true;
      break;
  }
  // Unsigned, so a negative value is caught by the single upper test: -1 becomes 4294967295, which
  // is above 2.
  const uint32_t bass = static_cast<uint32_t>(config->bass_control_topology);
  if (bass == QVDSP_BASS_CONTROL_IN_DRC && config->live_topology != QVDSP_LIVE_TOPOLOGY_DRFIR &&
      config->live_topology != QVDSP_LIVE_TOPOLOGY_MRFIR) {
    QVDSP_CONFIG_WARN("For non-iir bass control -> live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR|QVDSP_LIVE_TOPOLOGY_MRFIR");
    failed = true;
  } else if (bass > 2) {
    QVDSP_CONFIG_WARN("bass_control_topology invalid");
    failed = true;
  }
  if (config->input_eq_num_sos != 0 && config->input_eq_num_sos != 2) {
    QVDSP_CONFIG_WARN("input_eq_num_sos must be 0 or 2");
    failed = true;
  }
  // Written as negated ranges so that a NaN fails as well.
  if (!(config->dsp_gain >= 0.1f && config->dsp_gain <= 1.0f)) {
    QVDSP_CONFIG_WARN("dsp_gain (%f) out of range (0.1 to 1.0)", static_cast<double>(config->dsp_gain));
    failed = true;
  }
  if (!(config->maximum_delay_ms >= 1.0f && config->maximum_delay_ms <= 500.0f)) {
    QVDSP_CONFIG_WARN("maximum_delay_ms (%f) out of range (1 to 500)", static_cast<double>(config->maximum_delay_ms));
    failed = true;
  }
  return failed ? QVDSP_INVALID_ARGUMENT : QVDSP_SUCCESS;
}

#undef QVDSP_LIMIT_WARN
#undef QVDSP_CONFIG_WARN

}  // namespace

// The null text pointer in the report sends the findings to the log. The closing line is added for
// a config that was read and failed; a null one has already logged "No config".
qvdsp_status qvdsp_validate_config(const qvdsp_config* config) {
  config_report report{nullptr, 0, 0};
  const qvdsp_status status = check_config(config, report);
  if (status != QVDSP_SUCCESS && config != nullptr)
    report.add(__FILE__, __LINE__, "Exit from qvdsp_validate_config(): %s", qvdsp_status_name(QVDSP_INVALID_ARGUMENT));
  return status;
}

qvdsp_status qvdsp_config_faults(const qvdsp_config* config, char* text, size_t size) {
  if (text != nullptr && size > 0) text[0] = '\0';
  // A null text in the report would mean logging, so a null buffer is replaced by this byte with
  // size 0: add then drops each finding and the caller still gets the status.
  char none[1];
  config_report report{text != nullptr ? text : none, text != nullptr ? size : 0, 0};
  return check_config(config, report);
}

namespace {

struct lib_state {
  bool initialised;
  qvdsp_lib_params params;
};

// Plain data without a lock or atomics: init and terminate must not overlap each other or the
// reads in qvdsp_get_lib_params.
lib_state lib = {false, {}};

const qvdsp_lib_params builtin_params = {2, 0, 0, 0, 0, false, {0, 0, 0, 0, 0, 0, 0}};

}  // namespace

qvdsp_status qvdsp_lib_init(const qvdsp_lib_params* params) {
  if (lib.initialised) return QVDSP_GENERAL_FAILURE;
  if (!params) params = &builtin_params;
  // The two cache sizes exclude each other: 1000 bytes with 0 entries passes, 0 bytes with 48
  // entries passes, 1000 bytes with 1 entry is refused. Nothing is stored before this test, so a
  // refused call leaves the library uninitialised.
  if (params->cache_bank >= 8 || params->cache_bytes > 10000000u || params->cache_entries > 48 ||
      (params->cache_bytes != 0 && params->cache_entries > 0)) {
    return QVDSP_INVALID_ARGUMENT;
  }
  lib.params = *params;
  lib.initialised = true;
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_lib_terminate() {
  if (!lib.initialised) return QVDSP_NOT_INITIALIZED;
  lib.initialised = false;
  return QVDSP_SUCCESS;
}

// Points at the live record, not a copy: a terminate followed by a new init changes what an old
// pointer shows.
const qvdsp_lib_params* qvdsp_get_lib_params() { return lib.initialised ? &lib.params : nullptr; }

const qvdsp_samplerate_limits_info* qvdsp_samplerate_limits() {
  static const qvdsp_samplerate_limits_info limits = {32000, 48000, 192000};
  return &limits;
}
