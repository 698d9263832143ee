// vantrel_transcode: reads one filter slot in one format and writes it in another.
// Every failure is one line on standard error and exit status 255.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/transcode/FilterCheck.h"
#include "tools/transcode/Formats.h"
#include "tools/transcode/OutputFile.h"
#include "tools/transcode/QvdspBlobs.h"

namespace {

namespace fs = std::filesystem;
using transcode::FilterFormat;

// The command line as given. An empty input means standard input and an empty output standard
// output; an empty outFormat is deduced from the output path.
struct Request {
    std::string input;
    std::string output;
    std::string inFormat;  // empty: deduced from the input path
    std::string outFormat;
    bool sorted = false;
};

// An empty path stands for a standard stream and has to stay empty, as later steps test for that.
std::string absolutePath(const std::string& path) { return path.empty() ? path : fs::absolute(path).string(); }

// Makes sure the output directory exists, creating missing parents too. An existing directory is
// accepted with whatever it holds.
void prepareBlobDirectory(const std::string& directory) {
    const std::string failure = "failed to create directory '" + directory + "' for qvdsp output files!";
    if (directory.empty()) {
        // A set of blobs cannot go to standard output, so an empty name is refused as a path that
        // does not exist.
        throw std::runtime_error(failure + " (" + std::error_code(ENOENT, std::generic_category()).message() + ")");
    }
    // Made and entered as an open would: another user's link in a shared sticky folder
    // is not followed.
    fs::path resolved;
    try {
        resolved = transcode::followAsTheKernelWould(directory);
    } catch (const transcode::LinkRefused& e) {
        throw std::runtime_error(failure + " (" + e.what() + ")");
    }
    if (fs::is_directory(resolved)) {
        return;
    }
    // A file system error on the way names the path and the system's reason itself.
    if (!fs::create_directories(resolved)) {
        throw std::runtime_error(failure + " (" + std::error_code(EEXIST, std::generic_category()).message() + ")");
    }
}

// A failure to read names what was read: the file, or standard input.
oxi::endpoint::FilterSlot readNamed(std::istream& in, FilterFormat format, const std::string& name,
                                    std::vector<std::string>& unknownKeys) {
    // Catches runtime_error and what derives from it, file system errors included, and throws a
    // plain runtime_error with the name added. Other exceptions pass through unchanged.
    try {
        return transcode::readFilter(in, format, &unknownKeys);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(e.what()) + " (" + name + ")");
    }
}

std::string inputName(const std::string& path) { return path.empty() ? "standard input" : path; }

// Picks the source by format first: blobs come from a directory and have no single stream, so that
// case must precede the test for standard input. It also reports no unknown keys.
oxi::endpoint::FilterSlot readInput(const std::string& path, FilterFormat format, std::vector<std::string>& unknownKeys) {
    if (format == FilterFormat::Qvdsp) {
        return transcode::readQvdspDirectory(path);
    }
    if (path.empty()) {
        return readNamed(std::cin, format, inputName(path), unknownKeys);
    }
    std::ifstream file;
    // Opening a directory for reading can succeed and fail only at the first read, so a directory
    // is not opened at all and this preset reason is reported.
    int cause = EISDIR;
    if (!fs::is_directory(path)) {
        errno = 0;
        file.open(path, std::ios::binary);
        // Saved at once, because building the message could change errno.
        cause = errno;
    }
    if (!file.is_open()) {
        throw std::runtime_error("Failed to open input file: " + path + ": " +
                                 std::error_code(cause, std::generic_category()).message());
    }
    return readNamed(file, format, inputName(path), unknownKeys);
}

// What the slot holds that the format does not define or that cannot play: warnings on
// standard error, each a line; a cell that cannot play refuses the conversion, except to
// JSON, the form in which it is mended.
void reportFindings(const std::string& input, FilterFormat outFormat, const std::vector<std::string>& unknownKeys,
                    const oxi::endpoint::FilterSlot& slot) {
    const std::string name = inputName(input);
    for (const std::string& key : unknownKeys) {
        std::cerr << "WARNING: " << name << ": unknown key " << key
                  << " (the filter format has no such key, so what it holds is left out)\n";
    }
    const transcode::SlotFindings findings = transcode::checkSlot(slot);
    for (const std::string& warning : findings.warnings) std::cerr << "WARNING: " << name << ": " << warning << "\n";
    if (findings.errors.empty()) return;
    // Joins all errors into one line, so that two of them read as "first; second" and the failure
    // stays a single message.
    std::string errors;
    for (const std::string& error : findings.errors) errors += (errors.empty() ? "" : "; ") + error;
    if (outFormat == FilterFormat::Json) {
        std::cerr << "WARNING: " << name << ": " << errors << "\n";
        return;
    }
    throw std::runtime_error("Filter cannot play: " + name + ": " + errors);
}

// Settles both formats before touching any data, so an unusable format fails early. Then come the
// output directory, the reading, the checks and the writing, in that order.
void run(const Request& request) {
    const std::string input = absolutePath(request.input);
    const std::string output = absolutePath(request.output);
    const FilterFormat inFormat = request.inFormat.empty() ? transcode::deduceFilterFormat(input)
                                                           : transcode::parseFilterFormat(request.inFormat);
    const FilterFormat outFormat = request.outFormat.empty() ? transcode::deduceFilterFormat(output)
                                                             : transcode::parseFilterFormat(request.outFormat);
    // Done before reading, so a bad output path fails before standard input is consumed. If
    // reading then fails, the newly made directory remains.
    if (outFormat == FilterFormat::Qvdsp || outFormat == FilterFormat::QvdspH) {
        prepareBlobDirectory(output);
    }
    std::vector<std::string> unknownKeys;
    const oxi::endpoint::FilterSlot slot = readInput(input, inFormat, unknownKeys);
    // Must precede writeFilter: a slot that cannot play throws here, before any output is written.
    reportFindings(input, outFormat, unknownKeys, slot);
    transcode::writeFilter(output, outFormat, slot, request.sorted);
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the first use of the standard streams. From here on, C and C++ output
    // must not be mixed on the same stream.
    std::ios::sync_with_stdio(false);
    // Installed before any work starts, so it is in place when the first output is written.
    transcode::installInterruptCleanup();
    CLI::App app{"Converts a filter slot between the filter file formats.", "vantrel_transcode"};
    Request request;
    app.add_option("-i,--input", request.input, "The input filter. Read from stdin if empty.");
    app.add_option("-o,--output", request.output,
                   "Output file name, or folder if multiple outputs are produced.\n"
                   "If left empty the output will come on stdout");
    // qvdsp_h is missing from this list but present in the output list: the header form can be
    // written but not read back.
    app.add_option("--in-fmt", request.inFormat,
                   "The format of the input.\nIf not specified, the tool will try to deduce the type.")
        ->check(CLI::IsMember({"vantrel", "qvdsp", "json", "proto", "wire", "signed"}));
    app.add_option("-f,--out-fmt", request.outFormat,
                   "The format of the output.\nIf not specified, the tool will try to deduce the type.")
        ->check(CLI::IsMember({"vantrel", "qvdsp", "qvdsp_h", "json", "proto", "wire", "signed"}));
    app.add_flag("-s,--sorted", request.sorted, "If specified, JSON output will be sorted.");
    app.footer(
        "Formats: a \".bin\" name is taken as \"proto\" and a \".json\" name as \"json\". A filter\n"
        "store's filter.bin is a \"vantrel\" container (read it with --in-fmt vantrel) or,\n"
        "as published, a signed one (--in-fmt signed).\n"
        "Environment: KEY holds the 2048-bit RSA private key, as PEM text, that signs the\n"
        "output of -f signed (for example KEY=\"$(cat private.pem)\").");
    // This macro returns from main by itself for --help and for options that do not parse, so run
    // sees only values that passed the checks above.
    CLI11_PARSE(app, argc, argv);

    try {
        // Everything below run reports failure by throwing; this is the one place that turns an
        // exception into a message and a status.
        run(request);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        std::cerr.flush();
        // The system keeps the low eight bits of the value, so the caller sees 255.
        return -1;
    }
    return 0;
}
