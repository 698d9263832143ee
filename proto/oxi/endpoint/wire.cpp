#include "oxi/endpoint/wire.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <limits>
#include <memory>

namespace oxi::endpoint::wire {

bool parse(std::string_view bytes, google::protobuf::Message& out) {
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    std::unique_ptr<google::protobuf::Message> fresh(out.New());
    if (!fresh->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return false;
    }
    out.GetReflection()->Swap(&out, fresh.get());
    return true;
}

std::string serialize(const google::protobuf::Message& message) {
    std::string bytes;
    {
        google::protobuf::io::StringOutputStream stream(&bytes);
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.SetSerializationDeterministic(true);
        message.SerializeToCodedStream(&coded);
    }
    return bytes;
}

}  // namespace oxi::endpoint::wire
