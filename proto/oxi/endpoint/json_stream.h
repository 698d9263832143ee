// The JSON form of a message (wire::jsonOptions()) written as it is made, for filters
// whose text is far larger than their binary form: protobuf's printer builds a tree of the
// whole message and the whole text in memory (about 18 times the text for a long FIR).
//
// What you may rely on:
// - The text is the one protobuf's printer gives with jsonOptions(indented) for the
//   message's deterministic wire form (wire::serialize), byte for byte: the same field
//   names and order, number forms, string escapes, layout and final newline. Map entries
//   therefore come in key order (the printer keeps the order of the bytes it is given).
// - Memory beyond the message is bounded: the text goes to the stream in pieces of at
//   most about 64 KiB, and parts of the message whose wire form is small (and the
//   well-known types, which have JSON forms of their own) are printed by protobuf's
//   printer and copied in; nothing of the message is copied (reflection's view of a map
//   as a list, which copies the entries, is not used for the filter model's large maps).
// - Unknown fields are left out, as the printer leaves them out.
#pragma once

#include <cstddef>
#include <ostream>

namespace google::protobuf {
class Message;
}

namespace oxi::endpoint::wire {

// Writes the JSON form of message to out. Throws std::runtime_error with the printer's
// text when it refuses a part; the stream's own failure is left in its state.
void writeJson(const google::protobuf::Message& message, std::ostream& out, bool indented = true);

namespace detail {
// writeJson with the size (of a part's wire form) below which a part is printed by
// protobuf's printer whole; 0 walks every part but strings, bytes and well-known types.
void writeJson(const google::protobuf::Message& message, std::ostream& out, bool indented, size_t wholeBelow);
}  // namespace detail

}  // namespace oxi::endpoint::wire
