// Writes the logarithmic sweep of the processing library as raw 32-bit float samples
// (native byte order, one channel), so that its length and peak can be checked with any
// audio tool that reads raw files. Without options it writes the default sweep (48 kHz,
// 5 s, 10 Hz to 24 kHz).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "nxdsp/allocator.h"
#include "nxdsp/stimuli.h"

namespace {

// The first setting the sweep generator would refuse, named with its allowed range;
// empty when every setting is within its range. Mirrors the generator's own rules, so a
// user learns which option to change rather than a bare status.
std::string outOfRange(int32_t rate, int32_t length, float start, float end, float tail) {
  std::ostringstream why;
  if (rate != 0 && (rate < 22050 || rate > 384000)) {
    why << "--rate " << rate << " is out of range: 22050 to 384000 Hz (0 = 48000)";
    return why.str();
  }
  const int32_t fs = rate == 0 ? 48000 : rate;
  const float nyquist = static_cast<float>(fs / 2);
  if (start != 0.0f && (start < 0.0f || start > nyquist)) {
    why << "--start " << start << " is out of range: above 0 up to " << nyquist << " Hz at " << fs
        << " Hz (0 = 10)";
    return why.str();
  }
  const float f1 = start == 0.0f ? 10.0f : start;
  if (end != 0.0f && !(end > f1)) {
    why << "--end " << end << " is out of range: above the start frequency " << f1 << " Hz (0 = " << nyquist << ")";
    return why.str();
  }
  const float f2 = end == 0.0f ? nyquist : end;
  if (!(f2 > f1)) {
    why << "--start " << f1 << " is out of range: below the end frequency " << f2 << " Hz";
    return why.str();
  }
  if (tail < 0.0f) {
    why << "--tail " << tail << " is out of range: 0 or more Hz (0 = 300)";
    return why.str();
  }
  const float f3 = tail == 0.0f ? 300.0f : tail;
  if (!(f3 < f2 - f1)) {
    why << "--tail " << f3 << " is out of range: below the swept band, end minus start = " << (f2 - f1) << " Hz";
    return why.str();
  }
  if (length != 0 && (length < fs / 10 || length > 15 * fs)) {
    why << "--length " << length << " is out of range: " << fs / 10 << " to " << 15 * fs << " samples at " << fs
        << " Hz (0.1 s to 15 s; 0 = 5 s)";
    return why.str();
  }
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes the measurement sweep as raw 32-bit float samples"};
  std::string output;
  int32_t rate = 0;
  int32_t length = 0;
  float start = 0.0f, end = 0.0f, tail = 0.0f;
  bool soft_start = false;
  app.add_option("-o,--output", output, "file to write")->required();
  app.add_option("-r,--rate", rate, "sample rate in Hz (0 = 48000)");
  app.add_option("-n,--length", length, "length in samples (0 = 5 s)");
  app.add_option("--start", start, "start frequency in Hz (0 = 10)");
  app.add_option("--end", end, "end frequency in Hz (0 = rate / 2)");
  app.add_option("--tail", tail, "fade-out tail in Hz (0 = 300)");
  app.add_flag("-s,--soft-start", soft_start, "cubic soft start");
  CLI11_PARSE(app, argc, argv);

  if (const std::string why = outOfRange(rate, length, start, end, tail); !why.empty()) {
    std::fprintf(stderr, "sweep settings refused: %s\n", why.c_str());
    return 1;
  }

  nxdsp_malloc_allocator heap;
  if (nxdsp_malloc_allocator_init(0, &heap) != 0) {
    std::fprintf(stderr, "cannot set up memory\n");
    return 1;
  }
  nxdsp_stimuli_generator* sweep = nullptr;
  nxdsp_stimuli_generator_create(&heap.base, &sweep, NXDSP_STIMULI_LOG_SWEEP);
  const nxdsp_log_sweep_config config{rate, length, start, end, tail, static_cast<uint8_t>(soft_start ? 1 : 0), 0};
  int32_t status = NXDSP_NO_MEMORY;
  if (sweep) status = nxdsp_stimuli_generator_init(sweep, NXDSP_STIMULI_LOG_SWEEP, &config);
  if (status != 0) {
    // Settings each within their range can still leave no sweep: a soft start takes
    // almost all of a short sweep over a narrow band.
    if (status == NXDSP_INVALID_ARGUMENT) {
      std::fprintf(stderr, "sweep settings refused (status 0x%x): the band from %g to %g Hz is too narrow for %s; "
                   "use a wider band, a longer --length or no --soft-start\n", static_cast<unsigned>(status),
                   static_cast<double>(start == 0.0f ? 10.0f : start),
                   static_cast<double>(end == 0.0f ? static_cast<float>((rate == 0 ? 48000 : rate) / 2) : end),
                   soft_start ? "the soft start" : "the length");
    } else {
      std::fprintf(stderr, "sweep settings refused (status 0x%x)\n", static_cast<unsigned>(status));
    }
    nxdsp_malloc_allocator_release(&heap);
    return 1;
  }
  std::vector<float> samples(static_cast<size_t>(nxdsp_stimuli_generator_length(sweep)));
  const int32_t written = nxdsp_stimuli_generator_generate(sweep, samples.data(), static_cast<int32_t>(samples.size()));
  nxdsp_malloc_allocator_release(&heap);

  // Written beside the target and renamed over it, so a reader never sees half a file.
  const std::string temporary = output + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) {
    std::perror(temporary.c_str());
    return 1;
  }
  const size_t count = static_cast<size_t>(written);
  const bool ok = std::fwrite(samples.data(), sizeof(float), count, file) == count;
  if (std::fclose(file) != 0 || !ok || std::rename(temporary.c_str(), output.c_str()) != 0) {
    std::perror(output.c_str());
    std::remove(temporary.c_str());
    return 1;
  }
  std::printf("%s: %d samples at %d Hz\n", output.c_str(), written, rate == 0 ? 48000 : rate);
  return 0;
}
