// Small builders for the filter store tests: slots and sections, the file forms of a
// filter, modification times to the sub-second, a log sink that keeps every record, and
// the fixture of a store in a fresh directory with a writable manager's settings.
#pragma once

#include "common/filterstore/FilterHooks.h"
#include "common/filterstore/FilterStoreNames.h"
#include "common/log/Log.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace filterstore_test {

namespace fs = std::filesystem;

inline oxi::endpoint::FilterSection makeSection(oxi::endpoint::FilterType type, int32_t inputs) {
    oxi::endpoint::FilterSection section;
    section.set_filter_type(type);
    section.set_num_inputs(inputs);
    section.set_num_outputs(inputs);
    return section;
}

// A slot whose name and section 0 tell it apart from others.
inline oxi::endpoint::FilterSlot makeSlot(const std::string& name, int32_t inputs = 2) {
    oxi::endpoint::FilterSlot slot;
    slot.mutable_info()->set_name(name);
    slot.mutable_info()->set_num_inputs(inputs);
    (*slot.mutable_sections())[0] = makeSection(oxi::endpoint::IIR_FILTER, inputs);
    (*slot.mutable_sections())[1] = makeSection(oxi::endpoint::FIR_FILTER, inputs);
    for (int32_t i = 0; i < inputs; ++i) {
        auto* gd = slot.add_gain_delay();
        gd->set_input_idx(i);
        gd->set_gain_db(-1.5f * static_cast<float>(i + 1));
        gd->set_delay_ms(0.25f * static_cast<float>(i));
    }
    return slot;
}

inline std::string containerBytes(const google::protobuf::Message& message) {
    return std::string(reinterpret_cast<const char*>(filter::kFilterContainerMagic), 8) + message.SerializeAsString();
}

inline void writeBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

inline std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Records the directory's derived files as made from the filter.bin there now, as the
// store's writers do: with the sub-sampling file's own digest and the inputs of a manager
// with these factors and limits when there is one.
inline void recordDerived(const fs::path& directory, const std::vector<int32_t>& factors = {},
                          const std::optional<qvdsp_topology_details>& limits = std::nullopt) {
    const std::string digest = filter::fileDigestAt(AT_FDCWD, (directory / "filter.bin").string());
    if (digest.empty()) {
        throw std::runtime_error("no filter.bin in " + directory.string());
    }
    const std::string section = filter::fileDigestAt(AT_FDCWD, (directory / filter::kSubSamplingFile).string());
    writeBytes(directory / filter::kDerivedRecord,
               section.empty() ? filter::derivedRecordText(digest)
                               : filter::designedRecordText(digest, section,
                                                            filter::FilterManager::designInputs(factors, limits)));
}

// Sets a file's modification time to a whole second plus milliseconds.
inline void setTime(const fs::path& path, int64_t second, int64_t millis) {
    using namespace std::chrono;
    fs::last_write_time(path, fs::file_time_type(duration_cast<fs::file_time_type::duration>(seconds(second) +
                                                                                          milliseconds(millis))));
}

inline int64_t wholeSecondOf(const fs::path& path) {
    return std::chrono::floor<std::chrono::seconds>(fs::last_write_time(path).time_since_epoch()).count();
}

struct Record {
    int level;
    std::string function;
    std::string message;
    bool operator<(const Record& o) const {
        return std::tie(level, function, message) < std::tie(o.level, o.function, o.message);
    }
    bool operator==(const Record& o) const {
        return level == o.level && function == o.function && message == o.message;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Record& r) {
    return os << orvan::log::levelName(r.level) << " " << r.function << ": " << r.message;
}

class CollectingSink : public orvan::log::Logger {
public:
    void log(const orvan::log::LogEvent& event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(Record{event.level, event.function, event.message});
    }
    std::vector<Record> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Record> out;
        out.swap(records_);
        return out;
    }
    // The records in a fixed order: directory listings visit entries in no set order.
    std::vector<Record> takeSorted() {
        std::vector<Record> out = take();
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Record> records_;
};

// Captures every record at every level for its lifetime.
class LogCapture {
public:
    LogCapture() : saved_(orvan::log::getLevel()) { orvan::log::setLevel(orvan::log::TRACE); }
    ~LogCapture() { orvan::log::setLevel(saved_); }
    std::vector<Record> take() { return sink_.take(); }
    std::vector<Record> takeSorted() { return sink_.takeSorted(); }

private:
    int saved_;
    orvan::log::RegisteredSink<CollectingSink> sink_;
};

inline std::vector<Record> sorted(std::vector<Record> records) {
    std::sort(records.begin(), records.end());
    return records;
}

// A path as the store prints it in its DEBUG and WARNING lines.
inline std::string quoted(const fs::path& path) {
    std::string out = "\"";
    for (char c : path.string()) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out + "\"";
}

// A writable manager of four slots over the store.
inline filter::FilterManager::Config storeConfig(const fs::path& store, bool writeJson = false,
                                                 std::vector<int32_t> factors = {}) {
    filter::FilterManager::Config c;
    c.numSlots = 4;
    c.storePath = store.string();
    c.readOnly = false;
    c.writeJson = writeJson;
    c.subSamplingFactors = std::move(factors);
    return c;
}

// A store (not made yet) below a fresh temporary directory.
class StoreTest : public ::testing::Test {
protected:
    fs::path store() const { return dir_.path() / "store"; }
    fs::path slotDir(int slot) const { return store() / std::to_string(slot); }

    testsupport::TempDir dir_;
};

}  // namespace filterstore_test
