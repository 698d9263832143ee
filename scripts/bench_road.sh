#!/usr/bin/env bash
# Process-level figures of the device road (never run by the tests):
#   - activating a slot with the largest room-correction blob the FIIR topology takes
#     (32 channels x 2048 taps, 256 KiB: the runtime refuses more than 2048 FIIR taps, so
#     1 MiB cannot be built with it) through vantrel_filter_control_cli, the daemon, the
#     engine and the stand-in DSP host, at "max_chunk_size" 1024 and 32768, in MB/s, beside
#     the library-level transfer of bench_plugin_transfer (control library, engine, host;
#     the same blob shape) at the same chunk size;
#   - `vantrel_qvctl cli --reload` and `cli --sample-rate 96000` with one active slot, in
#     ms and as a share of the cli's 2000 ms time-out.
#
#   scripts/bench_road.sh BUILD_DIR [WORK_DIR]
#
# Use a Release tree (the sanitizer builds measure the sanitizers). The programs are
# found in BUILD_DIR as scripts/device_road.sh finds them. The daemon's command-line
# endpoint is fixed: no other daemon may run meanwhile. Everything started here is
# stopped by its pid at the end, also on failure.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILD_DIR [WORK_DIR]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=${2:-$build/bench-road}
mkdir -p "$work"
work=$(cd "$work" && pwd)
demo="$here/sim/demo"
runs=${VANTREL_BENCH_RUNS:-3}

qvctl=$build/backends/stimuli+filter_control/vantrel_qvctl/vantrel_qvctl
plugin=$build/backends/stimuli+filter_control/plugins/vantrel_plugin/engine/vantrel_plugin
dsp_host=$build/sim/dsp_host/vantrel_dsp_host_sim
notification=$build/sim/notification_backend/vantrel_notification_sim
transcode=$build/tools/transcode/vantrel_transcode
fc_cli=$build/tools/clients/vantrel_filter_control_cli
library_bench=$build/bench/vantrel_plugin/bench_plugin_transfer
for program in "$qvctl" "$plugin" "$dsp_host" "$notification" "$transcode" "$fc_cli"; do
  [ -x "$program" ] || { echo "bench: missing program $program" >&2; exit 1; }
done
# shellcheck source=lib/road_env.sh
. "$here/scripts/lib/road_env.sh"

fc() { "$fc_cli" -u "ipc://$sockets/fc.ipc" -r "$@" >/dev/null || fail "vantrel_filter_control_cli -r $*"; }

if "$qvctl" cli >/dev/null 2>&1; then fail "a control daemon already runs"; fi

# ---------------------------------------------------------------- 1 MiB activation
python3 - "$work" <<'EOF'
import json, sys
work = sys.argv[1]
for slot, scale in ((0, 0.5), (1, 0.4)):
    cells = []
    for ch in range(32):
        taps = [round(scale * 0.9995 ** k, 6) for k in range(2048)]
        cells.append({"input_idx": ch, "output_idx": ch, "fiir": {"fir": {"fir_taps": taps},
                      "iir": {"biquads": [{"b0": 0.0}]}}})
    json.dump({"info": {"name": "Bench %d" % slot, "filter_type_name": "Orvan Clarity"},
               "sections": {"0": {"disposition": "SECTION_DISPOSITION_LIVE", "filter_type": "FIIR_FILTER",
                                  "rates": {"48000": {"cells": cells}}}}},
              open("%s/slot_%d.json" % (work, slot), "w"))
EOF

echo "On the road: activating a slot with a 256 KiB room-correction blob (32 x 2048 FIIR taps)"
for chunk in 1024 32768; do
  configure 32 2048 '[]' "$chunk"
  for slot in 0 1; do
    mkdir -p "$work/store/$slot"
    "$transcode" -i "$work/slot_$slot.json" -o "$work/store/$slot/filter.bin" -f vantrel
  done
  start_road
  fc slot_set 0
  bytes=$(grep -F 'filter size = ' "$work/logs/vantrel_qvctl.log" | tail -n 1 | sed 's/.*filter size = //')
  best=""
  for ((r = 0; r < runs; r++)); do
    for slot in 1 0; do
      t0=$(now_ns)
      fc slot_set "$slot"
      ms=$(ms_since "$t0")
      [ -z "$best" ] || [ "$ms" -lt "$best" ] && best=$ms
    done
  done
  rate=$(python3 -c "print('%.2f' % ($bytes / 1e6 / ($best / 1000.0)))")
  echo "  max_chunk_size $chunk: blob $bytes bytes, best activation ${best} ms of $((2 * runs)): $rate MB/s"
  stop_all
  if [ -x "$library_bench" ]; then
    library=$("$library_bench" --chunk="$chunk" --benchmark_filter='BM_FilterTransfer' --benchmark_format=csv 2>/dev/null |
      python3 -c "
import csv, sys
rows = [r for r in csv.reader(sys.stdin) if r and r[0].startswith('BM_FilterTransfer')]
print(' '.join('%s channels %s bytes: %.2f MB/s' % (r[0].split('/')[1], r[10], float(r[5]) / 1e6)
               for r in rows if r[5]))" || true)
    echo "  library-level (bench_plugin_transfer): ${library:-not measured}"
  fi
done

# ---------------------------------------------------------------- reload and rate change
echo "On the road: cli --reload and cli --sample-rate 96000 with one active slot (time-out 2000 ms)"
configure 2 1024 '[2]' 1024
mkdir -p "$work/store/0"
rm -rf "$work/store/1"
"$transcode" -i "$demo/slot_a.json" -o "$work/store/0/filter.bin" -f vantrel
printf '%s' '{"active_slot":0,"filtering_enabled":true,"delay_enabled":true,"gain_enabled":true}' \
  >"$work/config/state.json"
start_road
fc slot_set 0
for what in "--reload" "--sample-rate 96000"; do
  worst=0
  all=""
  for ((r = 0; r < runs; r++)); do
    t0=$(now_ns)
    # shellcheck disable=SC2086
    "$qvctl" cli $what >/dev/null 2>&1 || fail "vantrel_qvctl cli $what failed"
    ms=$(ms_since "$t0")
    all="$all ${ms}"
    [ "$ms" -gt "$worst" ] && worst=$ms
    # Back to 48000, so the next 96000 is a change again.
    [ "$what" = "--reload" ] || "$qvctl" cli --sample-rate 48000 >/dev/null 2>&1 || fail "cli --sample-rate 48000"
  done
  echo "  cli $what: ms${all}; worst $worst ms = $((worst * 100 / 2000))% of 2000 ms (target under 75%)"
done
"$qvctl" cli --shutdown >/dev/null 2>&1 || true
stop_all
