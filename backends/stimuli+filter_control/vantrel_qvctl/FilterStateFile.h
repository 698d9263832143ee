// The filter state file ("filterStateFilePath"): the active slot and the three enabled
// flags, written by a program outside the daemon and read at every start and update.
//
// What you may rely on:
// - A read that fails (a file that is missing, empty, cut off, nested or larger than the
//   bounds below, or not a file at all) is an input that failed, not a state: the state
//   last read stays in force, at the process's first read the defaults (no slot, every
//   flag off), and one ERROR names the file and the cause. Nothing here ever writes the
//   file, so an outside writer's text is what it holds.
// - The last state read outlives the handler that read it: a handler built again (a
//   reload) over a file that fails to read goes on with what the one before read.
// - Values are checked: "active_slot" must be an integer from -1 to the slots' count less
//   one, the flags booleans; a value that is not is named (file, key, value, what is
//   taken) at ERROR and its default is used.
// - Thread-compatible: one handler reads its object from its own threads under its own
//   lock; the process-wide memory of the last state is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace qvctl {

class FilterStateFile {
public:
    // The largest state file read: its four members take well under 1 KiB.
    static constexpr std::size_t kMaxBytes = 64 * 1024;

    // Reads the file (see above); never throws.
    explicit FilterStateFile(std::string path);

    // Reads the file again; true when the state in force changed. Never throws.
    bool reload();

    // The active slot in force, -1 for none; a value outside -1 .. numSlots - 1 or of
    // another kind is named and gives -1.
    int32_t activeSlot(int32_t numSlots) const;
    // A flag in force ("filtering_enabled", "gain_enabled", "delay_enabled"); false when
    // missing or not a boolean (named).
    bool flag(const char* key) const;

    const std::string& path() const { return path_; }

private:
    // The document read, or nothing when the read failed (the cause in `why`).
    bool read(nlohmann::json& document, std::string& why) const;

    std::string path_;
    nlohmann::json state_;
};

}  // namespace qvctl
