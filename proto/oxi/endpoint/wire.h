// Binary form of the oxi.endpoint messages as the rest of the system reads and
// writes it.
//
// Two guarantees the generated API alone does not give:
// - parse() either fills the target completely or leaves it untouched: a caller
//   never sees half a slot from a truncated or corrupt file.
// - serialize() is deterministic: map entries come out sorted by key, so equal
//   messages give equal bytes. Whatever compares, hashes or signs serialised
//   slots must go through it; plain SerializeToString() leaves map order open.
// Unknown fields (newer writers, reserved numbers) survive a parse/serialize
// round trip.
// jsonOptions() is the JSON form every printer of these messages uses (filter.json
// twins, the diagnostic client, the conversion tool), so they all read alike.
#pragma once

#include <google/protobuf/util/json_util.h>

#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace oxi::endpoint::wire {

// Parses bytes into out. Returns false, with out unchanged, when the bytes are
// not a valid encoding of out's type.
bool parse(std::string_view bytes, google::protobuf::Message& out);

// The deterministic encoding of message. Throws std::length_error past the
// format's 2 GiB limit.
std::string serialize(const google::protobuf::Message& message);

// Field names as the schema spells them, every primitive field even at its default,
// enums by name; indented unless `indented` is false (one line).
google::protobuf::util::JsonPrintOptions jsonOptions(bool indented = true);

}  // namespace oxi::endpoint::wire
