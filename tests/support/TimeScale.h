// How much longer than on an idle machine the tests' own waits may last: the deadline of
// a wait for an event, a child's patience for its first words, the time-out of a test's
// own peer. The factor is VANTREL_TEST_TIME_SCALE (scripts/test sets it from the load it
// sees), 1 when it is unset or no number; it never shortens a wait (values below 1 count
// as 1) and is capped at 100.
//
// It is for the tests' side only. A bound of the product under test (a daemon's wait for
// its own task, a client's call time-out) stays as the product has it: a test that meets
// one on a loaded machine waits for the event the bound is about, never for a longer
// bound.
//
// Header only, read once per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace testsupport {

inline double timeScale() {
    static const double scale = [] {
        const char* text = std::getenv("VANTREL_TEST_TIME_SCALE");
        if (text == nullptr || *text == '\0') return 1.0;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        if (end == text || *end != '\0' || !(value >= 1.0)) return 1.0;
        return value > 100.0 ? 100.0 : value;
    }();
    return scale;
}

// A wait of the test's own, stretched by the factor (at least 1 ms).
template <typename Rep, typename Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> wait) {
    const double ms = std::chrono::duration<double, std::milli>(wait).count() * timeScale();
    return std::chrono::milliseconds(ms < 1.0 ? int64_t(1) : static_cast<int64_t>(ms));
}

// The same for a time-out given in milliseconds, as the C-style calls take it.
inline int scaledMs(int timeoutMs) { return static_cast<int>(scaled(std::chrono::milliseconds(timeoutMs)).count()); }

}  // namespace testsupport
