/*
 * Turns the property tree into one typed description of the device: streaming data, channels,
 * filter kinds, store paths, gain limits, backend URLs and test signals. A pass fills a copy of
 * the current description outside the lock, and the copy replaces current_ under mutex_ only if no
 * step has thrown, so a failed pass leaves the earlier description in force. Passes run at
 * construction, after a reload that reports a change, and from the properties' change callback.
 * The device identifier is worked out apart from this, by the first getDeviceInfo() that finds
 * none.
 */
#include "common/ServerInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "common/AtomicFile.h"
#include "common/MacAddress.h"
#include "common/Sha256.h"
#include "common/Paths.h"
#include "common/log/Log.h"
#include "common/utils/Exec.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using namespace oxi::endpoint;

// A rejected element: leaves even an optional list.
class CheckFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Names a description member as the JSON parser accepts it: by its field name or its
// JSON name.
const google::protobuf::FieldDescriptor* memberField(const google::protobuf::Descriptor& type, const std::string& name) {
    // The field name is tried first; the scan over the JSON names runs only when that finds
    // nothing and stops at the first match. Null means the type has no such member under either
    // name.
    const google::protobuf::FieldDescriptor* field = type.FindFieldByName(name);
    for (int i = 0; field == nullptr && i < type.field_count(); ++i) {
        if (type.field(i)->json_name() == name) field = type.field(i);
    }
    return field;
}

// Joins the value names in declaration order with ", ", for the warning that lists what a misspelt
// value could have been.
std::string enumNames(const google::protobuf::EnumDescriptor& type) {
    std::string names;
    for (int i = 0; i < type.value_count(); ++i) names += (i == 0 ? "" : ", ") + type.value(i)->name();
    return names;
}

// The parser passes over unknown members (the unread-key warnings name those) and also over
// an enum value it does not know, which would leave a misspelt speaker type at the enum's
// default without a word: one WARNING per such value, with what it could have been.
void warnUnknownEnumValues(const json& value, const google::protobuf::Descriptor& type, const std::string& path,
                           const std::string& file) {
    // Only objects have members to look at. A value of another shape ends the recursion here
    // without a word, and the JSON parser that runs afterwards decides whether it is an error.
    if (!value.is_object()) return;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const google::protobuf::FieldDescriptor* field = memberField(type, it.key());
        // Unknown members are passed over, and so are maps, whose keys are entries and not fields
        // of the type.
        if (field == nullptr || field->is_map()) continue;
        const std::string at = path + "/" + it.key();
        // A list is checked element by element and anything else as one element, so the loop below
        // serves both. The path shows the difference: the type of the third speaker is reported as
        // "speakerInfo[2]/type", a single member without an index.
        const bool repeated = field->is_repeated() && it.value().is_array();
        const size_t count = repeated ? it.value().size() : 1;
        for (size_t i = 0; i < count; ++i) {
            const json& element = repeated ? it.value()[i] : it.value();
            const std::string elementAt = repeated ? at + "[" + std::to_string(i) + "]" : at;
            if (field->enum_type() != nullptr && element.is_string()) {
                const std::string given = element.get<std::string>();
                const google::protobuf::EnumDescriptor& kind = *field->enum_type();
                // The match is exact, letter case included, as in jsonValueToMessage, which turns
                // case-insensitive enum parsing off. If one of the two were relaxed alone, the
                // warnings would no longer fit what the parser takes.
                if (kind.FindValueByName(given) != nullptr) continue;
                ORVAN_LOG_WARNING("Invalid value \"" << given << "\" of key '" << elementAt << "' in " << file
                                                      << ": it is none of " << enumNames(kind) << ", so "
                                                      << (field->is_repeated() ? std::string("it is left out")
                                                                               : kind.value(0)->name() + " is taken"));
            } else if (field->message_type() != nullptr) {
                // A nested message is walked with its own type and the path so far, so a value
                // deep inside is reported with its whole path.
                warnUnknownEnumValues(element, *field->message_type(), elementAt, file);
            }
        }
    }
}

// Converts one JSON value by writing it out as text and giving that to protobuf's parser. Throws a
// runtime_error that starts with the key when the parser refuses it.
template <typename M>
void jsonValueToMessage(const json& value, M& message, const std::string& key) {
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = true;
    options.case_insensitive_enum_parsing = false;
    // Parsing goes into a fresh message that is moved over the target only on success: a refused
    // value leaves the target as it was, and an accepted one replaces it whole, with no member of
    // the old content left over.
    M fresh;
    const auto status = google::protobuf::util::JsonStringToMessage(value.dump(), &fresh, options);
    if (!status.ok()) {
        const auto text = status.message();
        throw std::runtime_error(key + ": " + std::string(text.data(), text.size()));
    }
    message = std::move(fresh);
}

// Reads one object of the properties into a message. The warnings come before the conversion,
// because the parser drops unknown enum values silently and the message no longer shows that they
// were there.
template <typename M>
void jsonToMessage(properties::Props& props, const std::string& key, M& message) {
    const json value = properties::get<json>(props, key);
    warnUnknownEnumValues(value, *M::descriptor(), key, properties::fileOf(props));
    jsonValueToMessage(value, message, key);
}

// Reads a list of objects into messages, in order. With required set, an error goes on to the
// caller; without it, a missing or unreadable list is no error. An element that the check rejects
// ends the reading with an exception in both cases. The parent is used only in the paths of the
// warnings, since props may be a subtree such as "topology".
template <typename M>
void readInfoList(properties::Props& props, const std::string& key, std::vector<M>& out,
                  const std::function<bool(const M&)>& check, bool required, const std::string& parent = std::string()) {
    out.clear();
    try {
        const auto array = properties::get<std::vector<json>>(props, key);
        const std::string file = properties::fileOf(props);
        for (size_t i = 0; i < array.size(); ++i) {
            const json& element = array[i];
            M message;
            warnUnknownEnumValues(element, *M::descriptor(), parent + key + "[" + std::to_string(i) + "]", file);
            jsonValueToMessage(element, message, key);
            if (check && !check(message)) {
                throw CheckFailure("Invalid type for '" + key + "'");
            }
            out.push_back(std::move(message));
        }
    } catch (const CheckFailure&) {
        // CheckFailure is itself a std::exception, so this handler must stand before the general
        // one; behind it, an optional list would swallow the rejection.
        throw;
    } catch (const std::exception&) {
        // An optional list ends at the element that could not be converted and keeps the ones
        // before it: when the third of four fails, two remain. Positions in the result therefore
        // still match positions in the JSON array, which readMics relies on.
        if (required) throw;
    }
}

// Orders a list by variant and refuses duplicates. After sorting, equal variants are neighbours,
// so one comparison with the predecessor is enough: 2, 0, 2 becomes 0, 2, 2 and throws. The
// exception arises outside readInfoList, so a duplicate ends the pass even for an optional list.
template <typename M>
void sortByVariant(std::vector<M>& list) {
    std::stable_sort(list.begin(), list.end(), [](const M& a, const M& b) { return a.variant() < b.variant(); });
    for (size_t i = 1; i < list.size(); ++i) {
        if (list[i].variant() == list[i - 1].variant()) {
            throw std::runtime_error("collection has duplicate variants");
        }
    }
}

template <typename M>
std::set<int32_t> rates(const std::vector<M>& list) {
    std::set<int32_t> out;
    for (const auto& m : list) out.insert(static_cast<int32_t>(std::trunc(m.samplerate())));
    return out;
}

// Puts the text in double quotes, with a backslash before each quote or backslash inside it, so
// the end of a path in a log line stays clear.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which a plain char beyond ASCII can be.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Settles one backend URL from a property that may be a string, a boolean or absent. A string is
// taken as it is and true means the default built from the name. Absent or null means that default
// for a required backend, while an optional one keeps the URL it had. False is an error for a
// required backend and leaves an optional one unchanged; any other type throws.
void backendUrl(properties::Props& backends, std::string& url, const std::string& name, bool required) {
    const json v = properties::has(backends, name) ? properties::get<json>(backends, name) : json();
    const std::string file = properties::fileOf(backends);
    const std::string where = " (key 'backends/" + name + "'" + (file.empty() ? std::string() : " in " + file) + ")";
    const std::string fallback = "ipc:///tmp/orvan/vantrel/" + name + ".ipc";
    if (v.is_null()) {
        if (required) url = fallback;
    } else if (v.is_boolean()) {
        if (v.get<bool>()) {
            url = fallback;
        } else if (required) {
            throw std::runtime_error("URL '" + name + "' must be defined true (if bool)" + where);
        }
    } else if (v.is_string()) {
        url = v.get<std::string>();
    } else {
        throw std::runtime_error("URL '" + name + "' must be either bool or string" + where);
    }
}

// Checks the speaker indices in the limitations against the number of speakers read, and throws on
// the first error. Valid indices run from 0 to num_speakers - 1: with 6 speakers, 5 passes and 6
// or -1 does not. A device without limitations passes.
void checkSpeakerLimitations(const DeviceInfo& info, size_t num_speakers) {
    ORVAN_LOG_DEBUG("");
    if (!info.has_speaker_limitations()) {
        ORVAN_LOG_DEBUG("speaker_limitations is not present, so nothing to check");
        return;
    }
    const long n = static_cast<long>(num_speakers);
    const auto& limits = info.speaker_limitations();
    ORVAN_LOG_DEBUG("checking phase_correction_disabled for invalid speaker indices");
    for (int32_t i : limits.phase_correction_disabled().speaker_indices()) {
        if (i < 0 || i >= n) {
            throw std::runtime_error(
                "Invalid configuration: deviceInfo/speakerLimitations/phase_correction_disabled contains speaker index " +
                std::to_string(i) + ", but speakerInfo only has " + std::to_string(n) + " entries.");
        }
    }
    ORVAN_LOG_DEBUG("checking colocation_groups for invalid speaker indices");
    // Remembers the group each speaker was put in, across the groups, so that a speaker found in a
    // second group is refused with the number of the first.
    std::map<int32_t, int> group_of;
    for (int g = 0; g < limits.colocation_groups_size(); ++g) {
        const auto& roles = limits.colocation_groups(g).speaker_roles();
        const std::map<int32_t, int> sorted(roles.begin(), roles.end());  // a stable order for the messages
        bool has_reference = false;
        const std::string entry = "Invalid configuration: deviceInfo/speakerLimitations/colocation_group entry " +
                                  std::to_string(g) + " ";
        for (const auto& [i, role] : sorted) {
            if (i < 0 || i >= n) {
                throw std::runtime_error(entry + "contains speaker index " + std::to_string(i) +
                                         ", but speakerInfo only has " + std::to_string(n) + " entries.");
            }
            auto it = group_of.find(i);
            if (it != group_of.end()) {
                throw std::runtime_error(entry + "contains speaker index " + std::to_string(i) +
                                         ", but that speaker was already added to colocation group " +
                                         std::to_string(it->second) + ".");
            }
            group_of[i] = g;
            has_reference = has_reference || role == SpeakerLimitations::ColocationGroup::TIMING_REFERENCE;
        }
        // An empty group fails here too, since no speaker in it can have set the flag.
        if (!has_reference) {
            throw std::runtime_error(entry + "does not have any speakers with the timing reference role.");
        }
    }
    ORVAN_LOG_DEBUG("no configuration errors found");
}

// Fills the test signal descriptions from the streaming sample rate, so it must run after
// readDevice. At 48000, sweep 0 runs from 10 to 24000 Hz with length 240000 and silence 24000;
// sweep 1 runs from 10 to 300 Hz with length 24000 and no silence.
void setStimulusDescriptions(ServerInfo::Description& d) {
    const float fs = d.streaming.samplerate();
    d.log_sweeps.resize(2);
    d.pink_noises.resize(1);
    d.overlapped_sweeps.resize(1);
    auto& s0 = d.log_sweeps[0];
    s0.set_variant(0);
    s0.set_samplerate(fs);
    s0.set_start_freq(10);
    s0.set_end_freq(fs / 2);
    s0.set_length(static_cast<int32_t>(5 * fs));
    s0.set_silence(static_cast<int32_t>(fs / 2));
    s0.set_num_periods(1);
    s0.set_fade_out_tail_hz(300.0);
    auto& s1 = d.log_sweeps[1];
    s1.set_variant(1);
    s1.set_samplerate(fs);
    s1.set_start_freq(10);
    s1.set_end_freq(300);
    s1.set_length(static_cast<int32_t>(fs / 2));
    s1.set_silence(0);
    s1.set_num_periods(1);
    d.pink_noises[0].set_variant(0);
    d.pink_noises[0].set_samplerate(fs);
    // The overlapped sweep has length 0 here and gets its real values from
    // updateSweepInformation(). A later pass comes through here again and sets it back to 0, so
    // that call has to be repeated after a refresh.
    auto& o = d.overlapped_sweeps[0];
    o.set_variant(0);
    o.set_samplerate(fs);
    o.set_start_freq(0);
    o.set_length(0);
}

// Accepts an identifier with dashes at positions 8, 13, 18 and 23 and 32 hex digits, in either
// letter case, as in the usual 8-4-4-4-12 form.
bool validIdentifier(const std::string& id) {
    // The loop below reads position 23, so a shorter string has to be turned away first.
    if (id.size() <= 23) return false;
    for (size_t pos : {8u, 13u, 18u, 23u}) {
        if (id[pos] != '-') return false;
    }
    const auto hex = std::count_if(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    return hex == 32;
}

// Removes blanks at both ends. For " ab\n" the first kept position is 1 and the last is 2, which
// gives a length of 2 - 1 + 1 = 2. Text of blanks only gives an empty string, and the early return
// keeps npos out of that sum.
std::string trim(const std::string& s) {
    const char* blanks = " \t\n\v\f\r";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Works out the identifier from the first source under "deviceInfo/uuid" that is set, in the order
// cmd, seed_value, seed, network_interface, generate. The output of cmd is the identifier itself;
// the next three supply material that is hashed with manufacturer and model; generate makes a
// random one. Throws when a command returns a non-zero status or no source is given. The caller
// checks the form of the result.
std::string computeIdentifier(properties::Props& props, const std::string& manufacturer, const std::string& model) {
    const auto u = props.getSubProps("deviceInfo/uuid");
    const std::string cmd = properties::get<std::string>(*u, "cmd", std::string());
    if (!cmd.empty()) {
        ORVAN_LOG_DEBUG("cmd > " << cmd);
        std::string out;
        const int32_t status = utils::execCommand(cmd, &out);
        if (status != 0) {
            throw std::runtime_error("Uuid cmd '" + cmd + "' failed to execute, code = " + std::to_string(status));
        }
        ORVAN_LOG_DEBUG("< " << out);
        // Command output commonly ends in a newline, which must not become part of the identifier.
        return trim(out);
    }
    std::string material;
    const std::string seed_value = properties::get<std::string>(*u, "seed_value", std::string());
    const std::string seed = properties::get<std::string>(*u, "seed", std::string());
    const std::string interface = properties::get<std::string>(*u, "network_interface", std::string());
    if (!seed_value.empty()) {
        ORVAN_LOG_DEBUG("seed > " << seed_value);
        material = seed_value;
    } else if (!seed.empty()) {
        ORVAN_LOG_DEBUG("seed > " << seed);
        // Unlike the output of cmd, this output is hashed untrimmed, so a trailing newline counts.
        // Trimming it would give devices set up this way a different identifier.
        const int32_t status = utils::execCommand(seed, &material);
        if (status != 0) {
            throw std::runtime_error("Uuid seed '" + seed + "' failed to execute, code = " + std::to_string(status));
        }
        ORVAN_LOG_DEBUG("< " << material);
    } else if (!interface.empty()) {
        const auto mac = get_mac_address(interface);
        // The raw bytes of the MAC address are hashed, not its printed form. The length is passed
        // along because the bytes may include a zero, which would end a C string.
        material.assign(reinterpret_cast<const char*>(mac.data()), mac.size());
    } else if (properties::get<bool>(*u, "generate", false)) {
        // A hashed identifier comes out the same for the same inputs, while this one differs from
        // one computation to the next and depends on neither manufacturer nor model.
        std::random_device device("default");
        std::mt19937_64 generator(static_cast<uint32_t>(device()));
        const uint64_t a = generator();
        const uint64_t b = generator();
        // The text takes 36 characters and a terminator, so 40 are enough. The first number gives
        // 32 + 16 + 16 bits for the first three groups, and the second gives its top 16 bits and
        // its low 48 bits for the last two.
        char text[40];
        std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                      static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                      static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffull));
        return text;
    } else {
        throw std::runtime_error("No means of getting a device uuid has been specified.");
    }
    sha256_context ctx;
    sha256_init(&ctx);
    // The order manufacturer, model, material is part of the result: changing it, or adding a
    // field, changes the identifier of devices already in use.
    sha256_update(&ctx, manufacturer);
    sha256_update(&ctx, model);
    sha256_update(&ctx, material);
    uint8_t d[32];
    sha256_final(&ctx, d);
    // The first 16 of the 32 digest bytes become the digits, split 4, 2, 2, 2 and 6. Two digits
    // per byte put the groups at positions 0, 9, 14, 19 and 24, which leaves the dashes of this
    // template at 8, 13, 18 and 23, where validIdentifier looks for them.
    std::string id = "00000000-0000-0000-0000-000000000000";
    bytesToHex(&id[0], d, 4);
    bytesToHex(&id[9], d + 4, 2);
    bytesToHex(&id[14], d + 6, 2);
    bytesToHex(&id[19], d + 8, 2);
    bytesToHex(&id[24], d + 10, 6);
    return id;
}

// Makes sure the filter state file exists and holds a document. A missing one is
// created through the atomic writer, so it exists only whole ("{}") and one that appears
// meanwhile is left as it is; an empty one (left by an earlier creation that could not
// write) is read as "{}": it is replaced by that text, with a WARNING.
void ensureFilterStateFile(const std::string& path) {
    // The file is "filterStateFilePath" of the system description (by default state.json
    // in the store); the user's cure is to make its directory writable.
    const std::string failure = "Failed to create filter state file " + path;
    // Builds the exception for the failures below, with the system's reason and the property that
    // sets the path, so the log says what to change.
    auto because = [&failure](const std::error_code& ec) {
        return std::runtime_error(failure + ": " + ec.message() + " (\"topology/filterStateFilePath\")");
    };
    struct stat status {};
    const bool exists = ::stat(path.c_str(), &status) == 0;
    // Only an empty regular file is worth replacing. A file with content is not parsed here, and a
    // path that names something else, such as a directory or a FIFO, is left untouched.
    if (exists && !(S_ISREG(status.st_mode) && status.st_size == 0)) {
        return;
    }
    // errno is still that of the stat call, so no other system call may be put in between. Only
    // ENOENT means the file can be created; a forbidden directory, for instance, is reported as it
    // is.
    if (!exists && errno != ENOENT) {
        throw because(std::error_code(errno, std::generic_category()));
    }
    if (exists) {
        ORVAN_LOG_WARNING("Filter state file " << path << " is empty; it is read as {}");
    }
    utils::AtomicFile file(path);
    if (!file.open()) {
        throw because(file.error());
    }
    file.stream() << "{}";
    try {
        // An existing empty file is meant to be replaced, hence commit(). A new one goes through
        // commitNew(), which reports file_exists if another writer was quicker.
        if (exists) {
            file.commit();
            return;
        }
        ::fchmod(file.descriptor(), 0644);
        file.commitNew();
    } catch (const fs::filesystem_error& e) {
        // Losing that race is a success: the file now exists, and what the other writer put there
        // must stay.
        if (!exists && e.code() == std::errc::file_exists) {
            return;
        }
        throw because(e.code());
    }
}

}  // namespace

// Makes the directory for a path that may name a file. A last component with a dot after its first
// character counts as a file name, so for "/data/store/state.json" the directory is "/data/store",
// while "/data/.store" is taken whole. A failure is logged together with the origin and not
// thrown, so a caller that needs the directory learns of it on its next use.
void create_dir_if_not_exists(const fs::path& path, const std::string& origin) {
    fs::path p = path;
    const std::string name = p.filename().string();
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        p = p.parent_path();
    }
    std::error_code ec;
    // The error_code overload keeps exists() from throwing; a path that cannot be examined counts
    // as missing here and is tried below.
    if (p.empty() || fs::exists(p, ec)) {
        return;
    }
    // The directories about to be made, deepest first: each new entry is synced into its
    // parent, so a file written below survives a power loss with its path.
    std::vector<fs::path> missing;
    // Collected before creation, because afterwards nothing tells new directories from old ones.
    // With only "/a" present, "/a/b/c" gives "/a/b/c" and "/a/b". A relative path ends the loop
    // when its parent becomes empty.
    for (fs::path q = p; !q.empty() && !fs::exists(q, ec); q = q.parent_path()) {
        missing.push_back(q);
        // The root is its own parent, so without this exit the loop would not end if the root were
        // reported missing.
        if (q == q.parent_path()) break;
    }
    fs::create_directories(p, ec);
    if (ec) {
        ORVAN_LOG_ERROR("Path '" << p.string() << "' could not be created: " << ec.message()
                                  << (origin.empty() ? std::string() : " (" + origin + ")"));
        return;
    }
    for (const fs::path& made : missing) {
        // A one-part relative path such as "store" has an empty parent; its entry lies in the
        // current directory, so that is what gets synced.
        const fs::path parent = made.parent_path().empty() ? fs::path(".") : made.parent_path();
        const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Syncing is best effort: a parent that cannot be opened is skipped, as the directories
        // themselves already exist.
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
}

// The callback is registered before the first read, so a change that comes during that read is not
// missed. An exception from the first pass leaves the constructor, so a ServerInfo exists only
// with a description that was read to the end.
ServerInfo::ServerInfo(std::shared_ptr<properties::Props> props) : props_(std::move(props)) {
    change_token_ = properties::registerChangeCallback(*props_, [this] { refreshFromProperties(); });
    refreshFromProperties();
}

// The callback captures this, so its token is let go here, ahead of the members the callback works
// on.
ServerInfo::~ServerInfo() { change_token_.reset(); }

// Rereads the properties and runs a pass only if the reload reports a change; the result tells the
// caller which it was. An exception from the pass goes through to the caller, and the description
// in use stays.
bool ServerInfo::refresh() {
    const bool changed = props_->reload();
    if (changed) {
        refreshFromProperties();
    }
    return changed;
}

// Runs a pass on a copy and puts the result in place. The pass reads files and may create some, so
// it runs without the lock and getters need not wait for it. The copy starts from the current
// description because several steps leave a value alone when its key is absent, such as the
// streaming information, the gain limits and the optional URLs.
void ServerInfo::refreshFromProperties() {
    Description next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        next = current_;
    }
    pass(next);
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = std::move(next);
}

namespace {

// A description member's read paths down to its leaves, under both names the parser takes.
void messagePaths(const google::protobuf::Descriptor& type, const std::string& prefix, int depth,
                  std::vector<std::string>& out) {
    // Nested messages are followed with a longer prefix. List positions do not appear in the
    // paths: "speakerInfo/type" stands for that member of every speaker.
    for (int i = 0; i < type.field_count(); ++i) {
        const google::protobuf::FieldDescriptor& field = *type.field(i);
        // A member such as num_filter_slots may also be written numFilterSlots, so both spellings
        // are listed. On nested members the spellings multiply: two names at each of two levels
        // give four paths.
        std::vector<std::string> names{field.name()};
        if (field.json_name() != field.name()) names.push_back(field.json_name());
        const google::protobuf::Descriptor* inner = field.message_type();
        // A map's keys are the user's own, and a type that holds itself stops somewhere.
        const bool leaf = inner == nullptr || field.is_map() || inner->field_count() == 0 || depth >= 8 ||
                          inner->file()->package() == "google.protobuf";
        for (const std::string& name : names) {
            if (leaf) {
                out.push_back(prefix + name);
            } else {
                messagePaths(*inner, prefix + name + "/", depth + 1, out);
            }
        }
    }
}

}  // namespace

// Lists the property paths of the description messages, in both spellings, together with the uuid
// keys and the calibration file, which the code reads from the properties by name. A new
// description type, or another key read by name under these sections, has to be added here as
// well.
std::vector<std::string> ServerInfo::readKeys() {
    std::vector<std::string> keys;
    messagePaths(*DeviceInfo::descriptor(), "deviceInfo/", 0, keys);
    for (const char* uuid : {"cmd", "seed_value", "seed", "network_interface", "generate"}) {
        keys.push_back(std::string("deviceInfo/uuid/") + uuid);
    }
    messagePaths(*StreamingInfo::descriptor(), "streamingInfo/", 0, keys);
    messagePaths(*SpeakerInfo::descriptor(), "speakerInfo/", 0, keys);
    messagePaths(*MicInfo::descriptor(), "micInfo/", 0, keys);
    keys.push_back("micInfo/calibration_file");
    messagePaths(*FilterChannelInfo::descriptor(), "inputInfo/", 0, keys);
    messagePaths(*FIIRInfo::descriptor(), "topology/fiirInfo/", 0, keys);
    messagePaths(*DRFIRInfo::descriptor(), "topology/drfirInfo/", 0, keys);
    messagePaths(*MRFIRInfo::descriptor(), "topology/mrfirInfo/", 0, keys);
    messagePaths(*ResampleInfo::descriptor(), "topology/resampleInfo/", 0, keys);
    messagePaths(*IIRInfo::descriptor(), "topology/iirInfo/", 0, keys);
    messagePaths(*DelayGainInfo::descriptor(), "topology/delayGainInfo/", 0, keys);
    messagePaths(*SectionInfo::descriptor(), "topology/sections/", 0, keys);
    return keys;
}

namespace {

using Description = ServerInfo::Description;

// The steps' records keep the name of the pass they were split out of.
constexpr const char* kPass = "pass";

// "deviceInfo" (which must carry the speaker alignment) and, when it converts,
// "streamingInfo".
void readDevice(properties::Props& props, Description& d) {
    // This replaces the device information whole: an identifier computed by getDeviceInfo() is
    // gone afterwards and is computed again on demand, and the speaker and microphone counts are
    // set anew in readChannels.
    jsonToMessage(props, "deviceInfo", d.device_info);
    if (!properties::has(props, "deviceInfo/speaker_alignment_info")) {
        throw std::runtime_error("Speaker alignment info is missing in deviceInfo");
    }
    // The store is made with this many slots: a negative count cannot be made, and a
    // device without slots refuses every filter it is given.
    const int32_t slots = d.device_info.num_filter_slots();
    if (slots < 0) {
        throw std::runtime_error("Invalid value " + std::to_string(slots) + " of key 'deviceInfo/num_filter_slots' in " +
                                 properties::fileOf(props) + ": the number of filter slots, 1 or more");
    }
    if (slots == 0) {
        ORVAN_LOG_WARNING("No filter slots in " << properties::fileOf(props)
                                                << ": key 'deviceInfo/num_filter_slots' is 0 or absent (1 or more), so "
                                                   "the store refuses every filter");
    }
    try {
        // Converted into a local first, so that a failure cannot leave the streaming information
        // half changed.
        StreamingInfo streaming;
        jsonToMessage(props, "streamingInfo", streaming);
        d.streaming = std::move(streaming);
    } catch (const std::exception&) {
        // Absent or not convertible: the streaming information stays as it was.
    }
}

// "micInfo", each microphone with the calibration its "calibration_file" names.
void readMics(properties::Props& props, Description& d) {
    // Without the key the microphones of the pass before stay; an empty list, by contrast, clears
    // them.
    if (!properties::has(props, "micInfo")) return;
    readInfoList<MicInfo>(props, "micInfo", d.mics, {}, false);
    // The raw JSON is read a second time because "calibration_file" is taken from the element
    // itself and not from the converted message.
    const json mics = properties::get<json>(props, "micInfo");
    if (!mics.is_array()) return;
    // Bounded by both lists, since the converted one is shorter when an element could not be read.
    // The same k means the same microphone in both, as readInfoList keeps the order and stops at
    // the first failure.
    for (size_t k = 0; k < mics.size() && k < d.mics.size(); ++k) {
        const json& element = mics[k];
        std::string file;
        if (element.is_object() && element.contains("calibration_file")) {
            // A value that is not a string throws here and ends the pass, although the microphone
            // list itself is optional.
            file = element["calibration_file"].get<std::string>();
        }
        if (!file.empty()) {
            ServerInfo::parse_mic_calibration_file(d.mics[k], file);
        }
    }
}

// A speaker's associated input must be one of the declared inputs (when any are).
void checkAssociatedInputs(const Description& d) {
    const size_t n_in = d.inputs.size();
    // Inputs are optional, so without any there is nothing to check an index against. With 2
    // inputs, the indices 0 and 1 pass.
    if (n_in == 0) return;
    for (size_t k = 0; k < d.speakers.size(); ++k) {
        if (!d.speakers[k].has_associated_input()) continue;
        const int32_t i = d.speakers[k].associated_input().i();
        if (i < 0 || static_cast<size_t>(i) >= n_in) {
            throw std::runtime_error("Invalid configuration: speaker index " + std::to_string(k) +
                                     " has associated input index " + std::to_string(i) + ", but only " +
                                     std::to_string(n_in) + " inputs are declared");
        }
    }
}

// "<mains>.<subwoofers>[.<heights>]" from the speaker types.
std::string systemNameOf(const std::vector<SpeakerInfo>& speakers) {
    // A comparison counts as 0 or 1, and what is neither subwoofer nor height counts as a main
    // speaker. Eight speakers with one subwoofer and two heights leave 8 - 1 - 2 = 5 mains, so
    // "5.1.2"; without heights the third part is dropped.
    int subs = 0, heights = 0;
    for (const auto& s : speakers) {
        subs += s.type() == SUBWOOFER_SPEAKER;
        heights += s.type() == DOLBY_ATMOS_SPEAKER;
    }
    const int mains = static_cast<int>(speakers.size()) - subs - heights;
    std::string name = std::to_string(mains) + "." + std::to_string(subs);
    if (heights > 0) name += "." + std::to_string(heights);
    return name;
}

// Inputs, speakers and microphones, and what the device information derives from them.
void readChannels(properties::Props& props, Description& d) {
    // Inputs and microphones may be missing, but an error in "speakerInfo" ends the pass. The
    // lists have to be complete before the steps below, which check them against each other and
    // count them.
    readInfoList<FilterChannelInfo>(props, "inputInfo", d.inputs, {}, false);
    readInfoList<SpeakerInfo>(props, "speakerInfo", d.speakers, {}, true);
    readMics(props, d);
    checkAssociatedInputs(d);
    d.device_info.set_num_speakers(static_cast<int32_t>(d.speakers.size()));
    d.device_info.set_num_mics(static_cast<int32_t>(d.mics.size()));
    // A system name from the properties wins; the derived one only fills the gap.
    if (d.device_info.system_name().empty()) {
        d.device_info.set_system_name(systemNameOf(d.speakers));
    }
    // The channel index is the position in the list, whatever the properties gave for it.
    for (size_t i = 0; i < d.inputs.size(); ++i) d.inputs[i].set_channel_index(static_cast<int32_t>(i));
}

// The FIR+IIR, dual-rate and multi-rate descriptions (with the resamplers the multi-rate
// ones need); returns the sample rates of the first kind present, which must be one.
std::set<int32_t> readFilterInfos(properties::Props& topo, Description& d) {
    // The three kinds are optional one by one, but at least one must have an entry, or the
    // function throws at its end. The sorting after each read also serves as the check for
    // duplicate variants.
    readInfoList<FIIRInfo>(topo, "fiirInfo", d.fiir, {}, false, "topology/");
    sortByVariant(d.fiir);
    readInfoList<DRFIRInfo>(topo, "drfirInfo", d.drfir, {}, false, "topology/");
    sortByVariant(d.drfir);
    readInfoList<MRFIRInfo>(topo, "mrfirInfo", d.mrfir, {}, false, "topology/");
    sortByVariant(d.mrfir);
    // Resamplers are read only when there are multi-rate filters, and then they are required: an
    // unreadable list ends the pass.
    if (!d.mrfir.empty()) {
        readInfoList<ResampleInfo>(topo, "resampleInfo", d.resample, {}, true, "topology/");
        sortByVariant(d.resample);
    }
    // The order decides which rates the default IIR and delay/gain lists are built for: with
    // FIR+IIR entries at 48000 and dual-rate entries at 96000, only 48000 counts.
    if (!d.fiir.empty()) return rates(d.fiir);
    if (!d.drfir.empty()) return rates(d.drfir);
    if (!d.mrfir.empty()) return rates(d.mrfir);
    throw std::runtime_error("No filter info found");
}

// Without "iirInfo": 2, 3 and 4 biquads at every sample rate.
std::vector<IIRInfo> defaultIirInfos(const std::set<int32_t>& sample_rates) {
    std::vector<IIRInfo> list;
    // The variant runs on across the rates and so stays unique, as sortByVariant demands. For
    // 44100 and 48000, variants 0 to 2 are 44100 with 2, 3 and 4 biquads, and 3 to 5 the same for
    // 48000.
    int32_t variant = 0;
    for (int32_t rate : sample_rates) {
        for (int32_t biquads : {2, 3, 4}) {
            IIRInfo info;
            info.set_variant(variant++);
            info.set_samplerate(static_cast<float>(rate));
            info.set_num_biquads(biquads);
            list.push_back(info);
        }
    }
    return list;
}

// Without "delayGainInfo": (0, 1), (256, 10) and (512, 10) at every sample rate.
std::vector<DelayGainInfo> defaultDelayGainInfos(const std::set<int32_t>& sample_rates) {
    std::vector<DelayGainInfo> list;
    // Numbered on across the rates like the IIR defaults: with two rates, the second one's pair
    // (256, 10) is variant 4.
    int32_t variant = 0;
    for (int32_t rate : sample_rates) {
        for (const auto& [delay, gain] : {std::pair<int32_t, float>{0, 1.0f}, {256, 10.0f}, {512, 10.0f}}) {
            DelayGainInfo info;
            info.set_variant(variant++);
            info.set_samplerate(static_cast<float>(rate));
            info.set_max_delay(delay);
            info.set_max_gain(gain);
            list.push_back(info);
        }
    }
    return list;
}

// "topology": sub-sampling factors, the filter descriptions and the sections.
void readTopology(properties::Props& topo, Description& d) {
    d.subsampling = properties::get<std::vector<int32_t>>(topo, "subsampling", std::vector<int32_t>());
    // Has to come before the two lists below, whose defaults are built from these rates.
    const std::set<int32_t> sample_rates = readFilterInfos(topo, d);

    readInfoList<IIRInfo>(topo, "iirInfo", d.iir, {}, false, "topology/");
    // The defaults step in when the list is absent, empty, or unreadable from its first element
    // on.
    if (d.iir.empty()) d.iir = defaultIirInfos(sample_rates);
    sortByVariant(d.iir);
    readInfoList<DelayGainInfo>(topo, "delayGainInfo", d.delay_gain, {}, false, "topology/");
    if (d.delay_gain.empty()) d.delay_gain = defaultDelayGainInfos(sample_rates);
    sortByVariant(d.delay_gain);
    // The sections are optional, but one with an undefined disposition raises CheckFailure, so it
    // ends the pass instead of being dropped.
    readInfoList<SectionInfo>(topo, "sections", d.sections,
                              [](const SectionInfo& s) { return s.disposition() != SECTION_DISPOSITION_UNDEFINED; },
                              false, "topology/");
}

// The filter store's folder and the filter state file, each made when missing ("N/A":
// none).
void readStorePaths(properties::Props& topo, Description& d) {
    // An absent key takes the standard filter folder, while a key set to an empty string is
    // refused below.
    d.filter_store_path = properties::get<std::string>(topo, "filterStorePath", utils::getFiltersPath());
    if (d.filter_store_path.empty()) {
        throw std::runtime_error("filterStorePath not defined");
    }
    const std::string file = properties::fileOf(topo);
    const std::string in = file.empty() ? std::string() : " in " + file;
    if (d.filter_store_path != "N/A") {
        // The text passed along ends up in the error message if the folder cannot be made; it
        // tells a path the user wrote from one that is the default.
        create_dir_if_not_exists(d.filter_store_path,
                                 (properties::has(topo, "filterStorePath") ? "key 'topology/filterStorePath'"
                                                                          : "the default for the absent key "
                                                                            "'topology/filterStorePath'") +
                                     in);
    }
    ORVAN_LOG_AS(::orvan::log::INFO, kPass, "Filter store path: " << d.filter_store_path);

    // The default lies inside the store folder, which is why the store path has to be settled
    // first.
    d.filter_state_file_path = properties::get<std::string>(
        topo, "filterStateFilePath", (fs::path(d.filter_store_path) / "state.json").string());
    if (d.filter_state_file_path.empty()) {
        throw std::runtime_error("filterStateFilePath not defined");
    }
    if (d.filter_state_file_path != "N/A") {
        const fs::path state(d.filter_state_file_path);
        // A path that ends in a slash, such as "/data/store/", has no file name and is refused
        // before anything is created for it.
        if (state.filename().empty()) {
            throw std::runtime_error("Filter state file '" + d.filter_state_file_path + "' doesn't seem to be a file.");
        }
        create_dir_if_not_exists(state.parent_path(), (properties::has(topo, "filterStateFilePath")
                                                           ? "key 'topology/filterStateFilePath'"
                                                           : "the default for the absent key "
                                                             "'topology/filterStateFilePath'") +
                                                          in);
        // The directory comes first, as the state file is created inside it. A directory that
        // could not be made was only logged; this call is where the failure becomes an exception.
        ensureFilterStateFile(d.filter_state_file_path);
        ORVAN_LOG_AS(::orvan::log::INFO, kPass, "Filter state file path: " << d.filter_state_file_path);
    }
}

// "gainLimits": each of its entries that is present replaces the one before.
void readGainLimits(properties::Props& props, Description& d) {
    // The whole section may be absent, in which case the limits stay as they were.
    const auto limits = props.getSubProps("gainLimits", true);
    if (!limits) return;
    const std::pair<const char*, std::optional<GainInfo>*> entries[] = {
        {"speaker", &d.speaker_gain}, {"stimuli", &d.stimuli_gain}, {"mic", &d.mic_gain}};
    for (const auto& [name, slot] : entries) {
        // The pass works on a copy of the description before it, so an entry removed from the
        // properties keeps its last limit until the object is built anew.
        if (!properties::has(*limits, name)) continue;
        GainInfo gain;
        jsonToMessage(*limits, name, gain);
        *slot = std::move(gain);
    }
}

void readBackends(properties::Props& props, Description& d) {
    // The first three backends are required and so end up with a URL or an exception. Capture and
    // playback are optional and change only for true or a string.
    const auto backends = props.getSubProps("backends");
    backendUrl(*backends, d.filter_control_url, "filter_control", true);
    backendUrl(*backends, d.stimuli_url, "stimuli", true);
    backendUrl(*backends, d.notification_url, "notification", true);
    backendUrl(*backends, d.capture_url, "capture", false);
    backendUrl(*backends, d.playback_url, "playback", false);
}

// "startup_master_gain_dB" held to -20 .. 0 dB.
float startupMasterGain(properties::Props& props) {
    // An absent key gives -12.5. Values outside the range are moved to its nearer end without a
    // message: -30 becomes -20 and 3 becomes 0.
    float gain = properties::get<float>(props, "startup_master_gain_dB", -12.5f);
    if (gain < -20.0f) gain = -20.0f;
    if (gain > 0.0f) gain = 0.0f;
    return gain;
}

}  // namespace

// The steps run in this order: an error ends the pass where it stands, and the folders
// and the state file of readStorePaths are made only once everything before has read.
void ServerInfo::pass(Description& d) {
    properties::Props& props = *props_;
    ORVAN_LOG_DEBUG("");

    readDevice(props, d);
    readChannels(props, d);
    const auto topology = props.getSubProps("topology");
    readTopology(*topology, d);
    readStorePaths(*topology, d);
    readGainLimits(props, d);
    readBackends(props, d);
    // Needs the streaming sample rate that readDevice has settled.
    setStimulusDescriptions(d);
    d.startup_master_gain_db = startupMasterGain(props);
    // Compares the device information with the speakers, so both must have been read. An error
    // here still rejects the whole description, though folders and the state file made by
    // readStorePaths remain on disk.
    checkSpeakerLimitations(d.device_info, d.speakers.size());
}

// Returns the device information with an identifier, computing it on first need. Throws when no
// source for one is configured, when a command fails, or when the result does not have the right
// form.
oxi::endpoint::DeviceInfo ServerInfo::getDeviceInfo() {
    DeviceInfo info;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        info = current_.device_info;
    }
    // An identifier that is already there, from the properties or an earlier call, is returned
    // without being computed or checked.
    if (!info.unique_device_identifier().empty()) {
        return info;
    }
    // Done without the lock, because it may run a command and other getters should not wait for
    // that. Two callers can therefore get here at the same time.
    const std::string id = computeIdentifier(*props_, info.manufacturer(), info.model_name());
    ORVAN_LOG_DEBUG("Uuid: " << id);
    if (!validIdentifier(id)) {
        // Not kept: the next call computes and checks it again.
        throw std::runtime_error("Device uuid is invalid: " + id);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again under the lock: the first caller to arrive stores its identifier and a later
    // one gets that instead of its own. With "generate" the two would differ.
    if (current_.device_info.unique_device_identifier().empty()) {
        current_.device_info.set_unique_device_identifier(id);
    }
    return current_.device_info;
}

// Replaces a microphone's calibration with the frequency and gain pairs of a text file, one pair a
// line: "20 -1.5" gives frequency 20 and gain -1.5. A number that cannot be read is logged as an
// error and leaves the earlier calibration in place.
void ServerInfo::parse_mic_calibration_file(MicInfo& mic, const fs::path& path) {
    const std::string p = path.string();
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        ORVAN_LOG_WARNING("Mic calibration file " << p << " not found");
    }
    ORVAN_LOG_DEBUG("Parsing mic calibration file '" << quoted(p) << "'...");
    // Compiled once and kept, as building a regular expression is costly. It takes exactly two
    // words with any blanks around them, so a carriage return at the end of a line does no harm.
    static const std::regex two_tokens("^\\s*(\\S+)\\s+(\\S+)\\s*$", std::regex::ECMAScript);
    std::vector<Breakpoint> points;
    std::ifstream in(path);
    std::string line;
    try {
        while (std::getline(in, line)) {
            std::smatch m;
            // Lines with fewer or more than two words are skipped as not being data.
            if (!std::regex_match(line, m, two_tokens)) continue;
            const std::string l = lower(line);
            // Two-word headers such as "Freq Gain" or "# calibration" fit the pattern as well and
            // would make std::stof throw, so these marks sort them out first. The comparison uses
            // the lower-case copy, so "Hz" and "HZ" both match.
            if (l.find('#') != std::string::npos || l.find("hz") != std::string::npos ||
                l.find("gain") != std::string::npos) {
                continue;
            }
            Breakpoint b;
            b.set_frequency(std::stof(m[1].str()));
            b.set_gain(std::stof(m[2].str()));
            points.push_back(b);
        }
    } catch (const std::exception& e) {
        ORVAN_LOG_ERROR("Failed parsing line '" << line << "' in file" << quoted(p) << ": " << e.what());
        return;
    }
    // The old entries are cleared only after the last line has been read; clearing sooner would
    // lose them to an error halfway through.
    mic.clear_mic_calibration();
    for (const auto& b : points) *mic.add_mic_calibration() = b;
    ORVAN_LOG_INFO("Parsed mic calibration file '" << quoted(p) << "' (" << points.size() << " freq/gain entries)");
}

// Adapts the sweeps in the current description to another sample rate, in place and under the
// lock. At 48000 the long sweep and the overlapped one get length 240000, and the short one 24000.
// The next pass derives the sweeps from the streaming information again, so this holds only until
// then.
void ServerInfo::updateSweepInformation(float r) {
    ORVAN_LOG_DEBUG("sampleRate = " << r);
    std::lock_guard<std::mutex> lock(mutex_);
    auto& d = current_;
    if (d.log_sweeps.empty() || d.overlapped_sweeps.empty()) return;
    auto& s0 = d.log_sweeps[0];
    s0.set_num_periods(1);
    s0.set_samplerate(r);
    s0.set_start_freq(10);
    s0.set_length(static_cast<int32_t>(5 * r));
    s0.set_end_freq(r / 2);
    s0.set_silence(static_cast<int32_t>(r / 2));
    s0.set_fade_out_tail_hz(300.0);
    if (d.log_sweeps.size() > 1) {
        auto& s1 = d.log_sweeps[1];
        s1.set_length(static_cast<int32_t>(r / 2));
        s1.set_start_freq(10);
        s1.set_end_freq(300);
        s1.set_silence(0);
        s1.set_num_periods(1);
        s1.set_samplerate(r);
    }
    auto& o = d.overlapped_sweeps[0];
    o.set_variant(0);
    o.set_length(static_cast<int32_t>(5 * r));
    o.set_samplerate(r);
    o.set_start_freq(10);
}

// Reads the properties directly and not the stored description, so it takes no lock and may show a
// value that no pass has taken over yet.
std::vector<int32_t> ServerInfo::getSubSamplingFactors() const {
    return properties::get<std::vector<int32_t>>(*props_, "topology/subsampling", std::vector<int32_t>());
}

// Gives the script configured under that name, or an empty string when there is none. Like the
// function above, it asks the properties themselves.
std::string ServerInfo::getScript(const std::string& name) const {
    return properties::get<std::string>(*props_, "scripts/" + name, std::string());
}

// Defines a getter that returns a copy of one member of the current description. The copy is made
// before the lock is released, since a return value is constructed before local objects are
// destroyed, so the caller can keep it through later passes.
#define QVCTL_GETTER(type, fn, member)                \
    type ServerInfo::fn() const {                     \
        std::lock_guard<std::mutex> lock(mutex_);     \
        return current_.member;                       \
    }
// Each call locks on its own, so two calls in a row may see two different passes if a refresh
// falls between them; values from separate getters are not guaranteed to belong together.
QVCTL_GETTER(std::string, getFilterStorePath, filter_store_path)
QVCTL_GETTER(std::string, getFilterStateFilePath, filter_state_file_path)
QVCTL_GETTER(std::string, getFilterControlUrl, filter_control_url)
QVCTL_GETTER(std::string, getStimuliUrl, stimuli_url)
QVCTL_GETTER(std::string, getNotificationUrl, notification_url)
QVCTL_GETTER(std::string, getCaptureUrl, capture_url)
QVCTL_GETTER(std::string, getPlaybackUrl, playback_url)
QVCTL_GETTER(float, getStartupMasterGain, startup_master_gain_db)
QVCTL_GETTER(oxi::endpoint::StreamingInfo, getStreamingInfo, streaming)
QVCTL_GETTER(std::vector<oxi::endpoint::FilterChannelInfo>, getInputs, inputs)
QVCTL_GETTER(std::vector<oxi::endpoint::SpeakerInfo>, getSpeakers, speakers)
QVCTL_GETTER(std::vector<oxi::endpoint::MicInfo>, getMics, mics)
QVCTL_GETTER(std::vector<oxi::endpoint::LogSweepInfo>, getLogSweeps, log_sweeps)
QVCTL_GETTER(std::vector<oxi::endpoint::PinkNoiseInfo>, getPinkNoises, pink_noises)
QVCTL_GETTER(std::vector<oxi::endpoint::OverlappedLogSweepInfo>, getOverlappedSweeps, overlapped_sweeps)
QVCTL_GETTER(std::vector<oxi::endpoint::FIIRInfo>, getFiirInfos, fiir)
QVCTL_GETTER(std::vector<oxi::endpoint::DRFIRInfo>, getDrfirInfos, drfir)
QVCTL_GETTER(std::vector<oxi::endpoint::IIRInfo>, getIirInfos, iir)
QVCTL_GETTER(std::vector<oxi::endpoint::MRFIRInfo>, getMrfirInfos, mrfir)
QVCTL_GETTER(std::vector<oxi::endpoint::ResampleInfo>, getResampleInfos, resample)
QVCTL_GETTER(std::vector<oxi::endpoint::DelayGainInfo>, getDelayGainInfos, delay_gain)
QVCTL_GETTER(std::vector<oxi::endpoint::SectionInfo>, getSections, sections)
QVCTL_GETTER(std::optional<oxi::endpoint::GainInfo>, getSpeakerGainLimits, speaker_gain)
QVCTL_GETTER(std::optional<oxi::endpoint::GainInfo>, getStimuliGainLimits, stimuli_gain)
QVCTL_GETTER(std::optional<oxi::endpoint::GainInfo>, getMicGainLimits, mic_gain)
#undef QVCTL_GETTER
