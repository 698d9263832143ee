/*
 * Walks the headers of a filter blob, without judging its coefficients, and words a refusal when a
 * count does not fit the runtime's configuration. filterLimitRefusal reads the four leading words
 * and hands the same cursor to the walker for the blob's type, which goes on from there, so each
 * walker must read the words in the blob's exact order. An empty string means that no limit was
 * found exceeded, not that the blob is well formed: one that ends early or has an unknown type can
 * give it too.
 */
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
    // A failed read moves to the end, so every later read fails as well and callers may read a
    // whole header before asking tooShort() once. In a blob of 10 bytes the third call finds 8 + 4
    // > 10 and returns 0. The memcpy works at offsets that are not a multiple of 4, which 16-bit
    // taps can leave behind.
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
    void skip(uint64_t words) { skipBytes(4 * words); }
    // Packed 16-bit tap arrays end where they end: the next header follows without a gap.
    void skipBytes(uint64_t bytes) {
        // Compares with what is left instead of adding to the offset, so a huge count cannot wrap
        // around; the subtraction holds because offset_ never passes the blob's size. Skipping
        // exactly to the end is no error.
        if (bytes > blob_.size() - offset_) {
            short_ = true;
            offset_ = blob_.size();
        } else {
            offset_ += static_cast<size_t>(bytes);
        }
    }
    bool tooShort() const { return short_; }

private:
    // Only a reference: the blob must outlive the walk.
    const std::vector<uint8_t>& blob_;
    size_t offset_ = 0;
    bool short_ = false;
};

std::string configured(const std::string& key, int32_t limit) {
    const char* range = qvdsp_config_range(key.c_str());
    return std::to_string(limit) + " (\"" + key + "\" in " + kDaemonFile + ")" +
           (range != nullptr ? std::string(", the key takes ") + range : std::string());
}

std::string fiirRefusal(Words& w, uint32_t cells, const qvdsp_config& config, int32_t numOutputs) {
    const auto& limits = config.topology_details.fiir;
    // cells is a count, so a blob with exactly numOutputs channels passes; a numOutputs of 0 or
    // less turns the check off.
    if (numOutputs > 0 && cells > static_cast<uint32_t>(numOutputs))
        return "Filter has " + std::to_string(cells) + " channels, the FIIR topology takes " +
               std::to_string(numOutputs) + ", one per output (\"speakerInfo\" in vantrel.json)";
    for (uint32_t i = 0; i < cells; ++i) {
        const uint32_t channel = w.next();
        const uint32_t taps = w.next();
        const uint32_t sections = w.next();
        if (w.tooShort()) return std::string();
        // Tested before the data is skipped, so a count that is too large gets its message even
        // when the blob ends before that data does.
        if (taps > static_cast<uint32_t>(limits.max_num_fir_taps))
            return "Filter too long for the FIIR topology: channel " + std::to_string(channel) + " has " +
                   std::to_string(taps) + " FIR taps, the runtime takes at most " +
                   configured("topology_details.fiir.max_num_fir_taps", limits.max_num_fir_taps);
        if (sections > static_cast<uint32_t>(limits.max_num_iir_sections))
            return "Filter too long for the FIIR topology: channel " + std::to_string(channel) + " has " +
                   std::to_string(sections) + " IIR sections, the runtime takes at most " +
                   configured("topology_details.fiir.max_num_iir_sections", limits.max_num_iir_sections);
        // One word per tap and four per section: 100 taps and 2 sections skip 108 words, 432
        // bytes. Widening to 64 bits first keeps the sum from wrapping. A skip past the end shows
        // at the next channel's tooShort() check.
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
        // Cells without low-band taps do not count towards the limit: low counts of 64, 0 and 32
        // give 2.
        if (low > 0) ++lowCells;
        w.skip(uint64_t{low} + uint64_t{high});
    }
    // Has to wait for the end of the loop, when the number is known; a limit of 0 or less turns
    // the check off.
    if (limits.max_num_cells_low > 0 && lowCells > static_cast<uint32_t>(limits.max_num_cells_low))
        return "Filter too large for the DRFIR topology: " + std::to_string(lowCells) +
               " low-band cells, the runtime takes at most " +
               configured("topology_details.drfir.max_num_cells_low", limits.max_num_cells_low);
    return std::string();
}

std::string mrfirRefusal(Words& w, uint32_t version, const qvdsp_config& config, int32_t numOutputs) {
    const auto& limits = config.topology_details.mrfir;
    const uint32_t factors = w.next();
    const uint32_t layers = w.next();
    if (w.tooShort()) return std::string();
    // An exact match, unlike the tap and cell limits: with 3 configured, a blob of 2 layers is
    // refused as well.
    if (layers != static_cast<uint32_t>(limits.max_num_layers))
        return "Filter does not fit the MRFIR topology: it has " + std::to_string(layers) +
               " layers, the runtime takes exactly " +
               configured("topology_details.mrfir.max_num_layers", limits.max_num_layers);
    // The loader takes at most 3 factors of at most 3 stages; more are left to it, so that
    // a blob of some other form is not walked as this one.
    if (factors > 3) return std::string();
    const bool iirResamplers = limits.resampler_type == QVDSP_RESAMPLER_IIR;
    for (uint32_t f = 0; f < factors; ++f) {
        (void)w.next();  // the factor
        const uint32_t kind = w.next();
        const uint32_t stages = w.next();
        if (w.tooShort() || stages > 3) return std::string();
        const bool iir = kind != 0;  // the loader reads every non-zero kind as IIR
        // Tested before the part's stages are read, since the kind also decides which limit
        // applies to them and how much data is skipped.
        if (iir != iirResamplers)
            return "Filter does not fit the MRFIR topology: resample part " + std::to_string(f) + " has " +
                   (iir ? "IIR" : "FIR") + " stages, the runtime's resamplers are " + (iirResamplers ? "IIR" : "FIR") +
                   " (\"topology_details.mrfir.resampler_type\" " + std::to_string(limits.resampler_type) + " in " +
                   kDaemonFile + ")";
        for (uint32_t s = 0; s < stages; ++s) {
            (void)w.next();  // the stage index
            (void)w.next();  // the stage's factor
            const uint32_t n = w.next();
            if (w.tooShort()) return std::string();
            const std::string where = "stage " + std::to_string(s) + " of resample part " + std::to_string(f);
            if (iir && n > static_cast<uint32_t>(limits.resampler.max_num_iir_sections))
                return "Filter too long for the MRFIR topology: " + where + " has " + std::to_string(n) +
                       " IIR sections, the runtime takes at most " +
                       configured("topology_details.mrfir.resampler.max_num_iir_sections",
                                  limits.resampler.max_num_iir_sections);
            if (!iir && n > static_cast<uint32_t>(limits.resampler.max_num_fir_taps))
                return "Filter too long for the MRFIR topology: " + where + " has " + std::to_string(n) +
                       " FIR taps, the runtime takes at most " +
                       configured("topology_details.mrfir.resampler.max_num_fir_taps",
                                  limits.resampler.max_num_fir_taps);
            // An IIR section takes 5 words here, against 4 in the FIIR walk, and a FIR tap takes
            // 1: n = 4 moves 20 or 4 words on.
            w.skip(uint64_t{n} * (iir ? 5 : 1));
        }
    }
    for (uint32_t l = 0; l < layers; ++l) {
        (void)w.next();  // the layer index
        (void)w.next();  // the layer flag
        (void)w.next();  // the layer's delay
        const uint32_t cells = w.next();
        if (w.tooShort()) return std::string();
        // Holds for each layer by itself, not for their sum: with a limit of 8, two layers of 6
        // cells pass.
        if (limits.max_num_cells_low > 0 && cells > static_cast<uint32_t>(limits.max_num_cells_low))
            return "Filter too large for the MRFIR topology: layer " + std::to_string(l) + " has " +
                   std::to_string(cells) + " cells, the runtime takes at most " +
                   configured("topology_details.mrfir.max_num_cells_low", limits.max_num_cells_low);
        for (uint32_t c = 0; c < cells; ++c) {
            const uint32_t cell = w.next();
            const uint32_t input = w.next();
            const uint32_t output = w.next();
            (void)w.next();  // the cell's delay
            const uint32_t taps = w.next();
            // Read for version 2 alone; taking it from another version would swallow the first
            // word after the header and shift everything that follows.
            const uint32_t format = version == 2 ? w.next() : 0;
            if (w.tooShort()) return std::string();
            const std::string where = "layer " + std::to_string(l) + " cell " + std::to_string(cell) + " (input " +
                                      std::to_string(input) + ", output " + std::to_string(output) + ")";
            // output is an index from 0, hence >= where the FIIR check on a count uses >: with 8
            // outputs, 7 passes and 8 is refused.
            if (numOutputs > 0 && output >= static_cast<uint32_t>(numOutputs))
                return "Filter does not fit the MRFIR topology: " + where + " feeds output " +
                       std::to_string(output) + ", the runtime has " + std::to_string(numOutputs) +
                       " outputs (\"speakerInfo\" in vantrel.json)";
            if (taps > static_cast<uint32_t>(limits.max_num_fir_taps))
                return "Filter too long for the MRFIR topology: " + where + " has " + std::to_string(taps) +
                       " taps, the runtime takes at most " +
                       configured("topology_details.mrfir.max_num_fir_taps", limits.max_num_fir_taps);
            // Counted in bytes because 3 taps of 2 bytes take 6, which is no whole number of
            // words.
            w.skipBytes(uint64_t{taps} * (format != 0 ? 2 : 4));
        }
    }
    return std::string();
}

}  // namespace

std::string filterLimitRefusal(const std::vector<uint8_t>& blob, const qvdsp_config& config, int32_t numOutputs) {
    Words w(blob);
    const uint32_t version = w.next();
    const uint32_t type = w.next();
    (void)w.next();  // latency
    const uint32_t cells = w.next();
    // The leading header is 16 bytes; a shorter blob ends here without a refusal.
    if (w.tooShort()) return std::string();
    switch (type) {
        case QVDSP_BLOB_FIIR:
            return fiirRefusal(w, cells, config, numOutputs);
        case QVDSP_BLOB_DRFIR:
            return drfirRefusal(w, cells, config);
        case QVDSP_BLOB_MRFIR:
            // Gets no cell count, as each layer carries its own, but needs the version, which
            // decides the length of a cell header.
            return mrfirRefusal(w, version, config, numOutputs);
        default:
            return std::string();
    }
}

}  // namespace qvctl
