/*
 * Turns a filter slot into the bytes of a chosen format and back, with the protobuf wire form as
 * the common core: the container formats put a header or a signature around it, and JSON is
 * printed from it. Reading loads the whole stream, strips or verifies the container and hands the
 * rest to a protobuf parser. Writing goes from writeFilter through renderFilter to one finished
 * string, which is then delivered to a file or to standard output. The directory formats leave
 * that path at once and go to writeQvdsp. Failures found here are thrown as std::runtime_error
 * with a text for the user.
 */
#include "tools/transcode/Formats.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <nlohmann/json.hpp>

#include "common/filterstore/FilterHooks.h"
#include "common/signing/rsa_sign.h"
#include "oxi/endpoint/wire.h"
#include "tools/transcode/FilterCheck.h"
#include "tools/transcode/OutputFile.h"
#include "tools/transcode/QvdspBlobs.h"

namespace transcode {

namespace ep = oxi::endpoint;

namespace {

// Used both to build the resolver and to form the type URL in jsonText; the two must agree, or the
// resolver does not find the message type.
constexpr const char* kTypeUrlPrefix = "type.googleapis.com";

struct FormatName {
    const char* name;
    FilterFormat format;
};

// Searched in both directions, by name and by value, and the first match wins, so each name and
// each value should stand here once. A new format needs a row here as well as its cases in
// readFilter and renderFilter.
constexpr FormatName kFormatNames[] = {
    {"proto", FilterFormat::Proto},   {"wire", FilterFormat::Wire}, {"signed", FilterFormat::Signed},
    {"vantrel", FilterFormat::Vantrel}, {"json", FilterFormat::Json}, {"qvdsp", FilterFormat::Qvdsp},
    {"qvdsp_h", FilterFormat::QvdspH},
};

std::string readAll(std::istream& in) {
    std::string data;
    char buffer[65536];
    // The last block is usually short, which makes read() fail although bytes arrived, so gcount()
    // decides whether to go on. With 70000 bytes the first pass takes 65536, the second fails with
    // 4464 still to append, and the third gets 0 and ends the loop.
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
        data.append(buffer, static_cast<size_t>(in.gcount()));
    }
    return data;
}

// Replaces whatever the serializer throws with one fixed message, so the writers that call it need
// no handling of their own.
std::string serialized(const ep::FilterSlot& slot) {
    try {
        return ep::wire::serialize(slot);
    } catch (const std::exception&) {
        throw std::runtime_error("Error serializing filter");
    }
}

// Each parse failure is the tool's one line; protobuf's own line about it (an invalid
// UTF-8 string, say) would be a second.
ep::FilterSlot parseWire(const char* data, size_t size, const char* failure) {
    google::protobuf::LogSilencer quiet;
    ep::FilterSlot slot;
    if (!ep::wire::parse(std::string_view(data, size), slot)) {
        throw std::runtime_error(failure);
    }
    return slot;
}

// Builds the signed container first and judges the key size afterwards, because the length of the
// signature can be read from the finished container.
std::string signedContainer(const ep::FilterSlot& slot) {
    const char* key = std::getenv("KEY");
    if (key == nullptr) {
        throw std::runtime_error("To write a signed filter, environment variable KEY must be set");
    }
    // Kept outside the try block below, so that a slot that cannot be serialized is not reported
    // as a problem with the key.
    const std::string payload = serialized(slot);
    std::string container;
    try {
        container = rsa_sign::sign_payload(payload, kSigningKeyId, key);
    } catch (const std::exception& e) {
        // mbed TLS describes what is wrong with the key, never its content.
        throw std::runtime_error(std::string("The key in KEY cannot sign the filter: ") + e.what());
    }
    // A reader accepts only 256-byte signatures, so any other key size would write a
    // container nothing can read.
    const size_t signatureLength = container.size() >= rsa_sign::kSignatureOffset
                                       ? (static_cast<unsigned char>(container[5]) << 8) |
                                             static_cast<unsigned char>(container[6])
                                       : 0;
    // The length is stored high byte first: bytes 0x01 0x00 give (1 << 8) | 0 = 256, the signature
    // size of a 2048-bit key. A 4096-bit key gives 0x02 0x00 = 512 and is refused. A container
    // shorter than the signature offset counts as length 0 and is refused too.
    if (signatureLength != rsa_sign::kSignatureLength) {
        throw std::runtime_error("The key in KEY must be a 2048-bit RSA private key");
    }
    return container;
}

// Goes from slot to wire bytes to JSON, with the type resolver supplying the schema that the bytes
// alone lack. The resolver is built on the first call and kept for later ones. With sorted set,
// the text is parsed and printed a second time.
std::string jsonText(const ep::FilterSlot& slot, bool sorted) {
    const auto options = oxi::endpoint::wire::jsonOptions(!sorted);
    // From the deterministic wire form: the printer keeps the order of the bytes it is
    // given, and a map's own order changes from run to run.
    static const std::unique_ptr<google::protobuf::util::TypeResolver> resolver(
        google::protobuf::util::NewTypeResolverForDescriptorPool(kTypeUrlPrefix,
                                                                 google::protobuf::DescriptorPool::generated_pool()));
    std::string text;
    const auto status = google::protobuf::util::BinaryToJsonString(
        resolver.get(), std::string(kTypeUrlPrefix) + "/" + slot.GetDescriptor()->full_name(), serialized(slot), &text,
        options);
    if (!status.ok()) {
        throw std::runtime_error("Error serializing filter: " + std::string(status.message()));
    }
    // Unsorted output is the printer's text as it is, with fields in the order of the wire bytes
    // rather than by name.
    if (!sorted) {
        return text;
    }
    try {
        // nlohmann's objects keep their keys ordered, so printing again sorts every level.
        return nlohmann::json::parse(text).dump(2);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("Error serializing filter: ") + e.what());
    }
}

}  // namespace

FilterFormat parseFilterFormat(const std::string& name) {
    for (const FormatName& entry : kFormatNames) {
        if (name == entry.name) {
            return entry.format;
        }
    }
    throw std::runtime_error("Unknown filter type: " + name);
}

// The pointer is to a string literal and needs no freeing. A value outside the table gives
// "unknown", which parseFilterFormat does not accept back.
const char* filterFormatName(FilterFormat format) {
    for (const FormatName& entry : kFormatNames) {
        if (format == entry.format) {
            return entry.name;
        }
    }
    return "unknown";
}

FilterFormat deduceFilterFormat(const std::string& path) {
    if (path.empty()) {
        return FilterFormat::Json;
    }
    // Only the last extension counts, with its dot and in its exact case: "a.json.bin" gives
    // ".bin", while "a.BIN" matches nothing. A file named just ".json" has no extension for
    // std::filesystem and ends in the error below.
    const std::string extension = std::filesystem::path(path).extension().string();
    if (extension == ".bin") {
        return FilterFormat::Proto;
    }
    if (extension == ".json") {
        return FilterFormat::Json;
    }
    throw std::runtime_error("Unable to determine format");
}

ep::FilterSlot readFilter(std::istream& in, FilterFormat format) { return readFilter(in, format, nullptr); }

// Each case reads the stream to its end before parsing and either returns a complete slot or
// throws. Only the JSON case touches unknownKeys, which may be null.
ep::FilterSlot readFilter(std::istream& in, FilterFormat format, std::vector<std::string>* unknownKeys) {
    switch (format) {
        case FilterFormat::Proto: {
            const std::string data = readAll(in);
            // A file shorter than its header is no container, not an empty slot.
            if (data.size() < sizeof(kProtoHeader)) {
                throw std::runtime_error("Failed to parse filter from stream");
            }
            return parseWire(data.data() + sizeof(kProtoHeader), data.size() - sizeof(kProtoHeader),
                             "Failed to parse filter from stream");
        }
        case FilterFormat::Wire: {
            const std::string data = readAll(in);
            return parseWire(data.data(), data.size(), "Failed to parse protobuf wire filter");
        }
        case FilterFormat::Signed: {
            const std::string data = readAll(in);
            const rsa_sign::Payload payload = rsa_sign::verified_payload_builtin(rsa_sign::SignedData(data));
            // A null pointer is the sign of a failed verification; the reason comes from a second
            // call on the same data. Nothing is parsed before this check has passed.
            if (payload.first == nullptr) {
                throw std::runtime_error("Failed to verify signed filter: " +
                                         rsa_sign::builtin_verify_failure(rsa_sign::SignedData(data)));
            }
            return parseWire(reinterpret_cast<const char*>(payload.first), payload.second,
                             "Failed to parse protobuf filter");
        }
        case FilterFormat::Vantrel: {
            // Read whole before looking at the magic: a pipe cannot go back to the start.
            const std::string data = readAll(in);
            constexpr size_t kMagicSize = sizeof(filter::kFilterContainerMagic);
            if (data.size() < kMagicSize) {
                throw std::runtime_error("failed to read filter header");
            }
            // The magic decides the branch: with it, the rest is the wire form; without it, the
            // whole data, first bytes included, has to verify as a signed container.
            if (std::memcmp(data.data(), filter::kFilterContainerMagic, kMagicSize) == 0) {
                return parseWire(data.data() + kMagicSize, data.size() - kMagicSize,
                                 "Failed to parse filter from stream");
            }
            const rsa_sign::Payload payload = rsa_sign::verified_payload_builtin(rsa_sign::SignedData(data));
            if (payload.first == nullptr) {
                throw std::runtime_error("filter verification error: " +
                                         rsa_sign::builtin_verify_failure(rsa_sign::SignedData(data)));
            }
            util::memstream stream(reinterpret_cast<const char*>(payload.first), payload.second);
            ep::FilterSlot slot;
            google::protobuf::LogSilencer quiet;
            if (!slot.ParseFromIstream(&stream)) {
                throw std::runtime_error("Failed to parse filter from stream");
            }
            return slot;
        }
        case FilterFormat::Json: {
            const std::string data = readAll(in);
            google::protobuf::util::JsonParseOptions options;
            // Without this option a key outside the schema would fail the whole parse; with it the
            // key is dropped, and unknownJsonKeys can name it afterwards.
            options.ignore_unknown_fields = true;
            ep::FilterSlot slot;
            google::protobuf::LogSilencer quiet;
            const auto status = google::protobuf::util::JsonStringToMessage(data, &slot, options);
            if (!status.ok()) {
                throw std::runtime_error("Failed to parse json filter " + std::string(status.message()));
            }
            // Reached only when the parse succeeded, so a rejected text adds no keys. The paths
            // are appended, and what the caller's list already held stays.
            if (unknownKeys != nullptr) {
                for (std::string& key : unknownJsonKeys(data)) unknownKeys->push_back(std::move(key));
            }
            return slot;
        }
        // The directory formats end here too, since they cannot come from a single stream.
        default:
            throw std::runtime_error("Unknown filter type");
    }
}

std::string renderFilter(FilterFormat format, const ep::FilterSlot& slot, bool sorted) {
    switch (format) {
        case FilterFormat::Proto:
            // The length is given explicitly because the header contains zero bytes: taken as a C
            // string it would end after nine of its twelve bytes.
            return std::string(reinterpret_cast<const char*>(kProtoHeader), sizeof(kProtoHeader)) + serialized(slot);
        case FilterFormat::Wire:
            return serialized(slot);
        case FilterFormat::Signed:
            return signedContainer(slot);
        case FilterFormat::Vantrel:
            return std::string(reinterpret_cast<const char*>(filter::kFilterContainerMagic),
                               sizeof(filter::kFilterContainerMagic)) +
                   serialized(slot);
        case FilterFormat::Json:
            return jsonText(slot, sorted);
        // writeFilter sends qvdsp and qvdsp_h elsewhere before rendering, so they arrive here only
        // when a caller asks for their bytes directly.
        default:
            throw std::runtime_error("Unknown filter type");
    }
}

void writeFilter(const std::string& outputPath, FilterFormat format, const ep::FilterSlot& slot, bool sorted) {
    // These formats produce a directory rather than one string, so they must branch off before
    // renderFilter, which would throw for them. The last argument selects the C header form.
    if (format == FilterFormat::Qvdsp || format == FilterFormat::QvdspH) {
        writeQvdsp(outputPath, slot, format == FilterFormat::QvdspH);
        return;
    }
    // Rendering has to stay ahead of the delivery below: if it throws, neither the file nor
    // standard output has received a byte.
    const std::string bytes = renderFilter(format, slot, sorted);
    if (outputPath.empty()) {
        writeStandardOutput(bytes);
    } else {
        writeOutputFile(outputPath, bytes);
    }
}

}  // namespace transcode
