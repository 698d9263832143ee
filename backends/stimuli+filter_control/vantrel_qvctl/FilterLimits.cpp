#include "vantrel_qvctl/FilterLimits.h"

#include <cstring>

#include "qvdsp_rt/filter_writer.h"

namespace qvctl {

namespace {

constexpr const char* kDaemonFile = "vantrel_qvctl.json";

// Reads the blob's 32-bit words in order; reading past the end sets `short_`.
class Words {
public:
    explicit Words(const std::vector<uint8_t>& blob) : blob_(blob) {}
    uint32_t next() {
        if (offset_ + 4 > blob_.size()) {
            short_ = true;
            offset_ = blob_.size();
            return 0;
        }
        uint32_t v;
        std::memcpy(&v, blob_.data() + offset_, sizeof v);
        offset_ += 4;
        return v;
    }
    void skip(uint64_t words) {
        const uint64_t bytes = 4 * words;
        if (bytes > blob_.size() - offset_) {
            short_ = true;
            offset_ = blob_.size();
        } else {
            offset_ += static_cast<size_t>(bytes);
        }
    }
    bool tooShort() const { return short_; }

private:
    const std::vector<uint8_t>& blob_;
    size_t offset_ = 0;
    bool short_ = false;
};

std::string configured(const std::string& key, int32_t limit) {
    return std::to_string(limit) + " (\"" + key + "\" in " + kDaemonFile + ")";
}

std::string fiirRefusal(Words& w, uint32_t cells, const qvdsp_config& config, int32_t numOutputs) {
    const auto& limits = config.topology_details.fiir;
    if (numOutputs > 0 && cells > static_cast<uint32_t>(numOutputs))
        return "Filter has " + std::to_string(cells) + " channels, the FIIR topology takes " +
               std::to_string(numOutputs) + ", one per output (\"speakerInfo\" in vantrel.json)";
    for (uint32_t i = 0; i < cells; ++i) {
        const uint32_t channel = w.next();
        const uint32_t taps = w.next();
        const uint32_t sections = w.next();
        if (w.tooShort()) return std::string();
        if (taps > static_cast<uint32_t>(limits.max_num_fir_taps))
            return "Filter too long for the FIIR topology: channel " + std::to_string(channel) + " has " +
                   std::to_string(taps) + " FIR taps, the runtime takes at most " +
                   configured("topology_details.fiir.max_num_fir_taps", limits.max_num_fir_taps);
        if (sections > static_cast<uint32_t>(limits.max_num_iir_sections))
            return "Filter too long for the FIIR topology: channel " + std::to_string(channel) + " has " +
                   std::to_string(sections) + " IIR sections, the runtime takes at most " +
                   configured("topology_details.fiir.max_num_iir_sections", limits.max_num_iir_sections);
        w.skip(uint64_t{taps} + 4 * uint64_t{sections});
    }
    return std::string();
}

std::string drfirRefusal(Words& w, uint32_t cells, const qvdsp_config& config) {
    const auto& limits = config.topology_details.drfir;
    uint32_t lowCells = 0;
    for (uint32_t i = 0; i < cells; ++i) {
        const uint32_t cell = w.next();
        const uint32_t input = w.next();
        const uint32_t output = w.next();
        (void)w.next();  // the high band's delay
        const uint32_t low = w.next();
        const uint32_t high = w.next();
        if (w.tooShort()) return std::string();
        const std::string where = "cell " + std::to_string(cell) + " (input " + std::to_string(input) + ", output " +
                                  std::to_string(output) + ")";
        if (low > static_cast<uint32_t>(limits.max_num_fir_taps_low))
            return "Filter too long for the DRFIR topology: " + where + " has " + std::to_string(low) +
                   " low-band taps, the runtime takes at most " +
                   configured("topology_details.drfir.max_num_fir_taps_low", limits.max_num_fir_taps_low);
        if (high > static_cast<uint32_t>(limits.max_num_fir_taps_high))
            return "Filter too long for the DRFIR topology: " + where + " has " + std::to_string(high) +
                   " high-band taps, the runtime takes at most " +
                   configured("topology_details.drfir.max_num_fir_taps_high", limits.max_num_fir_taps_high);
        if (low > 0) ++lowCells;
        w.skip(uint64_t{low} + uint64_t{high});
    }
    if (limits.max_num_cells_low > 0 && lowCells > static_cast<uint32_t>(limits.max_num_cells_low))
        return "Filter too large for the DRFIR topology: " + std::to_string(lowCells) +
               " low-band cells, the runtime takes at most " +
               configured("topology_details.drfir.max_num_cells_low", limits.max_num_cells_low);
    return std::string();
}

}  // namespace

std::string filterLimitRefusal(const std::vector<uint8_t>& blob, const qvdsp_config& config, int32_t numOutputs) {
    Words w(blob);
    (void)w.next();  // version
    const uint32_t type = w.next();
    (void)w.next();  // latency
    const uint32_t cells = w.next();
    if (w.tooShort()) return std::string();
    switch (type) {
        case QVDSP_BLOB_FIIR:
            return fiirRefusal(w, cells, config, numOutputs);
        case QVDSP_BLOB_DRFIR:
            return drfirRefusal(w, cells, config);
        default:
            return std::string();
    }
}

}  // namespace qvctl
