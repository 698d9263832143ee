/*
 * Tests the library-wide calls of the runtime: status texts, the default configuration and its
 * validation, initialisation parameters, and logging. The fixture registers a callback that copies
 * log messages into one shared list, and the tests compare that list with the exact texts and
 * levels they expect. The list, the registered callback, the log threshold and the initialised
 * state all outlive a single test, so the fixture resets them around each one. Within a test, the
 * list has to be cleared before a step whose messages are counted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qvdsp_rt/qvdsp.h"

namespace qvdsp_lib_test {

namespace {

// Holds one log call as received. File and text are owned strings, so an entry stays valid after
// the callback returns, whatever happens to the pointers it was given.
struct Line {
  int32_t level;
  std::string file;
  int32_t line;
  std::string text;
};

// A function-local static, so its address stays the same for the whole run and can double as the
// callback's user pointer. There is no lock around it, so messages must arrive on the test's own
// thread.
std::vector<Line>& lines() {
  static std::vector<Line> l;
  return l;
}

// Checks on each message that the user pointer given at registration comes back unchanged. A null
// file is stored as an empty string, because building a std::string from null is undefined.
void capture(void* user, int32_t level, const char* file, int32_t line, const char* message) {
  EXPECT_EQ(user, &lines());
  lines().push_back({level, file ? file : "", line, message});
}

class QvdspLib : public ::testing::Test {
 protected:
  // The threshold goes to TRACE, the most permissive level, so a test that expects silence fails
  // on a message of any ordinary level. It is set afresh here because TearDown leaves it as the
  // last test put it.
  void SetUp() override {
    lines().clear();
    qvdsp_set_log_callback(capture, &lines());
    qvdsp_set_log_level(QVDSP_LOG_LEVEL_TRACE);
    // Drops an initialisation left by earlier code. The result is ignored, since the usual answer
    // here is that nothing was initialised.
    qvdsp_lib_terminate();
  }
  void TearDown() override {
    // Unregistered before the terminate call, so nothing logged during shutdown reaches the list.
    qvdsp_set_log_callback(nullptr, nullptr);
    qvdsp_lib_terminate();
  }
  // Reduces the captured lines to their texts in order of arrival, so one comparison checks
  // content, order and count together.
  static std::vector<std::string> texts() {
    std::vector<std::string> t;
    for (const Line& l : lines()) t.push_back(l.text);
    return t;
  }
};

TEST_F(QvdspLib, StatusTexts) {
  // The last four rows are codes without a text of their own: 0x7010 falls in the gap between
  // 0x7009 and 0x7064, 0x706e comes just after the last known code, and the other two lie outside
  // the 0x70xx block. All must give the fallback, not null.
  const std::pair<int32_t, const char*> table[] = {
      {0, "Success"},
      {0x7001, "General failure"},
      {0x7002, "Memory error"},
      {0x7003, "Invalid argument"},
      {0x7004, "Unsupported"},
      {0x7005, "Not implemented"},
      {0x7006, "Off-line"},
      {0x7007, "Data overrun"},
      {0x7008, "Not initialized"},
      {0x7009, "Cache hit"},
      {0x7064, "Load more"},
      {0x7065, "Ready to commit"},
      {0x7066, "Load not ready"},
      {0x7067, "Invalid handle"},
      {0x7068, "Invalid filter version"},
      {0x7069, "Invalid filter type"},
      {0x706a, "Layer header error"},
      {0x706b, "Layer index error"},
      {0x706c, "Cell header error"},
      {0x706d, "Cell index error"},
      {0x7010, "Unknown error"},
      {0x1001, "Unknown error"},
      {-32602, "Unknown error"},
      {0x706e, "Unknown error"},
  };
  for (const auto& [code, text] : table) EXPECT_STREQ(qvdsp_status_name(code), text) << std::hex << code;
}

TEST_F(QvdspLib, DefaultConfigHoldsEveryDefaultAndValidatesSilently) {
  const qvdsp_config* c = qvdsp_default_config();
  ASSERT_NE(c, nullptr);
  // Repeated calls return the same object, so a caller that wants other values changes a copy, as
  // the validation cases below do.
  EXPECT_EQ(c, qvdsp_default_config());
  EXPECT_EQ(c->instance_index, 0);
  EXPECT_EQ(c->num_lanes, 1);
  EXPECT_EQ(c->bass_control_topology, QVDSP_BASS_CONTROL_NONE);
  EXPECT_TRUE(c->drc_bypass_processor_enabled);
  EXPECT_TRUE(c->delay_gain_enabled);
  EXPECT_EQ(c->maximum_delay_ms, 20.0f);
  EXPECT_FALSE(c->input_delay_gain_enabled);
  EXPECT_EQ(c->maximum_input_delay_ms, 20.0f);
  EXPECT_FALSE(c->output_clamping_enabled);
  // Exact float comparison works here because the expected literal and the stored default must
  // round to the same float; a default computed at run time could differ in the last bit.
  EXPECT_EQ(c->dsp_gain, 0.316228f);
  EXPECT_FALSE(c->use_reframer);
  EXPECT_FALSE(c->stimuli_only);
  EXPECT_EQ(c->live_topology, QVDSP_LIVE_TOPOLOGY_FIIR);
  EXPECT_EQ(c->input_eq_num_sos, 0);
  EXPECT_FALSE(c->lfe_add_10db_gain);
  EXPECT_EQ(c->subsampling_threshold, 48000);
  // The settings of all three topologies sit side by side, each with its own defaults, even though
  // only the FIIR ones are in use by default.
  const qvdsp_topology_details& t = c->topology_details;
  EXPECT_EQ(t.fiir.max_num_fir_taps, 1024);
  EXPECT_EQ(t.fiir.max_num_iir_sections, 32);
  EXPECT_EQ(t.drfir.max_num_fir_taps_high, 1024);
  EXPECT_EQ(t.drfir.max_num_fir_taps_low, 1024);
  EXPECT_EQ(t.drfir.max_delay_high_ms, 10.0f);
  EXPECT_EQ(t.drfir.max_num_cells_low, 0);
  EXPECT_EQ(t.mrfir.max_num_fir_taps, 256);
  EXPECT_EQ(t.mrfir.max_num_cells_low, 0);
  EXPECT_EQ(t.mrfir.max_num_layers, 4);
  EXPECT_EQ(t.mrfir.fdl_block_size_threshold, 64);
  EXPECT_FALSE(t.mrfir.cross_terms_short_float);
  EXPECT_EQ(t.mrfir.resampler_type, QVDSP_RESAMPLER_IIR);
  EXPECT_EQ(t.mrfir.resampler.max_num_iir_sections, 3);
  // Zero is acceptable only while the resampler type is IIR; choosing FIR without raising it fails
  // validation, as a case below shows.
  EXPECT_EQ(t.mrfir.resampler.max_num_fir_taps, 0);
  EXPECT_EQ(c->cache_storage_hook, nullptr);
  EXPECT_EQ(c->bc_cache_storage_arg, nullptr);
  EXPECT_EQ(c->rc_cache_storage_arg, nullptr);
  EXPECT_EQ(c->ss_cache_storage_arg, nullptr);
  EXPECT_EQ(c->log_sweep_options.length, 0.0f);
  EXPECT_EQ(c->log_sweep_options.start_freq, 0.0f);
  EXPECT_EQ(c->log_sweep_options.end_freq, 0.0f);
  EXPECT_EQ(c->log_sweep_options.fadeout_tail_hz, 0.0f);
  EXPECT_FALSE(c->log_sweep_options.soft_start);

  EXPECT_EQ(qvdsp_validate_config(c), QVDSP_SUCCESS);
  EXPECT_TRUE(lines().empty());
}

// One edit to the default configuration and the findings it must cause. The edit is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct ConfigCase {
  const char* name;
  void (*change)(qvdsp_config&);
  std::vector<std::string> messages;  // before the exit message; empty = valid
};

TEST_F(QvdspLib, ValidationReportsEveryViolation) {
  const ConfigCase cases[] = {
      {"mrfir defaults", [](qvdsp_config& c) { c.live_topology = QVDSP_LIVE_TOPOLOGY_MRFIR; }, {}},
      {"mrfir taps",
       [](qvdsp_config& c) {
         c.live_topology = QVDSP_LIVE_TOPOLOGY_MRFIR;
         c.topology_details.mrfir.max_num_fir_taps = 512;
       },
       {"Number of taps 512 invalid for MRFIR (topology_details.mrfir.max_num_fir_taps: 256 only)"}},
      {"mrfir cells and iir sections",
       [](qvdsp_config& c) {
         c.live_topology = QVDSP_LIVE_TOPOLOGY_MRFIR;
         // Two limits are broken at once, 4097 against 4096 and 8 against 7. Both must be
         // reported, in this order, so validation may not stop at the first finding.
         c.topology_details.mrfir.max_num_cells_low = 4097;
         c.topology_details.mrfir.resampler.max_num_iir_sections = 8;
       },
       {"Number of cells 4097 invalid for MRFIR (topology_details.mrfir.max_num_cells_low: at most 4096)",
        "Max number of IIR sections 8 invalid for MRFIR (topology_details.mrfir.resampler.max_num_iir_sections: 2 to 7)"}},
      {"mrfir fir resampler",
       [](qvdsp_config& c) {
         c.live_topology = QVDSP_LIVE_TOPOLOGY_MRFIR;
         // Only the type changes. The default of 0 FIR taps, ignored for IIR, now falls below the
         // minimum of 16.
         c.topology_details.mrfir.resampler_type = QVDSP_RESAMPLER_FIR;
       },
       {"Max number of FIR taps (resampling) 0 invalid for MRFIR (topology_details.mrfir.resampler.max_num_fir_taps: 16 to 128)"}},
      {"mrfir fir resampler in range",
       [](qvdsp_config& c) {
         c.live_topology = QVDSP_LIVE_TOPOLOGY_MRFIR;
         c.topology_details.mrfir.resampler_type = QVDSP_RESAMPLER_FIR;
         c.topology_details.mrfir.resampler.max_num_fir_taps = 128;
       },
       {}},
      {"mrfir resampler type",
       [](qvdsp_config& c) {
         c.live_topology = QVDSP_LIVE_TOPOLOGY_MRFIR;
         c.topology_details.mrfir.resampler_type = static_cast<qvdsp_resampler_type>(3);
       },
       {"Resampler type 3 unknown for MRFIR"}},
      {"fiir taps and sections",
       [](qvdsp_config& c) {
         // One below the lower tap limit of 128 and one above the upper section limit of 32; the
         // next case takes the opposite, still valid, ends of both ranges.
         c.topology_details.fiir.max_num_fir_taps = 127;
         c.topology_details.fiir.max_num_iir_sections = 33;
       },
       {"Number of taps 127 invalid for FIIR (topology_details.fiir.max_num_fir_taps: 128 to 2048)",
        "Number of sections 33 invalid for FIIR (topology_details.fiir.max_num_iir_sections: 16 to 32)"}},
      {"fiir edges",
       [](qvdsp_config& c) {
         c.topology_details.fiir.max_num_fir_taps = 2048;
         c.topology_details.fiir.max_num_iir_sections = 16;
       },
       {}},
      {"drfir taps",
       [](qvdsp_config& c) {
         c.live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR;
         c.topology_details.drfir.max_num_fir_taps_high = 4096;
         c.topology_details.drfir.max_num_fir_taps_low = 100;
       },
       {"Number of hi taps 4096 invalid for DRFIR (topology_details.drfir.max_num_fir_taps_high: 128 to 2048)",
        "Number of lo taps 100 invalid for DRFIR (topology_details.drfir.max_num_fir_taps_low: 128 to 2048)"}},
      {"fiir limits ignored for drfir",
       [](qvdsp_config& c) {
         c.live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR;
         // One tap would be far below the FIIR minimum, but only the limits of the selected
         // topology are checked.
         c.topology_details.fiir.max_num_fir_taps = 1;
       },
       {}},
      {"topology", [](qvdsp_config& c) { c.live_topology = static_cast<qvdsp_live_topology>(3); },
       {"live_topology invalid"}},
      {"bass control in drc with fiir",
       [](qvdsp_config& c) { c.bass_control_topology = QVDSP_BASS_CONTROL_IN_DRC; },
       {"For non-iir bass control -> live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR|QVDSP_LIVE_TOPOLOGY_MRFIR"}},
      {"bass control in drc with drfir",
       [](qvdsp_config& c) {
         c.bass_control_topology = QVDSP_BASS_CONTROL_IN_DRC;
         // The same bass control setting is refused in the case before, where the topology is
         // still the default FIIR.
         c.live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR;
       },
       {}},
      {"bass control out of range",
       [](qvdsp_config& c) { c.bass_control_topology = static_cast<qvdsp_bass_control_topology>(-1); },
       {"bass_control_topology invalid"}},
      {"lanes, eq, gain and delay",
       [](qvdsp_config& c) {
         c.num_lanes = 3;
         c.input_eq_num_sos = 1;
         // Floats appear in the findings with six decimals, so 0.09f has to read 0.090000 in the
         // expected text.
         c.dsp_gain = 0.09f;
         c.maximum_delay_ms = 501.0f;
       },
       {"num_lanes must be 1 or 2", "input_eq_num_sos must be 0 or 2", "dsp_gain (0.090000) out of range (0.1 to 1.0)",
        "maximum_delay_ms (501.000000) out of range (1 to 500)"}},
      {"gain and delay edges",
       [](qvdsp_config& c) {
         c.num_lanes = 2;
         c.input_eq_num_sos = 2;
         c.dsp_gain = 1.0f;
         // The limits are inclusive: 1.0 is both the highest gain and the shortest delay allowed.
         c.maximum_delay_ms = 1.0f;
       },
       {}},
      {"gain low edge", [](qvdsp_config& c) { c.dsp_gain = 0.1f; }, {}},
      {"gain high", [](qvdsp_config& c) { c.dsp_gain = 1.01f; }, {"dsp_gain (1.010000) out of range (0.1 to 1.0)"}},
  };
  for (const ConfigCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    lines().clear();
    qvdsp_config c = *qvdsp_default_config();
    tc.change(c);
    const qvdsp_status st = qvdsp_validate_config(&c);
    // The same findings as text, in the same words, with nothing logged; cut to any size
    // and always ended.
    const size_t logged = lines().size();
    // The text form joins the findings with "; " and has no exit message, unlike the log. For a
    // valid configuration it is an empty string.
    std::string joined;
    for (const std::string& m : tc.messages) joined += (joined.empty() ? "" : "; ") + m;
    char text[1024];
    EXPECT_EQ(qvdsp_config_faults(&c, text, sizeof text), st);
    EXPECT_EQ(std::string(text), joined);
    // Room for 11 characters and the terminator, so a text starting "num_lanes must be" is cut to
    // "num_lanes m".
    char cut[12];
    (void)qvdsp_config_faults(&c, cut, sizeof cut);
    EXPECT_EQ(std::string(cut), joined.substr(0, sizeof cut - 1));
    // A null buffer of size zero is a valid way to ask for the status alone.
    EXPECT_EQ(qvdsp_config_faults(&c, nullptr, 0), st);
    EXPECT_EQ(lines().size(), logged);
    if (tc.messages.empty()) {
      EXPECT_EQ(st, QVDSP_SUCCESS);
      EXPECT_TRUE(lines().empty());
      continue;
    }
    EXPECT_EQ(st, QVDSP_INVALID_ARGUMENT);
    std::vector<std::string> expected = tc.messages;
    // The log carries one message per finding and then this closing one, which names the function
    // and the status text.
    expected.push_back("Exit from qvdsp_validate_config(): Invalid argument");
    EXPECT_EQ(texts(), expected);
    for (const Line& l : lines()) {
      EXPECT_EQ(l.level, QVDSP_LOG_LEVEL_WARN);
      EXPECT_NE(l.file.find("qvdsp"), std::string::npos);
      EXPECT_GT(l.line, 0);
    }
  }
  // The ranges the findings name, by key, for those who name a limit.
  EXPECT_STREQ(qvdsp_config_range("topology_details.fiir.max_num_fir_taps"), "128 to 2048");
  EXPECT_STREQ(qvdsp_config_range("topology_details.mrfir.max_num_fir_taps"), "256 only");
  // A key without a listed range gives null, and so does a null key, so callers must test the
  // result before using it as a string.
  EXPECT_EQ(qvdsp_config_range("topology_details.drfir.max_num_cells_low"), nullptr);
  EXPECT_EQ(qvdsp_config_range(nullptr), nullptr);
  lines().clear();
  EXPECT_EQ(qvdsp_validate_config(nullptr), QVDSP_INVALID_ARGUMENT);
  // A null configuration logs this single message, without the closing exit message that other
  // refusals get.
  EXPECT_EQ(texts(), std::vector<std::string>{"No config"});
}

TEST_F(QvdspLib, InitChecksRangesAndChangesNothingOnRefusal) {
  EXPECT_EQ(qvdsp_get_lib_params(), nullptr);
  EXPECT_EQ(qvdsp_lib_terminate(), QVDSP_NOT_INITIALIZED);

  struct Bad {
    uint32_t bank;
    int32_t entries;
    uint64_t bytes;
  };
  // The first three rows each exceed one limit by one: bank 7, 48 entries and 10000000 bytes are
  // accepted further down. The last row stays under all three limits and is still refused with
  // both an entry count and a byte count set.
  const Bad bad[] = {{8, 0, 0}, {2, 49, 0}, {2, 0, 10000001}, {2, 4, 1000}};
  for (const Bad& b : bad) {
    qvdsp_lib_params p = {};
    p.cache_bank = b.bank;
    p.cache_entries = b.entries;
    p.cache_bytes = b.bytes;
    EXPECT_EQ(qvdsp_lib_init(&p), QVDSP_INVALID_ARGUMENT) << b.bank << " " << b.entries << " " << b.bytes;
    EXPECT_EQ(qvdsp_get_lib_params(), nullptr);
  }

  qvdsp_lib_params p = {};
  p.cache_bank = 7;
  p.cache_entries = 48;
  p.stimuli_watchdog_disabled = true;
  ASSERT_EQ(qvdsp_lib_init(&p), QVDSP_SUCCESS);
  ASSERT_NE(qvdsp_get_lib_params(), nullptr);
  EXPECT_EQ(std::memcmp(qvdsp_get_lib_params(), &p, sizeof p), 0);
  // A second initialisation is refused while the first is in force, and the first parameters stay,
  // as the bank of 7 shows.
  EXPECT_EQ(qvdsp_lib_init(nullptr), QVDSP_GENERAL_FAILURE);
  EXPECT_EQ(qvdsp_get_lib_params()->cache_bank, 7u);
  EXPECT_EQ(qvdsp_lib_terminate(), QVDSP_SUCCESS);
  EXPECT_EQ(qvdsp_lib_terminate(), QVDSP_NOT_INITIALIZED);

  // Null parameters select the built-in ones, which can then be read back like any others.
  ASSERT_EQ(qvdsp_lib_init(nullptr), QVDSP_SUCCESS);
  const qvdsp_lib_params* builtin = qvdsp_get_lib_params();
  EXPECT_EQ(builtin->cache_bank, 2u);
  EXPECT_EQ(builtin->cache_entries, 0);
  EXPECT_EQ(builtin->cache_bytes, 0u);
  EXPECT_FALSE(builtin->stimuli_watchdog_disabled);

  // Needed before the next attempt, since initialising twice is refused.
  qvdsp_lib_terminate();
  p = {};
  // Exactly the upper byte limit, with the entry count left at zero.
  p.cache_bytes = 10000000;
  EXPECT_EQ(qvdsp_lib_init(&p), QVDSP_SUCCESS);

  const qvdsp_samplerate_limits_info* limits = qvdsp_samplerate_limits();
  EXPECT_EQ(limits->min_base_rate, 32000);
  EXPECT_EQ(limits->max_base_rate, 48000);
  EXPECT_EQ(limits->max_sample_rate, 192000);
}

TEST_F(QvdspLib, LogLevelsMapBetweenTheTwoNumberings) {
  // Threshold set in callback numbering, read back the same way.
  const std::pair<int32_t, int32_t> set_get[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {0, 5}, {9, 5}};
  for (const auto& [set, get] : set_get) {
    EXPECT_EQ(qvdsp_set_log_level(set), QVDSP_SUCCESS);
    EXPECT_EQ(qvdsp_get_log_level(), get) << set;
  }

  // Which internal levels pass each threshold, and the level the callback sees.
  qvdsp_set_log_level(QVDSP_LOG_LEVEL_ERROR);
  lines().clear();
  // The internal numbering runs the other way from the callback's: 10 is the most severe
  // internally, while 5 is the most severe for the callback. With the threshold at ERROR only 10
  // gets through.
  for (int32_t level : {10, 20, 30, 40, 50}) QVDSP_LOG_AT(level, "at %d", level);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].text, "at 10");
  EXPECT_EQ(lines()[0].level, QVDSP_LOG_LEVEL_ERROR);

  qvdsp_set_log_level(QVDSP_LOG_LEVEL_TRACE);
  lines().clear();
  // For multiples of ten the callback level is 6 minus a tenth of the internal one, so 20 gives 4.
  // The values 5 and 7 do not follow that rule: they arrive as 3 and 5.
  const std::pair<int32_t, int32_t> mapping[] = {{50, 1}, {40, 2}, {30, 3}, {20, 4}, {10, 5}, {5, 3}, {7, 5}};
  for (const auto& [internal, callback] : mapping) {
    lines().clear();
    QVDSP_LOG_AT(internal, "x");
    ASSERT_EQ(lines().size(), 1u) << internal;
    EXPECT_EQ(lines()[0].level, callback) << internal;
  }
  lines().clear();
  // TRACE lets internal levels through up to 50, so 60 is dropped even at the most permissive
  // threshold.
  QVDSP_LOG_AT(60, "above every threshold");
  EXPECT_TRUE(lines().empty());

  qvdsp_set_log_level(QVDSP_LOG_LEVEL_INFO);
  lines().clear();
  for (int32_t level : {10, 20, 30, 40}) QVDSP_LOG_AT(level, "%d", level);
  EXPECT_EQ(texts(), (std::vector<std::string>{"10", "20", "30"}));

  // The position in this array is the callback level number; -1 and 6, just outside it, give
  // "Unknown".
  const char* names[] = {"RESERVED", "TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  for (int32_t i = 0; i < 6; ++i) EXPECT_STREQ(qvdsp_log_level_name(i), names[i]);
  EXPECT_STREQ(qvdsp_log_level_name(-1), "Unknown");
  EXPECT_STREQ(qvdsp_log_level_name(6), "Unknown");

  EXPECT_EQ(qvdsp_set_log_level_name("DEBUG"), QVDSP_SUCCESS);
  EXPECT_EQ(qvdsp_get_log_level(), 2);
  // RESERVED is accepted as a name but, like the number 0, reads back as 5.
  EXPECT_EQ(qvdsp_set_log_level_name("RESERVED"), QVDSP_SUCCESS);
  EXPECT_EQ(qvdsp_get_log_level(), 5);
  // Names are matched with case, and a refused name leaves the threshold as it was, still 5 at the
  // end.
  EXPECT_EQ(qvdsp_set_log_level_name("debug"), QVDSP_GENERAL_FAILURE);
  EXPECT_EQ(qvdsp_set_log_level_name("VERBOSE"), QVDSP_GENERAL_FAILURE);
  EXPECT_EQ(qvdsp_get_log_level(), 5);
}

TEST_F(QvdspLib, MessagesAreCutAndLoggingCanBeSwitchedOff) {
  const std::string longer(400, 'x');
  QVDSP_LOG_AT(QVDSP_LOG_ERROR, "%s", longer.c_str());
  ASSERT_EQ(lines().size(), 1u);
  // The message is cut to the buffer size less one for the terminator. The 400 characters must
  // exceed that length for the cut to be tested.
  EXPECT_EQ(lines()[0].text, std::string(QVDSP_LOG_BUFFER_SIZE - 1, 'x'));
  EXPECT_NE(lines()[0].file.find("qvdsp_lib_test.cpp"), std::string::npos);

  lines().clear();
  qvdsp_set_log_callback(nullptr, nullptr);
  QVDSP_LOG_AT(QVDSP_LOG_ERROR, "dropped");
  EXPECT_TRUE(lines().empty());

  // The callback and threshold do not depend on initialisation.
  qvdsp_set_log_callback(capture, &lines());
  qvdsp_set_log_level(QVDSP_LOG_LEVEL_WARN);
  qvdsp_lib_init(nullptr);
  qvdsp_lib_terminate();
  EXPECT_EQ(qvdsp_get_log_level(), 4);
  QVDSP_LOG_AT(QVDSP_LOG_WARN, "kept");
  // Holding only this message also shows that initialising and terminating logged nothing at WARN
  // or above.
  EXPECT_EQ(texts(), std::vector<std::string>{"kept"});
}

}  // namespace

}  // namespace qvdsp_lib_test
