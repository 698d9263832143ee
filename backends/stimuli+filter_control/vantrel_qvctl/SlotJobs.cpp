// The slot operations of the filter-control service: the slot-update job with its
// progress and cancel flag, the deletion of a slot with the invalidation of what the
// runtime caches for it, and the choice of the active slot.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>

#include "common/filterconv/FilterConverter.h"
#include "common/log/Log.h"
#include "vantrel_qvctl/QvdspStatus.h"
#include "vantrel_qvctl/RpcHandler.h"

namespace qvctl {

namespace fs = std::filesystem;
using nlohmann::json;
using ReadLock = std::shared_lock<std::shared_mutex>;

namespace {

using Opener = int (*)(qvctl_handle, qvctl_filter_loader*, const qvdsp_filter_metadata*);

// The keys serve twice: as the names accepted in filter_ids.json and as the choice of opener. Ids
// are kept only for keys found here, so the later at(key) cannot throw.
const std::map<std::string, Opener>& loaderOpeners() {
    static const std::map<std::string, Opener> table = {{"bass_control", qvctl_bc_load_filter},
                                                        {"room_correction", qvctl_drc_load_filter},
                                                        {"sub_sampling", qvctl_sub_sampling_load_filter}};
    return table;
}

std::future_error noJob() { return std::future_error(std::future_errc::no_state); }

}  // namespace

void RpcHandler::slotUpdatedBegin(const slot_index_msg& slot) {
    const int32_t s = slot.slot;
    ORVAN_LOG_DEBUG("index = " << s);
    // Held until the preparation is over, so two begins cannot both find no job. A finished job
    // still counts as in progress here until slotUpdatedEnd clears it.
    std::lock_guard<std::mutex> jobLock(job_mutex_);
    if (job_.valid()) throw orpc::ServerException(-99, "Slot update in progress");
    progress_ = 0.0f;
    // slotUpdatedEnd leaves this flag set; without the reset the new job's first callback would
    // already return false.
    cancel_ = false;
    auto preparation = std::async(std::launch::async, [this, s] {
        std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
        filter_manager_->populateFromFilterStore();
        if (!filter_manager_->hasSlot(s))
            throw std::runtime_error("Slot index " + std::to_string(s) + " not found in filter manager");
        // The job starts working once this preparation has let go of the handler lock.
        job_ = std::async(std::launch::async, [this, s] { runSlotUpdate(s); }).share();
        // Lets slotUpdatedEnd tell the job it waited for from one begun meanwhile.
        ++job_generation_;
    });
    try {
        // Waits for the preparation and rethrows what it threw. In that case job_ was not set, so
        // the next begin is accepted.
        preparation.get();
    } catch (const std::exception& e) {
        ORVAN_LOG_ERROR(e.what());
        throw;
    }
}

// Runs on the job's own thread and holds the handler lock throughout, so a deletion waits for it.
// Without transfer_all_samplerates only an update of the active slot does any work; a job for
// another slot ends at once with progress 0. With the property set, the single rates are
// transferred first and the slot is activated last. What is thrown here stays in the future until
// slotUpdatedEnd.
void RpcHandler::runSlotUpdate(int32_t slot) {
    std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
    float scale = 1.0f;
    float offset = 0.0f;
    // scale and offset are captured by reference, so the loop below moves the progress window
    // without a new callback: with scale 0.25 and offset 0.5, p = 0.4 is reported as 0.6. A false
    // result passes on the stop asked for by slotUpdatedEnd.
    auto callback = [this, &scale, &offset](float p) {
        progress_ = std::fma(p, scale, offset);
        std::lock_guard<std::mutex> progressLock(progress_mutex_);
        return !cancel_.load();
    };
    try {
        if (!properties::get<bool>(*daemon_props_, "transfer_all_samplerates", false)) {
            if (slot == active_slot_.load()) setActiveSlotInternal(slot, callback);
            return;
        }
        scale = 0.5f;
        const BaseRate base = baseRateOf(sample_rate_.load());
        const auto filter = filter_manager_->getFilterInSlot(slot);
        if (!filter) throw std::runtime_error("Slot index " + std::to_string(slot) + " not populated");
        std::vector<int32_t> rates = filter::qvdsp_rt::getSampleRates(*filter, false);
        std::vector<int32_t> factors = server_info_->getSubSamplingFactors();
        // The current base rate and its factor are taken out of the lists. If no other rate
        // remains, the base rate goes back in, so the loop below runs at least once.
        rates.erase(std::remove(rates.begin(), rates.end(), base.rate), rates.end());
        factors.erase(std::remove(factors.begin(), factors.end(), base.factor), factors.end());
        if (rates.empty()) rates.push_back(base.rate);
        // The upper half of the range is split into one share per rate and one for the activation.
        // With three rates scale is 0.125: the transfers start at 0.5, 0.625 and 0.75, and the
        // activation covers 0.875 to 1.
        scale = 0.5f / static_cast<float>(rates.size() + 1);
        offset = 0.5f;
        const std::vector<int> transferFactors(factors.begin(), factors.end());
        for (const int32_t rate : rates) {
            transferFilterSlot(slot, rate, transferFactors, callback);
            offset += scale;
        }
        setActiveSlotInternal(slot, callback);
    } catch (const std::error_code& code) {
        throw std::runtime_error("Error code: " + code.message());
    }
}

// is_done = 1 says only that the job has ended, even if by an exception, so progress may still be
// below 1; the failure itself comes out of slotUpdatedEnd. Before a begin, or once an end has
// cleared the job, this throws no_state.
progress_msg RpcHandler::slotUpdatedProgress() {
    const float p = progress_.load();
    int32_t done = 0;
    {
        std::lock_guard<std::mutex> jobLock(job_mutex_);
        if (!job_.valid()) throw noJob();
        done = job_.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 1 : 0;
    }
    ORVAN_LOG_DEBUG("progress = " << p << ", is_done = " << done);
    return progress_msg{p, done};
}

// Asks a job that is still working to stop, so a client that wants the whole update waits for
// is_done first. If the job does not end within a second this throws and job_ stays set: the end
// can be asked again, and a begin is refused until one has cleared the job.
void RpcHandler::slotUpdatedEnd() {
    cancel_ = true;
    std::shared_future<void> job;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> jobLock(job_mutex_);
        if (!job_.valid()) throw noJob();
        job = job_;
        generation = job_generation_;
    }
    // Waited for outside the guard, so progress requests are answered meanwhile.
    if (job.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(1)) != std::future_status::ready)
        throw std::runtime_error("Slot update not completed");
    {
        std::lock_guard<std::mutex> jobLock(job_mutex_);
        // Two ends may wait for the same job. If the first clears it and a new begin follows, the
        // second must not drop the newer job.
        if (job_generation_ == generation) job_ = std::shared_future<void>();
    }
    // Rethrows the job's failure. It comes after job_ is cleared, so a failed update does not
    // block the next begin.
    job.get();
}

void RpcHandler::slotDeleted(const slot_index_msg& slot) {
    const int32_t s = slot.slot;
    ORVAN_LOG_DEBUG("index = " << s);
    try {
        // Held to the end, so no loader is opened under a running job or activation.
        std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
        filter_manager_->populateFromFilterStore();
        invalidateFilterIds(s);
        if (s == active_slot_.load()) {
            // Nothing is left to activate: no slot is active and the outputs go unfiltered.
            active_slot_ = -1;
            // The slot is already inactive at this point, so a failure to switch the flags off is
            // logged and does not fail the deletion.
            try {
                setFilteringState(filter_control_state_msg{0, 0, 0});
            } catch (const std::exception& e) {
                ORVAN_LOG_WARNING(e.what());
            }
        }
    } catch (const std::exception& e) {
        ORVAN_LOG_ERROR(e.what());
        throw;
    }
}

// Has the runtime invalidate each filter id listed in the slot's filter_ids.json, then removes the
// file. slotDeleted calls it with the handler lock held.
void RpcHandler::invalidateFilterIds(int32_t slot) {
    const fs::path path = fs::path(filter_manager_->getSlotDirectory(slot)) / "filter_ids.json";
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // A missing file or directory means there is nothing to invalidate. This is tested before ec
    // in general, because fs::status may set an error code for a missing path too.
    if (st.type() == fs::file_type::not_found || ec == std::errc::no_such_file_or_directory ||
        ec == std::errc::not_a_directory)
        return;
    if (ec) throw fs::filesystem_error(ec.message(), path, ec);

    // What can be read of the file is invalidated; the rest is reported and skipped.
    std::vector<std::pair<std::string, uint64_t>> ids;
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            json root;
            try {
                // With exceptions off, the parser returns a discarded value for malformed JSON.
                // The catch produces the same value for whatever is still thrown, so both end in
                // the one warning below.
                root = json::parse(in, nullptr, false);
            } catch (const std::exception&) {
                root = json(json::value_t::discarded);
            }
            if (root.is_discarded() || !root.is_object()) {
                ORVAN_LOG_WARNING("Ignoring unreadable " << path.string());
            } else {
                for (const auto& member : root.items()) {
                    const std::string& key = member.key();
                    const json& value = member.value();
                    if (loaderOpeners().count(key) == 0) {
                        ORVAN_LOG_WARNING("Ignoring unknown key '" << key << "' in " << path.string());
                    } else if (key == "sub_sampling") {
                        if (!value.is_array()) {
                            ORVAN_LOG_WARNING("Ignoring '" << key << "' in " << path.string() << ": not an array");
                            continue;
                        }
                        for (const auto& element : value) {
                            if (element.is_number_unsigned()) {
                                ids.emplace_back(key, element.get<uint64_t>());
                            } else if (!element.is_null()) {
                                ORVAN_LOG_WARNING("Ignoring '" << key << "' entry " << element.dump() << " in "
                                                               << path.string());
                            }
                        }
                    } else if (value.is_number_unsigned()) {
                        ids.emplace_back(key, value.get<uint64_t>());
                    } else {
                        ORVAN_LOG_WARNING("Ignoring '" << key << "' in " << path.string() << ": " << value.dump());
                    }
                }
            }
        }
    }

    {
        // Taken only after the file has been read, and released before slotDeleted goes on to
        // setFilteringState, which locks the same non-recursive guard itself.
        ReadLock handleLock(handle_mutex_);
        for (const auto& [key, id] : ids) {
            qvdsp_filter_metadata metadata{};
            metadata.filter_id = id;
            metadata.slot_index = slot;
            qvctl_filter_loader loader = nullptr;
            int opened;
            {
                std::lock_guard<std::mutex> loaderLock(loader_mutex_);
                opened = loaderOpeners().at(key)(handle_, &loader, &metadata);
            }
            // A cache hit is no failure here, as long as it comes with a loader to invalidate
            // through. An id that fails is logged and the remaining ones still go.
            if (loader == nullptr || (opened != 0 && opened != QVDSP_CACHE_HIT)) {
                ORVAN_LOG_WARNING("Failed to create loader for '" << key << "'");
                continue;
            }
            int status;
            {
                std::lock_guard<std::mutex> loaderLock(loader_mutex_);
                status = qvctl_filter_loader_invalidate(loader);
            }
            if (status != 0 && status != QVDSP_LOAD_NOT_SUPPORTED)
                ORVAN_LOG_WARNING("Error invalidating " << key << " filter (id=" << id << "): " << statusToString(status));
        }
    }

    // Removed last, so an exception before this point leaves the ids on disk for another attempt.
    // A file that has gone in the meantime is accepted.
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error(ec.message(), path, ec);
}

void RpcHandler::setActiveSlot(const index_msg& slot) {
    // The same slot is activated again when the base rate is no longer the one it was activated
    // at. Unlike the update job, this passes an empty progress callback.
    if (slot.index != active_slot_.load() || baseRateOf(sample_rate_.load()).rate != active_base_rate_.load()) {
        setActiveSlotInternal(slot.index, {});
    } else {
        ORVAN_LOG_DEBUG("Index/rate already active, skipping!");
    }
}

}  // namespace qvctl
