// Turns a filter slot into the binary blobs the DSP runtime loads, and answers the
// questions a sender of filters asks about a slot (its rates, its gains and delays, its
// crossover points).
//
// Every function is stateless and leaves the slot alone, so calls may run on several
// threads at once as long as nobody changes the slot meanwhile. Every failure is an
// exception (std::runtime_error or SampleRateNotFoundException); only the sub-sampling
// design and conversion log, at DEBUG.
// Where a slot's sections map is consulted for "the first" section, the lowest section
// key counts as first, so answers do not depend on the map's internal order.
//
// Each blob is built in two passes of the same writing function: a sizing pass that
// measures the exact blob length, then an arena pass that writes into one block of that
// length. Every writer status is checked: a refused item fails the conversion instead of
// leaving a blob the runtime loader would reject.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "nxdsp/allocator.h"
#include "qvdsp_rt/qvdsp.h"
#include "oxi/endpoint/filter_slot.pb.h"

namespace filter {
namespace qvdsp_rt {

struct ConvertedFilter {
  std::vector<uint8_t> data;
  int32_t sampleRate = 0;
  int32_t numInputs = 0;
  int32_t numOutputs = 0;
  std::vector<int32_t> extra;
};

class SampleRateNotFoundException : public std::runtime_error {
 public:
  explicit SampleRateNotFoundException(int32_t rate);
};

// Packing of the cross terms of the last multi-rate layer.
struct ShortFloatSettings {
  int32_t format = 0;             // 0 none, 1 "IEEE", 2 "ADI"
  std::vector<int32_t> variants;  // multi-rate variants packing applies to
};

// What a writing function reports: input count, output count, the extra output list.
using WriterResult = std::tuple<int32_t, int32_t, std::vector<int32_t>>;
// Called with the allocator, the slot, the options (may be null), the rate and the
// latency; must write the same items whatever allocator it gets.
using WritingFunction = std::function<WriterResult(nxdsp_allocator*, const oxi::endpoint::FilterSlot&,
                                                   const void*, int32_t, int32_t)>;

bool hasSectionWithDisposition(const oxi::endpoint::FilterSlot& slot, oxi::endpoint::SectionDisposition disposition);
std::vector<int32_t> getSampleRates(const oxi::endpoint::FilterSlot& slot, bool withZeroRate = false);
// (gain in dB, delay in ms), one per gain_delay entry in list order.
std::vector<std::pair<float, float>> getInputGainDelays(const oxi::endpoint::FilterSlot& slot);
// (input index, frequency), one per crossover_info entry in list order.
std::vector<std::pair<int32_t, float>> getCrossoverInfo(const oxi::endpoint::FilterSlot& slot);

ConvertedFilter runConverter(const oxi::endpoint::FilterSlot& slot, const void* options, int32_t sampleRate,
                             int32_t latency, const WritingFunction& write);

ConvertedFilter convertBassControlFilter(const oxi::endpoint::FilterSlot& slot, int32_t sampleRate);
ConvertedFilter convertLiveFilter(const oxi::endpoint::FilterSlot& slot, const ShortFloatSettings* settings,
                                  int32_t sampleRate, int32_t latency);

// The slot's sub-sampling section: for each factor (2 or 4) one matrix of high-pass-path
// FIRs, one cell per channel that got one (qvdsp_subsamp_band_taps for the limits: half the
// live topology's full-rate taps x factor, 1024 x factor at 2048 taps; `cell_delay` in samples at
// 48000 x factor), designed from the live filter's responses in a private runtime
// instance at 48000. `rates` is keyed by the factor, and every factor designed has its
// matrix, without cells where no channel has level near the base Nyquist frequency (a
// silent filter there): such a channel has no band, and a matrix without cells says the
// filter has none, where a missing one says nothing was designed. Sections stored before
// left such a factor out. The runtime library must have been initialised (qvdsp_lib_init)
// in this process. Logs failed channels at DEBUG.
// The validation instance runs with `limits`, the topology limits of the runtime that
// plays the slot (its tap counts, cells, delays and layers), so that every filter that
// runtime takes is designable; without them (null, or the first form) it runs with the
// runtime's default configuration.
oxi::endpoint::FilterSection getSubSamplingFilters(const oxi::endpoint::FilterSlot& slot,
                                                   const std::vector<int>& factors);
oxi::endpoint::FilterSection getSubSamplingFilters(const oxi::endpoint::FilterSlot& slot,
                                                   const std::vector<int>& factors,
                                                   const qvdsp_topology_details* limits);
// Whether a stored section is what getSubSamplingFilters designs for the slot and limits
// today, as far as its form tells: every cell as long as the band cut for those limits. A
// section of an earlier design (its cells 16 x factor taps) or of other limits is not, and
// is designed again by its users.
bool subSamplingSectionIsCurrent(const oxi::endpoint::FilterSlot& slot, const oxi::endpoint::FilterSection& section,
                                 const qvdsp_topology_details* limits);
// The sub-sampler blob of one factor of such a section; empty when the section has no
// matrix for the factor. A matrix without cells gives a blob without cells, which empties
// the runtime's band (the band of the filter loaded before does not stay).
std::vector<uint8_t> convertSubSamplingFilter(const oxi::endpoint::FilterSection& section, int32_t factor);

}  // namespace qvdsp_rt
}  // namespace filter
