/*
 * Turns a protobuf filter slot into the flat blob the qvdsp_rt loader reads, for one sample rate.
 * A writing function runs twice over the same slot: first against an allocator that measures, then
 * against an arena of the measured size, whose region 2 is copied out as the result. The writer
 * must therefore make the same appends in both runs, so it works from the slot, options, rate and
 * latency and keeps no state between runs. Bass management and live filters have separate writers,
 * and the live one branches again on the filter type. Bad input and failed appends end in
 * exceptions, which the pass objects survive by releasing their allocators in their destructors.
 */
#include "common/FilterConverter.h"

#include <algorithm>
#include <map>

#include "qvdsp_rt/filter_writer.h"

namespace filter {
namespace qvdsp_rt {

namespace ep = oxi::endpoint;

namespace {

// Both passes append every item to persistent region 2; the blob is that region.
constexpr int32_t kBlobRegion = 2;

// Owns the measuring allocator. finish() has to run before the region sizes are read or an arena
// is built from it, and the flag lets the destructor call it again without finishing twice, so an
// exception thrown by a writer still ends the pass.
struct SizingPass {
  nxdsp_sizing_allocator allocator;
  bool finished = false;
  SizingPass() {
    if (nxdsp_sizing_allocator_init(&allocator, 4) != 0) throw std::runtime_error("cannot set up the blob sizing pass");
  }
  void finish() {
    if (!finished) nxdsp_sizing_allocator_finish(&allocator);
    finished = true;
  }
  ~SizingPass() { finish(); }
};

// Owns the real memory, laid out from a finished sizing pass. Pointers into its regions die with
// this object, so the blob must be copied out before it leaves scope.
struct ArenaPass {
  nxdsp_arena_allocator allocator;
  explicit ArenaPass(const nxdsp_sizing_allocator& sizing) {
    if (nxdsp_arena_allocator_init(&sizing, &allocator) != 0)
      throw std::runtime_error("out of memory for the filter blob");
  }
  ~ArenaPass() { nxdsp_arena_allocator_release(&allocator); }
};

// Turns a writer library status into an exception; 0 is success, and any other value ends the
// whole conversion with the status in the message.
void check(int32_t status, const char* what) {
  if (status != 0) throw std::runtime_error(std::string(what) + " (status " + std::to_string(status) + ")");
}

int32_t count(int n) { return static_cast<int32_t>(n); }

// Flattens the biquads to five floats each in the order a1, a2, b0, b1, b2, so two biquads give
// ten floats. Callers pass the number of biquads, not of floats, next to this array.
std::vector<float> biquads5(const ep::IIR& iir) {
  std::vector<float> out;
  out.reserve(static_cast<size_t>(iir.biquads_size()) * 5);
  for (const ep::Biquad& b : iir.biquads()) out.insert(out.end(), {b.a1(), b.a2(), b.b0(), b.b1(), b.b2()});
  return out;
}

// Points straight into the message's own storage, with no copy: the slot must stay alive and
// unchanged while the pointer is in use. The length travels separately.
const float* taps(const ep::FIR& fir) { return fir.fir_taps().data(); }

// Keys in ascending order: protobuf's map order is unspecified.
std::vector<int32_t> sectionKeys(const ep::FilterSlot& slot) {
  std::vector<int32_t> keys;
  keys.reserve(slot.sections_size());
  for (const auto& entry : slot.sections()) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The rate must match a key exactly; asking for 44100 when the section holds just 48000 throws
// rather than picking a neighbour. The reference points into the section.
const ep::FilterMatrix& matrixFor(const ep::FilterSection& section, int32_t rate) {
  auto it = section.rates().find(rate);
  if (it == section.rates().end()) throw SampleRateNotFoundException(rate);
  return it->second;
}

// Walks the sections by key from 0 upwards, so the keys must run without a gap: three sections
// keyed 0, 1 and 3 fail at 2. Sections of another disposition are skipped but still have to be
// there. Options and latency play no part.
WriterResult writeBassControl(nxdsp_allocator* a, const ep::FilterSlot& slot, const void*, int32_t rate, int32_t) {
  if (!hasSectionWithDisposition(slot, ep::SECTION_DISPOSITION_BASS_MANAGEMENT))
    throw std::runtime_error("filter doesn't have bass control data");
  check(qvdsp_filter_writer_bc_header(a, 5), "Error adding bass control header");

  const int32_t numSections = count(slot.sections_size());
  int32_t first = -1;
  int32_t numInputs = 0;
  int32_t numOutputs = 0;
  for (int32_t k = 0; k < numSections; ++k) {
    auto found = slot.sections().find(k);
    if (found == slot.sections().end())
      throw std::runtime_error("filter has no section " + std::to_string(k) + " of " + std::to_string(numSections));
    const ep::FilterSection& section = found->second;
    if (section.disposition() != ep::SECTION_DISPOSITION_BASS_MANAGEMENT) continue;
    if (first < 0) first = k;
    const ep::FilterMatrix& matrix = matrixFor(section, rate);
    const int32_t numCells = count(matrix.cells_size());
    // The section header carries the cell count, so it is written before the cells. Rejecting
    // other filter types here is also what lets the cell loop treat everything that isn't IIR as
    // delay and gain.
    switch (section.filter_type()) {
      case ep::IIR_FILTER:
        if (qvdsp_filter_writer_bc_section(a, QVDSP_BC_KIND_IIR, static_cast<uint32_t>(k), numCells) != 0)
          throw std::runtime_error("Error adding IIR section header");
        break;
      case ep::DELAYGAIN_FILTER:
        if (qvdsp_filter_writer_bc_section(a, QVDSP_BC_KIND_DELAY_GAIN, static_cast<uint32_t>(k), numCells) != 0)
          throw std::runtime_error("Error adding DG section header");
        break;
      default:
        throw std::runtime_error("Unknown filter type " + std::to_string(static_cast<int>(section.filter_type())));
    }
    for (int32_t i = 0; i < numCells; ++i) {
      const ep::FilterCell& cell = matrix.cells(i);
      const auto in = static_cast<uint32_t>(cell.input_idx());
      const auto out = static_cast<uint32_t>(cell.output_idx());
      if (section.filter_type() == ep::IIR_FILTER) {
        const std::vector<float> bq = biquads5(cell.iir());
        check(qvdsp_filter_writer_bc_iir_cell(a, static_cast<uint32_t>(i), in, out, bq.data(),
                                              count(cell.iir().biquads_size())),
              "Error adding IIR cell");
      } else {
        check(qvdsp_filter_writer_bc_dg_cell(a, static_cast<uint32_t>(i), in, out, cell.delay_gain().delay(),
                                             cell.delay_gain().gain()),
              "Error adding DG cell");
      }
    }
    // Inputs come from the first bass-management section, outputs from the one four keys
    // later: the blob's layout fixes those as the sections facing the inputs and outputs.
    if (k == first)
      for (const ep::FilterCell& cell : matrix.cells()) numInputs = std::max(numInputs, cell.input_idx() + 1);
    // If the first bass-management section has key 1, the outputs are counted from key 5, provided
    // that section is bass management too.
    if (first >= 0 && k == first + 4)
      for (const ep::FilterCell& cell : matrix.cells()) numOutputs = std::max(numOutputs, cell.output_idx() + 1);
  }
  return WriterResult{numInputs, numOutputs, {}};
}

// Counts are the highest index plus one, not the number of distinct indices: a single cell at
// input 5 gives six inputs.
void raiseCounts(const ep::FilterCell& cell, int32_t& numInputs, int32_t& numOutputs) {
  numInputs = std::max(numInputs, cell.input_idx() + 1);
  numOutputs = std::max(numOutputs, cell.output_idx() + 1);
}

// Two inputs and six outputs allow at most two full-rate cells. The counts are final just after
// the last cell, so callers check at the end, when the cells have already been appended; the throw
// then discards the pass.
void checkFullRate(int32_t fullRateCells, int32_t numInputs, int32_t numOutputs) {
  if (fullRateCells > std::min(numInputs, numOutputs)) throw std::runtime_error("Too many full rate cells");
}

// Writes the single-matrix kinds. Anything but FIIR is handled as DRFIR, so the caller must pass
// one of those two. The extra list names the output of each FIIR cell, but for DRFIR just the
// outputs of cells that have both high and low taps.
WriterResult writeCellPass(nxdsp_allocator* a, const ep::FilterMatrix& matrix, ep::FilterType type, int32_t latency) {
  qvdsp_filter_writer w;
  const uint32_t blobType = type == ep::FIIR_FILTER ? QVDSP_BLOB_FIIR : QVDSP_BLOB_DRFIR;
  check(qvdsp_filter_writer_open_rc(a, &w, blobType, static_cast<uint32_t>(latency), count(matrix.cells_size())),
        "Error opening room-correction blob");
  int32_t numInputs = 0;
  int32_t numOutputs = 0;
  int32_t fullRateCells = 0;
  std::vector<int32_t> extra;
  for (int32_t i = 0; i < count(matrix.cells_size()); ++i) {
    const ep::FilterCell& cell = matrix.cells(i);
    raiseCounts(cell, numInputs, numOutputs);
    if (type == ep::FIIR_FILTER) {
      // The FIIR cell call below takes one channel index, so a cell whose input and output differ
      // could not be expressed.
      if (cell.input_idx() != cell.output_idx())
        throw std::runtime_error("off diagonal element not supported for FIIR");
      const ep::FIIR& fiir = cell.fiir();
      if (fiir.fir().fir_taps_size() == 0 || fiir.iir().biquads_size() == 0)
        throw std::runtime_error("FIIR empty coeffs");
      extra.push_back(cell.output_idx());
      // The parallel sections carry no b2.
      std::vector<float> sections;
      sections.reserve(static_cast<size_t>(fiir.iir().biquads_size()) * 4);
      // Four floats per biquad here, against five in biquads5(): three biquads fill twelve floats,
      // while the count passed on is still three.
      for (const ep::Biquad& b : fiir.iir().biquads()) sections.insert(sections.end(), {b.a1(), b.a2(), b.b0(), b.b1()});
      check(qvdsp_filter_writer_fiir_cell(&w, static_cast<uint32_t>(cell.input_idx()), taps(fiir.fir()),
                                          count(fiir.fir().fir_taps_size()), sections.data(),
                                          count(fiir.iir().biquads_size())),
            "Error adding FIIR cell");
    } else {
      const ep::DRFIR& drfir = cell.drfir();
      // A cell with taps in one band alone is still written below; it just doesn't count towards
      // the full-rate limit.
      if (drfir.fir_hi().fir_taps_size() > 0 && drfir.fir_lo().fir_taps_size() > 0) {
        extra.push_back(cell.output_idx());
        ++fullRateCells;
      }
      check(qvdsp_filter_writer_drfir_cell(&w, static_cast<uint32_t>(i), static_cast<uint32_t>(cell.input_idx()),
                                           static_cast<uint32_t>(cell.output_idx()), drfir.delay_hi(),
                                           taps(drfir.fir_lo()), count(drfir.fir_lo().fir_taps_size()),
                                           taps(drfir.fir_hi()), count(drfir.fir_hi().fir_taps_size())),
            "Error adding DRFIR cell");
    }
  }
  checkFullRate(fullRateCells, numInputs, numOutputs);
  return WriterResult{numInputs, numOutputs, std::move(extra)};
}

// Gathers one layer across the matrix cells. The map fixes the order in which cells are written,
// by input and then output, and a repeated pair keeps the later cell's taps. The FIR pointers
// refer into the slot, which must outlive the record.
struct LayerRecord {
  int32_t variant = 0;
  int32_t flag = 0;
  int32_t delay = 0;
  std::map<std::pair<int32_t, int32_t>, const ep::FIR*> cells;  // (input, output)
};

// Writes the resample parts first and the layers after them, following the counts given when the
// blob is opened. The message stores layers inside cells but the blob wants cells inside layers,
// so the cells are regrouped in between.
WriterResult writeMultiRate(nxdsp_allocator* a, const ep::FilterSlot& slot, const ep::FilterMatrix& matrix,
                            const ShortFloatSettings* settings, int32_t latency) {
  if (slot.common_size() == 0) throw std::runtime_error("No resample parts in filter");
  if (matrix.cells_size() == 0) throw std::runtime_error("MRFIR matrix has no cells");
  // The first cell sets the layer count for the whole matrix. A first cell without MRFIR data
  // reads as protobuf's empty default and so fails the zero check below.
  const int32_t numLayers = count(matrix.cells(0).mrfir().layers_size());
  if (numLayers == 0) throw std::runtime_error("MRFIR has no layers");

  qvdsp_filter_writer w;
  check(qvdsp_filter_writer_open_mrfir(a, &w, static_cast<uint32_t>(latency), static_cast<uint32_t>(slot.common_size()),
                                       static_cast<uint32_t>(numLayers)),
        "Error opening MRFIR blob");

  for (int32_t e = 0; e < count(slot.common_size()); ++e) {
    const ep::ResampleCoeffsCommon& resample = slot.common(e).resample();
    const bool iir = resample.type() == ep::RESAMPLE_TYPE_IIR;
    // The header counts every entry as a factor, so an entry that writes none would leave
    // the loader waiting for it.
    if (!iir && resample.type() != ep::RESAMPLE_TYPE_FIR)
      throw std::runtime_error("resample part " + std::to_string(e) + " is neither IIR nor FIR");
    // The part's overall factor is the product of its stages: stages of 2 and 3 give 6, and a part
    // without stages gives 1.
    int64_t factor = 1;
    for (const ep::ResampleStage& stage : resample.stages()) factor *= stage.factor();
    check(qvdsp_filter_writer_mrfir_factor(&w, static_cast<uint32_t>(factor), iir ? 1u : 0u,
                                           count(resample.stages_size())),
          "Error adding resample factor");
    for (int32_t j = 0; j < count(resample.stages_size()); ++j) {
      const ep::ResampleStage& stage = resample.stages(j);
      if (iir) {
        // Reading a oneof member that isn't set yields an empty message, so without this test a
        // stage of the other kind would be written with no coefficients.
        if (stage.coeffs_case() != ep::ResampleStage::kIir) throw std::runtime_error("Inconsistent stage type");
        const std::vector<float> bq = biquads5(stage.iir());
        check(qvdsp_filter_writer_mrfir_iir_stage(&w, static_cast<uint32_t>(j), static_cast<uint32_t>(stage.factor()),
                                                  bq.data(), count(stage.iir().biquads_size())),
              "Error adding resample stage");
      } else {
        if (stage.coeffs_case() != ep::ResampleStage::kFir) throw std::runtime_error("Inconsistent stage type");
        check(qvdsp_filter_writer_mrfir_fir_stage(&w, static_cast<uint32_t>(j), static_cast<uint32_t>(stage.factor()),
                                                  taps(stage.fir()), count(stage.fir().fir_taps_size())),
              "Error adding resample stage");
      }
    }
  }

  std::vector<LayerRecord> layers(static_cast<size_t>(numLayers));
  int32_t numInputs = 0;
  int32_t numOutputs = 0;
  int32_t fullRateCells = 0;
  std::vector<int32_t> extra;
  for (const ep::FilterCell& cell : matrix.cells()) {
    raiseCounts(cell, numInputs, numOutputs);
    if (!cell.has_mrfir() || !cell.mrfir().has_info()) throw std::runtime_error("MRFIR lacks info object");
    const ep::MRFIR& mrfir = cell.mrfir();
    const ep::MRFIRInfo& info = mrfir.info();
    if (info.layers_size() == 0) throw std::runtime_error("MRFIRInfo lacks layers information");
    // The layer index goes into the layers vector and into info.layers(), so this bound and the
    // next keep both accesses in range.
    if (mrfir.layers_size() > numLayers)
      throw std::runtime_error("MRFIR cell has more layers than the first cell");
    if (mrfir.layers_size() > info.layers_size())
      throw std::runtime_error("MRFIR cell has more layers than its info describes");
    bool everyLayer = true;
    for (int32_t j = 0; j < count(mrfir.layers_size()); ++j) {
      LayerRecord& record = layers[static_cast<size_t>(j)];
      // The variant is taken from any cell that reaches this layer, even one without taps there,
      // whereas flag and delay come just from cells with taps. Where cells disagree, the last one
      // wins.
      record.variant = info.variant();
      const ep::MRFIRLayer& layer = mrfir.layers(j);
      // An empty layer leaves the cell out of that layer but not out of the others: with taps in
      // layers 0 and 2 and none in 1, the cell is written twice, its output is listed in the extra
      // data, and it is not counted as full rate.
      if (layer.fir().fir_taps_size() == 0) {
        everyLayer = false;
        continue;
      }
      record.flag = info.layers(j).resample_info_variant();
      record.delay = layer.bulk_delay();
      record.cells[{cell.input_idx(), cell.output_idx()}] = &layer.fir();
      if (j == 0) extra.push_back(cell.output_idx());
    }
    if (everyLayer) ++fullRateCells;
  }

  for (int32_t j = 0; j < numLayers; ++j) {
    const LayerRecord& record = layers[static_cast<size_t>(j)];
    if (record.cells.empty()) throw std::runtime_error("MRFIR layer " + std::to_string(j) + " has no taps");
    check(qvdsp_filter_writer_mrfir_layer(&w, static_cast<uint32_t>(j), record.flag, record.delay,
                                          count(static_cast<int>(record.cells.size()))),
          "Error adding MRFIR layer");
    // The alternative tap format is limited to the last layer, and needs settings with a non-zero
    // format whose variant list contains this layer's variant.
    const bool packLayer = j == numLayers - 1 && settings != nullptr && settings->format != 0 &&
                           std::find(settings->variants.begin(), settings->variants.end(), record.variant) !=
                               settings->variants.end();
    uint32_t k = 0;
    for (const auto& entry : record.cells) {
      const int32_t in = entry.first.first;
      const int32_t out = entry.first.second;
      // Diagonal cells keep format 0 even in a packed layer: input 0 to output 1 gets the
      // settings' format, input 0 to output 0 does not.
      const uint32_t format = packLayer && in != out ? static_cast<uint32_t>(settings->format) : 0u;
      check(qvdsp_filter_writer_mrfir_cell(&w, k++, static_cast<uint32_t>(in), static_cast<uint32_t>(out), 0, format,
                                           taps(*entry.second), count(entry.second->fir_taps_size())),
            "Error adding MRFIR cell");
    }
  }
  checkFullRate(fullRateCells, numInputs, numOutputs);
  return WriterResult{numInputs, numOutputs, std::move(extra)};
}

// Where several sections are LIVE, the one with the lowest key is used and the rest are ignored;
// sorting the keys makes that choice the same in both passes.
WriterResult writeLive(nxdsp_allocator* a, const ep::FilterSlot& slot, const void* options, int32_t rate,
                       int32_t latency) {
  const ep::FilterSection* live = nullptr;
  for (int32_t key : sectionKeys(slot)) {
    const ep::FilterSection& section = slot.sections().at(key);
    if (section.disposition() == ep::SECTION_DISPOSITION_LIVE) {
      live = &section;
      break;
    }
  }
  if (live == nullptr) throw std::runtime_error("No LIVE section in filter");
  const ep::FilterMatrix& matrix = matrixFor(*live, rate);
  switch (live->filter_type()) {
    case ep::FIIR_FILTER:
    case ep::DUAL_RATE_FILTER:
      return writeCellPass(a, matrix, live->filter_type(), latency);
    case ep::MULTI_RATE_FILTER:
      // The untyped options are cast back here, so a caller of runConverter() that uses this
      // writer must pass a ShortFloatSettings or null. Null leaves the taps in format 0.
      return writeMultiRate(a, slot, matrix, static_cast<const ShortFloatSettings*>(options), latency);
    default:
      throw std::runtime_error("filter type not supported atm");
  }
}

}  // namespace

SampleRateNotFoundException::SampleRateNotFoundException(int32_t rate)
    : std::runtime_error("sample rate not found: " + std::to_string(rate)) {}

bool hasSectionWithDisposition(const ep::FilterSlot& slot, ep::SectionDisposition disposition) {
  for (const auto& entry : slot.sections())
    if (entry.second.disposition() == disposition) return true;
  return false;
}

// Looks at the section with the lowest key alone, so a rate missing from another section still
// appears. Rates 48000, 0 and 44100 come back as 44100, 48000, with 0 in front when withZeroRate
// is set. A slot without sections gives an empty list.
std::vector<int32_t> getSampleRates(const ep::FilterSlot& slot, bool withZeroRate) {
  std::vector<int32_t> rates;
  if (slot.sections_size() == 0) return rates;
  const ep::FilterSection& first = slot.sections().at(sectionKeys(slot).front());
  for (const auto& entry : first.rates())
    if (entry.first != 0 || withZeroRate) rates.push_back(entry.first);
  std::sort(rates.begin(), rates.end());
  return rates;
}

// Pairs are gain in dB, then delay in ms, in the order the message holds them.
std::vector<std::pair<float, float>> getInputGainDelays(const ep::FilterSlot& slot) {
  std::vector<std::pair<float, float>> out;
  out.reserve(slot.gain_delay_size());
  for (const ep::GainDelay& gd : slot.gain_delay()) out.emplace_back(gd.gain_db(), gd.delay_ms());
  return out;
}

std::vector<std::pair<int32_t, float>> getCrossoverInfo(const ep::FilterSlot& slot) {
  std::vector<std::pair<int32_t, float>> out;
  out.reserve(slot.crossover_info_size());
  for (const ep::FilterCrossover& c : slot.crossover_info()) out.emplace_back(c.input_idx(), c.frequency());
  return out;
}

// The order matters: measure, finish, read the size, build the arena, write again. Both passes
// test the allocator afterwards as well, since its state is separate from the exceptions a writer
// throws.
ConvertedFilter runConverter(const ep::FilterSlot& slot, const void* options, int32_t sampleRate, int32_t latency,
                             const WritingFunction& write) {
  SizingPass sizing;
  // This run's counts are dropped; the second run returns the same ones.
  write(&sizing.allocator.base, slot, options, sampleRate, latency);
  if (!nxdsp_allocator_ok(&sizing.allocator.base)) throw std::runtime_error("the filter blob cannot be sized");
  sizing.finish();
  const uint64_t length = nxdsp_sizing_get_region_size(&sizing.allocator, NXDSP_ALLOC_PERSISTENT, kBlobRegion);

  ArenaPass arena(sizing.allocator);
  WriterResult result = write(&arena.allocator.base, slot, options, sampleRate, latency);
  if (!nxdsp_allocator_ok(&arena.allocator.base)) throw std::runtime_error("out of memory for the filter blob");
  const auto* base =
      static_cast<const uint8_t*>(nxdsp_arena_get_region(&arena.allocator, NXDSP_ALLOC_PERSISTENT, kBlobRegion));
  ConvertedFilter converted;
  // Copies the bytes because the arena is released on return. With nothing written the region
  // pointer is not touched and data stays empty.
  if (length > 0) converted.data.assign(base, base + length);
  converted.sampleRate = sampleRate;
  converted.numInputs = std::get<0>(result);
  converted.numOutputs = std::get<1>(result);
  converted.extra = std::move(std::get<2>(result));
  return converted;
}

ConvertedFilter convertBassControlFilter(const ep::FilterSlot& slot, int32_t sampleRate) {
  return runConverter(slot, nullptr, sampleRate, 0, writeBassControl);
}

// settings may be null, and is handed through runConverter() as an untyped pointer that
// writeLive() casts back for multi-rate filters. A rate the live section lacks surfaces as
// SampleRateNotFoundException from the first pass.
ConvertedFilter convertLiveFilter(const ep::FilterSlot& slot, const ShortFloatSettings* settings, int32_t sampleRate,
                                  int32_t latency) {
  return runConverter(slot, settings, sampleRate, latency, writeLive);
}

}  // namespace qvdsp_rt
}  // namespace filter
