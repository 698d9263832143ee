/*
 * Turns filter slots into the binary blobs the runtime loads, and designs the sub-sampling filters
 * that go with a live filter. A conversion runs the same writing code twice: once against an
 * allocator that only measures, then against an arena of the measured size, from which the blob is
 * copied. The writers must therefore make the same calls in both passes. The sub-sampling design
 * converts the live section, loads that blob into a temporary runtime instance, measures it and
 * returns a section that convertSubSamplingFilter turns into one blob per factor. Failures are
 * thrown as exceptions.
 */
#include "common/filterconv/FilterConverter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "common/log/Log.h"
#include "nxdsp/processor.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/qvdsp.h"
#include "qvdsp_rt/subsampler.h"
#include "qvdsp_rt/subsampler_hp.h"

namespace filter {
namespace qvdsp_rt {

namespace ep = oxi::endpoint;

namespace {

// Both passes append every item to persistent region 2; the blob is that region.
constexpr int32_t kBlobRegion = 2;
// A bass-control blob holds the sections 0 to 4, whatever the slot.
constexpr int32_t kBassControlSections = 5;

// The measuring half of a conversion. The pass is finished explicitly before the region size is
// read; the destructor covers the case where a writer throws first. The flag keeps the allocator
// from being finished twice.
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

// The writing half of a conversion, with memory laid out from the finished sizing pass. The
// destructor releases that memory, so the blob has to be copied out while this object lives. If
// the constructor throws, the destructor does not run.
struct ArenaPass {
  nxdsp_arena_allocator allocator;
  explicit ArenaPass(const nxdsp_sizing_allocator& sizing) {
    if (nxdsp_arena_allocator_init(&sizing, &allocator) != 0)
      throw std::runtime_error("out of memory for the filter blob");
  }
  ~ArenaPass() { nxdsp_arena_allocator_release(&allocator); }
};

// Turns a non-zero status into an exception, which abandons the pass at the first writer call that
// fails.
void check(int32_t status, const char* what) {
  if (status != 0) throw std::runtime_error(std::string(what) + " (status " + std::to_string(status) + ")");
}

int32_t count(int n) { return static_cast<int32_t>(n); }

// Five floats per section, in the order the blob records use, so 3 sections give 15 floats. The
// callers pass the number of sections to the writer, not the number of floats.
std::vector<float> biquads5(const ep::IIR& iir) {
  std::vector<float> out;
  out.reserve(static_cast<size_t>(iir.biquads_size()) * 5);
  for (const ep::Biquad& b : iir.biquads()) out.insert(out.end(), {b.a1(), b.a2(), b.b0(), b.b1(), b.b2()});
  return out;
}

// The pointer leads into the message itself: it holds only while the slot is alive and unchanged,
// and must travel with the tap count, since an empty FIR has nothing to read.
const float* taps(const ep::FIR& fir) { return fir.fir_taps().data(); }

// Keys in ascending order: protobuf's map order is unspecified.
std::vector<int32_t> sectionKeys(const ep::FilterSlot& slot) {
  std::vector<int32_t> keys;
  keys.reserve(slot.sections_size());
  for (const auto& entry : slot.sections()) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A cell's channels must be channels of the runtime (it takes at most QVDSP_MAX_CHANNELS
// a side, and its loaders refuse any index beyond). Checked before a count is raised
// from an index, so `index + 1` always fits.
void checkChannels(const ep::FilterCell& cell) {
  const std::pair<const char*, int32_t> indexes[] = {{"input_idx", cell.input_idx()},
                                                     {"output_idx", cell.output_idx()}};
  for (const auto& index : indexes) {
    if (index.second < 0 || index.second >= QVDSP_MAX_CHANNELS)
      throw std::runtime_error(std::string("cell ") + index.first + " " + std::to_string(index.second) +
                               " is outside the runtime's channels 0 to " + std::to_string(QVDSP_MAX_CHANNELS - 1));
  }
}

// Returns a reference into the slot, not a copy. A missing rate has an exception type of its own,
// so a caller can tell it from a malformed filter.
const ep::FilterMatrix& matrixFor(const ep::FilterSection& section, int32_t rate) {
  auto it = section.rates().find(rate);
  if (it == section.rates().end()) throw SampleRateNotFoundException(rate);
  return it->second;
}

// Writes the header, then for each bass-management section a section header followed by its cells,
// in key order. The options and the latency are not used. An exception part way leaves an
// incomplete pass behind, which runConverter never turns into a result.
WriterResult writeBassControl(nxdsp_allocator* a, const ep::FilterSlot& slot, const void*, int32_t rate, int32_t) {
  if (!hasSectionWithDisposition(slot, ep::SECTION_DISPOSITION_BASS_MANAGEMENT))
    throw std::runtime_error("filter doesn't have bass control data");
  check(qvdsp_filter_writer_bc_header(a, kBassControlSections), "Error adding bass control header");
  int32_t written = 0;

  const int32_t numSections = count(slot.sections_size());
  int32_t first = -1;
  int32_t numInputs = 0;
  int32_t numOutputs = 0;
  // Keys are looked up one by one, so they must run from 0 without gaps, whatever the sections'
  // dispositions. A slot with keys 0, 1 and 3 has three entries and fails at key 2.
  for (int32_t k = 0; k < numSections; ++k) {
    auto found = slot.sections().find(k);
    if (found == slot.sections().end())
      throw std::runtime_error("filter has no section " + std::to_string(k) + " of " + std::to_string(numSections));
    const ep::FilterSection& section = found->second;
    if (section.disposition() != ep::SECTION_DISPOSITION_BASS_MANAGEMENT) continue;
    if (first < 0) first = k;
    ++written;
    const ep::FilterMatrix& matrix = matrixFor(section, rate);
    const int32_t numCells = count(matrix.cells_size());
    // Only the section header is written here. The default case throws, so in the cell loop below
    // anything that is not IIR is a delay-gain section.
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
      checkChannels(cell);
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
    // With the first bass-management section at key 0 this is section 4; a highest output index of
    // 7 there makes 8 outputs.
    if (first >= 0 && k == first + 4)
      for (const ep::FilterCell& cell : matrix.cells()) numOutputs = std::max(numOutputs, cell.output_idx() + 1);
  }
  // The header promises the five sections; a blob with fewer ends before its loader
  // and the blob reader expect, so it is refused here instead of written.
  if (written != kBassControlSections)
    throw std::runtime_error("filter has " + std::to_string(written) + " bass control sections, the blob takes " +
                             std::to_string(kBassControlSections));
  // The list of full-rate outputs stays empty: only live filters supply one.
  return WriterResult{numInputs, numOutputs, {}};
}

// A count is the highest index plus one, not the number of distinct channels: cells on inputs 0
// and 3 alone make 4 inputs.
void raiseCounts(const ep::FilterCell& cell, int32_t& numInputs, int32_t& numOutputs) {
  checkChannels(cell);
  numInputs = std::max(numInputs, cell.input_idx() + 1);
  numOutputs = std::max(numOutputs, cell.output_idx() + 1);
}

// At most one full-rate cell is allowed per input-output pair of channels: 2 inputs and 6 outputs
// allow two. The channel counts are final only after the last cell, so the writers call this at
// the end, and a throw then discards what the pass wrote.
void checkFullRate(int32_t fullRateCells, int32_t numInputs, int32_t numOutputs) {
  if (fullRateCells > std::min(numInputs, numOutputs)) throw std::runtime_error("Too many full rate cells");
}

// Writes both single-matrix formats, FIIR and DRFIR; writeLive passes no other type, so not FIIR
// means DRFIR here. The third part of the result lists, in cell order, the outputs of the cells
// that have a full-rate part. designFactor later pairs entry k of that list with input k, so the
// order of the cells matters.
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
      // The FIIR cell writer takes a single channel index, so a cell leading from one channel to
      // another cannot be expressed in this blob.
      if (cell.input_idx() != cell.output_idx())
        throw std::runtime_error("off diagonal element not supported for FIIR");
      const ep::FIIR& fiir = cell.fiir();
      if (fiir.fir().fir_taps_size() == 0 || fiir.iir().biquads_size() == 0)
        throw std::runtime_error("FIIR empty coeffs");
      extra.push_back(cell.output_idx());
      // The parallel sections carry no b2.
      std::vector<float> sections;
      // Four floats a section, unlike the five of biquads5: 16 sections give 64 floats, and the
      // writer must be told 16.
      sections.reserve(static_cast<size_t>(fiir.iir().biquads_size()) * 4);
      for (const ep::Biquad& b : fiir.iir().biquads()) sections.insert(sections.end(), {b.a1(), b.a2(), b.b0(), b.b1()});
      check(qvdsp_filter_writer_fiir_cell(&w, static_cast<uint32_t>(cell.input_idx()), taps(fiir.fir()),
                                          count(fiir.fir().fir_taps_size()), sections.data(),
                                          count(fiir.iir().biquads_size())),
            "Error adding FIIR cell");
    } else {
      const ep::DRFIR& drfir = cell.drfir();
      // Only a cell with taps in both bands counts as full rate. A cell with one band is still
      // written, but it is neither counted nor listed.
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
  // FIIR cells do not raise the count, so for them it is 0 and the check passes; it limits DRFIR
  // cells.
  checkFullRate(fullRateCells, numInputs, numOutputs);
  return WriterResult{numInputs, numOutputs, std::move(extra)};
}

// Collects one layer across the matrix: the slot keeps layers inside each cell, whereas the blob
// keeps cells inside each layer. The FIR pointers refer to the slot's own messages. The map sorts
// the cells by input, then output, and a later cell with the same channel pair replaces the
// earlier one.
struct LayerRecord {
  int32_t variant = 0;
  int32_t flag = 0;
  int32_t delay = 0;
  std::map<std::pair<int32_t, int32_t>, const ep::FIR*> cells;  // (input, output)
};

WriterResult writeMultiRate(nxdsp_allocator* a, const ep::FilterSlot& slot, const ep::FilterMatrix& matrix,
                            const ShortFloatSettings* settings, int32_t latency) {
  // The three checks come before the writer is opened because the header needs both counts. The
  // first cell sets the number of layers for the whole blob, and cells(0) may be read only once
  // the matrix is known to have cells.
  if (slot.common_size() == 0) throw std::runtime_error("No resample parts in filter");
  if (matrix.cells_size() == 0) throw std::runtime_error("MRFIR matrix has no cells");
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
    // The factors of the stages multiply: stages of 2 and 3 give 6, and an entry without stages
    // gives 1.
    int64_t factor = 1;
    for (const ep::ResampleStage& stage : resample.stages()) factor *= stage.factor();
    check(qvdsp_filter_writer_mrfir_factor(&w, static_cast<uint32_t>(factor), iir ? 1u : 0u,
                                           count(resample.stages_size())),
          "Error adding resample factor");
    for (int32_t j = 0; j < count(resample.stages_size()); ++j) {
      const ep::ResampleStage& stage = resample.stages(j);
      if (iir) {
        // Reading the coefficient kind that is not set would return an empty default message, not
        // an error, so a stage that disagrees with its entry's type is refused before its
        // coefficients are read.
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

  // First pass over the cells: nothing is written yet, the layers are only gathered. The loop
  // after this one writes them out layer by layer.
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
    // These two limits protect the indexing below: j runs into layers, sized from the first cell,
    // and into info.layers, which may be shorter than the cell's own list. A cell with fewer
    // layers than the first one is accepted.
    if (mrfir.layers_size() > numLayers)
      throw std::runtime_error("MRFIR cell has more layers than the first cell");
    if (mrfir.layers_size() > info.layers_size())
      throw std::runtime_error("MRFIR cell has more layers than its info describes");
    bool everyLayer = true;
    for (int32_t j = 0; j < count(mrfir.layers_size()); ++j) {
      LayerRecord& record = layers[static_cast<size_t>(j)];
      // The variant is taken from a cell even when its layer is empty, while the flag and the
      // delay below come only from cells with taps.
      record.variant = info.variant();
      const ep::MRFIRLayer& layer = mrfir.layers(j);
      // A layer without taps is left out of the blob for this cell, and the cell then no longer
      // counts as full rate.
      if (layer.fir().fir_taps_size() == 0) {
        everyLayer = false;
        continue;
      }
      // The blob has one flag and one delay per layer, so among the cells with taps in this layer
      // the last one in matrix order decides for all of them.
      record.flag = info.layers(j).resample_info_variant();
      record.delay = layer.bulk_delay();
      record.cells[{cell.input_idx(), cell.output_idx()}] = &layer.fir();
      // Listing depends on layer 0 alone: a cell with taps in layer 0 but none in layer 1 is
      // listed here, yet not counted in fullRateCells.
      if (j == 0) extra.push_back(cell.output_idx());
    }
    if (everyLayer) ++fullRateCells;
  }

  for (int32_t j = 0; j < numLayers; ++j) {
    const LayerRecord& record = layers[static_cast<size_t>(j)];
    // The header has already promised numLayers layers, so a layer that no cell fills cannot
    // simply be dropped.
    if (record.cells.empty()) throw std::runtime_error("MRFIR layer " + std::to_string(j) + " has no taps");
    check(qvdsp_filter_writer_mrfir_layer(&w, static_cast<uint32_t>(j), record.flag, record.delay,
                                          count(static_cast<int>(record.cells.size()))),
          "Error adding MRFIR layer");
    // Only the last layer can be packed, and only with a non-zero format and a variant named in
    // the settings: with three layers that is layer 2, while layers 0 and 1 keep format 0. Null
    // settings pack nothing.
    const bool packLayer = j == numLayers - 1 && settings != nullptr && settings->format != 0 &&
                           std::find(settings->variants.begin(), settings->variants.end(), record.variant) !=
                               settings->variants.end();
    uint32_t k = 0;
    // The sorted map gives the cells a fixed order, such as (0,0), (0,1), (1,0), and k numbers
    // them in that order, whatever their order in the slot.
    for (const auto& entry : record.cells) {
      const int32_t in = entry.first.first;
      const int32_t out = entry.first.second;
      // Cells that lead from a channel to the same channel keep format 0 even in a packed layer.
      const uint32_t format = packLayer && in != out ? static_cast<uint32_t>(settings->format) : 0u;
      check(qvdsp_filter_writer_mrfir_cell(&w, k++, static_cast<uint32_t>(in), static_cast<uint32_t>(out), 0, format,
                                           taps(*entry.second), count(entry.second->fir_taps_size())),
            "Error adding MRFIR cell");
    }
  }
  checkFullRate(fullRateCells, numInputs, numOutputs);
  return WriterResult{numInputs, numOutputs, std::move(extra)};
}

// Writes the live section with the lowest key and ignores any further live sections. The filter
// type then chooses the blob format; other types are refused.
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
      // The cast trusts the caller: options must be null or point to ShortFloatSettings, which is
      // what convertLiveFilter passes. Another type would be misread without any error.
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

// Only the section with the lowest key is asked; the other sections' rates are not compared with
// it. Rates 0, 48000 and 44100 come back as 44100, 48000, or with the 0 in front when withZeroRate
// is set.
std::vector<int32_t> getSampleRates(const ep::FilterSlot& slot, bool withZeroRate) {
  std::vector<int32_t> rates;
  if (slot.sections_size() == 0) return rates;
  const ep::FilterSection& first = slot.sections().at(sectionKeys(slot).front());
  for (const auto& entry : first.rates())
    if (entry.first != 0 || withZeroRate) rates.push_back(entry.first);
  std::sort(rates.begin(), rates.end());
  return rates;
}

// Each pair is the gain in dB, then the delay in ms. Both are floats, so swapping them would still
// compile.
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

// Runs the writer twice, first to measure and then to write. The writer has to be a pure function
// of its arguments: if the second pass asked for more than the first, the arena would not have
// been sized for it. An exception from either pass leaves through the guards, which release their
// allocators.
ConvertedFilter runConverter(const ep::FilterSlot& slot, const void* options, int32_t sampleRate, int32_t latency,
                             const WritingFunction& write) {
  SizingPass sizing;
  // The result of this pass is dropped; the channel counts and the list come from the second pass.
  write(&sizing.allocator.base, slot, options, sampleRate, latency);
  if (!nxdsp_allocator_ok(&sizing.allocator.base)) throw std::runtime_error("the filter blob cannot be sized");
  sizing.finish();
  // Read after finish() and while the sizing allocator still exists; this length, not the arena,
  // decides how many bytes are copied.
  const uint64_t length = nxdsp_sizing_get_region_size(&sizing.allocator, NXDSP_ALLOC_PERSISTENT, kBlobRegion);

  ArenaPass arena(sizing.allocator);
  WriterResult result = write(&arena.allocator.base, slot, options, sampleRate, latency);
  if (!nxdsp_allocator_ok(&arena.allocator.base)) throw std::runtime_error("out of memory for the filter blob");
  const auto* base =
      static_cast<const uint8_t*>(nxdsp_arena_get_region(&arena.allocator, NXDSP_ALLOC_PERSISTENT, kBlobRegion));
  ConvertedFilter converted;
  // The vector gets its own copy because the arena is released on return. For length 0 the region
  // pointer is not touched.
  if (length > 0) converted.data.assign(base, base + length);
  converted.sampleRate = sampleRate;
  converted.numInputs = std::get<0>(result);
  converted.numOutputs = std::get<1>(result);
  converted.extra = std::move(std::get<2>(result));
  return converted;
}

// writeBassControl ignores both options and latency, hence the null and the 0.
ConvertedFilter convertBassControlFilter(const ep::FilterSlot& slot, int32_t sampleRate) {
  return runConverter(slot, nullptr, sampleRate, 0, writeBassControl);
}

// The settings may be null, and only multi-rate filters look at them.
ConvertedFilter convertLiveFilter(const ep::FilterSlot& slot, const ShortFloatSettings* settings, int32_t sampleRate,
                                  int32_t latency) {
  return runConverter(slot, settings, sampleRate, latency, writeLive);
}

namespace {

// The sub-sampling design always measures at this rate and block size.
constexpr int32_t kDesignRate = 48000;
constexpr int32_t kDesignBlock = 256;

// Reads four bytes in the machine's own byte order; memcpy avoids an unaligned access. The offset
// is in bytes, so reading at 4 needs a blob of at least 8 bytes.
uint32_t blobWord(const std::vector<uint8_t>& blob, size_t offset) {
  if (blob.size() < offset + 4) throw std::runtime_error("Live filter blob too short");
  uint32_t v;
  std::memcpy(&v, blob.data() + offset, sizeof v);
  return v;
}

// The validation instance's configuration for a live blob, by its type, with the topology
// limits of the runtime that will play the filter (the runtime's defaults without them).
qvdsp_config designConfig(const std::vector<uint8_t>& blob, const qvdsp_topology_details* limits) {
  // A copy of the defaults, so the changes below stay with this design.
  qvdsp_config config = *qvdsp_default_config();
  if (limits) config.topology_details = *limits;
  config.dsp_gain = 1.0f;
  config.use_reframer = false;
  // The blob's second word holds its type, so the configuration follows what was really written
  // rather than the section's declared type.
  switch (blobWord(blob, 4)) {
    case QVDSP_BLOB_FIIR:
      config.bass_control_topology = QVDSP_BASS_CONTROL_NONE;
      config.live_topology = QVDSP_LIVE_TOPOLOGY_FIIR;
      break;
    case QVDSP_BLOB_DRFIR:
      config.bass_control_topology = QVDSP_BASS_CONTROL_IN_DRC;
      config.live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR;
      break;
    case QVDSP_BLOB_MRFIR:
      config.bass_control_topology = QVDSP_BASS_CONTROL_IN_DRC;
      config.live_topology = QVDSP_LIVE_TOPOLOGY_MRFIR;
      if (blobWord(blob, 28) == 0) {  // the first factor is a FIR factor
        config.topology_details.mrfir.resampler_type = QVDSP_RESAMPLER_FIR;
        // The resampler's tap limit is taken from the blob itself. With an IIR first factor the
        // configured resampler settings stay as they are.
        config.topology_details.mrfir.resampler.max_num_fir_taps = static_cast<int32_t>(blobWord(blob, 44));
      }
      break;
    default:
      throw std::runtime_error("Unknown filter type");
  }
  return config;
}

// One factor's heap allocator, released on every path.
struct HeapAllocator {
  nxdsp_malloc_allocator allocator{};
  HeapAllocator() {
    if (nxdsp_malloc_allocator_init(0, &allocator) != 0) throw std::runtime_error("cannot set up the design allocator");
  }
  ~HeapAllocator() { nxdsp_malloc_allocator_release(&allocator); }
  // A copy would release the same allocator a second time.
  HeapAllocator(const HeapAllocator&) = delete;
  HeapAllocator& operator=(const HeapAllocator&) = delete;
  nxdsp_allocator* base() { return &allocator.base; }
};

// A runtime instance seen as a processor, so that the high-pass design can measure it.
struct InstanceProcessor {
  // Must stay the first member: asInstance turns a pointer to base back into a pointer to the
  // whole struct, which works only while both share one address.
  nxdsp_processor base;
  // Not owned: the memory belongs to the heap allocator of designFactor.
  qvdsp* instance;
};

InstanceProcessor* asInstance(nxdsp_processor* p) { return reinterpret_cast<InstanceProcessor*>(p); }
int32_t instanceTypeId() { return -1; }
int32_t instanceLatency(nxdsp_processor* p) { return qvdsp_get_latency(asInstance(p)->instance); }
int32_t instanceReset(nxdsp_processor* p) { return qvdsp_reset(asInstance(p)->instance); }
void instanceProcess(nxdsp_processor* p, nxdsp_status* status, const float* const* in, int32_t, float* const* out,
                     int32_t, uint32_t frames, int32_t) {
  const int32_t rc = qvdsp_process(asInstance(p)->instance, in, out, static_cast<int32_t>(frames));
  // A block the instance refused is not a response to design from.
  if (rc != 0 && status) status->code = static_cast<uint32_t>(rc);
}
// The entries are matched by position with the fields of nxdsp_processor_ops, so their order must
// not change.
const nxdsp_processor_ops kInstanceOps = {instanceTypeId, instanceLatency, instanceReset, instanceProcess};

std::string lastRuntimeError() {
  // Zero-filled, so that a call that writes nothing yields an empty string, which writeFailure
  // leaves out of its message.
  char text[512] = {0};
  nxdsp_get_error_message(nullptr, text, sizeof text);
  return text;
}

// The loader's refusal, with the status's name, the runtime's own words and the limits the
// filter was loaded against (the runtime's configuration, "topology_details..." in
// vantrel_qvctl.json): most often the filter is longer than they allow.
std::string writeFailure(qvdsp_status status, const qvdsp_config& config) {
  // The parenthesis opened here is closed by the return statement; every case in between only
  // appends inside it.
  std::string text = "Filter write failed with error value " + std::to_string(status) + " (" +
                     qvdsp_status_name(status);
  const std::string runtime = lastRuntimeError();
  if (!runtime.empty()) text += ": " + runtime;
  const qvdsp_topology_details& t = config.topology_details;
  switch (static_cast<int32_t>(config.live_topology)) {
    case QVDSP_LIVE_TOPOLOGY_FIIR:
      text += "; loaded against at most " + std::to_string(t.fiir.max_num_fir_taps) +
              " FIR taps (\"topology_details.fiir.max_num_fir_taps\", 128 to 2048) and " +
              std::to_string(t.fiir.max_num_iir_sections) +
              " IIR sections (\"topology_details.fiir.max_num_iir_sections\", 16 to 32) a channel";
      break;
    case QVDSP_LIVE_TOPOLOGY_DRFIR:
      text += "; loaded against at most " + std::to_string(t.drfir.max_num_fir_taps_high) +
              " high-band and " + std::to_string(t.drfir.max_num_fir_taps_low) +
              " low-band taps a cell (\"topology_details.drfir.max_num_fir_taps_high\" and \"..._low\", 128 to 2048)";
      break;
    default:
      break;
  }
  return text + ")";
}

// Loads the live blob into a fresh validation instance and designs factor f's filters.
ep::FilterMatrix designFactor(const ConvertedFilter& live, const qvdsp_config& config, const qvdsp_io_config& io,
                              int32_t f, std::vector<int32_t>* failedChannels) {
  // Declared first and so destroyed last: the instance and the designed filters use this heap
  // until the taps have been copied into the matrix. Each factor gets its own heap and instance,
  // so nothing measured for one factor carries over to the next.
  HeapAllocator heap;
  qvdsp* instance = nullptr;
  // Creators take their working memory inside a scratch scope; the heap keeps it.
  nxdsp_scratch_area scope;
  nxdsp_scratch_push(heap.base(), &scope);
  const qvdsp_status allocated =
      qvdsp_alloc(heap.base(), &instance, &config, &io, kDesignRate, kDesignRate, kDesignBlock);
  // The scope is closed before the result is tested, so it is closed on failure too.
  nxdsp_scratch_pop(heap.base(), &scope);
  if (!nxdsp_allocator_ok(heap.base()) || allocated != QVDSP_SUCCESS || !instance)
    throw std::runtime_error("qvdsp_alloc failed '" + lastRuntimeError() + "'");
  const qvdsp_status initialised = qvdsp_init(instance, &config, &io, kDesignRate, kDesignRate, kDesignBlock);
  if (initialised != QVDSP_SUCCESS) throw std::runtime_error("qvdsp_init failed with " + std::to_string(initialised));

  qvdsp_filter_metadata metadata{};
  metadata.filter_tech = 1;
  metadata.filter_id = ~uint64_t{0};
  metadata.legacy_id = 0;
  metadata.size = live.data.size();
  metadata.ignore_cache = true;
  metadata.slot_index = 0;
  metadata.sample_rate = 0;
  metadata.sub_sampling_factor = 0;
  qvdsp_filter_loader* loader = nullptr;
  if (qvdsp_drc_load_filter(instance, &loader, &metadata) != QVDSP_SUCCESS || !loader)
    throw std::runtime_error("Filter loader create failed");
  uint64_t done = 0;
  qvdsp_status st = QVDSP_LOAD_MORE;
  // The loader may take the blob in parts: if it consumes 600 of 1000 bytes and asks for more, the
  // next call offers the remaining 400. The loop ends on any other status, good or bad.
  while (st == QVDSP_LOAD_MORE) {
    uint64_t consumed = 0;
    st = qvdsp_filter_loader_write(loader, live.data.data() + done, live.data.size() - done, &consumed);
    done += consumed;
  }
  if (st != QVDSP_READY_TO_COMMIT) throw std::runtime_error(writeFailure(st, config));
  // A loader that is ready before the end has left bytes unread, which means that the blob does
  // not have the length its own contents describe.
  if (done != live.data.size()) throw std::runtime_error("Loading filter not all data consumed");
  if (qvdsp_filter_loader_commit(loader) != QVDSP_SUCCESS) throw std::runtime_error("Filter commit failed");
  qvdsp_drc_enable(instance, true);

  // The design below measures the instance through this wrapper, after the filter has been
  // committed and enabled.
  InstanceProcessor processor{{&kInstanceOps}, instance};
  // Only paired channels are designed: 2 inputs and 6 outputs give 2.
  const int32_t n = std::min(live.numInputs, live.numOutputs);
  // live.extra is indexed up to n - 1 below and is also handed to the design, so a shorter list
  // would be read past its end. A DRFIR cell with only one band is one way to get there.
  if (static_cast<int32_t>(live.extra.size()) < n)
    throw std::runtime_error("Live filter lists " + std::to_string(live.extra.size()) + " full-rate outputs for " +
                             std::to_string(n) + " channels");
  // At least one element, so that data() is not null even when there are no channels. The null
  // entries double as the mark of a channel for which no filter was designed.
  std::vector<float*> filters(static_cast<size_t>(std::max(n, 1)), nullptr);
  std::vector<int32_t> delays(static_cast<size_t>(std::max(n, 1)), 0);
  // Starts negative so that a design which never sets the tap count is caught below.
  int32_t taps = -1;
  // Factor 4 is the only other value here, since getSubSamplingFilters refuses the rest.
  const int32_t design = f == 2 ? 0 : 1;
  // As long as the playing runtime's band holds for these limits.
  const int32_t band = qvdsp_subsamp_band_taps(&config, f * kDesignRate);
  // The block grows with the factor: 512 frames at 96000 Hz last as long as 256 at 48000 Hz, about
  // 5.3 ms.
  const int32_t status = nxdsp_sub_sampling_init_hp_filters(heap.base(), filters.data(), delays.data(),
                                                            live.extra.data(), n, &processor.base, design, band,
                                                            live.numInputs, live.numOutputs, f * kDesignBlock, &taps);
  std::vector<int32_t> failed;
  for (int32_t k = 0; k < n; ++k) {
    // A channel without a filter is reported to the caller, not treated as an error; its delay is
    // not looked at.
    if (!filters[k]) {
      failed.push_back(k);
      continue;
    }
    // Beyond what the playing runtime's bank reaches (30 ms, more for limits that let a
    // filter put its full-rate energy later) the band could not follow the filter.
    const float ms = static_cast<float>(delays[k]) * 1000.0f / static_cast<float>(f * kDesignRate);
    // The comparison is made in samples at the raised rate, and the milliseconds serve only the
    // message. At factor 2, 2880 samples are 2880 * 1000 / 96000 = 30 ms.
    if (delays[k] > qvdsp_subsamp_max_cell_delay(&config, f * kDesignRate)) {
      char value[64];
      std::snprintf(value, sizeof value, "%f", static_cast<double>(ms));
      throw std::runtime_error(std::string("Delay too large: ") + value + " ms");
    }
  }
  // Tested after the delays, so an excessive delay is reported first when both apply.
  if (status != 0) throw std::runtime_error("nxdsp_sub_sampling_init_hp_filters: " + std::to_string(status));
  if (taps < 0) throw std::runtime_error("nxdsp_sub_sampling_init_hp_filters resulted in invalid num_taps");
  *failedChannels = std::move(failed);
  ep::FilterMatrix matrix;
  for (int32_t k = 0; k < n; ++k) {
    // Failed channels get no cell, so the matrix can hold fewer than n cells and a cell's position
    // need not equal its input index.
    if (!filters[k]) continue;
    ep::FilterCell* cell = matrix.add_cells();
    cell->set_input_idx(k);
    cell->set_output_idx(live.extra[k]);
    cell->set_cell_delay(delays[k]);
    // Copied out before the allocator goes.
    for (int32_t i = 0; i < taps; ++i) cell->mutable_fir()->add_fir_taps(filters[k][i]);
  }
  return matrix;
}

}  // namespace

// Null limits stand for the runtime's default topology limits.
ep::FilterSection getSubSamplingFilters(const ep::FilterSlot& slot, const std::vector<int>& factors) {
  return getSubSamplingFilters(slot, factors, nullptr);
}

ep::FilterSection getSubSamplingFilters(const ep::FilterSlot& slot, const std::vector<int>& factors,
                                        const qvdsp_topology_details* limits) {
  ShortFloatSettings settings;
  // The live filter is converted once and shared by all factors. The live section needs a matrix
  // at 48000 Hz, otherwise this throws SampleRateNotFoundException.
  const ConvertedFilter live = convertLiveFilter(slot, &settings, kDesignRate, 0);
  const qvdsp_config config = designConfig(live.data, limits);
  // Every channel in one group: the design measures each output as it comes.
  const std::vector<int32_t> inputs(static_cast<size_t>(live.numInputs), 1);
  const std::vector<int32_t> outputs(static_cast<size_t>(live.numOutputs), 1);
  // Holds pointers into the two vectors above, which must therefore outlive the loop over the
  // factors.
  const qvdsp_io_config io = {live.numInputs, inputs.data(), live.numOutputs, outputs.data()};

  ep::FilterSection section;
  section.set_disposition(ep::SECTION_DISPOSITION_UNDEFINED);
  section.set_filter_type(ep::FIR_FILTER);
  section.set_num_inputs(live.numInputs);
  section.set_num_outputs(live.numOutputs);
  // The rates of the returned section are keyed by factor, 2 or 4, not by a rate in Hz. An
  // exception for one factor also discards the factors already designed.
  for (int f : factors) {
    if (f != 2 && f != 4) throw std::runtime_error("Unsupported sub sampling factor");
    std::vector<int32_t> failed;
    ep::FilterMatrix matrix = designFactor(live, config, io, f, &failed);
    if (!failed.empty()) {
      ORVAN_LOG_DEBUG("Failed to get sub sampler filter for channels [" << [&] {
        std::ostringstream list;
        for (size_t i = 0; i < failed.size(); ++i) list << (i ? "," : "") << failed[i];
        return list.str();
      }() << "]");
    }
    // A factor designed without any band (every channel silent there) keeps its empty
    // matrix: its blob then empties the band of the filter that played before.
    (*section.mutable_rates())[f] = std::move(matrix);
  }
  return section;
}

// Tells whether a stored design still has the band length that the given limits call for. Only the
// tap counts are compared, so a change in the live filter's coefficients does not show here. A
// section without cells counts as current.
bool subSamplingSectionIsCurrent(const ep::FilterSlot& slot, const ep::FilterSection& section,
                                 const qvdsp_topology_details* limits) {
  const ep::FilterSection* live = nullptr;
  for (int32_t key : sectionKeys(slot)) {
    const ep::FilterSection& s = slot.sections().at(key);
    if (s.disposition() == ep::SECTION_DISPOSITION_LIVE) {
      live = &s;
      break;
    }
  }
  if (live == nullptr) return true;  // nothing to design from: nothing to do again
  qvdsp_config config = *qvdsp_default_config();
  if (limits) config.topology_details = *limits;
  // Only the live topology is set, from the section's type, since there is no blob to read it from
  // as in designConfig.
  switch (live->filter_type()) {
    case ep::FIIR_FILTER:
      config.live_topology = QVDSP_LIVE_TOPOLOGY_FIIR;
      break;
    case ep::DUAL_RATE_FILTER:
      config.live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR;
      break;
    case ep::MULTI_RATE_FILTER:
      config.live_topology = QVDSP_LIVE_TOPOLOGY_MRFIR;
      break;
    default:
      // writeLive refuses these types, so designing again could not succeed.
      return true;
  }
  for (const auto& rate : section.rates()) {
    // The key is the factor: 2 stands for 96000 Hz and 4 for 192000 Hz, the rates designFactor
    // used for the band.
    const int32_t taps = qvdsp_subsamp_band_taps(&config, rate.first * kDesignRate);
    for (const ep::FilterCell& cell : rate.second.cells())
      if (cell.fir().fir_taps_size() != taps) return false;
  }
  return true;
}

// An empty result means that the factor is not in the section at all. A factor whose matrix has no
// cells gives a blob consisting of a header with count 0, and callers must keep the two apart.
std::vector<uint8_t> convertSubSamplingFilter(const ep::FilterSection& section, int32_t factor) {
  const auto found = section.rates().find(factor);
  // A factor without cells still has its blob, which empties the band: the filter that
  // played before must not keep its band beside this one.
  if (found == section.rates().end()) return {};
  const ep::FilterMatrix& matrix = found->second;
  // The same two passes as in runConverter, whose writers take a slot instead of a matrix. The
  // lambda runs once per pass, so its debug line appears twice for each cell.
  const auto write = [&matrix](nxdsp_allocator* a) {
    check(qvdsp_filter_writer_subsamp_header(a, count(matrix.cells_size())), "Error adding sub sampler header");
    for (const ep::FilterCell& cell : matrix.cells()) {
      checkChannels(cell);
      const int32_t n = count(cell.fir().fir_taps_size());
      ORVAN_LOG_DEBUG("Allocating sub sampler filter with " << n << " taps for index " << cell.input_idx());
      check(qvdsp_filter_writer_subsamp_cell(a, static_cast<uint32_t>(cell.input_idx()),
                                             static_cast<uint32_t>(cell.output_idx()), cell.cell_delay(),
                                             n > 0 ? cell.fir().fir_taps().data() : nullptr, n),
            "Error adding sub sampler cell");
    }
  };
  SizingPass sizing;
  write(&sizing.allocator.base);
  if (!nxdsp_allocator_ok(&sizing.allocator.base)) throw std::runtime_error("the filter blob cannot be sized");
  sizing.finish();
  const uint64_t length = nxdsp_sizing_get_region_size(&sizing.allocator, NXDSP_ALLOC_PERSISTENT, kBlobRegion);
  ArenaPass arena(sizing.allocator);
  write(&arena.allocator.base);
  if (!nxdsp_allocator_ok(&arena.allocator.base)) throw std::runtime_error("out of memory for the filter blob");
  const auto* base =
      static_cast<const uint8_t*>(nxdsp_arena_get_region(&arena.allocator, NXDSP_ALLOC_PERSISTENT, kBlobRegion));
  // The bytes are copied into the returned vector before the arena's destructor releases them.
  return length > 0 ? std::vector<uint8_t>(base, base + length) : std::vector<uint8_t>{};
}

}  // namespace qvdsp_rt
}  // namespace filter
