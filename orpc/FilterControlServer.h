// The filter-control back-end as an orpc server: filter_control::FilterControl declares
// the 16 operations; FilterControlServer registers one orpc method for each on its
// orpc::Server base, and every operation an implementation leaves alone answers -98
// (STATUS_UNIMPLEMENTED) with empty text.
//
// What you may rely on:
// - Registration binds the virtual functions, so every call reaches the most-derived
//   override; nothing is served before startServer().
// - Operations run concurrently (up to eight at once); an implementation guards its own
//   state, and calls stop() first in its destructor.
#pragma once

#include <string>

#include "orpc/Messages.h"
#include "orpc/Server.h"

namespace filter_control {

extern const char* const kFilteringStateSet;
extern const char* const kFilteringStateGet;
extern const char* const kMasterVolumeInfoGet;
extern const char* const kMasterVolumeSet;
extern const char* const kMasterVolumeGet;
extern const char* const kActiveSlotSet;
extern const char* const kActiveSlotGet;
extern const char* const kSlotUpdatedBegin;
extern const char* const kSlotUpdatedProgress;
extern const char* const kSlotUpdatedEnd;
extern const char* const kSlotDeleted;
extern const char* const kSectionUpdated;
extern const char* const kSectionsCountGet;
extern const char* const kSectionInfoGet;
extern const char* const kSectionBassControlInfoGet;
extern const char* const kVersionInfoGet;

class FilterControl {
public:
    virtual ~FilterControl() = default;

    virtual void setFilteringState(const filter_control_state_msg& state) = 0;
    virtual filter_control_state_msg getFilteringState() const = 0;
    virtual gain_info_msg getMasterVolumeInfo() const = 0;
    virtual void setMasterVolume(const gain_msg& volume) = 0;
    virtual gain_msg getMasterVolume() const = 0;
    virtual void setActiveSlot(const index_msg& slot) = 0;
    virtual index_msg getActiveSlot() const = 0;
    virtual void slotUpdatedBegin(const slot_index_msg& slot) = 0;
    virtual progress_msg slotUpdatedProgress() = 0;
    virtual void slotUpdatedEnd() = 0;
    virtual void slotDeleted(const slot_index_msg& slot) = 0;
    virtual progress_msg sectionUpdated(const slot_index_msg& section) = 0;
    virtual index_msg getSectionsCount() const = 0;
    virtual filter_control_section_info_msg getSectionInfo(const index_msg& section) const = 0;
    virtual filter_control_bass_control_info_msg getSectionBassControlInfo() const = 0;
    virtual version_info_msg getVersionInfo() const = 0;
};

class FilterControlServer : public orpc::Server, protected FilterControl {
public:
    explicit FilterControlServer(const std::string& url,
                                 const orpc::SocketAccess& access = orpc::SocketAccess());
    ~FilterControlServer() override;

protected:
    void setFilteringState(const filter_control_state_msg& state) override;
    filter_control_state_msg getFilteringState() const override;
    gain_info_msg getMasterVolumeInfo() const override;
    void setMasterVolume(const gain_msg& volume) override;
    gain_msg getMasterVolume() const override;
    void setActiveSlot(const index_msg& slot) override;
    index_msg getActiveSlot() const override;
    void slotUpdatedBegin(const slot_index_msg& slot) override;
    progress_msg slotUpdatedProgress() override;
    void slotUpdatedEnd() override;
    void slotDeleted(const slot_index_msg& slot) override;
    progress_msg sectionUpdated(const slot_index_msg& section) override;
    index_msg getSectionsCount() const override;
    filter_control_section_info_msg getSectionInfo(const index_msg& section) const override;
    filter_control_bass_control_info_msg getSectionBassControlInfo() const override;
    version_info_msg getVersionInfo() const override;
};

}  // namespace filter_control
