// Filter slots and helpers shared by the conversion tool's tests: the three slots the
// round trips run on, the build's signing keys, and a runner that starts the built
// program as a process.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "common/utils/Process.h"
#include "oxi/endpoint/filter_slot.pb.h"
#include "tests/common/filterconv/SlotBuilders.h"
#include "tests/common/filterstore/TestKeys.h"
#include "tests/support/Emulator.h"
#include "tests/support/Failure.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace transcode_test {

namespace ep = oxi::endpoint;

using filterconv_test::addBiquad;
using filterconv_test::cell;
using filterconv_test::section;
using filterconv_test::setTaps;
using filterstore_test::builtinSigningKey;
using filterstore_test::keyText;
using testsupport::failure;

inline void setInfo(ep::FilterSlot& slot, const std::string& name, int inputs, int outputs) {
    ep::SlotInfo* info = slot.mutable_info();
    info->set_slot_index(2);
    info->set_name(name);
    info->set_description("living room, seat 1");
    info->set_filter_type_name("room correction");
    info->set_num_inputs(inputs);
    info->set_num_outputs(outputs);
    info->set_num_sections(static_cast<int>(slot.sections_size()));
    info->set_creation_time(-1234567890123LL);
    info->mutable_unique_id()->set_low(0x0123456789abcdefULL);
    info->mutable_unique_id()->set_high(0xf00dULL);
}

// Bass management in sections 0 to 4 (IIR, IIR, DELAYGAIN, IIR, DELAYGAIN) and an FIIR
// live section at 5, at 44100 and 48000 Hz; the rates differ in their coefficients.
inline ep::FilterSlot bassManagementSlot() {
    ep::FilterSlot slot;
    const ep::FilterType kinds[5] = {ep::IIR_FILTER, ep::IIR_FILTER, ep::DELAYGAIN_FILTER, ep::IIR_FILTER,
                                     ep::DELAYGAIN_FILTER};
    for (int rate : {44100, 48000}) {
        const float r = rate == 48000 ? 1.0f : 0.5f;
        for (int k = 0; k < 5; ++k) {
            ep::FilterSection& s = section(slot, k, ep::SECTION_DISPOSITION_BASS_MANAGEMENT, kinds[k]);
            for (int ch = 0; ch < 3; ++ch) {
                // Section 0 faces the three inputs, section 4 the two outputs (one a sub).
                const int out = k == 4 ? ch % 2 : ch;
                ep::FilterCell* c = cell(s, rate, ch, out);
                if (kinds[k] == ep::IIR_FILTER) {
                    addBiquad(c->mutable_iir(), -1.5f * r, 0.56f, 0.25f + ch, 0.5f, 0.25f * k);
                    if (k != 3) addBiquad(c->mutable_iir(), 0.1f, -0.2f, 1.0f, 0.125f * ch, -0.0625f);
                } else {
                    c->mutable_delay_gain()->set_delay(10 * ch + k);
                    c->mutable_delay_gain()->set_gain(-3.5f * r + ch);
                }
            }
        }
        ep::FilterSection& live = section(slot, 5, ep::SECTION_DISPOSITION_LIVE, ep::FIIR_FILTER);
        for (int ch = 0; ch < 2; ++ch) {
            ep::FilterCell* c = cell(live, rate, ch, ch);
            setTaps(c->mutable_fiir()->mutable_fir(), {1.0f, 0.5f * r, -0.25f, 0.125f * ch});
            // FIIR sections carry no b2 in the blob, so keep it 0 for the round trip.
            addBiquad(c->mutable_fiir()->mutable_iir(), 0.3f, 0.1f * r, 0.7f, -0.2f, 0.0f);
            addBiquad(c->mutable_fiir()->mutable_iir(), -0.4f, 0.05f, 0.9f, 0.11f, 0.0f);
        }
    }
    ep::GainDelay* gd = slot.add_gain_delay();
    gd->set_input_idx(1);
    gd->set_gain_db(-2.5f);
    gd->set_delay_ms(0.75f);
    ep::FilterCrossover* xo = slot.add_crossover_info();
    xo->set_input_idx(2);
    xo->set_frequency(80.0f);
    setInfo(slot, "bass management", 3, 2);
    return slot;
}

// A 2 x 2 dual-rate live section at 48000 Hz: both rates on the diagonal, the low rate
// alone across it.
inline ep::FilterSlot drfirSlot() {
    ep::FilterSlot slot;
    ep::FilterSection& s = section(slot, 0, ep::SECTION_DISPOSITION_LIVE, ep::DUAL_RATE_FILTER);
    for (int in = 0; in < 2; ++in) {
        for (int out = 0; out < 2; ++out) {
            ep::DRFIR* d = cell(s, 48000, in, out)->mutable_drfir();
            setTaps(d->mutable_fir_lo(), {0.5f, 0.25f * (in + 1), -0.125f * (out + 1)});
            if (in == out) {
                d->set_delay_hi(7 + in);
                setTaps(d->mutable_fir_hi(), {1.0f, -0.5f, 0.0625f, 0.03125f});
            }
        }
    }
    setInfo(slot, "dual rate", 2, 2);
    return slot;
}

// A multi-rate live section at 48000 Hz with its resampler: two layers, two diagonal cells.
inline ep::FilterSlot mrfirSlot() {
    ep::FilterSlot slot;
    ep::ResampleCoeffsCommon* r = slot.add_common()->mutable_resample();
    r->set_type(ep::RESAMPLE_TYPE_IIR);
    for (int f : {2, 2}) {
        ep::ResampleStage* st = r->add_stages();
        st->set_factor(f);
        addBiquad(st->mutable_iir(), 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    }
    ep::FilterSection& s = section(slot, 0, ep::SECTION_DISPOSITION_LIVE, ep::MULTI_RATE_FILTER);
    for (int ch = 0; ch < 2; ++ch) {
        ep::MRFIR* m = cell(s, 48000, ch, ch)->mutable_mrfir();
        m->mutable_info()->set_variant(7);
        m->mutable_info()->add_layers()->set_resample_info_variant(-1);
        m->mutable_info()->add_layers()->set_resample_info_variant(3);
        ep::MRFIRLayer* l0 = m->add_layers();
        setTaps(l0->mutable_fir(), {float(ch + 1), 0.5f});
        l0->set_bulk_delay(4);
        ep::MRFIRLayer* l1 = m->add_layers();
        setTaps(l1->mutable_fir(), {1.0f, 0.5f, -2.0f});
        l1->set_bulk_delay(9);
    }
    setInfo(slot, "multi rate", 2, 2);
    return slot;
}

inline bool sameSlot(const ep::FilterSlot& a, const ep::FilterSlot& b) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

inline std::string readBytes(const std::filesystem::path& path) { return testsupport::readFile(path); }

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian words and floats, for building blobs by hand.
inline void putWord(std::string& out, uint32_t w) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((w >> (8 * i)) & 0xff));
}
inline void putFloat(std::string& out, float f) {
    uint32_t w;
    std::memcpy(&w, &f, sizeof(w));
    putWord(out, w);
}

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Runs the built tool with the arguments and standard input. The child sees the test's
// environment without KEY, plus `env`.
inline ToolRun runTool(const std::vector<std::string>& args, const std::string& input = std::string(),
                       const std::map<std::string, std::string>& env = {}) {
    std::string command = testsupport::emulatorPrefix() + shellQuote(VANTREL_TRANSCODE_BIN);
    for (const std::string& a : args) command += " " + shellQuote(a);
    utils::Process::Environment environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    environment.erase("KEY");
    for (const auto& e : env) environment[e.first] = e.second;

    ToolRun run;
    {
        utils::Process::Options options;
        options.readStdout = [&](const char* bytes, size_t n) { run.out.append(bytes, n); };
        options.readStderr = [&](const char* bytes, size_t n) { run.err.append(bytes, n); };
        options.openStdin = true;
        options.environment = environment;
        utils::Process process("exec " + command, options);
        process.write(input);
        process.closeStdin();
        run.status = process.getExitStatus();
        process.waitForOutput(std::chrono::milliseconds(60000));
    }
    return run;
}

}  // namespace transcode_test
