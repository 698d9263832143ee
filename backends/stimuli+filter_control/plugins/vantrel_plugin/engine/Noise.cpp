#include "backends/stimuli+filter_control/plugins/vantrel_plugin/engine/Noise.h"

#include <cmath>
#include <random>

namespace {

// Without the FMA instructions in the baseline an x86 build calls the library's fmaf for
// every sample; the clone picked at load time on a CPU that has them does it inline.
// The result is the same fused multiply-add either way.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VANTREL_NOISE_CLONES __attribute__((target_clones("fma", "default")))
#else
#define VANTREL_NOISE_CLONES
#endif

VANTREL_NOISE_CLONES void fillNoise(std::mt19937& engine, float* begin, float* end, float span, float lower) {
    for (float* sample = begin; sample != end; ++sample) {
        *sample = std::fma(noiseFraction(static_cast<uint32_t>(engine())), span, lower);
    }
}

class NoiseGenerator {
public:
    NoiseGenerator(float amplitude, uint32_t seed) : engine_(seed), lower_(-amplitude), upper_(amplitude) {}

    void operator()(const oaudio::AudioBufferView<const float>& /*inputs*/, oaudio::AudioBufferView<float>& outputs) {
        const float span = upper_ - lower_;
        for (auto& channel : outputs.channels) {
            fillNoise(engine_, channel.begin(), channel.end(), span, lower_);
        }
    }

private:
    std::mt19937 engine_;
    float lower_;
    float upper_;
};

}  // namespace

oaudio::ProcessCallback makeNoiseCallback(float amplitude) {
    std::random_device device("default");
    return makeNoiseCallback(amplitude, device());
}

oaudio::ProcessCallback makeNoiseCallback(float amplitude, uint32_t seed) {
    return NoiseGenerator(amplitude, seed);
}
