// qvctl::FilterTransfer: converts a slot of the filter store into runtime blobs for one
// rate and a list of sub-sampling factors, loads each blob through a sender of its own,
// records what it sent in the slot directory's filter_ids.json, and invalidates what the
// runtime caches for a slot.
//
// What you may rely on:
// - The set-up (runtime configuration, short-float settings) and the handle are read
//   through the references given, at every call; their owner (qvctl::RpcHandler)
//   outlives the transfer and replaces the handle only holding the handle guard
//   exclusively.
// - A transfer and an invalidation hold the handle guard shared from their first loader
//   to their last, so the handle stays one under them.
// - Lock order: the handle guard (shared), then the loader mutex. The loader mutex is
//   held for one loader open or loader call at a time and nothing is taken under it;
//   it is the transfer's own.
// - Errors: std::runtime_error, or the std::error_code 0x7006 of the "qvdsp_status"
//   category when the runtime is off-line. A room-correction filter over the runtime's
//   limits is refused (std::runtime_error naming the limit and its key) before any
//   blob of the slot is sent. Every refusal made before the first sender started is a
//   RefusedUnsent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Properties.h"
#include "common/filterstore/FilterManager.h"
#include "qvctl_impl/qvctl.h"
#include "qvdsp_rt/qvdsp.h"

namespace qvctl {

// A refusal made before any sender of the transfer started (a slot not populated, a
// filter the converter or the runtime's limits refuse, a type the runtime has no
// technology for): nothing of it reached the runtime.
class RefusedUnsent : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The crossover call is local to the control library and leaves nothing an engine can
// see, so the activation makes it through this pointer, which tests may replace.
using CrossoverInfoSetter = int (*)(qvctl_handle handle, int input, float frequency);
extern CrossoverInfoSetter crossoverInfoSetter;

// The runtime's filter technology of a slot's filter type name, or -1 for a name
// outside the table (the match is exact).
int filterTechOf(const std::string& filterTypeName);

class FilterTransfer {
public:
    FilterTransfer(std::shared_ptr<filter::FilterManager> store, std::shared_ptr<properties::Props> daemonProps,
                   const qvdsp_config& config, const int32_t& shortFloatFormat,
                   const std::vector<int32_t>& shortFloatVariants, std::shared_mutex& handleGuard,
                   const qvctl_handle& handle);
    FilterTransfer(const FilterTransfer&) = delete;
    FilterTransfer& operator=(const FilterTransfer&) = delete;

    // Converts slot for sampleRate and each factor of factors (1 skipped) and sends the
    // blobs; records what it sent in the slot's filter_ids.json. A slot index outside
    // the store sends nothing. Throws the first failure.
    void transferFilterSlot(int slot, int sampleRate, const std::vector<int>& factors,
                            std::function<bool(float)> progress);
    // The runtime's outputs, read at every transfer to refuse a room-correction filter
    // of more channels before anything is sent; without it channels are not checked.
    void useIoConfig(const qvdsp_io_config* ioConfig) { io_config_ = ioConfig; }
    // The sub-sampler blob of a slot for a factor, from the store's section; a slot whose
    // section lacks the factor (or that has none) gets it designed now, with the runtime's
    // limits (a WARNING), so that no transfer leaves the previous filter's band playing.
    // Empty on any failure (logged).
    std::vector<uint8_t> getSubSamplingFilter(int slot, int factor);
    // Invalidates, through a loader of each kind, every id the slot's filter_ids.json
    // records, then removes the file. Unreadable parts are logged and skipped; a file
    // that cannot be examined or removed is a std::filesystem::filesystem_error.
    void invalidateFilterIds(int32_t slot);

    // The id under which the runtime caches a blob: the first 8 bytes, little-endian, of
    // SHA-256 over the blob, creation time (8 bytes little-endian), name and type name.
    static uint64_t computeFilterId(const std::vector<uint8_t>& blob, int64_t creationTime, const std::string& name,
                                    const std::string& filterTypeName);
    // The first 8 bytes, little-endian, of the blob's SHA-256.
    static uint64_t computeLegacyId(const std::vector<uint8_t>& blob);
    // Writes blob to path (replaced whole) when dump is set; a failure is a WARNING.
    static void dumpFilterData(bool dump, const std::string& path, const std::vector<uint8_t>& blob);

private:
    void storeFilterIds(int32_t slot, const nlohmann::json& ids);

    const std::shared_ptr<filter::FilterManager> store_;
    const std::shared_ptr<properties::Props> daemon_props_;
    const qvdsp_config& config_;
    const int32_t& short_float_format_;
    const std::vector<int32_t>& short_float_variants_;
    std::shared_mutex& handle_guard_;
    const qvctl_handle& handle_;
    const qvdsp_io_config* io_config_ = nullptr;
    // Every loader open and loader request of the handle, one at a time.
    std::mutex loader_mutex_;
};

}  // namespace qvctl
