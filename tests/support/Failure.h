// The message a call fails with, for tests that compare refusals by their text.
#pragma once

#include <exception>
#include <string>

namespace testsupport {

// What the std::exception thrown by f says; "(no exception)" when f returns, so an
// expected refusal that did not happen shows as such in the test's output.
template <typename F>
std::string failure(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace testsupport
