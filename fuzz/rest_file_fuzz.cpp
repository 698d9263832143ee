// The engine's REST request files: a file of request lines run against the stand-in of
// the framework's request node, with two extra command-line arguments for $1 and $2.
//
// Input: the file.
//
// Invariants:
// - Only requests reach the node: each is a method (GET, PUT or POST), a blank and one
//   word, and there are no more of them than the file has lines.
// - Each request taken is echoed once.
// - The runner keeps working: after the input, a known request reaches the node as
//   sent.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/engine/Engine.h"
#include "fuzz/FuzzSupport.h"
#include "sim/x7m_node/FakeRequestNode.h"

namespace {

using fuzzsupport::expect;
using x7m::sim::FakeRequestNode;

std::shared_ptr<FakeRequestNode> node;
std::unique_ptr<x7m::ScopedNodeIo> seam;
const std::vector<std::string> kExtras = {"5", "a/b"};

bool isRequest(const std::string& text) {
    for (const char* method : {"GET ", "PUT ", "POST "}) {
        const std::string m = method;
        if (text.rfind(m, 0) == 0) {
            const std::string word = text.substr(m.size());
            return !word.empty() && std::none_of(word.begin(), word.end(), [](char c) {
                return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
            });
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    node = std::make_shared<FakeRequestNode>();
    seam = std::make_unique<x7m::ScopedNodeIo>(node);
    // The seam goes back before the library's own statics go.
    std::atexit([] {
        seam.reset();
        node.reset();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto file = fuzzsupport::scratch() / "requests";
    fuzzsupport::writeFile(file, text);
    const std::string path = FakeRequestNode::Settings().path;
    const size_t before = node->requestTexts().size();
    std::ostringstream out;
    try {
        runRestFile(file.string(), kExtras, path, out);
    } catch (const std::exception&) {
    }
    const std::vector<std::string> texts = node->requestTexts();
    const size_t taken = texts.size() - before;
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    expect(taken <= lines, "more requests than lines");
    for (size_t i = before; i < texts.size(); ++i) expect(isRequest(texts[i]), "not a request: " + texts[i]);
    const std::string echoed = out.str();
    size_t echoes = 0;
    for (size_t at = 0; (at = echoed.find("> ", at)) != std::string::npos; ++at) {
        if (at == 0 || echoed[at - 1] == '\n') ++echoes;
    }
    expect(echoes >= taken, "a request that was not echoed");

    std::ostringstream known;
    runRestRequest("PUT", "a/b/gain=$1", kExtras, path, known);
    expect(node->requestTexts().back() == "PUT a/b/gain=5", "the runner no longer sends a known request");
    if (node->requestTexts().size() > 100000) {
        // The node keeps every request; start afresh now and then so memory stays flat.
        seam.reset();
        node = std::make_shared<FakeRequestNode>();
        seam = std::make_unique<x7m::ScopedNodeIo>(node);
    }
    return 0;
}
