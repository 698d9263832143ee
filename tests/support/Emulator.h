// How a test starts a program of this build. A cross build whose programs cannot run on
// the build machine names an emulator (CMAKE_CROSSCOMPILING_EMULATOR); every built
// program a test starts, directly or through a shell, runs under it, so the tests never
// depend on the machine's binfmt registration. On a native build nothing is prepended and
// the commands are exactly the programs' own.
#pragma once

#include <string>
#include <vector>

#ifndef VANTREL_TEST_EMULATOR
#define VANTREL_TEST_EMULATOR ""
#endif

namespace testsupport {

// The emulator's command as shell words, each single-quoted, followed by one space; empty
// on a native build. Put it in front of the quoted program in a shell command.
inline std::string emulatorPrefix() { return VANTREL_TEST_EMULATOR; }

// The same words unquoted, for a test that starts a program with exec*() itself: the
// program to execute is the first word, or the test's own program when there is none.
// (The build refuses emulator words that hold quotes, so each word is one quoted span.)
inline std::vector<std::string> emulatorWords() {
    std::vector<std::string> words;
    const std::string prefix = emulatorPrefix();
    for (std::string::size_type open = prefix.find('\''); open != std::string::npos;) {
        const std::string::size_type close = prefix.find('\'', open + 1);
        if (close == std::string::npos) break;
        words.push_back(prefix.substr(open + 1, close - open - 1));
        open = prefix.find('\'', close + 1);
    }
    return words;
}

}  // namespace testsupport
