// Converting a slot into runtime blobs and sending them (transferFilterSlot), making a
// slot the active one (setActiveSlotInternal), the filter ids the runtime caches blobs
// under and the record of them in each slot directory's filter_ids.json.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/AtomicFile.h"
#include "common/filterconv/FilterConverter.h"
#include "common/Sha256.h"
#include "common/log/Log.h"
#include "vantrel_qvctl/FilterSender.h"
#include "vantrel_qvctl/FilterTransfer.h"
#include "vantrel_qvctl/QvdspStatus.h"
#include "vantrel_qvctl/RpcHandler.h"

namespace qvctl {

CrossoverInfoSetter crossoverInfoSetter = qvctl_crossover_info_set;

namespace fs = std::filesystem;
using nlohmann::json;
using ReadLock = std::shared_lock<std::shared_mutex>;

namespace {

const char* const kFilterIdsFile = "filter_ids.json";

uint64_t leadingWord(const uint8_t digest[32]) {
    uint64_t id = 0;
    for (int i = 7; i >= 0; --i) id = (id << 8) | digest[i];
    return id;
}

qvdsp_filter_metadata metadataFor(const std::vector<uint8_t>& blob, const oxi::endpoint::SlotInfo& info,
                                  uint32_t filterTech, int32_t slot, int32_t sampleRate, int32_t factor) {
    qvdsp_filter_metadata m{};
    m.filter_tech = filterTech;
    m.filter_id = RpcHandler::computeFilterId(blob, info.creation_time(), info.name(), info.filter_type_name());
    m.legacy_id = RpcHandler::computeLegacyId(blob);
    m.size = blob.size();
    m.ignore_cache = false;
    m.slot_index = slot;
    m.sample_rate = sampleRate;
    m.sub_sampling_factor = factor;
    return m;
}

}  // namespace

int filterTechOf(const std::string& filterTypeName) {
    static const std::pair<const char*, int> kTable[] = {{"Orvan Clarity", 1},
                                                         {"Orvan Clarity Sub Blend", 2},
                                                         {"Orvan Clarity Low Steer", 3},
                                                         {"Orvan Spatial Tuning", 4}};
    for (const auto& row : kTable)
        if (filterTypeName == row.first) return row.second;
    return -1;
}

uint64_t RpcHandler::computeFilterId(const std::vector<uint8_t>& blob, int64_t creationTime, const std::string& name,
                                     const std::string& filterTypeName) {
    sha256_context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, blob.data(), blob.size());
    uint8_t time[8];
    for (int i = 0; i < 8; ++i) time[i] = static_cast<uint8_t>(static_cast<uint64_t>(creationTime) >> (8 * i));
    sha256_update(&ctx, time, sizeof time);
    sha256_update(&ctx, name);
    sha256_update(&ctx, filterTypeName);
    uint8_t digest[32];
    sha256_final(&ctx, digest);
    return leadingWord(digest);
}

uint64_t RpcHandler::computeLegacyId(const std::vector<uint8_t>& blob) {
    sha256_context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, blob.data(), blob.size());
    uint8_t digest[32];
    sha256_final(&ctx, digest);
    return leadingWord(digest);
}

void RpcHandler::dumpFilterData(bool dump, const std::string& path, const std::vector<uint8_t>& blob) {
    if (!dump) return;
    try {
        utils::writeFileAtomically(path, std::string(blob.begin(), blob.end()));
        ORVAN_LOG_DEBUG("dumping data to " << path);
    } catch (const std::exception& e) {
        ORVAN_LOG_WARNING("failed to dump data to " << path << ": " << e.what());
    }
}

std::vector<uint8_t> RpcHandler::getSubSamplingFilter(int slot, int factor) {
    try {
        const auto section = filter_manager_->getSubSamplingSection(slot);
        return filter::qvdsp_rt::convertSubSamplingFilter(*section, factor);
    } catch (const std::exception& e) {
        ORVAN_LOG_ERROR(e.what());
        return {};
    }
}

void RpcHandler::storeFilterIds(int32_t slot, const json& ids) {
    const std::string path = (fs::path(filter_manager_->getSlotDirectory(slot)) / kFilterIdsFile).string();
    std::error_code ec;
    if (fs::exists(path, ec)) {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            json old;
            try {
                old = json::parse(in, nullptr, false);
            } catch (const std::exception&) {
                // A read error (the path is no regular file, say) counts as unreadable.
                old = json(json::value_t::discarded);
            }
            if (old.is_discarded()) {
                ORVAN_LOG_WARNING("Replacing unreadable " << path);
            } else if (old == ids) {
                return;
            } else if (old.is_object()) {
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
        utils::writeFileAtomically(path, ids.dump());
    } catch (const std::exception& e) {
        ORVAN_LOG_WARNING("Failed to write " << path << ": " << e.what());
    }
}

void RpcHandler::transferFilterSlot(int slot, int sampleRate, const std::vector<int>& factors,
                                    std::function<bool(float)> progress) {
    ORVAN_LOG_INFO("index = " << slot << ", sample rate = " << sampleRate << ", #factors = " << factors.size());
    if (slot < 0 || slot >= filter_manager_->getNumSlots()) {
        ORVAN_LOG_TRACE("Index out of bounds");
        return;
    }
    const auto filter = filter_manager_->getFilterInSlot(slot);
    if (!filter) throw std::runtime_error("Slot index " + std::to_string(slot) + " not populated");
    const oxi::endpoint::SlotInfo& info = filter->info();
    json ids = json::object();
    auto composite = std::make_shared<CompositeProgress>(std::move(progress));
    const bool dump = properties::get<bool>(*daemon_props_, "dump_qvdsp_rt_filters", false);
    const fs::path dir = filter_manager_->getSlotDirectory(slot);
    const std::string rate = std::to_string(sampleRate);
    int next = 0;

    // The handle stays what it is until every sender has ended.
    ReadLock handleLock(handle_mutex_);
    const qvctl_handle handle = handle_;
    std::vector<std::unique_ptr<FilterSender>> senders;

    if (config_.bass_control_topology == QVDSP_BASS_CONTROL_IIR &&
        filter::qvdsp_rt::hasSectionWithDisposition(*filter, oxi::endpoint::SECTION_DISPOSITION_BASS_MANAGEMENT)) {
        auto result = filter::qvdsp_rt::convertBassControlFilter(*filter, sampleRate);
        ORVAN_LOG_DEBUG("BC/BM(" << result.numInputs << "/" << result.numOutputs << "@" << result.sampleRate
                                 << ") filter size = " << result.data.size());
        const auto metadata = metadataFor(result.data, info, 0, slot, sampleRate, 0);
        ids["bass_control"] = metadata.filter_id;
        dumpFilterData(dump, (dir / ("bc_" + rate + "_qvdsp_rt.bin")).string(), result.data);
        senders.push_back(std::make_unique<FilterSender>(0, composite, handle, metadata, "bc", std::move(result.data),
                                                         qvctl_bc_load_filter, true, loader_mutex_));
        next = 1;
    }

    {
        const filter::qvdsp_rt::ShortFloatSettings shortFloat{short_float_format_, short_float_variants_};
        auto result = filter::qvdsp_rt::convertLiveFilter(*filter, &shortFloat, sampleRate, 0);
        ORVAN_LOG_DEBUG("RC(" << info.filter_type_name() << "," << result.numInputs << "/" << result.numOutputs << "@"
                              << result.sampleRate << ") filter size = " << result.data.size());
        const int tech = filterTechOf(info.filter_type_name());
        if (tech < 0) {
            const std::string text = "Filter type name invalid '" + info.filter_type_name() + "'";
            ORVAN_LOG_ERROR(text);
            throw std::runtime_error(text);
        }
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
        if (factor == 1) continue;
        std::vector<uint8_t> blob = getSubSamplingFilter(slot, factor);
        if (blob.empty()) continue;
        const auto metadata = metadataFor(blob, info, 0, slot, sampleRate, factor);
        ids["sub_sampling"][static_cast<size_t>(factor)] = metadata.filter_id;
        dumpFilterData(dump, (dir / ("ss_" + std::to_string(factor) + "_qvdsp_rt.bin")).string(), blob);
        senders.push_back(std::make_unique<FilterSender>(next, composite, handle, metadata,
                                                         "subsx" + std::to_string(factor), std::move(blob),
                                                         qvctl_sub_sampling_load_filter, !subSamplerStarted,
                                                         loader_mutex_));
        subSamplerStarted = true;
        ++next;
    }

    for (auto& sender : senders) sender->wait();
    senders.clear();
    handleLock.unlock();
    storeFilterIds(slot, ids);
}

void RpcHandler::setActiveSlotInternal(int slot, std::function<bool(float)> progress) {
    std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
    try {
        ORVAN_LOG_DEBUG("index = " << slot);
        if (properties::get<bool>(*daemon_props_, "transfer_slot_use_runtime_parameters", false)) {
            qvdsp_runtime_params params{};
            int status;
            {
                ReadLock handleLock(handle_mutex_);
                status = qvctl_runtime_parameters(handle_, &params);
            }
            if (status != 0)
                throw std::runtime_error("qvdsp_runtime_parameters failed with '" + statusToString(status) + "'");
            if (params.sample_rate != sample_rate_.load()) {
                ORVAN_LOG_INFO("Runtime sample_rate=" << params.sample_rate << ", block_size=" << params.block_size
                                                      << " !!");
                if (params.block_size < 64 || params.block_size > 4096)
                    throw std::runtime_error("qvdsp_runtime_parameters block_size = " +
                                             std::to_string(params.block_size));
                if (params.sample_rate < 32000 || params.sample_rate > 192000)
                    throw std::runtime_error("qvdsp_runtime_parameters sample_rate = " +
                                             std::to_string(params.sample_rate));
                sample_rate_ = params.sample_rate;
                block_size_ = params.block_size;
            }
        }
        const BaseRate base = baseRateOf(sample_rate_.load());
        transferFilterSlot(slot, base.rate, {base.factor}, progress);
        if (base.factor == 1) {
            ORVAN_LOG_INFO("Runtime is not using subsampling");
        } else {
            ORVAN_LOG_INFO("Runtime subsampling with factor=" << base.factor);
        }

        const auto filter = filter_manager_->getFilterInSlot(slot);
        if (!filter) throw std::runtime_error("Slot index " + std::to_string(slot) + " not populated");
        {
            ReadLock handleLock(handle_mutex_);
            const auto crossover = filter::qvdsp_rt::getCrossoverInfo(*filter);
            if (crossover.empty()) {
                for (int32_t i = 0; i < io_config_.num_inputs; ++i) crossoverInfoSetter(handle_, i, 0.0f);
            } else {
                for (const auto& [input, frequency] : crossover) crossoverInfoSetter(handle_, input, frequency);
            }

            const auto gainDelays = filter::qvdsp_rt::getInputGainDelays(*filter);
            std::vector<int> channels;
            std::vector<float> delays, gains;
            for (size_t i = 0; i < gainDelays.size(); ++i) {
                channels.push_back(static_cast<int>(i));
                gains.push_back(gainDelays[i].first);
                delays.push_back(gainDelays[i].second);
            }
            const int status = qvctl_output_delay_gain_set(handle_, channels.data(), delays.data(), gains.data(),
                                                           static_cast<int>(channels.size()));
            if (status == QVDSP_NOT_IMPLEMENTED) {
                for (size_t i = 0; i < channels.size(); ++i) {
                    qvctl_gain_set(handle_, channels[i], gains[i]);
                    qvctl_delay_set(handle_, channels[i], delays[i]);
                }
            }
        }

        active_slot_ = slot;
        active_base_rate_ = base.rate;
        sub_sampling_in_use_ = base.factor > 1;
        slot_activated_since_setup_ = true;
        updateSection(slot_index_msg{slot, -1});
    } catch (const std::error_code& code) {
        if (code.value() == QVDSP_OFF_LINE) {
            ORVAN_LOG_DEBUG(code.message());
            active_slot_ = slot;
            return;
        }
        ORVAN_LOG_ERROR(code.message());
        throw std::runtime_error(code.message());
    } catch (const std::exception& e) {
        ORVAN_LOG_WARNING(e.what());
        active_slot_ = -1;
        try {
            setFilteringState(filter_control_state_msg{0, 0, 0});
        } catch (const std::exception& off) {
            // The activation's own failure is the one to report.
            ORVAN_LOG_ERROR(off.what());
        }
        throw;
    }
}

}  // namespace qvctl
