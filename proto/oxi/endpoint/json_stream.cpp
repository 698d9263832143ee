/*
 * Streams a message as JSON by walking its fields through reflection and handing small parts,
 * strings and well-known types to protobuf's own printer. A Writer lives for one call: root()
 * enters message(), which either prints a part whole or sends its fields through map(), list() or
 * value(), and value() comes back to message() for submessages. They all append to text_, which
 * goes to the stream whenever it reaches kPiece, and share depth_, which must rise and fall in
 * pairs for the indentation to match. root() has to make the last flush, or the tail of the text
 * is lost.
 */
#include "oxi/endpoint/json_stream.h"

#include "oxi/endpoint/filter_slot.pb.h"
#include "oxi/endpoint/wire.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/map.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/strutil.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <google/protobuf/wrappers.pb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace oxi::endpoint::wire {

namespace {

namespace pb = google::protobuf;

constexpr size_t kPiece = 64 * 1024;
// A part this small costs the printer a few hundred KiB at most.
constexpr size_t kWholeBelow = 16 * 1024;
// The resolver finds a type only under the prefix it was made with, so the URL built in
// printerText() must use the same one.
constexpr const char* kTypeUrlPrefix = "type.googleapis.com";

class Writer {
public:
    Writer(std::ostream& out, bool indented, size_t wholeBelow)
        : out_(out), indented_(indented), wholeBelow_(wholeBelow), options_(jsonOptions(indented)) {
        // put() checks the size after appending, so text_ can pass kPiece for a moment; the spare
        // 4096 bytes absorb ordinary tokens without a reallocation.
        text_.reserve(kPiece + 4096);
    }

    void root(const pb::Message& message) {
        // The parameter hides the member function of the same name, so this-> is needed. If the
        // printer refuses a part, the exception leaves before the final flush, and pieces sent
        // earlier stay in the stream.
        this->message(message);
        // The printer ends an indented top-level object with a newline.
        if (indented_) {
            put('\n');
        }
        flush();
    }

private:
    void put(char c) {
        text_.push_back(c);
        if (text_.size() >= kPiece) {
            flush();
        }
    }

    void put(const char* data, size_t size) {
        text_.append(data, size);
        if (text_.size() >= kPiece) {
            flush();
        }
    }

    void put(const std::string& text) { put(text.data(), text.size()); }

    void flush() {
        out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
        // clear() keeps the capacity in practice, so the buffer is reused from piece to piece.
        text_.clear();
    }

    void newline() {
        if (indented_) {
            put('\n');
            // One space per level, as in the printer's layout. No size check is needed here,
            // because a put() follows each newline() and makes it.
            text_.append(static_cast<size_t>(depth_), ' ');
        }
    }

    // One member's name: the separator before all but the first, then the quoted name.
    void member(bool& first, const std::string& quotedName) {
        if (!first) {
            put(',');
        }
        first = false;
        newline();
        put(quotedName);
        put(':');
        if (indented_) {
            put(' ');
        }
    }

    // The printer's text of one message, without the final newline of a top-level object.
    std::string printerText(const pb::Message& message) const {
        // A type can be resolved only in the pool its descriptor came from. Generated messages,
        // including the wrappers made in this class, share one resolver built on first use; a
        // message from another pool gets a resolver for this call alone, as a static one could
        // outlast its pool.
        const pb::DescriptorPool* pool = message.GetDescriptor()->file()->pool();
        std::unique_ptr<pb::util::TypeResolver> own;
        pb::util::TypeResolver* resolver = nullptr;
        if (pool == pb::DescriptorPool::generated_pool()) {
            static const std::unique_ptr<pb::util::TypeResolver> generated(
                pb::util::NewTypeResolverForDescriptorPool(kTypeUrlPrefix, pb::DescriptorPool::generated_pool()));
            resolver = generated.get();
        } else {
            own.reset(pb::util::NewTypeResolverForDescriptorPool(kTypeUrlPrefix, pool));
            resolver = own.get();
        }
        std::string text;
        const auto status =
            pb::util::BinaryToJsonString(resolver, std::string(kTypeUrlPrefix) + "/" + message.GetDescriptor()->full_name(),
                                         serialize(message), &text, options_);
        if (!status.ok()) {
            throw std::runtime_error(std::string(status.message()));
        }
        // Text for the middle of an object must not end in a line break; root() puts the final one
        // back once.
        if (indented_ && !text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }

    // The printer's text of one message, at the current depth.
    void printed(const pb::Message& message) {
        const std::string text = printerText(message);
        // Strings are escaped, so every line break is the layout's: nested lines move in.
        size_t start = 0;
        // At depth 2, a printer line with one leading space gets two more from newline() and so
        // stands three in. One-line output has no break, and the loop is skipped.
        for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            put(text.data() + start, end - start);
            newline();
            start = end + 1;
        }
        put(text.data() + start, text.size() - start);
    }

    void message(const pb::Message& message) {
        const pb::Descriptor* descriptor = message.GetDescriptor();
        // The well-known types print in forms of their own (a wrapper as its bare value).
        if (descriptor->file()->name().compare(0, 16, "google/protobuf/") == 0 ||
            (wholeBelow_ > 0 && message.ByteSizeLong() < wholeBelow_)) {
            // The size test is strict: with kWholeBelow at 16384, a part of 16383 bytes is printed
            // whole and one of 16384 is walked. A limit of 0 skips measuring the part.
            printed(message);
            return;
        }
        const pb::Reflection* reflection = message.GetReflection();
        put('{');
        ++depth_;
        bool first = true;
        // Declaration order, every field without presence even at its default.
        for (int i = 0; i < descriptor->field_count(); ++i) {
            const pb::FieldDescriptor* field = descriptor->field(i);
            // Unset submessages, optional fields and oneof members are left out here. Empty
            // repeated and map fields go on, and print as [] or {}, since the options ask for
            // fields at their default.
            if (!field->is_repeated() && field->has_presence() && !reflection->HasField(message, field)) {
                continue;
            }
            member(first, "\"" + field->name() + "\"");
            if (field->is_map()) {
                map(message, field);
            } else if (field->is_repeated()) {
                list(message, field);
            } else {
                value(message, field, -1);
            }
        }
        // The depth drops first so that the closing brace lines up with the line that opened the
        // object. If no member was written, first is still true and the result is {} without a
        // break.
        --depth_;
        if (!first) {
            newline();
        }
        put('}');
    }

    // An indented list of 7 and 8 opened at depth 1 puts each number on its own line after two
    // spaces, and the closing bracket after one; an empty list stays [].
    void list(const pb::Message& message, const pb::FieldDescriptor* field) {
        const int size = message.GetReflection()->FieldSize(message, field);
        put('[');
        ++depth_;
        for (int i = 0; i < size; ++i) {
            if (i > 0) {
                put(',');
            }
            newline();
            value(message, field, i);
        }
        --depth_;
        if (size > 0) {
            newline();
        }
        put(']');
    }

    // Map iteration order is unspecified, so entries are sorted by number: 9 comes before 10,
    // where sorting the quoted names would put "10" first. Only pointers to the values are
    // gathered; they stay valid because the map is not changed meanwhile.
    template <typename Value>
    void intKeyedMap(const pb::Map<int32_t, Value>& map) {
        std::vector<std::pair<int32_t, const Value*>> entries;
        entries.reserve(map.size());
        for (const auto& entry : map) {
            entries.emplace_back(entry.first, &entry.second);
        }
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        put('{');
        ++depth_;
        bool first = true;
        for (const auto& entry : entries) {
            member(first, "\"" + std::to_string(entry.first) + "\"");
            this->message(*entry.second);
        }
        --depth_;
        if (!first) {
            newline();
        }
        put('}');
    }

    // The filter model's maps that hold filters are read through their own classes:
    // reflection lists a map by copying every entry into the message (and keeps the copy).
    bool filterModelMap(const pb::Message& message, const pb::FieldDescriptor* field) {
        // True tells map() that the field is already written. A dynamic message with the same
        // schema is not an instance of the generated class, so both casts give null and map()
        // takes the reflection route.
        if (const auto* slot = dynamic_cast<const FilterSlot*>(&message)) {
            if (field->number() == FilterSlot::kSectionsFieldNumber) {
                intKeyedMap(slot->sections());
                return true;
            }
            if (field->number() == FilterSlot::kDesignInfoFieldNumber) {
                intKeyedMap(slot->design_info());
                return true;
            }
        } else if (const auto* section = dynamic_cast<const FilterSection*>(&message)) {
            if (field->number() == FilterSection::kRatesFieldNumber) {
                intKeyedMap(section->rates());
                return true;
            }
        }
        return false;
    }

    // Compares by the key's own type, so -1 precedes 2 and false precedes true, the order
    // serialize() gives. What is left for the default is string, compared byte by byte; protobuf
    // allows no floating-point, enum or message keys.
    static bool keyLess(const pb::Message& a, const pb::Message& b, const pb::FieldDescriptor* key) {
        const pb::Reflection* r = a.GetReflection();
        switch (key->cpp_type()) {
            case pb::FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(a, key) < r->GetInt32(b, key);
            case pb::FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(a, key) < r->GetInt64(b, key);
            case pb::FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(a, key) < r->GetUInt32(b, key);
            case pb::FieldDescriptor::CPPTYPE_UINT64: return r->GetUInt64(a, key) < r->GetUInt64(b, key);
            case pb::FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(a, key) < r->GetBool(b, key);
            default: return r->GetString(a, key) < r->GetString(b, key);
        }
    }

    // JSON names must be strings, so numbers and booleans are quoted too: 5 becomes "5". A string
    // key gets its quotes from the printer along with its escapes.
    std::string keyName(const pb::Message& entry, const pb::FieldDescriptor* key) const {
        const pb::Reflection* r = entry.GetReflection();
        switch (key->cpp_type()) {
            case pb::FieldDescriptor::CPPTYPE_INT32: return "\"" + std::to_string(r->GetInt32(entry, key)) + "\"";
            case pb::FieldDescriptor::CPPTYPE_INT64: return "\"" + std::to_string(r->GetInt64(entry, key)) + "\"";
            case pb::FieldDescriptor::CPPTYPE_UINT32: return "\"" + std::to_string(r->GetUInt32(entry, key)) + "\"";
            case pb::FieldDescriptor::CPPTYPE_UINT64: return "\"" + std::to_string(r->GetUInt64(entry, key)) + "\"";
            case pb::FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(entry, key) ? "\"true\"" : "\"false\"";
            default: {
                // The escaped string, as the printer escapes a string.
                pb::StringValue name;
                name.set_value(r->GetString(entry, key));
                return printerText(name);
            }
        }
    }

    void map(const pb::Message& message, const pb::FieldDescriptor* field) {
        if (filterModelMap(message, field)) {
            return;
        }
        const pb::Reflection* reflection = message.GetReflection();
        // Reflection shows a map as a repeated field of entry messages, each with a singular key
        // and value, which is why value() is called below with index -1.
        const pb::FieldDescriptor* key = field->message_type()->map_key();
        const pb::FieldDescriptor* valueField = field->message_type()->map_value();
        std::vector<const pb::Message*> entries;
        const int size = reflection->FieldSize(message, field);
        entries.reserve(static_cast<size_t>(size));
        for (int i = 0; i < size; ++i) {
            entries.push_back(&reflection->GetRepeatedMessage(message, field, i));
        }
        std::stable_sort(entries.begin(), entries.end(),
                         [key](const pb::Message* a, const pb::Message* b) { return keyLess(*a, *b, key); });
        put('{');
        ++depth_;
        bool first = true;
        for (const pb::Message* entry : entries) {
            member(first, keyName(*entry, key));
            value(*entry, valueField, -1);
        }
        --depth_;
        if (!first) {
            newline();
        }
        put('}');
    }

    // Readers that hold numbers as doubles lose integers past 2^53, such as 9007199254740993, so
    // protobuf's JSON form puts 64-bit integers in quotes.
    template <typename Number>
    void quoted(Number n) {
        put('"');
        put(std::to_string(n));
        put('"');
    }

    // JSON has no token for NaN or the infinities, so they go out as strings. float needs its own
    // overload: 0.1f prints as 0.1 here, but widened to double it would print as
    // 0.10000000149011612.
    void number(float v) {
        if (std::isnan(v)) {
            put("\"NaN\"", 5);
        } else if (std::isinf(v)) {
            v > 0 ? put("\"Infinity\"", 10) : put("\"-Infinity\"", 11);
        } else {
            char buffer[pb::kFloatToBufferSize];
            pb::FloatToBuffer(v, buffer);
            put(buffer, std::char_traits<char>::length(buffer));
        }
    }

    void number(double v) {
        if (std::isnan(v)) {
            put("\"NaN\"", 5);
        } else if (std::isinf(v)) {
            v > 0 ? put("\"Infinity\"", 10) : put("\"-Infinity\"", 11);
        } else {
            char buffer[pb::kDoubleToBufferSize];
            pb::DoubleToBuffer(v, buffer);
            put(buffer, std::char_traits<char>::length(buffer));
        }
    }

    // NullValue is null in JSON whatever its number. A number with no name in the schema, which an
    // open enum can hold, is written bare, without quotes.
    void enumValue(const pb::EnumDescriptor* type, int number) {
        if (type->full_name() == "google.protobuf.NullValue") {
            put("null", 4);
            return;
        }
        if (const pb::EnumValueDescriptor* named = type->FindValueByNumber(number)) {
            put('"');
            put(named->name());
            put('"');
        } else {
            put(std::to_string(number));
        }
    }

    // One value of the field: the singular one (index -1) or element `index`.
    void value(const pb::Message& message, const pb::FieldDescriptor* field, int index) {
        const pb::Reflection* r = message.GetReflection();
        const bool one = index < 0;
        switch (field->cpp_type()) {
            case pb::FieldDescriptor::CPPTYPE_INT32:
                put(std::to_string(one ? r->GetInt32(message, field) : r->GetRepeatedInt32(message, field, index)));
                break;
            case pb::FieldDescriptor::CPPTYPE_UINT32:
                put(std::to_string(one ? r->GetUInt32(message, field) : r->GetRepeatedUInt32(message, field, index)));
                break;
            case pb::FieldDescriptor::CPPTYPE_INT64:
                quoted(one ? r->GetInt64(message, field) : r->GetRepeatedInt64(message, field, index));
                break;
            case pb::FieldDescriptor::CPPTYPE_UINT64:
                quoted(one ? r->GetUInt64(message, field) : r->GetRepeatedUInt64(message, field, index));
                break;
            case pb::FieldDescriptor::CPPTYPE_FLOAT:
                number(one ? r->GetFloat(message, field) : r->GetRepeatedFloat(message, field, index));
                break;
            case pb::FieldDescriptor::CPPTYPE_DOUBLE:
                number(one ? r->GetDouble(message, field) : r->GetRepeatedDouble(message, field, index));
                break;
            case pb::FieldDescriptor::CPPTYPE_BOOL:
                (one ? r->GetBool(message, field) : r->GetRepeatedBool(message, field, index)) ? put("true", 4)
                                                                                                : put("false", 5);
                break;
            case pb::FieldDescriptor::CPPTYPE_ENUM:
                enumValue(field->enum_type(),
                          one ? r->GetEnumValue(message, field) : r->GetRepeatedEnumValue(message, field, index));
                break;
            case pb::FieldDescriptor::CPPTYPE_STRING: {
                // Reflection may place the text in scratch and return a reference to that, so
                // scratch must live as long as text.
                std::string scratch;
                const std::string& text = one ? r->GetStringReference(message, field, &scratch)
                                              : r->GetRepeatedStringReference(message, field, index, &scratch);
                // The printer's escapes (and base64 for bytes), through the wrapper that
                // prints as its bare value.
                if (field->type() == pb::FieldDescriptor::TYPE_BYTES) {
                    // Bytes and strings share CPPTYPE_STRING, so only type() tells them apart: the
                    // bytes 01 02 come out as "AQI=".
                    pb::BytesValue wrapped;
                    wrapped.set_value(text);
                    printed(wrapped);
                } else {
                    pb::StringValue wrapped;
                    wrapped.set_value(text);
                    printed(wrapped);
                }
                break;
            }
            case pb::FieldDescriptor::CPPTYPE_MESSAGE:
                this->message(one ? r->GetMessage(message, field) : r->GetRepeatedMessage(message, field, index));
                break;
        }
    }

    std::ostream& out_;
    const bool indented_;
    const size_t wholeBelow_;
    const pb::util::JsonPrintOptions options_;
    std::string text_;
    // Not restored when an exception leaves the walk, so a Writer is good for one root() call.
    int depth_ = 0;
};

}  // namespace

void writeJson(const google::protobuf::Message& message, std::ostream& out, bool indented) {
    detail::writeJson(message, out, indented, kWholeBelow);
}

namespace detail {

void writeJson(const google::protobuf::Message& message, std::ostream& out, bool indented, size_t wholeBelow) {
    Writer(out, indented, wholeBelow).root(message);
}

}  // namespace detail

}  // namespace oxi::endpoint::wire
