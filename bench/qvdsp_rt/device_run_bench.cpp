// The device's two threads: an audio thread that keeps real time on one core (woken at each
// period's start, as a device's callback is, and due by the period's end) and a control
// thread on another core that loads a new room-correction filter every 100 ms, for 20 s.
// The whole instance is the headroom benchmarks' heaviest one (headroom_rig.h).
//
// Each block is put in one of four kinds by the room-correction switch around it: "steady"
// (one lane plays), "wait" (a commit is pending and its lane is read in), "switch" (the
// block that starts the crossfade) and "fade" (the crossfade's other blocks). Per kind the
// audio thread's own CPU time (CLOCK_THREAD_CPUTIME_ID) is given as p50, p99 and max in % of
// the period, with the blocks that finished after their period ("late") and of them those
// whose CPU time exceeds the period ("own"). On a machine of its own, a late block with
// real-time priority is one its own work made late. A shared machine (a virtual one above
// all, whose thread clock also runs while the host runs others) makes some blocks late
// whatever they do: the steady blocks of the same run give that rate, and the late blocks
// the loads cause are those of the switch's kinds ("wait", "switch", "fade") beyond it.
//
//   qvdsp_rt_device_run_bench [--seconds S] [--audio-core N] [--load-core M] [--no-loads] [ROW...]
//
// With no ROW every row runs; --list names them. --no-loads runs the audio thread alone (the
// machine's own lateness, to set beside the rows with loads). Exits 1 when a row breaks its
// limit (switch p99 over 25 % of the period at 8 channels or 50 % at 16, a late block the
// loads cause, or a load that failed) and 2 on a usage or set-up error.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/qvdsp_rt/headroom_rig.h"
#include "nxdsp/xfade.h"

namespace {

using qvdsp_headroom::Rig;
using qvdsp_headroom::Setup;

struct Row {
  const char* name;
  Setup setup;
};

constexpr auto kFiir = QVDSP_LIVE_TOPOLOGY_FIIR;
constexpr auto kDrfir = QVDSP_LIVE_TOPOLOGY_DRFIR;
constexpr auto kMrfir = QVDSP_LIVE_TOPOLOGY_MRFIR;
constexpr auto kIir = QVDSP_RESAMPLER_IIR;

const Row kRows[] = {
    {"drfir_16ch_192000_64", {kDrfir, kIir, 192000, 64, 16, true}},
    {"drfir_reframer_16ch_192000_64", {kDrfir, kIir, 192000, 64, 16, true, false, true}},
    {"fiir_16ch_192000_64", {kFiir, kIir, 192000, 64, 16, true}},
    {"mrfir_iir_16ch_192000_256", {kMrfir, kIir, 192000, 256, 16, true}},
    {"drfir_8ch_192000_64", {kDrfir, kIir, 192000, 64, 8, true}},
    {"drfir_reframer_8ch_192000_64", {kDrfir, kIir, 192000, 64, 8, true, false, true}},
};

constexpr int64_t kLoadPeriodNs = 100'000'000;
constexpr int64_t kLoadWaitNs = 200'000;  // the control thread's wait for blocks to run

enum Kind { kSteady, kWait, kSwitch, kFade, kKinds };
const char* const kKindNames[kKinds] = {"steady", "wait", "switch", "fade"};

int64_t now_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

void sleep_until(int64_t at_ns) {
  timespec t{static_cast<time_t>(at_ns / 1'000'000'000), static_cast<long>(at_ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
  }
}

bool pin(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// Real-time priority where the process may take it (a device's audio thread has it); the
// rows say whether it did, since without it preemption by other work makes blocks late.
bool realtime_priority(int priority) {
  sched_param p{};
  p.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
}

struct KindFigures {
  std::vector<double> cpu;  // % of the period
  int late = 0;             // finished after the period
  int late_own = 0;         // of them, its own CPU time over the period
  double at(double q) const { return cpu.empty() ? 0.0 : cpu[static_cast<size_t>(q * static_cast<double>(cpu.size() - 1))]; }
};

struct Result {
  KindFigures kinds[kKinds];
  int loads = 0;
  int failed_loads = 0;
  int blocks = 0;
  bool fifo = false;
  double seconds = 0.0;
};

std::string loadavg() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  char line[128] = "?";
  if (f) {
    if (!std::fgets(line, sizeof line, f)) std::strcpy(line, "?");
    std::fclose(f);
  }
  std::string s(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool run_row(const Row& row, double seconds, int audio_core, int load_core, bool loads, Result* out) {
  Rig r;
  if (!r.make(row.setup) || r.load() != 0) return false;
  r.run(64);  // past the first fade
  qvdsp_group* rc = r.q->graph ? qvdsp_main_graph_group(r.q->graph, QVDSP_GROUP_ROOM_CORRECTION) : nullptr;
  nxdsp_xfade* x = rc ? rc->xfade : nullptr;
  if (!x) return false;
  const int64_t period_ns = int64_t{r.call} * 1'000'000'000 / row.setup.rate;
  const int64_t blocks = static_cast<int64_t>(seconds * 1e9) / period_ns;
  Result res;
  for (KindFigures& k : res.kinds) k.cpu.reserve(static_cast<size_t>(blocks));
  std::atomic<bool> stop{false};
  std::atomic<int> loaded{0}, failed{0};

  std::thread control;
  if (loads) {
    control = std::thread([&] {
      pin(load_core);
      int64_t next = now_ns(CLOCK_MONOTONIC) + kLoadPeriodNs;
      const timespec wait{0, kLoadWaitNs};
      while (!stop.load(std::memory_order_relaxed)) {
        sleep_until(next);
        next += kLoadPeriodNs;
        if (stop.load(std::memory_order_relaxed)) break;
        const qvdsp_status st = r.load([] {}, [&] { nanosleep(&wait, nullptr); });
        (st == 0 ? loaded : failed).fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  std::thread audio([&] {
    pin(audio_core);
    res.fifo = realtime_priority(80);
    int64_t start = now_ns(CLOCK_MONOTONIC);
    for (int64_t b = 0; b < blocks; ++b) {
      const int64_t due = start + (b + 1) * period_ns;
      const bool fade_before = nxdsp_xfade_get_state(x) != NXDSP_XFADE_ACTIVE;
      const bool pending = !fade_before && nxdsp_xfade_switch_pending(x);
      const int64_t cpu0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
      qvdsp_process(r.q, r.ip.data(), r.op.data(), r.call);
      const int64_t cpu = now_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0, wall1 = now_ns(CLOCK_MONOTONIC);
      // A commit that arrives during the block's first look is taken up in it all the same:
      // the state after the block says which block started the crossfade.
      const bool fade_after = nxdsp_xfade_get_state(x) != NXDSP_XFADE_ACTIVE;
      const Kind kind = fade_before ? kFade : fade_after ? kSwitch : pending ? kWait : kSteady;
      KindFigures& k = res.kinds[kind];
      k.cpu.push_back(100.0 * static_cast<double>(cpu) / static_cast<double>(period_ns));
      if (wall1 > due) {
        ++k.late;
        if (cpu > period_ns) ++k.late_own;
        // A device that misses its period plays on from the next one: the schedule restarts
        // here rather than counting every later block late.
        start = wall1 - (b + 1) * period_ns;
        continue;
      }
      sleep_until(due);
    }
  });
  audio.join();
  stop = true;
  if (control.joinable()) control.join();
  res.loads = loaded;
  res.failed_loads = failed;
  res.blocks = static_cast<int>(blocks);
  res.seconds = seconds;
  for (KindFigures& k : res.kinds) std::sort(k.cpu.begin(), k.cpu.end());
  *out = std::move(res);
  return true;
}

int usage(const char* me) {
  std::fprintf(stderr, "usage: %s [--seconds S] [--audio-core N] [--load-core M] [--no-loads] [--list] [ROW...]\n", me);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20.0;
  int audio_core = 2, load_core = 3;
  bool loads = true;
  std::vector<const Row*> rows;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--seconds" && has_value) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--audio-core" && has_value) {
      audio_core = std::atoi(argv[++i]);
    } else if (a == "--load-core" && has_value) {
      load_core = std::atoi(argv[++i]);
    } else if (a == "--no-loads") {
      loads = false;
    } else if (a == "--list") {
      for (const Row& row : kRows) std::printf("%s\n", row.name);
      return 0;
    } else {
      const Row* found = nullptr;
      for (const Row& row : kRows)
        if (a == row.name) found = &row;
      if (!found) return usage(argv[0]);
      rows.push_back(found);
    }
  }
  if (seconds <= 0.0 || audio_core < 0 || load_core < 0) return usage(argv[0]);
  if (rows.empty())
    for (const Row& row : kRows) rows.push_back(&row);

  std::printf("%.0f s a row, audio thread on core %d, %s on core %d; load average before: %s\n", seconds, audio_core,
              loads ? "a load every 100 ms" : "no loads", load_core, loadavg().c_str());
  std::printf("%-30s %5s %6s %6s | %-6s %6s %6s %6s %5s %5s\n", "row", "fifo", "loads", "failed", "kind", "p50%",
              "p99%", "max%", "late", "own");
  bool within = true;
  for (const Row* row : rows) {
    Result res;
    if (!run_row(*row, seconds, audio_core, load_core, loads, &res)) {
      std::printf("%-30s the instance cannot be built or loaded\n", row->name);
      return 2;
    }
    const double limit = row->setup.channels > 8 ? 50.0 : 25.0;
    for (int k = 0; k < kKinds; ++k) {
      const KindFigures& f = res.kinds[k];
      std::printf("%-30s %5s %6d %6d | %-6s %6.1f %6.1f %6.1f %5d %5d\n", k == 0 ? row->name : "",
                  k == 0 ? (res.fifo ? "yes" : "no") : "", k == 0 ? res.loads : 0, k == 0 ? res.failed_loads : 0,
                  kKindNames[k], f.at(0.50), f.at(0.99), f.cpu.empty() ? 0.0 : f.cpu.back(), f.late, f.late_own);
    }
    const KindFigures& sw = res.kinds[kSwitch];
    const KindFigures& st = res.kinds[kSteady];
    const double machine_rate = st.cpu.empty() ? 0.0 : static_cast<double>(st.late) / static_cast<double>(st.cpu.size());
    double caused = 0.0;
    for (int k = kWait; k < kKinds; ++k) {
      const KindFigures& f = res.kinds[k];
      caused += std::max(0.0, static_cast<double>(f.late) - machine_rate * static_cast<double>(f.cpu.size()));
    }
    std::printf("%-30s steady blocks late %.2f %% (the machine's rate); late blocks of the switch beyond it %.0f\n", "",
                100.0 * machine_rate, caused);
    if (loads) {
      const bool ok = sw.at(0.99) <= limit && caused < 0.5 && res.failed_loads == 0;
      std::printf("%-30s switch p99 %.1f %% (limit %.0f %%): %s\n", "", sw.at(0.99), limit, ok ? "within" : "OVER");
      within = within && ok;
    }
    std::fflush(stdout);
  }
  std::printf("load average after: %s\n", loadavg().c_str());
  return within ? 0 : 1;
}
