/*
 * Turns messages into bytes and back, and sets the JSON options that the printers share. Both
 * directions check the size against int first, because protobuf's buffer calls take an int length.
 */
#include "oxi/endpoint/wire.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace oxi::endpoint::wire {

bool parse(std::string_view bytes, google::protobuf::Message& out) {
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    // New() gives an empty message of out's runtime type; a failed parse throws it away with
    // whatever it had read.
    std::unique_ptr<google::protobuf::Message> fresh(out.New());
    if (!fresh->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return false;
    }
    out.GetReflection()->Swap(&out, fresh.get());
    return true;
}

std::string serialize(const google::protobuf::Message& message) {
    // Sized up front: growing the string while writing costs more than the
    // encoding itself for large FIR slots.
    const size_t size = message.ByteSizeLong();
    if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
        throw std::length_error("message too large to serialise: " + std::to_string(size) + " bytes");
    }
    std::string bytes(size, '\0');
    google::protobuf::io::ArrayOutputStream stream(bytes.data(), static_cast<int>(size));
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    // Writes with the sizes that ByteSizeLong() stored above, so nothing may change the message in
    // between.
    message.SerializeWithCachedSizes(&coded);
    // A message that grew runs out of buffer and sets the error; one that shrank leaves
    // ByteCount() below size.
    if (coded.HadError() || static_cast<size_t>(coded.ByteCount()) != size) {
        throw std::runtime_error("message changed while being serialised");
    }
    return bytes;
}

google::protobuf::util::JsonPrintOptions jsonOptions(bool indented) {
    google::protobuf::util::JsonPrintOptions options;
    options.add_whitespace = indented;
    options.always_print_primitive_fields = true;
    options.always_print_enums_as_ints = false;
    options.preserve_proto_field_names = true;
    return options;
}

}  // namespace oxi::endpoint::wire
