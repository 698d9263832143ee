#include "common/Properties.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <nlohmann/json.hpp>

#include "common/AtomicFile.h"
#include "common/JsonBounds.h"
#include "common/RegularFile.h"
#include "common/log/Log.h"

namespace properties {

namespace {

using json = nlohmann::json;

// Keys and values can come from outside (a command line's assignments, a file's text) as
// bytes that are not UTF-8; they are written with U+FFFD in their place instead of making
// the print or the save throw (a save may run from a destructor).
constexpr json::error_handler_t kReplaceBadUtf8 = json::error_handler_t::replace;
namespace fs = std::filesystem;

[[noreturn]] void notFound(const std::string& path, std::size_t from) {
    throw std::runtime_error("element not found: " + path.substr(from));
}

// Walks the path from start. With create off nothing is changed; with create on,
// missing members and elements are made on the way (null becomes object or array).
json* resolveNode(json* cur, const std::string& path, bool create) {
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t segment = i;
        if (path[i] == '[') {
            std::size_t close = path.find(']', i);
            if (close == std::string::npos) {
                notFound(path, segment);
            }
            const int index = std::stoi(path.substr(i + 1, close - i - 1));
            i = close + 2;  // the "]" and the separator after it
            if (create) {
                if (index < 0) {
                    notFound(path, segment);
                }
                cur = &(*cur)[static_cast<std::size_t>(index)];
            } else if (cur->is_array()) {
                if (index < 0 || static_cast<std::size_t>(index) >= cur->size()) {
                    notFound(path, segment);
                }
                cur = &(*cur)[static_cast<std::size_t>(index)];
            } else if (cur->is_null()) {
                notFound(path, segment);
            } else {
                // The library's own type error for an index on a non-array.
                const json& value = *cur;
                (void)value[static_cast<std::size_t>(index)];
                notFound(path, segment);
            }
            continue;
        }
        std::size_t end = path.find_first_of("/[", i);
        const std::string name = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
        i = end == std::string::npos ? path.size() : (path[end] == '/' ? end + 1 : end);
        if (create) {
            cur = &(*cur)[name];
        } else {
            if (!cur->is_object()) {
                notFound(path, segment);
            }
            auto it = cur->find(name);
            if (it == cur->end()) {
                notFound(path, segment);
            }
            cur = &*it;
        }
    }
    return cur;
}

// The library's equality, except that a NaN is unordered against every number and so
// counts as neither greater nor smaller: storing it over a number changes nothing.
bool jsonEqual(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float()) {
            const double x = a.get<double>();
            const double y = b.get<double>();
            return !(x < y) && !(y < x);
        }
        return a == b;
    }
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
            if (ia.key() != ib.key() || !jsonEqual(ia.value(), ib.value())) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (!jsonEqual(a[k], b[k])) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

std::pair<std::string, std::string> splitParentKey(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {std::string(), path};
    }
    return {path.substr(0, slash), path.substr(slash + 1)};
}

std::vector<std::string> splitNames(const std::string& path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        names.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) {
            return names;
        }
        start = slash + 1;
    }
}

// How a wrong value is told: its kind and, for a scalar, its text (cut when long).
std::string describeValue(const json& v) {
    auto text = [&v] {
        std::string t = v.dump(-1, ' ', false, kReplaceBadUtf8);
        return t.size() > 40 ? t.substr(0, 37) + "..." : t;
    };
    switch (v.type()) {
        case json::value_t::string:
            return "the string " + text();
        case json::value_t::boolean:
            return "the boolean " + text();
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return "the number " + text();
        case json::value_t::object:
            return "an object";
        case json::value_t::array:
            return "an array";
        case json::value_t::null:
            return "null";
        default:
            return "a value of another kind";
    }
}

// The file a symbolic link finally names, so saving replaces the file and keeps the link.
fs::path followLinks(fs::path target) {
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(target, ec))) {
            return target;
        }
        fs::path next = fs::read_symlink(target, ec);
        if (ec) {
            return target;
        }
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    throw std::system_error(ELOOP, std::generic_category(), "cannot resolve " + target.string());
}

// The temporary files that interrupted saves of this file left beside it (a killed
// process); those of a save in progress are kept. Never throws.
void removeStaleTemporaries(const fs::path& target) {
    fs::path dir = target.parent_path();
    utils::AtomicFile::removeStaleTemporaries(dir.empty() ? std::string(".") : dir.string(),
                                              target.filename().string());
}

// Writes the text to a temporary file beside the target and renames it over the target,
// so readers see the old or the new file, never a part of one. False when the directory
// may not be written (the caller then rewrites the file in place).
bool replaceByRename(const fs::path& target, const std::string& text) {
    utils::AtomicFile file(target.string());
    if (!file.open()) {
        const std::error_code ec = file.error();
        if (ec == std::errc::permission_denied || ec == std::errc::read_only_file_system ||
            ec == std::errc::operation_not_permitted) {
            return false;
        }
        throw std::system_error(ec, "cannot create a file beside " + target.string());
    }
    file.stream().write(text.data(), static_cast<std::streamsize>(text.size()));
    struct stat old;
    if (::stat(target.c_str(), &old) == 0) {
        // Only a privileged process may give the file away; others keep their own.
        if (::fchown(file.descriptor(), old.st_uid, old.st_gid) != 0) {
        }
    }
    file.commit();
    return true;
}

// Reserves room for `size` bytes from the start of the file without changing its length,
// so that until the write lands the file holds its old text alone (a file extended with
// zero bytes would no longer parse). Throws when the room cannot be had: a full disk, or
// a file size limit below `size`.
void reserveSpace(int fd, uint64_t size, const std::string& path) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur) {
        throw std::system_error(EFBIG, std::generic_category(), "cannot reserve space for " + path);
    }
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) {
        return;
    }
    const int err = errno;
    if (err != EOPNOTSUPP && err != ENOSYS) {
        throw std::system_error(err, std::generic_category(), "cannot reserve space for " + path);
    }
    // A file system without reservations: the room is written out instead, as zero bytes
    // past the old end until the write covers them.
    const int rv = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (rv != 0) {
        throw std::system_error(rv, std::generic_category(), "cannot reserve space for " + path);
    }
}

// A line of the in-place save's record of the new document: the text after it, up to
// the line's end, is the whole new document in compact form (which holds no line break).
constexpr const char* kSavingLine = "// saving: ";

// For a directory we may not write: the file is rewritten in place, so that a kill or a
// failure at any point leaves a file that loads as the old document or as the new one:
//  1. The space for everything below is reserved before the old contents are touched, so
//     a full disk (or a file size limit) fails with the file unchanged.
//  2. The new document in compact form is appended after the old text as a line comment
//     (kSavingLine), which the old document's parse passes over whole or cut.
//  3. The new text goes over the old one, padded with spaces up to that comment. Until
//     this write is whole the file does not parse; its reader then takes the document in
//     the last whole saving line (recoveredDocument), which is the new one.
//  4. The file is cut to the new text.
void rewriteInPlace(const std::string& path, const std::string& text, const std::string& compact) {
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    }
    try {
        struct stat old {};
        if (::fstat(out, &old) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot examine " + path);
        }
        const std::size_t oldSize = static_cast<std::size_t>(old.st_size);
        const std::size_t body = std::max(oldSize, text.size());
        const std::string record = std::string(body - oldSize, ' ') + "\n" + kSavingLine + compact + "\n";
        reserveSpace(out, oldSize + record.size(), path);
        auto writeAt = [&](const std::string& bytes, off_t offset) {
            const char* at = bytes.data();
            std::size_t left = bytes.size();
            while (left > 0) {
                const ssize_t n = ::pwrite(out, at, left, offset);
                if (n < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    throw std::system_error(errno, std::generic_category(), "cannot write " + path);
                }
                at += n;
                offset += n;
                left -= static_cast<std::size_t>(n);
            }
        };
        writeAt(record, static_cast<off_t>(oldSize));
        if (::fdatasync(out) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot flush " + path);
        }
        writeAt(text + std::string(body - text.size(), ' '), 0);
        if (::ftruncate(out, static_cast<off_t>(text.size())) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot truncate " + path);
        }
        if (::fsync(out) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot flush " + path);
        }
    } catch (...) {
        ::close(out);
        throw;
    }
    if (::close(out) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot close " + path);
    }
}

// The document of the last whole saving line of a text that does not parse (an in-place
// save cut off in its third step), if there is one.
std::optional<json> recoveredDocument(const std::string& text) {
    const std::string marker = std::string("\n") + kSavingLine;
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] != '\n') {
        --end;  // a line without its end was cut off
    }
    while (end > 0) {
        const std::size_t at = text.rfind(marker, end - 1);
        if (at == std::string::npos) {
            return std::nullopt;
        }
        const std::size_t from = at + marker.size();
        const std::size_t lineEnd = text.find('\n', from);
        if (lineEnd != std::string::npos && lineEnd < end) {
            const std::string compact = text.substr(from, lineEnd - from);
            if (utils::jsonNestingFault(compact).empty()) {
                json document = json::parse(compact, nullptr, false);
                if (!document.is_discarded()) {
                    return document;
                }
            }
        }
        end = at + 1;
    }
    return std::nullopt;
}

void writeDocument(const std::string& resolved, const json& document) {
    const std::string text = document.dump(2, ' ', false, kReplaceBadUtf8) + "\n";
    const fs::path target = followLinks(resolved);
    removeStaleTemporaries(target);
    if (!replaceByRename(target, text)) {
        rewriteInPlace(target.string(), text, document.dump(-1, ' ', false, kReplaceBadUtf8));
    }
}

class PropertiesImpl;

class CallbackTokenImpl final : public CallbackToken {
public:
    explicit CallbackTokenImpl(std::function<void()> unregister) : unregister_(std::move(unregister)) {}
    ~CallbackTokenImpl() override { unregister_(); }

private:
    std::function<void()> unregister_;
};

class PropertiesImpl final : public Props, public PropsWrite, public std::enable_shared_from_this<PropertiesImpl> {
public:
    // A root; its document is loaded by the caller.
    PropertiesImpl(std::string path, json document)
        : document_(std::make_shared<json>(std::move(document))), path_(std::move(path)) {}

    // A view. With node set it presents that value (holding the document it lies in);
    // without, it follows whatever its parent presents now.
    // where is the view's place in the root's document ("" or a path ending in "/"),
    // used to name a key in messages.
    PropertiesImpl(std::shared_ptr<PropertiesImpl> parent, std::shared_ptr<json> node, std::string where)
        : node_(std::move(node)), parent_(std::move(parent)), where_(std::move(where)) {}

    ~PropertiesImpl() override {
        if (modified) {
            saveDoc();
        }
    }

    void print(std::ostream& out) override {
        json copy;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            copy = node();
        }
        out << copy.dump(2, ' ', false, kReplaceBadUtf8) << '\n';
        out.flush();
    }

    void print(const std::string& path, std::ostream& out) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const json* cur = &node();
        for (const std::string& name : splitNames(path)) {
            if (!cur->is_object()) {
                throw std::runtime_error("Could not find property '" + name + "'");
            }
            auto it = cur->find(name);
            if (it == cur->end()) {
                throw std::runtime_error("Could not find property '" + name + "'");
            }
            cur = &*it;
        }
        out << cur->dump(2, ' ', false, kReplaceBadUtf8) << '\n';
        out.flush();
    }

    bool reload() override {
        if (parent_) {
            return false;
        }
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        std::optional<json> own;
        const std::string resolved = getPropPath(&own);
        if (resolved.empty()) {
            return false;
        }
        // What interrupted saves left; a file we may not write keeps them, quietly.
        try {
            removeStaleTemporaries(followLinks(resolved));
        } catch (const std::exception&) {
        }
        json parsed;
        if (own) {
            parsed = std::move(*own);
        } else {
            utils::RegularFile in(resolved);
            if (!in.isOpen()) {
                throw std::runtime_error("Failed to open property file " + resolved + ": " + in.failure());
            }
            parsed = parse(in);
        }
        const bool changed = !jsonEqual(parsed, *document_);
        // A new document rather than an assignment: views taken on the old one keep
        // valid memory until they go.
        document_ = std::make_shared<json>(std::move(parsed));
        return changed;
    }

    std::shared_ptr<Props> getSubProps(const std::string& path, bool noThrow) override {
        json* found = nullptr;
        try {
            found = resolveNode(&node(), path, false);
        } catch (const std::runtime_error& e) {
            if (noThrow) {
                return nullptr;
            }
            // "element not found: ..." as the resolver says it, and where it looked.
            const std::string file = root().path_;
            if (file.empty()) {
                throw;
            }
            throw std::runtime_error(std::string(e.what()) + " (key '" + where_ + path + "' in " + file + ")");
        } catch (...) {
            if (noThrow) {
                return nullptr;
            }
            throw;
        }
        std::string where = where_ + path;
        if (!where.empty() && where.back() != '/') {
            where += '/';
        }
        return std::make_shared<PropertiesImpl>(shared_from_this(), std::shared_ptr<json>(documentOwner(), found),
                                                std::move(where));
    }

    std::shared_ptr<PropsWrite> getWriter() override {
        return std::make_shared<PropertiesImpl>(shared_from_this(), nullptr, where_);
    }

    bool remove(const std::string& path) override {
        try {
            auto [parentPath, key] = splitParentKey(path);
            json* parent = resolveNode(&node(), parentPath, false);
            const bool erased = parent->erase(key) > 0;
            if (erased) {
                modified = true;
            }
            return erased;
        } catch (const std::exception& e) {
            ORVAN_LOG_ERROR(e.what());
            return false;
        }
    }

    bool rename(const std::string& from, const std::string& to) override {
        json& object = node();
        if (!object.is_object() || !object.contains(from)) {
            return false;
        }
        if (from == to) {
            return true;
        }
        object[to] = json(object[from]);
        modified = true;
        return remove(from);
    }

    void updateFrom(const std::string& assignments) override {
        std::size_t start = 0;
        while (start <= assignments.size()) {
            std::size_t semicolon = assignments.find(';', start);
            const std::string item = assignments.substr(
                start, semicolon == std::string::npos ? std::string::npos : semicolon - start);
            start = semicolon == std::string::npos ? assignments.size() + 1 : semicolon + 1;
            std::size_t eq = item.find('=');
            if (eq == std::string::npos) {
                continue;
            }
            applyAssignment(item.substr(0, eq), item.substr(eq + 1));
        }
    }

    std::unique_ptr<CallbackToken> addCallback(std::function<void()> callback) {
        PropertiesImpl& owner = root();
        std::shared_ptr<PropertiesImpl> keep = owner.shared_from_this();
        int id = 1;
        {
            std::lock_guard<std::recursive_mutex> lock(owner.mutex_);
            if (!owner.callbacks_.empty()) {
                id = owner.callbacks_.rbegin()->first + 1;
            }
            owner.callbacks_[id] = std::move(callback);
        }
        return std::make_unique<CallbackTokenImpl>([keep, id] {
            std::lock_guard<std::recursive_mutex> lock(keep->mutex_);
            keep->callbacks_.erase(id);
        });
    }

    template <typename Fn>
    auto readLocked(const std::string& path, Fn&& convert) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const json* value = resolveNode(&node(), path, false);
        return convert(*value);
    }

    // "Setting '<path>' not found in <file>", then for a tree read from a file the key's
    // whole path in the document when this is a view, and why a value that is there does
    // not do. A tree made from text names no file and adds nothing.
    [[noreturn]] void throwNotFound(const std::string& path, const std::string& cause) {
        const std::string& file = root().path_;
        std::string text = "Setting '" + path + "' not found in " + file;
        if (!file.empty()) {
            if (!where_.empty()) {
                text += " (key '" + where_ + path + "')";
            }
            if (!cause.empty()) {
                text += ": " + cause;
            }
        }
        throw std::runtime_error(text);
    }

    // The file the root was made from; empty for a tree made from text.
    const std::string& file() { return root().path_; }

    void setValue(const std::string& path, json value) {
        auto [parentPath, key] = splitParentKey(path);
        json* parent = resolveNode(&node(), parentPath, true);
        if (parent->is_object()) {
            auto it = parent->find(key);
            if (it != parent->end()) {
                if (!jsonEqual(*it, value)) {
                    *it = std::move(value);
                    modified = true;
                }
                return;
            }
        }
        (*parent)[key] = std::move(value);
        modified = true;
    }

    std::recursive_mutex& mutex() { return mutex_; }

    bool modified = false;

private:
    json& node() {
        if (!parent_) {
            return *document_;
        }
        return node_ ? *node_ : parent_->node();
    }

    // Shares ownership of the document this object presents.
    std::shared_ptr<json> documentOwner() {
        if (!parent_) {
            return document_;
        }
        return node_ ? node_ : parent_->documentOwner();
    }

    PropertiesImpl& root() { return parent_ ? parent_->root() : *this; }

    // The file's whole text within kMaxPropertyFileBytes, then its nesting within
    // utils::kMaxJsonDepth, then the document: a file beyond either bound is refused
    // before a tree is built, so nothing done on the tree can run out of memory or stack.
    json parse(utils::RegularFile& file) const {
        std::string text;
        char buffer[65536];
        std::istream& in = file.stream();
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
            text.append(buffer, static_cast<std::size_t>(in.gcount()));
            if (text.size() > kMaxPropertyFileBytes) {
                throw std::runtime_error("Failed to read property file " + path_ + ": it holds more than the " +
                                         std::to_string(kMaxPropertyFileBytes) + " bytes a property file may hold");
            }
        }
        if (file.readError() != 0) {
            throw std::runtime_error("Failed to read property file " + path_ + ": " +
                                     std::error_code(file.readError(), std::generic_category()).message());
        }
        const std::string nesting = utils::jsonNestingFault(text);
        if (!nesting.empty()) {
            throw std::runtime_error("Failed to read property file " + path_ + ": " + nesting);
        }
        try {
            return json::parse(text, nullptr, true, true);
        } catch (const json::parse_error& e) {
            // An in-place save cut off in its rewrite: the new document it recorded.
            if (std::optional<json> saved = recoveredDocument(text)) {
                return std::move(*saved);
            }
            throw json::parse_error::create(e.id, e.byte, std::string(e.what()) + " [" + path_ + "]", nullptr);
        }
    }

    // The file that really holds the properties: path_, or the target of its "useFile".
    // When path_ itself holds them, its parsed document is left in *parsed.
    std::string getPropPath(std::optional<json>* parsed = nullptr) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (path_.empty()) {
            return std::string();
        }
        utils::RegularFile in(path_);
        if (!in.isOpen()) {
            throw std::runtime_error("Failed to open property file " + path_ + ": " + in.failure());
        }
        json value = parse(in);
        if (value.is_object() && value.size() == 1 && value.contains("useFile")) {
            fs::path target = value.at("useFile").get<std::string>();
            if (target.is_relative()) {
                target = fs::path(path_).parent_path() / target;
            }
            ORVAN_LOG_TRACE("Using property file: '" << target.string() << "'");
            return target.string();
        }
        if (parsed != nullptr) {
            *parsed = std::move(value);
        }
        return path_;
    }

    void applyAssignment(const std::string& keyPath, const std::string& text) {
        const std::string nesting = utils::jsonNestingFault(text);
        if (!nesting.empty()) {
            throw std::runtime_error("The value of " + keyPath + " is refused: " + nesting);
        }
        json value = text.empty() ? json() : json::parse(text);
        const std::vector<std::string> names = splitNames(keyPath);
        json* parent = &node();
        for (std::size_t k = 0; k + 1 < names.size(); ++k) {
            auto it = parent->is_object() ? parent->find(names[k]) : parent->end();
            if (!parent->is_object() || it == parent->end()) {
                throw json::invalid_iterator::create(214, "cannot get value", nullptr);
            }
            parent = &*it;
        }
        const std::string& key = names.back();
        auto it = parent->is_object() ? parent->find(key) : json::iterator();
        if (!parent->is_object() || it == parent->end()) {
            (*parent)[key] = value;
            modified = true;
            ORVAN_LOG_INFO("Adding " << keyPath << " = " << value.dump(-1, ' ', false, kReplaceBadUtf8));
            return;
        }
        if (jsonEqual(*it, value)) {
            return;
        }
        const bool empty = value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
        if (!empty) {
            *it = value;
            modified = true;
            ORVAN_LOG_INFO("Setting " << keyPath << " to " << value.dump(-1, ' ', false, kReplaceBadUtf8));
            return;
        }
        parent->erase(it);
        modified = true;
        ORVAN_LOG_INFO("Removing " << keyPath);
    }

    void saveDoc() {
        PropertiesImpl& owner = root();
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard<std::recursive_mutex> lock(owner.mutex_);
            try {
                const std::string resolved = owner.getPropPath();
                if (!resolved.empty()) {
                    writeDocument(resolved, *owner.document_);
                }
            } catch (const std::exception& e) {
                ORVAN_LOG_ERROR(e.what());
            }
            for (const auto& entry : owner.callbacks_) {
                callbacks.push_back(entry.second);
            }
        }
        for (auto& callback : callbacks) {
            // Runs inside a destructor: nothing may leave it.
            try {
                callback();
            } catch (const std::exception& e) {
                ORVAN_LOG_ERROR("Change callback failed: " << e.what());
            } catch (...) {
                ORVAN_LOG_ERROR("Change callback failed");
            }
        }
    }

    std::recursive_mutex mutex_;
    std::shared_ptr<json> document_;  // roots only; replaced as a whole by reload
    std::shared_ptr<json> node_;      // views on a sub-value only
    std::shared_ptr<PropertiesImpl> parent_;
    std::string path_;
    std::string where_;  // views only
    std::map<int, std::function<void()>> callbacks_;
};

PropertiesImpl& impl(Props& props) { return dynamic_cast<PropertiesImpl&>(props); }
PropertiesImpl& impl(PropsWrite& props) { return dynamic_cast<PropertiesImpl&>(props); }

template <typename T>
bool toInteger(const json& v, bool allowBool, T& out) {
    if (v.is_boolean()) {
        if (!allowBool) {
            return false;
        }
        out = static_cast<T>(v.get<bool>() ? 1 : 0);
        return true;
    }
    if (v.is_number_unsigned()) {
        out = static_cast<T>(v.get<uint64_t>());
        return true;
    }
    if (v.is_number_integer()) {
        out = static_cast<T>(v.get<int64_t>());
        return true;
    }
    if (v.is_number_float()) {
        const double cut = std::trunc(v.get<double>());
        if (cut >= -9223372036854775808.0 && cut < 9223372036854775808.0) {
            out = static_cast<T>(static_cast<int64_t>(cut));
            return true;
        }
        if (cut >= 0 && cut < 18446744073709551616.0) {
            out = static_cast<T>(static_cast<uint64_t>(cut));
            return true;
        }
    }
    return false;
}

// A value of a kind the getter does not take; for a vector, which element spoiled it.
struct Unconvertible {
    std::string element;
};

template <typename T>
const char* expectedKind();
template <> const char* expectedKind<bool>() { return "a boolean"; }
template <> const char* expectedKind<uint16_t>() { return "a number"; }
template <> const char* expectedKind<uint32_t>() { return "a number"; }
template <> const char* expectedKind<int32_t>() { return "a number"; }
template <> const char* expectedKind<uint64_t>() { return "a number"; }
template <> const char* expectedKind<int64_t>() { return "a number"; }
template <> const char* expectedKind<float>() { return "a number"; }
template <> const char* expectedKind<double>() { return "a number"; }
template <> const char* expectedKind<std::string>() { return "a string"; }
template <> const char* expectedKind<json>() { return "any value"; }
template <> const char* expectedKind<std::vector<json>>() { return "an array"; }
template <> const char* expectedKind<std::vector<std::string>>() { return "an array of strings"; }
template <> const char* expectedKind<std::vector<float>>() { return "an array of numbers"; }
template <> const char* expectedKind<std::vector<int32_t>>() { return "an array of numbers"; }

template <typename T>
T convert(const json& v);

template <>
bool convert<bool>(const json& v) {
    if (!v.is_boolean()) throw Unconvertible{};
    return v.get<bool>();
}

#define PROPERTIES_INTEGER(T, allowBool)                 \
    template <>                                          \
    T convert<T>(const json& v) {                        \
        T out{};                                         \
        if (!toInteger<T>(v, allowBool, out)) throw Unconvertible{}; \
        return out;                                      \
    }
PROPERTIES_INTEGER(uint16_t, true)
PROPERTIES_INTEGER(uint32_t, true)
PROPERTIES_INTEGER(int32_t, true)
PROPERTIES_INTEGER(uint64_t, false)
PROPERTIES_INTEGER(int64_t, false)
#undef PROPERTIES_INTEGER

template <>
float convert<float>(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0f : 0.0f;
    if (!v.is_number()) throw Unconvertible{};
    return static_cast<float>(v.get<double>());
}

template <>
double convert<double>(const json& v) {
    if (!v.is_number()) throw Unconvertible{};
    return v.get<double>();
}

template <>
std::string convert<std::string>(const json& v) {
    if (!v.is_string()) throw Unconvertible{};
    return v.get<std::string>();
}

template <>
json convert<json>(const json& v) {
    return v;
}

template <>
std::vector<json> convert<std::vector<json>>(const json& v) {
    if (!v.is_array()) throw Unconvertible{};
    return std::vector<json>(v.begin(), v.end());
}

template <typename E>
std::vector<E> convertEach(const json& v) {
    if (!v.is_array()) throw Unconvertible{};
    std::vector<E> out;
    out.reserve(v.size());
    for (const json& element : v) {
        try {
            out.push_back(convert<E>(element));
        } catch (const Unconvertible&) {
            throw Unconvertible{"[" + std::to_string(out.size()) + "] is " + describeValue(element)};
        }
    }
    return out;
}

template <>
std::vector<std::string> convert<std::vector<std::string>>(const json& v) {
    return convertEach<std::string>(v);
}
template <>
std::vector<float> convert<std::vector<float>>(const json& v) {
    return convertEach<float>(v);
}
template <>
std::vector<int32_t> convert<std::vector<int32_t>>(const json& v) {
    return convertEach<int32_t>(v);
}

}  // namespace

std::shared_ptr<Props> createFromPath(const std::string& path) {
    if (path.empty() || fs::path(path).filename().empty()) {
        throw std::runtime_error("path not valid: " + path);
    }
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found || ec == std::errc::no_such_file_or_directory ||
        ec == std::errc::not_a_directory) {
        ORVAN_LOG_ERROR("File not found: " << path);
        throw fs::filesystem_error("File not found", path, std::make_error_code(std::errc::no_such_file_or_directory));
    }
    if (ec) {
        throw fs::filesystem_error(ec.message(), path, ec);
    }
    auto root = std::make_shared<PropertiesImpl>(path, json());
    root->reload();
    return root;
}

std::shared_ptr<Props> createFromString(const std::string& text) {
    const std::string nesting = utils::jsonNestingFault(text);
    if (!nesting.empty()) {
        throw std::runtime_error("Property text refused: " + nesting);
    }
    json document;
    try {
        document = json::parse(text, nullptr, true, true);
    } catch (const json::parse_error& e) {
        throw json::parse_error::create(e.id, e.byte, std::string(e.what()) + " []", nullptr);
    }
    return std::make_shared<PropertiesImpl>(std::string(), std::move(document));
}

bool has(Props& props, const std::string& path) {
    try {
        return impl(props).readLocked(path, [](const json&) { return true; });
    } catch (const std::exception&) {
        return false;
    }
}

template <typename T>
T get(Props& props, const std::string& path) {
    PropertiesImpl& object = impl(props);
    std::string cause;  // stays empty when the path does not resolve
    try {
        return object.readLocked(path, [&cause](const json& v) {
            try {
                return convert<T>(v);
            } catch (const Unconvertible& u) {
                cause = "it holds " + describeValue(v) + (u.element.empty() ? "" : " whose element " + u.element) +
                        ", expected " + expectedKind<T>();
                throw;
            }
        });
    } catch (const Unconvertible&) {
    } catch (const std::exception&) {
    }
    object.throwNotFound(path, cause);
}

template <typename T>
T get(Props& props, const std::string& path, const T& fallback) {
    try {
        return impl(props).readLocked(path, [](const json& v) { return convert<T>(v); });
    } catch (const Unconvertible&) {
    } catch (const std::exception&) {
    }
    return fallback;
}

template <typename T>
void set(PropsWrite& props, const std::string& path, const T& value) {
    impl(props).setValue(path, json(value));
}

std::string fileOf(Props& props) { return impl(props).file(); }

std::unique_ptr<CallbackToken> registerChangeCallback(Props& props, std::function<void()> callback) {
    return impl(props).addCallback(std::move(callback));
}

#define PROPERTIES_INSTANTIATE(T)                                            \
    template T get<T>(Props&, const std::string&);                           \
    template T get<T>(Props&, const std::string&, const T&);                 \
    template void set<T>(PropsWrite&, const std::string&, const T&);
PROPERTIES_INSTANTIATE(bool)
PROPERTIES_INSTANTIATE(uint16_t)
PROPERTIES_INSTANTIATE(uint32_t)
PROPERTIES_INSTANTIATE(int32_t)
PROPERTIES_INSTANTIATE(uint64_t)
PROPERTIES_INSTANTIATE(int64_t)
PROPERTIES_INSTANTIATE(float)
PROPERTIES_INSTANTIATE(double)
PROPERTIES_INSTANTIATE(std::string)
PROPERTIES_INSTANTIATE(nlohmann::json)
PROPERTIES_INSTANTIATE(std::vector<nlohmann::json>)
PROPERTIES_INSTANTIATE(std::vector<std::string>)
PROPERTIES_INSTANTIATE(std::vector<float>)
PROPERTIES_INSTANTIATE(std::vector<int32_t>)
#undef PROPERTIES_INSTANTIATE

}  // namespace properties
