// The sub-sampling updater: gives every slot directory of a writable store the
// sub_sampling_filters.bin derived from its filter, once, when the manager is built.
#include "common/filterstore/FilterManager.h"
#include "common/DirectoryUnit.h"

#include "common/filterconv/FilterConverter.h"
#include "common/filterstore/FilterStoreNames.h"
#include "common/log/Log.h"

#include <filesystem>

#include <fcntl.h>
#include <unistd.h>
#include <iomanip>
#include <memory>
#include <sstream>
#include <system_error>

namespace filter {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSubSamplingFile = "sub_sampling_filters.bin";

// "Not there" answers of a status query that are no failure.
bool isAbsence(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Lists the store and runs the update of every numbered slot directory. A link is never
// followed, so the updater writes nothing outside the store.
bool processDirectories(FilterManager& manager, const std::string& storePath) {
    bool any = false;
    std::error_code ec;
    fs::directory_iterator it(storePath, ec);
    if (ec) {
        throw fs::filesystem_error("cannot list the filter store", fs::path(storePath), ec);
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const fs::directory_entry& entry = *it;
        std::error_code statusError;
        const fs::file_status status = entry.symlink_status(statusError);
        if (statusError) {
            if (isAbsence(statusError)) {
                continue;
            }
            throw fs::filesystem_error("cannot examine a filter store entry", entry.path(), statusError);
        }
        if (!fs::is_directory(status) || !isSlotDirectoryName(entry.path().filename().string())) {
            continue;
        }
        try {
            any = manager.updateSubSamplingFilters(entry.path().string()) || any;
        } catch (const std::exception& e) {
            ORVAN_LOG_WARNING(e.what());
        }
    }
    if (ec) {
        throw fs::filesystem_error("cannot list the filter store", fs::path(storePath), ec);
    }
    return any;
}

}  // namespace

bool FilterManager::runFilterUpdator() {
    std::string storePath;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (subSamplingFactors_.empty()) {
            return false;
        }
        storePath = storePath_;
    }
    // Under the store's lock: a slot another process swaps in meanwhile must not get a
    // section designed from the filter it replaced.
    // A store the lock cannot be taken in (a directory this process may not write) is
    // updated without it, as far as its slots allow.
    std::unique_ptr<utils::DirectoryLock> lock;
    const int storeFd = ::open(storePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (storeFd >= 0) {
        try {
            lock = std::make_unique<utils::DirectoryLock>(storeFd, kLockFile,
                                                          (fs::path(storePath) / kLockFile).string(), kLockWait);
        } catch (const std::exception& e) {
            ORVAN_LOG_WARNING(e.what());
        }
        ::close(storeFd);  // the lock stays with its own descriptor
    }
    const bool any = processDirectories(*this, storePath);
    if (any) {
        ORVAN_LOG_INFO("Sub-sampling filters has been updated");
    }
    return any;
}

bool FilterManager::updateSubSamplingFilters(const std::string& slotDirectory) {
    const fs::path target = fs::path(slotDirectory) / kSubSamplingFile;
    const fs::path filterFile = fs::path(slotDirectory) / "filter.bin";
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(target, ec);
    if (ec && !isAbsence(ec)) {
        throw fs::filesystem_error("cannot examine the sub-sampling filter file", target, ec);
    }
    if (fs::exists(status)) {
        // Kept unless it is a plain file older than the filter it was derived from: a
        // filter rewritten from outside needs its high-pass paths designed again.
        if (!fs::is_regular_file(status)) {
            return false;
        }
        std::error_code timeError;
        const auto derived = fs::last_write_time(target, timeError);
        const auto source = timeError ? derived : fs::last_write_time(filterFile, timeError);
        if (timeError || !(derived < source)) {
            return false;
        }
    }
    std::ostringstream quoted;
    quoted << std::quoted(target.string());
    ORVAN_LOG_INFO("Creating new sub-sampling filter '" << quoted.str() << "'");

    std::shared_ptr<FilterStoreHook> hook;
    std::vector<int32_t> factors;
    std::optional<qvdsp_topology_details> limits;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hook = hook_;
        factors = subSamplingFactors_;
        limits = subSamplingDesignLimits_;
    }
    if (!hook) {
        throw std::runtime_error("No save/load callback set");
    }
    const FilterStoreHook::LoadResult loaded = hook->load(filterFile.string());
    if (!loaded.filter) {
        throw std::runtime_error("no filter in " + filterFile.string());
    }
    const oxi::endpoint::FilterSection section =
        qvdsp_rt::getSubSamplingFilters(*loaded.filter, std::vector<int>(factors.begin(), factors.end()),
                                        limits ? &*limits : nullptr);
    writeMessageFile(target.string(), section);
    ORVAN_LOG_DEBUG("Created " << kSubSamplingFile << " in " << slotDirectory);
    return true;
}

}  // namespace filter
