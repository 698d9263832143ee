// The stand-in DSP host program as a child of a test: started with the given arguments,
// waited for until it prints "listening" (bounded), ended with SIGTERM.
#pragma once

#include <string>

#include "tests/support/ChildProgram.h"

namespace testplugin {

class DspHostProcess : public testsupport::ChildProgram {
public:
    DspHostProcess(const std::string& binary, const std::string& args) : ChildProgram(binary, args, "listening") {}
    // SIGTERM, as stop(), when the test leaves without stopping the host.
    ~DspHostProcess() { stop(); }

    bool listening() { return out().find("listening") != std::string::npos; }
};

}  // namespace testplugin
