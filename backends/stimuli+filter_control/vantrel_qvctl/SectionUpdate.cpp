// Section files of a slot applied to the runtime's input stage: the two shelves of the
// input EQ per channel and the input delay and gain.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/RegularFile.h"
#include "common/filterconv/BiquadDesign.h"
#include "common/log/Log.h"
#include "oxi/endpoint/filter.pb.h"
#include "qvdsp_rt/topology.h"
#include "vantrel_qvctl/QvdspStatus.h"
#include "vantrel_qvctl/RpcHandler.h"
#include "vantrel_qvctl/SectionUpdate.h"

namespace qvctl {

namespace fs = std::filesystem;
using ReadLock = std::shared_lock<std::shared_mutex>;

namespace {

// The checked lookup of the protobuf map aborts the process on a missing key; this one
// fails the section alone, with the same text.
const oxi::endpoint::FilterMatrix& rateEntry(const oxi::endpoint::FilterSection& section, int32_t rate) {
    // The returned reference points into the section's own map, so it is valid only while that
    // section lives and its rates stay unchanged.
    const auto it = section.rates().find(rate);
    if (it == section.rates().end()) throw std::out_of_range("key not found: " + std::to_string(rate));
    return it->second;
}

// The five coefficients a1, a2, b0, b1, b2 of a design, in the runtime's record.
template <typename Design>
qvdsp_biquad_coeffs designed(Design design, int32_t rate, float gain) {
    // The zeros give the record defined values even if the design function leaves an element
    // unwritten.
    float c[5] = {0, 0, 0, 0, 0};
    design(rate, c, gain);
    return qvdsp_biquad_coeffs{c[0], c[1], c[2], c[3], c[4]};
}


}  // namespace

// Only binds the references and reads nothing through them, so the configuration and the handle
// may still be unfilled here. None of the referenced arguments may be a temporary.
SectionUpdate::SectionUpdate(std::shared_ptr<filter::FilterManager> store, const qvdsp_config& config,
                             const qvdsp_io_config& ioConfig, std::shared_mutex& handleGuard,
                             const qvctl_handle& handle)
    : store_(std::move(store)), config_(config), io_config_(ioConfig), handle_guard_(handleGuard), handle_(handle) {}

// Works through the sections in index order, each inside its own try block, so one that fails does
// not stop those after it. Every failure is logged but only the first is returned: if sections 0
// and 2 fail, the caller gets the text of section 0 and section 2 shows only in the log.
std::string SectionUpdate::applySections(const slot_index_msg& request, int32_t sampleRate) {
    int32_t count = 0;
    if (qvdsp_get_number_of_sections(&config_, &count) != 0) {
        ORVAN_LOG_ERROR("Failed to get number of sections");
        throw std::runtime_error("Failed to get number of sections");
    }
    std::string firstFailure;
    // A runtime without sections counts as success, as does a requested index outside 0 to count -
    // 1, which matches nothing in the loop.
    if (count < 1) return firstFailure;
    const int32_t base = baseRateOf(sampleRate).rate;

    for (int32_t i = 0; i < count; ++i) {
        if (request.section != -1 && request.section != i) continue;
        try {
            qvdsp_section_info info{};
            const qvdsp_status status = qvdsp_get_section_info(i, &config_, &io_config_, &info);
            if (status != 0) throw std::runtime_error("Error calling qvdsp_get_section_info: " + statusToString(status));
            // These types are passed over before the store is asked, so a file present for one of
            // them is neither read nor reported.
            if (info.type == QVDSP_SECTION_IIR || info.type == QVDSP_SECTION_DELAY_GAIN || info.type == QVDSP_SECTION_ROOM_CORRECTION)
                continue;

            const std::string path = store_->getSectionFilePath(request.slot, i);
            std::error_code ec;
            const fs::file_status st = fs::status(path, ec);
            // A missing file is normal and leaves the runtime's current setting for the section
            // untouched. This test must come before the general check of ec, which a missing path
            // can set too.
            if (st.type() == fs::file_type::not_found || ec == std::errc::no_such_file_or_directory ||
                ec == std::errc::not_a_directory) {
                ORVAN_LOG_DEBUG("File does not exist: " << path);
                continue;
            }
            // Other errors, such as a denied directory, go to the catch below and count as a
            // failure of this section.
            if (ec) throw fs::filesystem_error(ec.message(), path, ec);
            oxi::endpoint::FilterSection section;
            {
                // Never blocks: a FIFO or a device in the file's place does not open.
                utils::RegularFile in(path);
                // A file that vanishes after the status check ends up here and is reported as a
                // failure, not passed over as missing.
                if (!in.isOpen()) {
                    const std::string text = "Failed to open filter section file " + path + ": " + in.failure();
                    ORVAN_LOG_INFO(text);
                    if (firstFailure.empty()) firstFailure = text;
                    continue;
                }
                if (!section.ParseFromIstream(&in.stream())) {
                    // Left where it is: its writer may be writing it still, and a copy cut off is
                    // mended by writing it again, not by losing it.
                    const std::string text =
                        "Failed to parse filter section file " + path +
                        (in.readError() != 0 ? ": " + std::error_code(in.readError(), std::generic_category()).message()
                                             : std::string()) +
                        "; it is left in place";
                    ORVAN_LOG_ERROR(text);
                    if (firstFailure.empty()) firstFailure = text;
                    continue;
                }
            }
            // Protobuf can accept an empty file as a message without entries, so a successful
            // parse does not yet prove there is data.
            if (section.rates().empty()) throw std::runtime_error("Input filter section rates data missing");

            // Taken only after the file has been read and parsed, so slow storage does not hold up
            // a replacement of the handle. It is released at the end of each section, so the
            // handle may be a different one for the next.
            ReadLock handleLock(handle_guard_);
            if (info.type == QVDSP_SECTION_INPUT_EQ) {
                // Only the shelf gains are taken from the file; the coefficients are designed anew
                // for the base rate. That is why the 48000 entry serves any processing rate, and
                // why it must be present even when the device runs at 44100.
                const auto& matrix = rateEntry(section, 48000);
                if (section.rates().size() > 1) ORVAN_LOG_TRACE("only using 48k for input eq");
                std::ostringstream low, high;
                for (int j = 0; j < matrix.cells_size(); ++j) {
                    for (const auto& biquad : matrix.cells(j).parametric_iir().biquads()) {
                        if (biquad.type() == oxi::endpoint::HighShelf) {
                            const auto coeffs = designed(qvdsp_rt_high_shelf_coeffs, base, biquad.gain());
                            // The cell index is the channel; the high shelf goes to filter 1 and
                            // the low shelf to filter 0.
                            qvctl_eq_set_coefficients(handle_, j, 1, true, &coeffs);
                            high << (j ? "," : "") << biquad.gain();
                        } else if (biquad.type() == oxi::endpoint::LowShelf) {
                            const auto coeffs = designed(qvdsp_rt_low_shelf_coeffs, base, biquad.gain());
                            qvctl_eq_set_coefficients(handle_, j, 0, true, &coeffs);
                            low << (j ? "," : "") << biquad.gain();
                        } else {
                            // Leaves the section midway: shelves already sent for earlier cells
                            // stay in force, and the two summary lines below are not logged.
                            throw std::runtime_error("Unexpected type: " + oxi::endpoint::BiquadType_Name(biquad.type()));
                        }
                    }
                }
                ORVAN_LOG_DEBUG("LowShelf set to [" << low.str() << "]");
                ORVAN_LOG_DEBUG("HighShelf set to [" << high.str() << "]");
            } else if (info.type == QVDSP_SECTION_INPUT_DELAY_GAIN) {
                // Unlike the input EQ, this needs an entry for the base rate itself: at 96000 or
                // 192000 the key is 48000, at 44100 it is 44100.
                const auto& matrix = rateEntry(section, base);
                for (int j = 0; j < matrix.cells_size(); ++j) {
                    const auto& dg = matrix.cells(j).delay_gain();
                    // At a rate of 48000, a stored delay of 480 is passed on as 480 * 1000 / 48000
                    // = 10. The float constant keeps the fraction that integer division would
                    // drop.
                    qvctl_input_delay_gain_set(handle_, j, dg.gain(),
                                               static_cast<float>(dg.delay()) * 1000.0f / static_cast<float>(sampleRate));
                }
            } else {
                ORVAN_LOG_WARNING("Unexpected section type: " << info.type);
                // Reached only when the section has a file that parsed and holds rates; without
                // one, an unknown type passes unreported.
                if (firstFailure.empty()) firstFailure = "Unexpected section type: " + std::to_string(info.type);
            }
        } catch (const std::exception& e) {
            ORVAN_LOG_ERROR(e.what());
            if (firstFailure.empty()) firstFailure = e.what();
        }
    }
    return firstFailure;
}

}  // namespace qvctl
