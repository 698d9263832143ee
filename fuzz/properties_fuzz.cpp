// Property files: a file read into a property tree, printed, read again from the
// printed text, queried by a path and changed by an assignment list, both from the
// input.
//
// Input: two bytes (little-endian) give the length of the path and assignment text,
// which comes next; the rest is the file.
//
// Invariants:
// - A file that loads prints to a text that loads again and prints the same (the
//   printed form is a fixed point), and reloading the unchanged file reports no change.
// - Queries by any path answer without throwing (has, the fallback getters, a view
//   asked not to throw); an assignment list either applies or throws, and what it
//   leaves still prints to a fixed point.
#include <filesystem>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/Properties.h"
#include "fuzz/FuzzSupport.h"

namespace {

using fuzzsupport::broken;
using fuzzsupport::expect;

std::string printed(properties::Props& props) {
    std::ostringstream out;
    props.print(out);
    return out.str();
}

void fixedPoint(properties::Props& props, const char* what) {
    const std::string first = printed(props);
    const auto again = properties::createFromString(first);
    expect(printed(*again) == first, std::string("the printed form of ") + what + " changed when read again");
}

void queries(properties::Props& props, const std::string& path) {
    properties::has(props, path);
    properties::get<std::string>(props, path, "fallback");
    properties::get<int32_t>(props, path, -1);
    properties::get<double>(props, path, 0.5);
    properties::get<bool>(props, path, false);
    properties::get<std::vector<std::string>>(props, path, {});
    if (auto view = props.getSubProps(path, true)) printed(*view);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input input(data, size);
    const std::string path = input.bytes(input.u16());
    const std::string text = input.rest();
    // A file that stands for another names any path on the machine (a device that never
    // ends, say); that reference is the configuration's to get right, not this reader's.
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_object() && document.contains("useFile")) return 0;

    const auto file = fuzzsupport::scratch() / "props.json";
    fuzzsupport::writeFile(file, text);
    std::shared_ptr<properties::Props> props;
    try {
        props = properties::createFromPath(file.string());
    } catch (const std::exception&) {
        return 0;
    }
    fixedPoint(*props, "a file");
    expect(!props->reload(), "reloading an unchanged file reported a change");
    queries(*props, path);

    auto tree = properties::createFromString(printed(*props));
    try {
        tree->getWriter()->updateFrom(path);
    } catch (const std::exception&) {
    }
    fixedPoint(*tree, "a changed tree");
    return 0;
}
