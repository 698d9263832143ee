/*
 * Connects the orpc method names to the virtual functions of FilterControl. The constructor gives
 * the Server base one bound handler for each name, so a request for that name ends in whichever
 * override the object has. An operation that no derived class overrides lands in a body here that
 * throws, and the exception carries the status for the reply. The destructor stops the server
 * while the objects the handlers point at still exist.
 */
#include "orpc/FilterControlServer.h"

#include <functional>

namespace filter_control {

// The strings are a wire contract: a client sends orpc_tag of the method name, so changing one
// here cuts off clients that still use the old text. The extern declarations in the header give
// these const pointers external linkage; without them each would be local to this source.
const char* const kFilteringStateSet = "vantrel_filtering_state_set";
const char* const kFilteringStateGet = "vantrel_filtering_state_get";
const char* const kMasterVolumeInfoGet = "vantrel_master_volume_info_get";
const char* const kMasterVolumeSet = "vantrel_master_volume_set";
const char* const kMasterVolumeGet = "vantrel_master_volume_get";
const char* const kActiveSlotSet = "vantrel_active_slot_set";
const char* const kActiveSlotGet = "vantrel_active_slot_get";
const char* const kSlotUpdatedBegin = "vantrel_slot_updated_begin";
const char* const kSlotUpdatedProgress = "vantrel_slot_updated_progress";
const char* const kSlotUpdatedEnd = "vantrel_slot_updated_end";
const char* const kSlotDeleted = "vantrel_slot_deleted";
const char* const kSectionUpdated = "vantrel_section_updated";
const char* const kSectionsCountGet = "vantrel_sections_count_get";
const char* const kSectionInfoGet = "vantrel_section_info_get";
const char* const kSectionBassControlInfoGet = "vantrel_section_bass_control_info_get";
const char* const kVersionInfoGet = "vantrel_version_info_get";

namespace {

// Being noreturn lets the value-returning defaults below end without a return statement.
[[noreturn]] void unimplemented() { throw orpc::ServerException(STATUS_UNIMPLEMENTED, ""); }

}  // namespace

FilterControlServer::FilterControlServer(const std::string& url, const orpc::SocketAccess& access)
    : orpc::Server(url, access) {
    using std::placeholders::_1;
    // FilterControl is a protected base, so the conversion has to happen here, inside a member;
    // std::bind's own code could not convert a FilterControlServer pointer. The handlers keep this
    // raw pointer and own nothing, so they must not run after the object is gone.
    FilterControl* self = this;
    setHandlerWithArg<filter_control_state_msg>(kFilteringStateSet,
                                                std::bind(&FilterControl::setFilteringState, self, _1));
    setHandlerWithReturnValue<filter_control_state_msg>(kFilteringStateGet,
                                                        std::bind(&FilterControl::getFilteringState, self));
    setHandlerWithReturnValue<gain_info_msg>(kMasterVolumeInfoGet,
                                             std::bind(&FilterControl::getMasterVolumeInfo, self));
    setHandlerWithArg<gain_msg>(kMasterVolumeSet, std::bind(&FilterControl::setMasterVolume, self, _1));
    setHandlerWithReturnValue<gain_msg>(kMasterVolumeGet, std::bind(&FilterControl::getMasterVolume, self));
    setHandlerWithArg<index_msg>(kActiveSlotSet, std::bind(&FilterControl::setActiveSlot, self, _1));
    setHandlerWithReturnValue<index_msg>(kActiveSlotGet, std::bind(&FilterControl::getActiveSlot, self));
    setHandlerWithArg<slot_index_msg>(kSlotUpdatedBegin, std::bind(&FilterControl::slotUpdatedBegin, self, _1));
    setHandlerWithReturnValue<progress_msg>(kSlotUpdatedProgress,
                                            std::bind(&FilterControl::slotUpdatedProgress, self));
    setHandler(kSlotUpdatedEnd, std::bind(&FilterControl::slotUpdatedEnd, self));
    setHandlerWithArg<slot_index_msg>(kSlotDeleted, std::bind(&FilterControl::slotDeleted, self, _1));
    // The result type comes first and the argument type second: sectionUpdated takes a
    // slot_index_msg and returns a progress_msg.
    setHandlerWithReturnValueAndArg<progress_msg, slot_index_msg>(
        kSectionUpdated, std::bind(&FilterControl::sectionUpdated, self, _1));
    setHandlerWithReturnValue<index_msg>(kSectionsCountGet, std::bind(&FilterControl::getSectionsCount, self));
    setHandlerWithReturnValueAndArg<filter_control_section_info_msg, index_msg>(
        kSectionInfoGet, std::bind(&FilterControl::getSectionInfo, self, _1));
    setHandlerWithReturnValue<filter_control_bass_control_info_msg>(
        kSectionBassControlInfoGet, std::bind(&FilterControl::getSectionBassControlInfo, self));
    setHandlerWithReturnValue<version_info_msg>(kVersionInfoGet, std::bind(&FilterControl::getVersionInfo, self));
}

// Bases are destroyed in reverse order, FilterControl before Server, so stopping only in the
// Server destructor would leave handlers pointing at a destroyed FilterControl. A derived class's
// overrides are already gone here, and a call arriving now would reach the throwing defaults.
FilterControlServer::~FilterControlServer() { stop(); }

void FilterControlServer::setFilteringState(const filter_control_state_msg&) { unimplemented(); }
filter_control_state_msg FilterControlServer::getFilteringState() const { unimplemented(); }
gain_info_msg FilterControlServer::getMasterVolumeInfo() const { unimplemented(); }
void FilterControlServer::setMasterVolume(const gain_msg&) { unimplemented(); }
gain_msg FilterControlServer::getMasterVolume() const { unimplemented(); }
void FilterControlServer::setActiveSlot(const index_msg&) { unimplemented(); }
index_msg FilterControlServer::getActiveSlot() const { unimplemented(); }
void FilterControlServer::slotUpdatedBegin(const slot_index_msg&) { unimplemented(); }
progress_msg FilterControlServer::slotUpdatedProgress() { unimplemented(); }
// Each default stands alone: a class that overrides slotUpdatedBegin but not this one accepts the
// start of an update and then answers its end with STATUS_UNIMPLEMENTED.
void FilterControlServer::slotUpdatedEnd() { unimplemented(); }
void FilterControlServer::slotDeleted(const slot_index_msg&) { unimplemented(); }
progress_msg FilterControlServer::sectionUpdated(const slot_index_msg&) { unimplemented(); }
index_msg FilterControlServer::getSectionsCount() const { unimplemented(); }
// The index is never looked at, so every section number gets the same answer until this is
// overridden.
filter_control_section_info_msg FilterControlServer::getSectionInfo(const index_msg&) const { unimplemented(); }
filter_control_bass_control_info_msg FilterControlServer::getSectionBassControlInfo() const { unimplemented(); }
version_info_msg FilterControlServer::getVersionInfo() const { unimplemented(); }

}  // namespace filter_control
