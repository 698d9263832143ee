#!/usr/bin/env bash
# Long run of the runtime's randomized two-thread test (never run by the tests): seeded
# sequences of every control call beside a free-running audio thread, over every filter
# group and lane count, for 30 minutes. Prints the base seed, the number of sequences and
# each failure with the seed that replays it (QVDSP_RANDOM_SEED=<seed>); exits non-zero on
# any failure.
#
#   scripts/control_audio_soak.sh BUILD_DIR [SECONDS]
#
# BUILD_DIR is a tree with the tests built (a ThreadSanitizer tree reports races too).
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILD_DIR [SECONDS]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=${2:-1800}
test_binary="$build/tests/qvdsp_rt/qvdsp_rt_mt_tests"
if [ ! -x "$test_binary" ]; then
  echo "$test_binary not built (target qvdsp_rt_mt_tests)" >&2
  exit 2
fi
QVDSP_RANDOM_SECONDS=$seconds exec "$test_binary" --gtest_filter='ControlAudioRandom.*'
