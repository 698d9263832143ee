/*
 * Builds the callback around a function object that holds its own generator and range. The
 * unseeded factory only draws a seed from the system and calls the seeded one, so both run the
 * same code.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/engine/Noise.h"

#include <cmath>
#include <random>

namespace {

class NoiseGenerator {
public:
    NoiseGenerator(float amplitude, uint32_t seed) : engine_(seed), lower_(-amplitude), upper_(amplitude) {}

    void operator()(const oaudio::AudioBufferView<const float>& /*inputs*/, oaudio::AudioBufferView<float>& outputs) {
        const float span = upper_ - lower_;
        for (auto& channel : outputs.channels) {
            for (float& sample : channel) {
                // With amplitude 0.5 a fraction of 0.25 gives 0.25 * 1.0 - 0.5 = -0.25.
                sample = std::fma(noiseFraction(engine_()), span, lower_);
            }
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
