// The runtime's filter loaders on real instances: every loader group (bass control,
// room correction as FIIR, DRFIR and MRFIR, sub-sampler) with one and with two lanes.
// A blob goes through open, write, commit and cancel in the order and the chunk sizes
// the input picks, with audio blocks and enable switches between the steps.
//
// Input: one byte picks the instance, one the group, two (little-endian) the blob's
// length; then the blob; then the steps, one byte each with its arguments:
//   0 open   1 write <u16 chunk - 1>   2 blocks <n>   3 commit   4 cancel   5 enable <on>
//
// Invariants: every audio block succeeds, whatever the steps, and every output sample is
// a number within full scale (the instances clamp their outputs: a blob may carry huge
// finite coefficients, but a NaN or an infinity is refused and the clamp lets none
// through); and after the input a valid blob (the configuration's default) loads into
// that group and plays: the instance is never left wedged. The instances are built once per process (the
// runtime keeps library-wide state per instance it made), so an input starts from what
// the inputs before it left; the invariant makes that a played valid filter. A kept
// input reproduces alone when run as the process's first (and only) input.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "nxdsp/allocator.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/instance.h"
#include "qvdsp_rt/loader.h"
#include "qvdsp_rt/topology.h"

namespace {

using fuzzsupport::broken;
using fuzzsupport::expect;

constexpr int32_t kBlock = 256;

enum Group { kBassControl = 0, kRoomCorrection = 1, kSubSampler = 2 };

std::vector<uint8_t> written(const std::function<int32_t(nxdsp_allocator*)>& write) {
    nxdsp_sizing_allocator sizing;
    if (nxdsp_sizing_allocator_init(&sizing, 0) != NXDSP_OK) broken("sizing allocator");
    write(&sizing.base);
    nxdsp_sizing_allocator_finish(&sizing);
    const uint64_t size = nxdsp_sizing_get_region_size(&sizing, NXDSP_ALLOC_PERSISTENT, 2);
    nxdsp_arena_allocator arena;
    if (nxdsp_arena_allocator_init(&sizing, &arena) != NXDSP_OK) broken("arena allocator");
    write(&arena.base);
    const auto* base = static_cast<const uint8_t*>(nxdsp_arena_get_region(&arena, NXDSP_ALLOC_PERSISTENT, 2));
    std::vector<uint8_t> bytes(base, base + size);
    nxdsp_arena_allocator_release(&arena);
    return bytes;
}

struct Instance {
    std::string name;
    qvdsp_config config{};
    std::vector<int32_t> inputs, outputs;
    qvdsp_io_config io{};
    int32_t rate = 48000;
    nxdsp_arena_allocator arena{};
    qvdsp* q = nullptr;
    std::vector<int> groups;
    std::vector<uint8_t> valid[3];
    std::vector<std::vector<float>> in, out;
    std::vector<const float*> inPtrs;
    std::vector<float*> outPtrs;

    Instance() = default;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    // The instances live until the process ends; they give their memory back then, so the
    // leak check at exit sees nothing of theirs.
    ~Instance() {
        if (q != nullptr) qvdsp_destroy(q);
        nxdsp_arena_allocator_release(&arena);
    }

    qvdsp_status alloc(nxdsp_allocator* a) {
        nxdsp_scratch_area area;
        nxdsp_scratch_push(a, &area);
        const qvdsp_status st = qvdsp_alloc(a, &q, &config, &io, rate, rate, kBlock);
        nxdsp_scratch_pop(a, &area);
        return st;
    }

    void create() {
        nxdsp_sizing_allocator sizing;
        if (nxdsp_sizing_allocator_init(&sizing, 0) != NXDSP_OK) broken("sizing allocator");
        const qvdsp_status sized = alloc(&sizing.base);
        nxdsp_sizing_allocator_finish(&sizing);
        if (sized != QVDSP_SUCCESS) broken(name + ": sizing failed");
        if (nxdsp_arena_allocator_init(&sizing, &arena) != NXDSP_OK) broken(name + ": arena");
        if (alloc(&arena.base) != QVDSP_SUCCESS || qvdsp_init(q, &config, &io, rate, rate, kBlock) != QVDSP_SUCCESS)
            broken(name + ": set-up failed");
    }

    void build() {
        io = {static_cast<int32_t>(inputs.size()), inputs.data(), static_cast<int32_t>(outputs.size()), outputs.data()};
        create();
        in.assign(inputs.size(), std::vector<float>(kBlock, 0.0f));
        out.assign(outputs.size(), std::vector<float>(kBlock, 0.0f));
        for (auto& c : in) inPtrs.push_back(c.data());
        for (auto& c : out) outPtrs.push_back(c.data());
        for (int g : groups) {
            valid[g] = written([&](nxdsp_allocator* a) {
                switch (g) {
                    case kBassControl: return qvdsp_write_default_bc_filter(a, &config, &io);
                    case kRoomCorrection: return qvdsp_write_default_live_filter(a, &config, &io);
                    default: return qvdsp_write_default_sub_sampling_filter(a, nullptr, &io, rate / 48000);
                }
            });
            if (valid[g].empty()) broken(name + ": no default blob for group " + std::to_string(g));
        }
    }

    void block(float level) {
        for (auto& c : in) std::fill(c.begin(), c.end(), level);
        const int32_t st = qvdsp_process(q, inPtrs.data(), outPtrs.data(), kBlock);
        if (st != 0) broken(name + ": an audio block failed with " + std::to_string(st));
        for (const auto& c : out)
            for (float v : c)
                if (!(v >= -1.0f && v <= 1.0f)) broken(name + ": an output sample " + std::to_string(v) +
                                                       " is not a number within full scale");
    }

    qvdsp_status open(int group, qvdsp_filter_loader** loader, uint64_t size) {
        qvdsp_filter_metadata m{};
        m.size = size;
        m.ignore_cache = true;
        m.sample_rate = rate;
        m.sub_sampling_factor = rate / 48000;
        switch (group) {
            case kBassControl: return qvdsp_bc_load_filter(q, loader, &m);
            case kRoomCorrection: return qvdsp_drc_load_filter(q, loader, &m);
            default: return qvdsp_sub_sampling_load_filter(q, loader, &m);
        }
    }

    void enable(int group, bool on) {
        switch (group) {
            case kBassControl: qvdsp_bc_enable(q, on); break;
            case kRoomCorrection: qvdsp_drc_enable(q, on); break;
            default: qvdsp_sub_sampling_enable(q, on); break;
        }
    }
};

std::vector<std::unique_ptr<Instance>> instances;

void add(const std::string& name, qvdsp_config config, std::vector<int32_t> inputs, std::vector<int32_t> outputs,
         int32_t rate, std::vector<int> groups) {
    auto instance = std::make_unique<Instance>();
    instance->name = name;
    instance->config = config;
    instance->inputs = std::move(inputs);
    instance->outputs = std::move(outputs);
    instance->rate = rate;
    instance->groups = std::move(groups);
    instance->build();
    instances.push_back(std::move(instance));
}

qvdsp_config baseConfig(qvdsp_live_topology topology, int32_t lanes) {
    qvdsp_config c = *qvdsp_default_config();
    c.live_topology = topology;
    c.num_lanes = lanes;
    c.drc_bypass_processor_enabled = false;
    c.bass_control_topology = QVDSP_BASS_CONTROL_NONE;
    c.input_eq_num_sos = 0;
    c.dsp_gain = 1.0f;
    c.output_clamping_enabled = true;
    c.use_reframer = false;
    c.delay_gain_enabled = false;
    c.input_delay_gain_enabled = false;
    if (topology == QVDSP_LIVE_TOPOLOGY_MRFIR) c.topology_details.mrfir.resampler_type = QVDSP_RESAMPLER_IIR;
    return c;
}

// Writes the whole blob in chunks, playing a block while the lane is not ready. A fade
// takes a few blocks; a lane still not ready after 500 is wedged.
qvdsp_status feedAll(Instance& r, qvdsp_filter_loader* loader, const std::vector<uint8_t>& blob, uint64_t chunk) {
    uint64_t done = 0;
    qvdsp_status st = QVDSP_LOAD_MORE;
    int waited = 0;
    for (int guard = 0; guard < 100000 && waited < 500; ++guard) {
        const uint64_t n = std::min<uint64_t>(chunk, blob.size() - done);
        uint64_t consumed = 0;
        st = qvdsp_filter_loader_write(loader, n ? blob.data() + done : nullptr, n, &consumed);
        done += consumed;
        if (st == QVDSP_LOAD_NOT_READY) {
            r.block(0.0f);
            ++waited;
            continue;
        }
        if (st != QVDSP_LOAD_MORE || (done == blob.size() && consumed == 0)) break;
    }
    return st;
}

void validLoadPlays(Instance& r, int group) {
    qvdsp_filter_loader* loader = nullptr;
    const qvdsp_status open = r.open(group, &loader, r.valid[group].size());
    if (open != QVDSP_SUCCESS)
        broken(r.name + ": a valid load into group " + std::to_string(group) + " cannot open: " + std::to_string(open));
    const qvdsp_status st = feedAll(r, loader, r.valid[group], 4096);
    if (st != QVDSP_READY_TO_COMMIT) {
        qvdsp_filter_loader_cancel(loader);
        broken(r.name + ": a valid load into group " + std::to_string(group) + " ends in " + std::to_string(st));
    }
    const qvdsp_status commit = qvdsp_filter_loader_commit(loader);
    if (commit != QVDSP_SUCCESS)
        broken(r.name + ": a valid load into group " + std::to_string(group) + " does not commit: " +
               std::to_string(commit));
    r.enable(group, true);
    for (int b = 0; b < 8; ++b) r.block(b % 2 ? 0.5f : 0.0f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qvdsp_lib_params p{};
    p.cache_bank = 2;
    if (qvdsp_lib_init(&p) != QVDSP_SUCCESS) broken("library set-up");
    const std::vector<int32_t> stereo = {0, 1};
    for (int32_t lanes : {1, 2}) {
        const std::string l = std::to_string(lanes);
        add("FIIR x" + l, baseConfig(QVDSP_LIVE_TOPOLOGY_FIIR, lanes), stereo, stereo, 48000, {kRoomCorrection});
        add("DRFIR x" + l, baseConfig(QVDSP_LIVE_TOPOLOGY_DRFIR, lanes), stereo, stereo, 48000, {kRoomCorrection});
        add("MRFIR x" + l, baseConfig(QVDSP_LIVE_TOPOLOGY_MRFIR, lanes), stereo, stereo, 48000, {kRoomCorrection});
        qvdsp_config bass = baseConfig(QVDSP_LIVE_TOPOLOGY_FIIR, lanes);
        bass.bass_control_topology = QVDSP_BASS_CONTROL_IIR;
        add("bass control x" + l, bass, {0, 0, QVDSP_LFE_GROUP}, {0, 1, QVDSP_SUBWOOFER_OUTPUT}, 48000,
            {kBassControl, kRoomCorrection});
        add("sub-sampler x" + l, baseConfig(QVDSP_LIVE_TOPOLOGY_FIIR, lanes), stereo, stereo, 96000,
            {kSubSampler, kRoomCorrection});
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input input(data, size);
    Instance& r = *instances[input.byte() % instances.size()];
    const int group = r.groups[input.byte() % r.groups.size()];
    const std::string text = input.bytes(input.u16());
    const std::vector<uint8_t> blob(text.begin(), text.end());

    qvdsp_filter_loader* loader = nullptr;
    uint64_t done = 0;
    for (int steps = 0; input.left() > 0 && steps < 64; ++steps) {
        switch (input.byte() % 6) {
            case 0:
            {
                // Also while a load is open: a second open is a call order a peer can make.
                qvdsp_filter_loader* opened = nullptr;
                if (r.open(group, &opened, blob.size()) == QVDSP_SUCCESS && opened != nullptr) {
                    loader = opened;
                    done = 0;
                }
                break;
            }
            case 1: {
                const uint64_t chunk = std::min<uint64_t>(input.u16() + 1u, blob.size() - done);
                if (loader != nullptr) {
                    uint64_t consumed = 0;
                    const qvdsp_status st = qvdsp_filter_loader_write(loader, chunk ? blob.data() + done : nullptr,
                                                                      chunk, &consumed);
                    expect(consumed <= chunk, r.name + ": a write took more bytes than it was given");
                    done += consumed;
                    if (st == QVDSP_LOAD_NOT_READY) r.block(0.0f);
                }
                break;
            }
            case 2: {
                const int blocks = 1 + input.byte() % 8;
                for (int b = 0; b < blocks; ++b) r.block(b % 2 ? 0.25f : 0.0f);
                break;
            }
            case 3:
                if (loader != nullptr && qvdsp_filter_loader_commit(loader) == QVDSP_SUCCESS) loader = nullptr;
                break;
            case 4:
                if (loader != nullptr) {
                    qvdsp_filter_loader_cancel(loader);
                    loader = nullptr;
                }
                break;
            default:
                r.enable(group, input.byte() & 1);
                break;
        }
    }
    if (loader != nullptr) qvdsp_filter_loader_cancel(loader);
    r.block(0.0f);
    validLoadPlays(r, group);
    return 0;
}
