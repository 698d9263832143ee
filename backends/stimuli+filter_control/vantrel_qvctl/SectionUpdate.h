// qvctl::SectionUpdate: applies a slot's section files to the runtime's input stage, the
// two shelves of the input EQ per channel and the input delay and gain.
//
// What you may rely on:
// - The runtime configuration and the handle are read through the references given, at
//   every call; their owner (qvctl::RpcHandler) outlives the update and replaces the
//   handle only holding the handle guard exclusively.
// - It holds the handle guard shared around the control-library calls of one section
//   and takes no other lock; it keeps no state between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/filterstore/FilterManager.h"
#include "orpc/Messages.h"
#include "qvctl_impl/qvctl.h"
#include "qvdsp_rt/qvdsp.h"

namespace qvctl {

class SectionUpdate {
public:
    SectionUpdate(std::shared_ptr<filter::FilterManager> store, const qvdsp_config& config,
                  const qvdsp_io_config& ioConfig, std::shared_mutex& handleGuard, const qvctl_handle& handle);
    SectionUpdate(const SectionUpdate&) = delete;
    SectionUpdate& operator=(const SectionUpdate&) = delete;

    // Applies the section files of request.slot for section request.section, or every
    // section for -1, at sampleRate. Returns the text of the first failure to apply an
    // existing section file, empty when none; a section file that does not decode is
    // removed. Throws only when the number of sections cannot be had.
    std::string applySections(const slot_index_msg& request, int32_t sampleRate);

private:
    const std::shared_ptr<filter::FilterManager> store_;
    const qvdsp_config& config_;
    const qvdsp_io_config& io_config_;
    std::shared_mutex& handle_guard_;
    const qvctl_handle& handle_;
};

}  // namespace qvctl
