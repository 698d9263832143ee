#include "common/filterstore/FilterHooks.h"
#include "common/DirectoryUnit.h"

#include "common/AtomicFile.h"
#include "common/RegularFile.h"
#include "common/Sha256.h"
#include "common/filterstore/FilterStoreNames.h"
#include "common/signing/rsa_sign.h"
#include "oxi/endpoint/json_stream.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

#include <sys/stat.h>

namespace util {

membuf::membuf(const char* data, size_t size) {
    char* begin = const_cast<char*>(data);  // the get area is only ever read
    setg(begin, begin, begin + size);
}

membuf::~membuf() = default;

refmemstream::refmemstream(const char* data, size_t size) : std::istream(nullptr), buffer_(data, size) {
    rdbuf(&buffer_);
}

}  // namespace util

namespace filter {

namespace {

using oxi::endpoint::FilterSlot;

rsa_sign::Payload verifiedPayload(const std::string& bytes, const std::string& publicKeyPem) {
    rsa_sign::SignedData container(bytes);
    return publicKeyPem.empty() ? rsa_sign::verified_payload_builtin(container)
                                : rsa_sign::verified_payload_with_key(container, publicKeyPem);
}

// A slot that does not parse is reported by the caller, so protobuf's own line about it
// (an invalid UTF-8 string, say) is kept off standard error.
bool parseFromStream(std::istream& in, FilterSlot& slot) {
    google::protobuf::LogSilencer quiet;
    return slot.ParseFromIstream(&in);
}

// A read error is named with the file and the system's reason; content that does not
// decode keeps the text alone.
std::string withReadError(const std::string& text, const utils::RegularFile& file) {
    return file.readError() != 0 ? text + ": " + file.failureText() : text;
}

// Missing ancestors are made 0755 whatever the umask (utils::kDirectoryMode).
void makeParentDirectory(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty() || std::filesystem::exists(parent)) {
        return;
    }
    makeParentDirectory(parent.string());
    if (::mkdir(parent.c_str(), utils::kDirectoryMode) != 0 && errno != EEXIST) {
        throw std::filesystem::filesystem_error("cannot create directory", parent,
                                                std::error_code(errno, std::generic_category()));
    }
}

std::string parentDirectory(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

void openForWriting(utils::AtomicFile& file) {
    makeParentDirectory(file.target());
    if (!file.open()) {
        throw FilterWriteError("Failed to open output file", file.target(), file.error());
    }
}

[[noreturn]] void serializeFailed(utils::AtomicFile& file, const std::string& path) {
    // The system's cause: a write error (a full disk, a file size limit) is the one the
    // temporary file reports; without one, protobuf refused the message as too large.
    std::error_code cause = std::make_error_code(std::errc::file_too_large);
    try {
        file.complete();
    } catch (const std::filesystem::filesystem_error& e) {
        cause = e.code();
    }
    file.abandon();
    throw FilterWriteError("Failed to serialize filter to stream", path, cause);
}

// A failure to flush or sync the filter file is a failure to serialise it into the file.
void completeOrFail(utils::AtomicFile& file, const std::string& path) {
    try {
        file.complete();
    } catch (const std::filesystem::filesystem_error& e) {
        throw FilterWriteError("Failed to serialize filter to stream", path, e.code());
    }
}

// The JSON twin, complete in its temporary file. When it cannot be created: empty, or
// with `required` (a filter file's twin, which must not be left describing another
// filter) a FilterWriteError naming the twin and the system's reason.
std::unique_ptr<utils::AtomicFile> prepareFilterJson(const std::string& directory, const FilterSlot& slot,
                                                     bool required) {
    auto file = std::make_unique<utils::AtomicFile>((std::filesystem::path(directory) / "filter.json").string());
    if (!file->open()) {
        if (!required) {
            return nullptr;
        }
        throw FilterWriteError("Failed to open output file", file->target(), file->error());
    }
    // Written as it is made: the printer's whole text (and its tree of the message) would
    // cost many times the file.
    oxi::endpoint::wire::writeJson(slot, file->stream());
    try {
        file->complete();
    } catch (const std::filesystem::filesystem_error& e) {
        throw FilterWriteError("Failed to serialize filter to stream", file->target(), e.code());
    }
    return file;
}

// Puts a complete filter file and its twin in place: the twin first, the filter file
// last, since population reads only filter.bin and a newer twin beside the old filter
// is harmless. When the filter file cannot be renamed, the old twin is put back, so a
// failure leaves both files as they were. `dropTwin` removes an old twin instead (a
// filter that has none).
void commitPair(utils::AtomicFile& filterFile, utils::AtomicFile* twin, bool dropTwin) {
    if (twin == nullptr && !dropTwin) {
        filterFile.commit();
        return;
    }
    const std::string twinPath = (std::filesystem::path(parentDirectory(filterFile.target())) / "filter.json").string();
    utils::KeptFile oldTwin(twinPath);
    if (twin != nullptr) {
        twin->commit();
    } else {
        std::error_code ec;
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(twinPath, ec))) {
            std::filesystem::remove(twinPath, ec);
        }
    }
    try {
        filterFile.commit();
    } catch (...) {
        oldTwin.restore();
        throw;
    }
}

class DefaultLoadSaveHook : public FilterManager::FilterStoreHook {
public:
    DefaultLoadSaveHook(bool plainProtobuf, bool writeJson) : plainProtobuf(plainProtobuf), writeJson(writeJson) {}

    void setPublicKey(const std::string& key) override { publicKeyPem = key; }

    LoadResult load(const std::string& path) override {
        // A file beyond any filter is refused unread: reading it whole would cost its size
        // in memory and minutes of a start.
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            static_cast<uint64_t>(status.st_size) > kMaxFilterFileBytes) {
            throw std::runtime_error(path + ": " + oversizedFilterText(static_cast<uint64_t>(status.st_size)));
        }
        // Never blocks: anything but a regular file is refused as a filter that does not open.
        utils::RegularFile file(path);
        if (!file.isOpen()) {
            throw std::runtime_error("Failed to open input file: " + file.failureText());
        }
        // Read once, whole, for the digest and the decoding both; a file that grew past
        // the bound since the check is refused at the bound.
        std::istream& in = file.stream();
        std::string bytes;
        char buffer[65536];
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
            bytes.append(buffer, static_cast<size_t>(in.gcount()));
            if (bytes.size() > kMaxFilterFileBytes) {
                throw std::runtime_error(path + ": " + oversizedFilterText(bytes.size()));
            }
        }
        const size_t magic = sizeof(kFilterContainerMagic);
        if (!plainProtobuf && bytes.size() < magic) {
            throw std::runtime_error(withReadError("failed to read filter header", file));
        }
        if (file.readError() != 0) {
            throw std::runtime_error(withReadError("failed to parse filter", file));
        }
        LoadResult result;
        result.digest = sha256_hex(bytes);
        if (!plainProtobuf && std::memcmp(bytes.data(), kFilterContainerMagic, magic) == 0) {
            result.filter = std::make_shared<FilterSlot>();
            util::refmemstream stream(bytes.data() + magic, bytes.size() - magic);
            if (!parseFromStream(stream, *result.filter)) {
                throw std::runtime_error("failed to parse filter");
            }
            return result;
        }
        rsa_sign::SignedData container(bytes);
        uint32_t keyId = publicKeyPem.empty() ? rsa_sign::verified_key_id_builtin(container)
                                              : rsa_sign::verified_key_id_with_key(container, publicKeyPem);
        if (keyId == 1) {
            result.isSigned = true;
            result.filter = parseSignedFilter(bytes, publicKeyPem);
            return result;
        }
        result.filter = std::make_shared<FilterSlot>();
        util::refmemstream stream(bytes.data(), bytes.size());
        if (!parseFromStream(stream, *result.filter)) {
            throw std::runtime_error("failed to parse filter");
        }
        return result;
    }

    void save(const std::string& path, const FilterSlot& slot, const FilterManager::ProgressCallback& progress) override {
        utils::AtomicFile file(path);
        openForWriting(file);
        std::ostream& out = file.stream();
        if (!plainProtobuf) {
            out.write(reinterpret_cast<const char*>(kFilterContainerMagic), sizeof(kFilterContainerMagic));
        }
        bool serialised;
        {
            google::protobuf::io::OstreamOutputStream raw(&out);
            google::protobuf::io::CodedOutputStream coded(&raw);
            // Equal slots give equal files.
            coded.SetSerializationDeterministic(true);
            serialised = slot.SerializeToCodedStream(&coded);
        }
        out.flush();
        if (!serialised || !out) {
            serializeFailed(file, path);
        }
        completeOrFail(file, path);
        std::unique_ptr<utils::AtomicFile> twin;
        if (writeJson) {
            twin = prepareFilterJson(parentDirectory(path), slot, true);
        }
        commitPair(file, twin.get(), false);
        if (progress) {
            progress(1.0f);
        }
    }

    void saveSigned(const std::string& path, const std::string& signedBytes) override {
        utils::AtomicFile file(path);
        openForWriting(file);
        file.stream().write(signedBytes.data(), static_cast<std::streamsize>(signedBytes.size()));
        completeOrFail(file, path);
        if (!writeJson) {
            commitPair(file, nullptr, false);
            return;
        }
        // Only a container that verifies has a slot to describe. Otherwise a twin left
        // from the previous file would describe a slot that is no longer stored.
        rsa_sign::Payload payload = verifiedPayload(signedBytes, publicKeyPem);
        FilterSlot slot;
        std::unique_ptr<utils::AtomicFile> twin;
        if (payload.first != nullptr) {
            util::refmemstream stream(reinterpret_cast<const char*>(payload.first), payload.second);
            if (parseFromStream(stream, slot)) {
                twin = prepareFilterJson(parentDirectory(path), slot, true);
                commitPair(file, twin.get(), false);
                return;
            }
        }
        commitPair(file, nullptr, true);
    }

    std::string publicKeyPem;
    bool plainProtobuf;
    bool writeJson;
};

}  // namespace

FilterValidationFailed::FilterValidationFailed() : std::runtime_error("filter signature error") {}

FilterValidationFailed::FilterValidationFailed(const std::string& message) : std::runtime_error(message) {}

std::shared_ptr<FilterSlot> parseSignedFilter(const std::string& signedBytes, const std::string& publicKeyPem) {
    rsa_sign::Payload payload = verifiedPayload(signedBytes, publicKeyPem);
    if (payload.first == nullptr) {
        throw FilterValidationFailed();
    }
    auto slot = std::make_shared<FilterSlot>();
    util::refmemstream stream(reinterpret_cast<const char*>(payload.first), payload.second);
    if (!parseFromStream(stream, *slot)) {
        throw std::runtime_error("failed to parse filter");
    }
    return slot;
}

void writeFilterJson(const std::string& directory, const FilterSlot& slot) {
    if (auto file = prepareFilterJson(directory, slot, false)) {
        file->commit();
    }
}

FilterWriteError::FilterWriteError(const std::string& message, std::string path, std::error_code cause)
    : std::runtime_error(message + ": " + path + ": " + cause.message()), path_(std::move(path)), cause_(cause) {}

std::shared_ptr<FilterManager::FilterStoreHook> makeDefaultLoadSaveHook(bool plainProtobuf, bool writeJson) {
    return std::make_shared<DefaultLoadSaveHook>(plainProtobuf, writeJson);
}

}  // namespace filter
