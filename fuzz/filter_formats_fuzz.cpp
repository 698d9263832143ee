// The single-file filter formats, read by the conversion tool's reader and, where the
// filter store takes the same form, by the store's load hook; every slot read is written
// back in its format and read again.
//
// Input: one byte picks the format (proto, wire, signed, vantrel, json), the rest is the
// file. For "signed" the rest is read twice: as a container verified with a key from
// outside the built-in set, and as a payload that is signed with that key first.
//
// Invariants:
// - A slot that was read renders in its format, reads back, and renders to the same
//   bytes again (the rendering is a fixed point after one round).
// - The tool and the store agree on the forms they share: a wire file parses for the
//   one exactly when it parses for the other, to the same slot; so does a container
//   with the store's magic.
// - What the store saves it loads back as the same slot.
// - A payload signed with a configured key loads as signed exactly when it parses.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/filterstore/FilterHooks.h"
#include "common/signing/rsa_sign.h"
#include "fuzz/FuzzSupport.h"
#include "oxi/endpoint/wire.h"
#include "tools/transcode/Formats.h"

namespace {

namespace ep = oxi::endpoint;
using fuzzsupport::broken;
using fuzzsupport::expect;
using transcode::FilterFormat;

constexpr FilterFormat kFormats[] = {FilterFormat::Proto, FilterFormat::Wire, FilterFormat::Signed,
                                     FilterFormat::Vantrel, FilterFormat::Json};

std::string privateKey;
std::string publicKey;

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) broken("cannot read " + path);
    return text.str();
}

std::string wireOf(const ep::FilterSlot& slot) { return ep::wire::serialize(slot); }

std::optional<ep::FilterSlot> toolRead(const std::string& bytes, FilterFormat format) {
    std::istringstream in(bytes);
    try {
        return transcode::readFilter(in, format);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ep::FilterSlot> storeLoad(const std::string& bytes, bool plain, const std::string& key,
                                        bool* isSigned = nullptr) {
    const auto path = fuzzsupport::scratch() / "filter.bin";
    fuzzsupport::writeFile(path, bytes);
    auto hook = filter::makeDefaultLoadSaveHook(plain, false);
    if (!key.empty()) hook->setPublicKey(key);
    try {
        const auto loaded = hook->load(path.string());
        expect(loaded.filter != nullptr, "the store loaded no slot without failing");
        if (isSigned) *isSigned = loaded.isSigned;
        return *loaded.filter;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void storeRoundTrip(const ep::FilterSlot& slot, bool plain) {
    const auto path = fuzzsupport::scratch() / "saved.bin";
    auto hook = filter::makeDefaultLoadSaveHook(plain, false);
    hook->save(path.string(), slot, {});
    const auto loaded = hook->load(path.string());
    expect(!loaded.isSigned, "a saved slot loaded as signed");
    expect(wireOf(*loaded.filter) == wireOf(slot), "the store did not load back what it saved");
}

void toolRoundTrip(const ep::FilterSlot& slot, FilterFormat format) {
    for (bool sorted : {false, true}) {
        if (sorted && format != FilterFormat::Json) break;
        const std::string first = transcode::renderFilter(format, slot, sorted);
        const std::optional<ep::FilterSlot> again = toolRead(first, format);
        if (!again) broken(std::string("the tool cannot read its own ") + transcode::filterFormatName(format) + " output");
        expect(transcode::renderFilter(format, *again, sorted) == first,
               std::string("the ") + transcode::filterFormatName(format) + " rendering changed on a second round");
    }
}

void signedInput(const std::string& bytes) {
    // As a container: the tool's reader (built-in keys) and the store's with the outside key.
    toolRead(bytes, FilterFormat::Signed);
    try {
        filter::parseSignedFilter(bytes, publicKey);
    } catch (const std::exception&) {
    }
    // As a payload signed with the outside key.
    const std::string container = rsa_sign::sign_payload(bytes, transcode::kSigningKeyId, privateKey);
    ep::FilterSlot payload;
    const bool parses = ep::wire::parse(bytes, payload);
    bool isSigned = false;
    const std::optional<ep::FilterSlot> loaded = storeLoad(container, false, publicKey, &isSigned);
    expect(!parses || (loaded && isSigned), "a signed slot that parses did not load as signed");
    if (!parses) {
        return;
    }
    expect(wireOf(*loaded) == wireOf(payload), "the store's signed slot differs from its payload");
    // Written back as the tool signs (KEY holds the outside key) and verified again.
    const std::string rendered = transcode::renderFilter(FilterFormat::Signed, payload, false);
    const auto reread = filter::parseSignedFilter(rendered, publicKey);
    expect(wireOf(*reread) == wireOf(payload), "a signed rendering does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    privateKey = readText(VANTREL_FUZZ_KEY);
    publicKey = readText(std::string(VANTREL_FUZZ_KEY) + ".pub");
    ::setenv("KEY", privateKey.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input input(data, size);
    const FilterFormat format = kFormats[input.byte() % 5];
    const std::string bytes = input.rest();
    if (format == FilterFormat::Signed) {
        signedInput(bytes);
        return 0;
    }
    const std::optional<ep::FilterSlot> slot = toolRead(bytes, format);
    if (format == FilterFormat::Wire) {
        const std::optional<ep::FilterSlot> stored = storeLoad(bytes, true, "");
        expect(slot.has_value() == stored.has_value(), "the tool and the store disagree on a wire file");
        if (slot) expect(wireOf(*slot) == wireOf(*stored), "the tool and the store read a wire file differently");
    }
    const bool magic = bytes.size() >= sizeof(filter::kFilterContainerMagic) &&
                       std::memcmp(bytes.data(), filter::kFilterContainerMagic, sizeof(filter::kFilterContainerMagic)) == 0;
    if (format == FilterFormat::Vantrel && magic) {
        const std::optional<ep::FilterSlot> stored = storeLoad(bytes, false, "");
        expect(slot.has_value() == stored.has_value(), "the tool and the store disagree on a container");
        if (slot) expect(wireOf(*slot) == wireOf(*stored), "the tool and the store read a container differently");
    }
    if (!slot) {
        return 0;
    }
    toolRoundTrip(*slot, format);
    if (format == FilterFormat::Wire || format == FilterFormat::Vantrel) {
        storeRoundTrip(*slot, format == FilterFormat::Wire);
    }
    return 0;
}
