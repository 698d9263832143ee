// Death tests of the "threadsafe" style start their child by executing the test program
// again (argv[0]). Under a user-mode emulator argv[0] is the guest program, which the
// machine itself cannot execute when no binfmt handler is registered for it; the child
// must be started through the emulator like every other program a test runs. This object
// is linked into every test executable: in an emulated build it puts the emulator's words
// in front of the command line GoogleTest re-executes, natively it registers nothing.
//
// GoogleTest offers no public hook for the child's command line; SetInjectableArgvs is the
// one its own death-test tests use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/Emulator.h"

namespace {

class DeathTestsThroughEmulator : public ::testing::Environment {
public:
    // Runs after InitGoogleTest, when the command line is known, and before any test.
    void SetUp() override {
        std::vector<std::string> argv = testsupport::emulatorWords();
        const std::vector<std::string> own = ::testing::internal::GetArgvs();
        argv.insert(argv.end(), own.begin(), own.end());
        ::testing::internal::SetInjectableArgvs(argv);
    }
};

[[maybe_unused]] const ::testing::Environment* const registered =
    testsupport::emulatorWords().empty() ? nullptr : ::testing::AddGlobalTestEnvironment(new DeathTestsThroughEmulator);

}  // namespace
