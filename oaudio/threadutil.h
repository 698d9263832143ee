// Services of the layer's own threads: real-time priority for an audio thread, and a
// sleep to a deadline with sub-millisecond accuracy that does not burn a core for the
// whole wait. The string helpers live here for the programs that want them.
//
// What you may rely on:
// - setSchedulerHighPrio never fails: when real-time scheduling is refused the thread
//   keeps its policy and the refusal is logged at INFO.
// - preciseSleep measures on the monotonic clock and returns after at least the asked
//   time; it never logs and never allocates.
#pragma once

#include <cstdint>
#include <string>

namespace dminternal {

// Asks for SCHED_RR at its highest priority for the calling thread.
void setSchedulerHighPrio();
// Coarse 1 ms sleeps while more than one expected step is left, then a yielding spin.
void preciseSleep(int64_t ns);

std::string trimLeft(const std::string& text, const std::string& characters);
std::string trimRight(const std::string& text, const std::string& characters);
std::string trim(const std::string& text, const std::string& characters);
std::string toLower(const std::string& text);

}  // namespace dminternal
