// Writes the logarithmic sweep of the processing library as raw 32-bit float samples
// (native byte order, one channel), so that its length and peak can be checked with any
// audio tool that reads raw files. Without options it writes the default sweep (48 kHz,
// 5 s, 10 Hz to 24 kHz).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "nxdsp/allocator.h"
#include "nxdsp/stimuli.h"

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
    std::fprintf(stderr, "sweep settings refused (status 0x%x)\n", static_cast<unsigned>(status));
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
