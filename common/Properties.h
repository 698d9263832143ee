// Property trees: one JSON document per property file, read through slash-separated
// paths ("a/b", "list/[2]/c", "list[2]/c") with typed getters, changed through
// writable views, saved back when a written view is released.
//
// What you may rely on:
// - Trees are held by std::shared_ptr; a view keeps the object it was taken from (and
//   so its root) alive. Every object has its own recursive mutex: getters, has() and
//   print() lock the object they are called on; reload() and saving lock the root.
// - Reading never changes a document, so any number of threads may read at once.
//   Writing takes no lock: do not write a document while other threads use it.
// - A view taken before a reload keeps presenting the content it was taken on (it
//   stays valid memory); take views again after a reload to see the new content. A
//   writable view taken directly on a root follows the root's current document.
// - A written view saves the root's whole document when its last reference goes:
//   to a new file in the file's own directory that is then renamed over it (so the
//   file is never seen half written), after which the root's change callbacks run on
//   that thread, without any lock held. Nothing leaves the destructor. In a directory
//   the process may not write, the file is rewritten in place instead: its new size is
//   reserved first (a full disk fails with the file unchanged), the new document is
//   recorded in a comment line after the old text, then written over it and the file
//   cut to it. Killed at any point, the file loads as the old document or the new one:
//   a file cut off in the rewrite loads as the document its last whole record holds.
// - Loading and saving remove the temporary files that interrupted saves of the same
//   file left beside it (never those of a save still in progress).
// - "useFile": a file whose top level is an object with "useFile" as its one and only
//   member stands for the file it names (relative to its own directory); one level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace properties {

class PropsWrite;

// The read side of a tree or view.
class Props {
public:
    virtual ~Props() = default;
    // The JSON this object presents, indented by 2, then a newline; flushed.
    virtual void print(std::ostream& out) = 0;
    // The same for a member reached by plain names split at "/" (no index syntax);
    // throws std::runtime_error "Could not find property '<name>'".
    virtual void print(const std::string& path, std::ostream& out) = 0;
    // Re-reads the root's file; true when the document's value changed. A view or a
    // tree made from text returns false. Runs no callbacks.
    virtual bool reload() = 0;
    // A view on the value at the path (paths on it are relative to that value).
    // Unresolved: an empty pointer with noThrow, else the resolver's error; for a tree
    // read from a file "element not found: ..." goes on with " (key '<path>' in <file>)".
    virtual std::shared_ptr<Props> getSubProps(const std::string& path, bool noThrow = false) = 0;
    virtual std::shared_ptr<PropsWrite> getWriter() = 0;
};

// The write side: a view through which the document is changed.
class PropsWrite {
public:
    virtual ~PropsWrite() = default;
    // Removes one member; true when one was removed. Errors are logged, result false.
    virtual bool remove(const std::string& path) = 0;
    // Moves member `from` of this view's object to `to`; true when done. Renaming a
    // member onto its own name keeps it and returns true.
    virtual bool rename(const std::string& from, const std::string& to) = 0;
    // Applies "a=1;b/c=true;d=" assignments (empty value: remove, or add null).
    virtual void updateFrom(const std::string& assignments) = 0;
};

// Unregisters its change callback when destroyed; keeps its tree alive until then.
class CallbackToken {
public:
    virtual ~CallbackToken() = default;
};

// The largest property file read (a daemon's configuration is a few KiB): a larger one
// is refused before it is parsed, as is one nesting deeper than utils::kMaxJsonDepth
// (common/JsonBounds.h).
constexpr std::size_t kMaxPropertyFileBytes = std::size_t(16) << 20;

// Loads a property file. Empty path or no file name: std::runtime_error "path not
// valid: <path>". Missing: logs ERROR "File not found: <path>" and throws
// std::filesystem::filesystem_error. Unreadable: "Failed to open property file
// <path>: <the system's reason>". Malformed: the JSON library's parse error, its text
// ending " [<path>]". Beyond the bounds: "Failed to read property file <path>: " and
// what it exceeds. The same bounds hold for reload(), createFromString() and the
// values of updateFrom().
std::shared_ptr<Props> createFromPath(const std::string& path);
// A tree without a file ("{}" gives an empty one).
std::shared_ptr<Props> createFromString(const std::string& text);

// True when the path resolves; never throws for a missing or malformed path.
bool has(Props& props, const std::string& path);

// Throwing getters: std::runtime_error "Setting '<path>' not found in <file>" when the
// path does not resolve or the value has a kind the type does not accept. For a tree
// read from a file the text goes on with the key's whole path when read through a view
// (" (key 'gain/get/cmd')") and, for a value of a wrong kind, what it holds and what was
// expected (": it holds the string \"48000\", expected a number"); a tree made from text
// says no more than the first part.
// Types: bool, uint16_t, uint32_t, int32_t, uint64_t, int64_t, float, double,
// std::string, nlohmann::json, std::vector<nlohmann::json>, std::vector<std::string>,
// std::vector<float>, std::vector<int32_t>.
template <typename T>
T get(Props& props, const std::string& path);
// Fallback getters: the fallback instead of any error; never throw.
template <typename T>
T get(Props& props, const std::string& path, const T& fallback);

// Sets an object member, creating missing parents; a value equal (as JSON) to the
// stored one changes nothing. Errors (the JSON library's type errors) propagate.
// Types as for get, std::vector<nlohmann::json> included.
template <typename T>
void set(PropsWrite& props, const std::string& path, const T& value);

// The property file the tree (or the root of the view) was made from; empty for a tree
// made from text.
std::string fileOf(Props& props);

// The callback runs after each save of the tree's document. A callback registered on
// a view belongs to the view's root.
std::unique_ptr<CallbackToken> registerChangeCallback(Props& props, std::function<void()> callback);

}  // namespace properties
