/*
 * Holds the last good JSON object read from a state file and answers lookups from memory. reload()
 * replaces it only with a document that read() accepted whole, and copies that into a process-wide
 * map keyed by path, from which the constructor starts. The lookups check kind and range on each
 * call, and log and replace what does not fit.
 */
#include "vantrel_qvctl/FilterStateFile.h"

#include "common/JsonBounds.h"
#include "common/Properties.h"
#include "common/log/Log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <system_error>
#include <mutex>

namespace qvctl {

namespace {

using json = nlohmann::json;

// The state each file last read as, for the handlers built after the one that read it.
std::mutex lastReadMutex;
// Callers hold lastReadMutex while they use the map or an iterator into it.
std::map<std::string, json>& lastRead() {
    static std::map<std::string, json> states;
    return states;
}

// Invalid UTF-8 is replaced, since dump() would otherwise throw on it. Text over 40 bytes keeps
// its first 37 and gets three dots.
std::string shown(const json& value) {
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    return text.size() > 40 ? text.substr(0, 37) + "..." : text;
}

}  // namespace

FilterStateFile::FilterStateFile(std::string path) : path_(std::move(path)), state_(json::object()) {
    {
        // The scope ends before reload(), which locks the same non-recursive mutex and would
        // otherwise deadlock.
        std::lock_guard<std::mutex> lock(lastReadMutex);
        auto it = lastRead().find(path_);
        if (it != lastRead().end()) {
            state_ = it->second;
        }
    }
    reload();
}

bool FilterStateFile::read(json& document, std::string& why) const {
    struct stat status {};
    if (::stat(path_.c_str(), &status) != 0) {
        why = std::error_code(errno, std::generic_category()).message();
        return false;
    }
    // Only a regular file has a size worth judging here; other kinds go on to the property layer,
    // which refuses them.
    if (S_ISREG(status.st_mode)) {
        if (status.st_size == 0) {
            why = "the file is empty";
            return false;
        }
        if (static_cast<uint64_t>(status.st_size) > kMaxBytes) {
            why = "its " + std::to_string(status.st_size) + " bytes are more than the " + std::to_string(kMaxBytes) +
                  " bytes a filter state file may hold";
            return false;
        }
    }
    try {
        // The property layer's rules: "useFile", refusal of anything but a regular file,
        // and its size and nesting bounds (common/JsonBounds.h).
        auto props = properties::createFromPath(path_);
        document = properties::get<json>(*props, "");
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    if (!document.is_object()) {
        why = "it holds " + std::string(document.is_array() ? "an array" : "no object") + ", expected an object";
        return false;
    }
    return true;
}

bool FilterStateFile::reload() {
    // Read into a local, so a failed read leaves state_ untouched.
    json document;
    std::string why;
    if (!read(document, why)) {
        ORVAN_LOG_ERROR("Cannot read the filter state file " << path_ << ": " << why
                                                               << "; the state read before stays in force");
        return false;
    }
    // Compared before the move empties document. A failed read also answers false, so false does
    // not prove that the file was read.
    const bool changed = document != state_;
    state_ = std::move(document);
    std::lock_guard<std::mutex> lock(lastReadMutex);
    lastRead()[path_] = state_;
    return changed;
}

int32_t FilterStateFile::activeSlot(int32_t numSlots) const {
    auto it = state_.find("active_slot");
    // A missing key is no error and gives -1 without a log line.
    if (it == state_.end()) {
        return -1;
    }
    const json& value = *it;
    // 1.0 is taken as 1; 1e12 or 0.5 is not.
    if (value.is_number()) {
        const double number = value.get<double>();
        // The range is checked before the cast, which is undefined for a double that does not fit
        // an int32_t. With four slots, 3.0 gives 3, while 4 and 0.5 are refused.
        if (number >= -1 && number < numSlots && std::floor(number) == number) {
            return static_cast<int32_t>(number);
        }
    }
    ORVAN_LOG_ERROR("The filter state file " << path_ << ": key 'active_slot' holds " << shown(value)
                                             << ", expected an integer from -1 to " << numSlots - 1
                                             << "; no slot is activated");
    return -1;
}

bool FilterStateFile::flag(const char* key) const {
    auto it = state_.find(key);
    // A missing flag is silently off; only a value of the wrong kind is logged.
    if (it == state_.end()) {
        return false;
    }
    if (it->is_boolean()) {
        return it->get<bool>();
    }
    ORVAN_LOG_ERROR("The filter state file " << path_ << ": key '" << key << "' holds " << shown(*it)
                                             << ", expected true or false; false is taken");
    return false;
}

}  // namespace qvctl
