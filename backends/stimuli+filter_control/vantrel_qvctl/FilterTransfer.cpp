// Converting a slot into runtime blobs and sending them, the filter ids the runtime
// caches blobs under, the record of them in each slot directory's filter_ids.json, and
// their invalidation.
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/AtomicFile.h"
#include "common/JsonBounds.h"
#include "common/RegularFile.h"
#include "common/filterconv/FilterConverter.h"
#include "common/filterconv/FilterTypeNames.h"
#include "common/Sha256.h"
#include "common/log/Log.h"
#include "vantrel_qvctl/FilterSender.h"
#include "vantrel_qvctl/FilterTransfer.h"
#include "vantrel_qvctl/QvdspStatus.h"
#include "vantrel_qvctl/SlotCheck.h"

namespace qvctl {

CrossoverInfoSetter crossoverInfoSetter = qvctl_crossover_info_set;

namespace fs = std::filesystem;
using nlohmann::json;
using ReadLock = std::shared_lock<std::shared_mutex>;

namespace {

// invalidateFilterIds spells this name out itself, so the two must change together.
const char* const kFilterIdsFile = "filter_ids.json";

using Opener = int (*)(qvctl_handle, qvctl_filter_loader*, const qvdsp_filter_metadata*);

// The loader of each kind a filter_ids.json records.
const std::map<std::string, Opener>& loaderOpeners() {
    // These keys are also written by transferFilterSlot and listed in storeFilterIds; a new kind
    // has to be added in all three places.
    static const std::map<std::string, Opener> table = {{"bass_control", qvctl_bc_load_filter},
                                                        {"room_correction", qvctl_drc_load_filter},
                                                        {"sub_sampling", qvctl_sub_sampling_load_filter}};
    return table;
}

// Reads the first eight digest bytes as a little-endian number: the loop starts at byte 7, so
// digest[0] ends up lowest. Bytes 01 02 followed by six zeros give 0x0201, which is 513.
uint64_t leadingWord(const uint8_t digest[32]) {
    uint64_t id = 0;
    for (int i = 7; i >= 0; --i) id = (id << 8) | digest[i];
    return id;
}

// Must be called while blob still holds its bytes, as both ids and the size come from it. Bass
// control and sub-sampling pass 0 as filterTech, and only sub-sampling passes a factor other than
// 0.
qvdsp_filter_metadata metadataFor(const std::vector<uint8_t>& blob, const oxi::endpoint::SlotInfo& info,
                                  uint32_t filterTech, int32_t slot, int32_t sampleRate, int32_t factor) {
    qvdsp_filter_metadata m{};
    m.filter_tech = filterTech;
    m.filter_id = FilterTransfer::computeFilterId(blob, info.creation_time(), info.name(), info.filter_type_name());
    m.legacy_id = FilterTransfer::computeLegacyId(blob);
    m.size = blob.size();
    m.ignore_cache = false;
    m.slot_index = slot;
    m.sample_rate = sampleRate;
    m.sub_sampling_factor = factor;
    return m;
}

}  // namespace

FilterTransfer::FilterTransfer(std::shared_ptr<filter::FilterManager> store,
                               std::shared_ptr<properties::Props> daemonProps, const qvdsp_config& config,
                               const int32_t& shortFloatFormat, const std::vector<int32_t>& shortFloatVariants,
                               std::shared_mutex& handleGuard, const qvctl_handle& handle)
    : store_(std::move(store)),
      daemon_props_(std::move(daemonProps)),
      config_(config),
      short_float_format_(shortFloatFormat),
      short_float_variants_(shortFloatVariants),
      handle_guard_(handleGuard),
      handle_(handle) {}

int filterTechOf(const std::string& filterTypeName) { return filter::filterTechnologyOf(filterTypeName); }

// Hashes the blob, the creation time, the name and the type name in that order, so the same blob
// stored again at another time gets another id. Changing the order or the inputs changes the ids,
// and those already recorded in filter_ids.json would no longer match.
uint64_t FilterTransfer::computeFilterId(const std::vector<uint8_t>& blob, int64_t creationTime, const std::string& name,
                                     const std::string& filterTypeName) {
    sha256_context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, blob.data(), blob.size());
    uint8_t time[8];
    // Written out low byte first, so the id does not depend on the machine's byte order.
    for (int i = 0; i < 8; ++i) time[i] = static_cast<uint8_t>(static_cast<uint64_t>(creationTime) >> (8 * i));
    sha256_update(&ctx, time, sizeof time);
    sha256_update(&ctx, name);
    sha256_update(&ctx, filterTypeName);
    uint8_t digest[32];
    sha256_final(&ctx, digest);
    return leadingWord(digest);
}

// Covers the blob alone, so equal blobs share this id whatever slot, name or time they carry.
uint64_t FilterTransfer::computeLegacyId(const std::vector<uint8_t>& blob) {
    sha256_context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, blob.data(), blob.size());
    uint8_t digest[32];
    sha256_final(&ctx, digest);
    return leadingWord(digest);
}

// A dump that fails is only logged and never stops a transfer. Callers dump before they move the
// blob into its sender.
void FilterTransfer::dumpFilterData(bool dump, const std::string& path, const std::vector<uint8_t>& blob) {
    if (!dump) return;
    try {
        utils::writeFileAtomically(path, std::string(blob.begin(), blob.end()));
        ORVAN_LOG_DEBUG("dumping data to " << path);
    } catch (const std::exception& e) {
        ORVAN_LOG_WARNING("failed to dump data to " << path << ": " << e.what());
    }
}

// Uses the store's section when it has the factor, else a design made for this factor alone. Any
// exception is logged and becomes an empty vector, which transferFilterSlot takes as nothing to
// send for this factor.
std::vector<uint8_t> FilterTransfer::getSubSamplingFilter(int slot, int factor) {
    try {
        // The store's section, designed again (into the store where it may write) when it
        // holds none or one that does not belong to the filter.
        const std::shared_ptr<const oxi::endpoint::FilterSection> section = store_->subSamplingSectionFor(slot);
        if (section && section->rates().count(factor) != 0)
            return filter::qvdsp_rt::convertSubSamplingFilter(*section, factor);
        // Sending nothing would leave the band of the filter that played before beside this
        // one: a factor the store designs no band for gets the store's design for it alone.
        const auto filter = store_->getFilterInSlot(slot);
        if (!filter) throw std::runtime_error("Slot index " + std::to_string(slot) + " not populated");
        ORVAN_LOG_WARNING("Slot " << slot << " has no sub-sampling band of factor " << factor
                                  << " in the store; designing it for this transfer");
        // A design that fails comes back null with its reason in refusal; the throw below takes
        // that reason to the log line in the catch.
        std::string refusal;
        const auto designed = filter::FilterManager::designSection(*filter, {factor}, config_.topology_details, refusal);
        if (!designed) throw std::runtime_error(refusal);
        return filter::qvdsp_rt::convertSubSamplingFilter(*designed, factor);
    } catch (const std::exception& e) {
        ORVAN_LOG_ERROR(e.what());
        return {};
    }
}

namespace {

// A filter_ids.json holds three short lists: one larger, or nested deeper, than this is
// not one and is read as unreadable, before a tree is made of it.
constexpr size_t kMaxFilterIdsBytes = 64 * 1024;

// Gives a discarded value for a file that is not open, is too large, nests too deep, fails while
// being read or does not parse, so callers have one case to test. They still catch exceptions
// around it.
json readFilterIds(utils::RegularFile& in) {
    if (!in.isOpen()) return json(json::value_t::discarded);
    std::string text;
    char buffer[4096];
    // The last block is usually short: read() then fails, yet gcount() is above 0 and the tail is
    // kept. A file of 5000 bytes comes as 4096, then 904, and a third read of 0 ends the loop.
    while (in.stream().read(buffer, sizeof buffer) || in.stream().gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.stream().gcount()));
        // Checked after each block, so text grows past the limit by one buffer at most.
        if (text.size() > kMaxFilterIdsBytes) return json(json::value_t::discarded);
    }
    // Nesting is judged on the raw text before the parser runs. The false argument below makes a
    // syntax error a discarded value instead of an exception.
    if (in.readError() != 0 || !utils::jsonNestingFault(text).empty()) return json(json::value_t::discarded);
    return json::parse(text, nullptr, false);
}

// A write of the record that fails is logged once per file and cause: it fails nothing,
// and the next transfer would fail the same way.
void reportFilterIdsFailure(const std::string& path, const std::string& cause) {
    static std::mutex mutex;
    static std::set<std::string> told;
    std::lock_guard<std::mutex> lock(mutex);
    if (told.insert(path + '\n' + cause).second) ORVAN_LOG_WARNING("Failed to write " << path << ": " << cause);
}

}  // namespace

// Writes the record only when it differs from what the file holds, and fails nothing: trouble with
// the old file or with the write ends in a warning.
void FilterTransfer::storeFilterIds(int32_t slot, const json& ids) {
    const std::string path = (fs::path(store_->getSlotDirectory(slot)) / kFilterIdsFile).string();
    std::error_code ec;
    if (fs::exists(path, ec)) {
        // Never blocks: a FIFO or a device in the file's place counts as unreadable.
        utils::RegularFile in(path);
        // A regular file that cannot be opened is passed over without a warning here, and the
        // write below is still tried.
        if (in.isOpen() || in.notRegular()) {
            json old;
            try {
                old = readFilterIds(in);
            } catch (const std::exception&) {
                // A read error counts as unreadable.
                old = json(json::value_t::discarded);
            }
            if (old.is_discarded()) {
                ORVAN_LOG_WARNING("Replacing unreadable " << path << (in.isOpen() ? std::string() : ": " + in.failure()));
            } else if (old == ids) {
                return;
            } else if (old.is_object()) {
                // The file is replaced whole, not merged, so members under other keys are lost and
                // are named first.
                for (const auto& member : old.items())
                    if (member.key() != "bass_control" && member.key() != "room_correction" &&
                        member.key() != "sub_sampling")
                        ORVAN_LOG_WARNING("Replacing " << path << " with unknown key '" << member.key() << "'");
            } else {
                ORVAN_LOG_WARNING("Replacing " << path << " that holds no object");
            }
        }
    }
    try {
        // Through the store, under its lock: a store of the slot meanwhile swaps in a
        // new directory, which must get this file too.
        store_->storeSlotFile(slot, kFilterIdsFile, ids.dump());
    } catch (const std::exception& e) {
        reportFilterIdsFailure(path, e.what());
    }
}

// Converts the slot's filter and starts the bass control, room correction and first sub-sampling
// senders side by side, then waits for them all. The ids are recorded only after every wait has
// succeeded; a throw on the way leaves filter_ids.json as it was.
void FilterTransfer::transferFilterSlot(int slot, int sampleRate, const std::vector<int>& factors,
                                    std::function<bool(float)> progress) {
    ORVAN_LOG_INFO("index = " << slot << ", sample rate = " << sampleRate << ", #factors = " << factors.size());
    // An index outside the slots returns without an error, whereas an empty slot inside the range
    // throws below.
    if (slot < 0 || slot >= store_->getNumSlots()) {
        ORVAN_LOG_TRACE("Index out of bounds");
        return;
    }
    const auto filter = store_->hasSlot(slot) ? store_->getFilterInSlot(slot) : nullptr;
    if (!filter) throw RefusedUnsent("Slot index " + std::to_string(slot) + " not populated");
    const oxi::endpoint::SlotInfo& info = filter->info();
    json ids = json::object();
    auto composite = std::make_shared<CompositeProgress>(std::move(progress));
    const bool dump = properties::get<bool>(*daemon_props_, "dump_qvdsp_rt_filters", false);
    const fs::path dir = store_->getSlotDirectory(slot);
    const std::string rate = std::to_string(sampleRate);
    // Numbers the senders for CompositeProgress. Each needs an index of its own, or two would
    // overwrite each other's part of the mean.
    int next = 0;

    // Converted and judged as the slot's announcement judged it (SlotCheck.h) before any
    // sender starts, so a filter the runtime cannot take is refused with nothing sent.
    const filter::qvdsp_rt::ShortFloatSettings shortFloat{short_float_format_, short_float_variants_};
    CheckedRoomCorrection checked =
        checkRoomCorrection(slot, *filter, sampleRate, SlotLimits{config_, io_config_ ? io_config_->num_outputs : 0, shortFloat});
    if (!checked.refusal.empty()) {
        ORVAN_LOG_ERROR(checked.refusal);
        throw RefusedUnsent(checked.refusal);
    }
    filter::qvdsp_rt::ConvertedFilter live = std::move(checked.live);
    const int tech = checked.technology;

    // The handle stays what it is until every sender has ended.
    ReadLock handleLock(handle_guard_);
    const qvctl_handle handle = handle_;
    // Declared after handleLock so that it is destroyed first: when something below throws, the
    // sender destructors wait for their started threads while the handle is still locked.
    std::vector<std::unique_ptr<FilterSender>> senders;

    // When either condition fails no bass control sender is made, and room correction takes index
    // 0.
    if (config_.bass_control_topology == QVDSP_BASS_CONTROL_IIR &&
        filter::qvdsp_rt::hasSectionWithDisposition(*filter, oxi::endpoint::SECTION_DISPOSITION_BASS_MANAGEMENT)) {
        filter::qvdsp_rt::ConvertedFilter result;
        try {
            result = filter::qvdsp_rt::convertBassControlFilter(*filter, sampleRate);
        } catch (const std::exception& e) {
            // The first sender: nothing has gone yet.
            throw RefusedUnsent(e.what());
        }
        ORVAN_LOG_DEBUG("BC/BM(" << result.numInputs << "/" << result.numOutputs << "@" << result.sampleRate
                                 << ") filter size = " << result.data.size());
        // The metadata and the dump need the bytes, so both come before the move into the sender.
        const auto metadata = metadataFor(result.data, info, 0, slot, sampleRate, 0);
        ids["bass_control"] = metadata.filter_id;
        dumpFilterData(dump, (dir / ("bc_" + rate + "_qvdsp_rt.bin")).string(), result.data);
        senders.push_back(std::make_unique<FilterSender>(0, composite, handle, metadata, "bc", std::move(result.data),
                                                         qvctl_bc_load_filter, true, loader_mutex_));
        next = 1;
    }

    {
        auto& result = live;
        ORVAN_LOG_DEBUG("RC(" << info.filter_type_name() << "," << result.numInputs << "/" << result.numOutputs << "@"
                              << result.sampleRate << ") filter size = " << result.data.size());
        // The one sender that carries the filter's technology.
        const auto metadata = metadataFor(result.data, info, static_cast<uint32_t>(tech), slot, sampleRate, 0);
        ids["room_correction"] = metadata.filter_id;
        dumpFilterData(dump, (dir / ("rc_" + rate + "_qvdsp_rt.bin")).string(), result.data);
        senders.push_back(std::make_unique<FilterSender>(next, composite, handle, metadata, "rc",
                                                         std::move(result.data), qvctl_drc_load_filter, true,
                                                         loader_mutex_));
        ++next;
    }

    // The first sub-sampler goes beside the other two; the rest follow it one by one.
    bool subSamplerStarted = false;
    for (const int factor : factors) {
        // Factor 1 means no sub-sampling, so there is no band to send.
        if (factor == 1) continue;
        std::vector<uint8_t> blob = getSubSamplingFilter(slot, factor);
        // FilterSender throws on an empty blob. Skipping it keeps the other filters going;
        // getSubSamplingFilter has already logged the reason.
        if (blob.empty()) continue;
        const auto metadata = metadataFor(blob, info, 0, slot, sampleRate, factor);
        // Indexing by factor turns the member into an array padded with nulls: factors 2 and 4
        // give [null, null, id, null, id]. invalidateFilterIds passes over those nulls in silence.
        ids["sub_sampling"][static_cast<size_t>(factor)] = metadata.filter_id;
        dumpFilterData(dump, (dir / ("ss_" + std::to_string(factor) + "_qvdsp_rt.bin")).string(), blob);
        // With blobs for factors 2, 4 and 8, the one for 2 starts now, while 4 and 8 are deferred
        // and run one after the other in the wait loop below.
        senders.push_back(std::make_unique<FilterSender>(next, composite, handle, metadata,
                                                         "subsx" + std::to_string(factor), std::move(blob),
                                                         qvctl_sub_sampling_load_filter, !subSamplerStarted,
                                                         loader_mutex_));
        // Set only once a sender exists, so a skipped factor leaves the immediate start to the
        // next one.
        subSamplerStarted = true;
        ++next;
    }

    // Waits in the order of creation, and the first failure met is thrown. Deferred senders behind
    // it then never run, while started ones are still waited for as the vector is destroyed.
    for (auto& sender : senders) sender->wait();
    senders.clear();
    // Released before the record is written, so that file work does not hold up a thread waiting
    // to change the handle.
    handleLock.unlock();
    storeFilterIds(slot, ids);
}

// Collects the recorded ids, asks the runtime to invalidate each one, then removes the record. An
// id that fails is logged and does not stop the others.
void FilterTransfer::invalidateFilterIds(int32_t slot) {
    const fs::path path = fs::path(store_->getSlotDirectory(slot)) / "filter_ids.json";
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // No file, or no slot directory, means no ids are recorded and there is nothing to do. Any
    // other error throws below before anything has been changed.
    if (st.type() == fs::file_type::not_found || ec == std::errc::no_such_file_or_directory ||
        ec == std::errc::not_a_directory)
        return;
    if (ec) throw fs::filesystem_error(ec.message(), path, ec);

    // What can be read of the file is invalidated; the rest is reported and skipped.
    std::vector<std::pair<std::string, uint64_t>> ids;
    {
        // Never blocks: a FIFO or a device in the file's place counts as unreadable.
        utils::RegularFile in(path.string());
        if (in.isOpen() || in.notRegular()) {
            json root;
            try {
                root = readFilterIds(in);
            } catch (const std::exception&) {
                root = json(json::value_t::discarded);
            }
            if (root.is_discarded() || !root.is_object()) {
                ORVAN_LOG_WARNING("Ignoring unreadable " << path.string()
                                                         << (in.isOpen() ? std::string() : ": " + in.failure()));
            } else {
                for (const auto& member : root.items()) {
                    const std::string& key = member.key();
                    const json& value = member.value();
                    // Only keys found in the table get into ids, so the at(key) below cannot
                    // throw.
                    if (loaderOpeners().count(key) == 0) {
                        ORVAN_LOG_WARNING("Ignoring unknown key '" << key << "' in " << path.string());
                    } else if (key == "sub_sampling") {
                        if (!value.is_array()) {
                            ORVAN_LOG_WARNING("Ignoring '" << key << "' in " << path.string() << ": not an array");
                            continue;
                        }
                        for (const auto& element : value) {
                            // Non-negative integers parse as unsigned; a negative number, a
                            // fraction or a string cannot be an id and is logged. Nulls are the
                            // padding for factors without a filter.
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
        // Taken after the file has been read and held over the whole loop, so all the ids go to
        // the same handle.
        ReadLock handleLock(handle_guard_);
        for (const auto& [key, id] : ids) {
            // The id and the slot are enough here, because the loader is opened only to be
            // invalidated and no data is written to it.
            qvdsp_filter_metadata metadata{};
            metadata.filter_id = id;
            metadata.slot_index = slot;
            qvctl_filter_loader loader = nullptr;
            int opened;
            {
                // The mutex the senders use, again held for one request at a time, so requests of
                // a running transfer may fall between the open and the invalidate.
                std::lock_guard<std::mutex> loaderLock(loader_mutex_);
                opened = loaderOpeners().at(key)(handle_, &loader, &metadata);
            }
            // A cache hit counts as opened: the runtime holds the filter, which is the very case
            // to invalidate.
            if (loader == nullptr || (opened != 0 && opened != QVDSP_CACHE_HIT)) {
                ORVAN_LOG_WARNING("Failed to create loader for '" << key << "'");
                continue;
            }
            int status;
            {
                std::lock_guard<std::mutex> loaderLock(loader_mutex_);
                status = qvctl_filter_loader_invalidate(loader);
            }
            // A runtime that does not support the request is accepted without a warning.
            if (status != 0 && status != QVDSP_LOAD_NOT_SUPPORTED)
                ORVAN_LOG_WARNING("Error invalidating " << key << " filter (id=" << id << "): " << statusToString(status));
        }
    }

    // Removed even when some ids could not be invalidated. A file that has vanished meanwhile is
    // no error; any other failure to remove it is thrown.
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error(ec.message(), path, ec);
}

}  // namespace qvctl
