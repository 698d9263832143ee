// The schema as the generated descriptors see it: the service's method table,
// and the declarations that existing files and peers depend on (numbers that
// are not positional, reserved entries, deprecated options, aliases, nested
// names, the wrappers import).
#include "oxi/endpoint/device_info.pb.h"
#include "oxi/endpoint/endpoint_device.grpc.pb.h"
#include "oxi/endpoint/endpoint_device.pb.h"
#include "oxi/endpoint/filter_slot.pb.h"
#include "oxi/endpoint/section_info.pb.h"
#include "oxi/endpoint/speaker_info.pb.h"
#include "oxi/endpoint/stimuli.pb.h"
#include "oxi/endpoint/topology.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Each kind stands for one pair of descriptor flags, client_streaming and server_streaming: kUnary
// is false/false, kClientStream true/false, kServerStream false/true and kBidi true/true. The
// method table test turns a kind back into that pair.
enum Kind { kUnary, kClientStream, kServerStream, kBidi };

// One expected rpc. The request and response are bare message names; the test puts "oxi.endpoint."
// in front of them, so a row can't describe a method whose messages come from another package.
struct MethodRow {
    const char* name;
    Kind kind;
    const char* request;
    const char* response;
};

// Rows stand in the order in which the schema declares the methods, because the test pairs row i
// with method i. A new rpc needs its row at the same position; a row put elsewhere makes every
// method between the two places report a mismatch.
const std::vector<MethodRow>& methodTable() {
    // Built on the first call and kept until the program ends, so callers may hold the returned
    // reference.
    static const std::vector<MethodRow> table = {
        {"GetDeviceInfo", kUnary, "Void", "DeviceInfo"},
        {"GetMicInfo", kUnary, "Index", "MicInfo"},
        {"GetMicFilter", kUnary, "Index", "FIR"},
        {"GetSpeakerInfo", kUnary, "Index", "SpeakerInfo"},
        {"GetSpeakerFilter", kUnary, "Index", "FIR"},
        {"GetStimuliInfo", kUnary, "Void", "StimuliInfo"},
        {"GetPeriodicSweepInfo", kUnary, "Variant", "PeriodicSweepInfo"},
        {"GetPinkNoiseInfo", kUnary, "Variant", "PinkNoiseInfo"},
        {"GetMLSInfo", kUnary, "Variant", "MLSInfo"},
        {"GetLogSweepInfo", kUnary, "Variant", "LogSweepInfo"},
        {"GetSlotInfo", kUnary, "Index", "SlotInfo"},
        {"GetSectionInfo", kUnary, "Index", "SectionInfo"},
        {"GetFilterInputInfo", kUnary, "Index", "FilterChannelInfo"},
        {"GetCellInfo", kUnary, "CellIndex", "CellInfo"},
        {"GetFIRInfo", kUnary, "Variant", "FIRInfo"},
        {"GetIIRInfo", kUnary, "Variant", "IIRInfo"},
        {"GetFIIRInfo", kUnary, "Variant", "FIIRInfo"},
        {"GetDRFIRInfo", kUnary, "Variant", "DRFIRInfo"},
        {"GetDelayGainInfo", kUnary, "Variant", "DelayGainInfo"},
        {"GetSpeakerGainInfo", kUnary, "Void", "GainInfo"},
        {"GetMicGainInfo", kUnary, "Void", "GainInfo"},
        {"GetStimuliGainInfo", kUnary, "Void", "GainInfo"},
        {"GetSpeakerGain", kUnary, "Void", "Gain"},
        {"GetMicGain", kUnary, "Void", "Gain"},
        {"GetStimuliGain", kUnary, "Index", "StimuliGain"},
        {"SetSpeakerGain", kUnary, "Gain", "Void"},
        {"SetMicGain", kUnary, "Gain", "Void"},
        {"SetStimuliGain", kUnary, "StimuliGain", "Void"},
        {"GetOperationMode", kUnary, "Void", "OperationMode"},
        {"SetOperationMode", kUnary, "OperationMode", "Void"},
        {"PrepareStimuli", kUnary, "StimuliPrepare", "Void"},
        {"StartStimuli", kServerStream, "StimuliStart", "Progress"},
        {"StartRecordingStimuli", kServerStream, "StimuliStart", "AudioBuffers"},
        {"GetStreamingInfo", kUnary, "Void", "StreamingInfo"},
        {"StartStreaming", kBidi, "AudioBuffers", "AudioBuffers"},
        {"SetStreamingCompression", kUnary, "CompressionSettings", "Void"},
        {"SetOpusCompressionOptions", kUnary, "OpusSettings", "Void"},
        {"GetActiveSlot", kUnary, "Void", "Index"},
        {"SetActiveSlot", kUnary, "Index", "Void"},
        {"BeginFilterTransfer", kUnary, "SlotInfo", "Void"},
        {"SetTransferCell", kUnary, "CellIndex", "Void"},
        {"SetCellFIR", kUnary, "FIR", "Void"},
        {"SetCellFIIR", kUnary, "FIIR", "Void"},
        {"SetCommonDRFIR", kUnary, "DRFIRCOMMON", "Void"},
        {"SetCellDRFIR", kUnary, "DRFIR", "Void"},
        {"SetCellIIR", kUnary, "IIR", "Void"},
        {"SetCellParametricIIR", kUnary, "ParametricIIR", "Void"},
        {"SetCellDelayGain", kUnary, "DelayGain", "Void"},
        {"SetInputGainDelay", kUnary, "GainDelay", "Void"},
        {"ClearSection", kUnary, "Index", "Void"},
        {"SetInputCrossoverInfo", kUnary, "CrossoverInfo", "Void"},
        {"SendFilterData", kClientStream, "DataChunk", "Void"},
        {"GetKeyIds", kUnary, "Void", "KeyIds"},
        {"SetFilterChannelNames", kUnary, "ChannelNames", "Void"},
        {"EndFilterTransfer", kServerStream, "Index", "Progress"},
        {"UpdateSlotInfo", kUnary, "SlotInfoUpdate", "Void"},
        {"DeleteSlot", kUnary, "Index", "Void"},
        {"GetRecordingTransferInfo", kUnary, "Void", "MeasurementInfo"},
        {"TransferRecording", kServerStream, "RecordingInfo", "AudioBuffers"},
        {"Notifications", kBidi, "ClientNotificationInfo", "NotificationInfo"},
        {"GetFilterInfo", kUnary, "FilterInfoQuery", "FilterInfo"},
        {"SetFilterCommon", kUnary, "FilterCommon", "Void"},
        {"SetFilterDesignInfo", kUnary, "FilterDesignInfo", "Void"},
        {"SetFilterCell", kUnary, "FilterCell", "Void"},
        {"CaptureStreaming", kServerStream, "Void", "AudioBuffers"},
        {"PlaybackStreaming", kBidi, "AudioBuffers", "Void"},
        {"QueryStimuliProgress", kServerStream, "Void", "StimuliProgress"},
        {"GetStimuliFilterInfo", kUnary, "Void", "StimuliFilterInfo"},
        {"GetStimuliFilter", kUnary, "Index", "StimuliFilter"},
        {"SetStimuliFilter", kUnary, "StimuliFilter", "Void"},
    };
    // Returned by reference, so the strings and rows are not copied for each caller.
    return table;
}

// The files that the schema-wide tests walk. The service's own file is left out because it follows
// another rule: it has a service and no messages, while these have no service. A new message file
// has to be added here, or the loops over this list pass it by.
const char* kMessageFiles[] = {
    "oxi/endpoint/audio_buffer.proto",      "oxi/endpoint/crossover_info.proto",
    "oxi/endpoint/device_info.proto",       "oxi/endpoint/filter.proto",
    "oxi/endpoint/filter_slot.proto",       "oxi/endpoint/filter_slot_info.proto",
    "oxi/endpoint/gain_delay.proto",        "oxi/endpoint/gain_info.proto",
    "oxi/endpoint/measurement_info.proto",  "oxi/endpoint/mic_info.proto",
    "oxi/endpoint/notification_info.proto", "oxi/endpoint/operation_mode.proto",
    "oxi/endpoint/recording_info.proto",    "oxi/endpoint/resample.proto",
    "oxi/endpoint/section_info.proto",      "oxi/endpoint/speaker_info.proto",
    "oxi/endpoint/stimuli.proto",           "oxi/endpoint/streaming_info.proto",
    "oxi/endpoint/topology.proto",          "oxi/endpoint/utility_messages.proto",
};

// The library owns this pool and every descriptor found in it. The pointers stay valid for the
// whole run and must not be deleted.
const DescriptorPool* pool() { return DescriptorPool::generated_pool(); }

// Returns null after recording a failure when the lookup finds nothing, so a caller that goes on
// to use the result has to assert on it first. The check here is EXPECT because gtest's ASSERT
// macros work only in functions that return void.
const google::protobuf::ServiceDescriptor* service() {
    // The generated pool knows only the files whose objects are linked in; this
    // reference keeps the service file's descriptors in the test binary.
    static const void* volatile keep = &descriptor_table_oxi_2fendpoint_2fendpoint_5fdevice_2eproto;
    (void)keep;
    // The name comes from the generated class, so this lookup alone wouldn't notice a renamed
    // service or package. The method table test compares the full name with a literal for that
    // reason.
    const auto* d = pool()->FindServiceByName(oxi::endpoint::EndpointDevice::service_full_name());
    EXPECT_NE(d, nullptr);
    return d;
}

// Takes a name relative to the package: "SectionInfo" is looked up as "oxi.endpoint.SectionInfo",
// and a nested type would need its parent in front, joined by a dot. On a miss it records the
// failure and returns null.
const Descriptor* message(const std::string& name) {
    const Descriptor* d = pool()->FindMessageTypeByName("oxi.endpoint." + name);
    EXPECT_NE(d, nullptr) << name;
    return d;
}

// Looks a field up by its schema spelling, which is case-sensitive: "delayGain" and "Q" are
// written as the schema has them. Like message(), it returns null after recording a failure.
const FieldDescriptor* field(const std::string& messageName, const std::string& fieldName) {
    const Descriptor* d = message(messageName);
    // A missing message gives a null field instead of a crash. The test log then shows two
    // failures, one for the message and one for the field.
    const FieldDescriptor* f = d ? d->FindFieldByName(fieldName) : nullptr;
    EXPECT_NE(f, nullptr) << messageName << "." << fieldName;
    return f;
}

TEST(EndpointDeviceService, MethodTableMatchesNamesOrderKindsAndTypes) {
    // The "::" is needed. The new variable is already in scope in its own initializer, so a plain
    // service() would name the variable and not the function.
    const auto* service = ::service();
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(service->full_name(), "oxi.endpoint.EndpointDevice");
    const auto& table = methodTable();
    // This has to be fatal. The loop runs to method_count() and indexes the table without a bounds
    // check, so a schema with one method more than the table would read past its end.
    ASSERT_EQ(service->method_count(), static_cast<int>(table.size()));
    for (int i = 0; i < service->method_count(); ++i) {
        const auto* m = service->method(i);
        const MethodRow& row = table[i];
        // Adds the row's method name to each failure in this pass, which the bare true/false
        // comparisons below would not show.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(m->name(), row.name);
        // A row marked kServerStream expects false here and true on the next line; kBidi expects
        // true on both.
        EXPECT_EQ(m->client_streaming(), row.kind == kClientStream || row.kind == kBidi);
        EXPECT_EQ(m->server_streaming(), row.kind == kServerStream || row.kind == kBidi);
        // The std::string is there so that "+" joins text; two plain char pointers can't be added.
        // "Index" becomes "oxi.endpoint.Index".
        EXPECT_EQ(m->input_type()->full_name(), std::string("oxi.endpoint.") + row.request);
        EXPECT_EQ(m->output_type()->full_name(), std::string("oxi.endpoint.") + row.response);
    }
}

// Checks the split from both sides: the service's file declares no top-level message, and none of
// the message files declares a service.
TEST(EndpointDeviceService, ServiceLivesInAFileOfItsOwn) {
    ASSERT_NE(service(), nullptr);
    EXPECT_EQ(service()->file()->name(), "oxi/endpoint/endpoint_device.proto");
    EXPECT_EQ(service()->file()->message_type_count(), 0);
    for (const char* name : kMessageFiles) {
        const FileDescriptor* file = pool()->FindFileByName(name);
        // Fatal because the next line dereferences the file. A lookup by path gives null when no
        // linked-in file has exactly that path.
        ASSERT_NE(file, nullptr) << name;
        EXPECT_EQ(file->service_count(), 0) << name;
    }
}

// Holds the message files and the service's file to the same settings, then walks each message,
// nested ones included, for field features that the schema doesn't use.
TEST(SchemaFiles, ShareSyntaxPackageAndGoPackageAndDeclareNoExtras) {
    std::vector<const FileDescriptor*> files;
    for (const char* name : kMessageFiles) {
        // A failed lookup goes into the list as null and is caught by the assertion at the top of
        // the loop below.
        files.push_back(pool()->FindFileByName(name));
    }
    // The service's file is not in kMessageFiles, so it is added here to meet the same rules.
    files.push_back(service()->file());
    for (const FileDescriptor* file : files) {
        ASSERT_NE(file, nullptr);
        SCOPED_TRACE(file->name());
        EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
        EXPECT_EQ(file->package(), "oxi.endpoint");
        google::protobuf::FileDescriptorProto proto;
        // CopyTo rebuilds the file's declaration as a message, which makes its options available
        // as one block to compare.
        file->CopyTo(&proto);
        google::protobuf::FileOptions expected;
        expected.set_go_package("oxi/endpoint");
        // Comparing the serialized bytes catches more than a wrong go_package: any further file
        // option adds bytes and fails too. Since bytes are hard to read, the failure message
        // prints the options as text.
        EXPECT_EQ(proto.options().SerializeAsString(), expected.SerializeAsString())
            << proto.options().DebugString();
        EXPECT_EQ(file->extension_count(), 0);

        // No default values, custom JSON names or proto3 optional anywhere.
        std::function<void(const Descriptor*)> visit = [&](const Descriptor* d) {
            // Extensions can be declared at file level or inside a message. The file's own count
            // is checked above, and this one covers those declared within a type.
            EXPECT_EQ(d->extension_count(), 0) << d->full_name();
            for (int i = 0; i < d->field_count(); ++i) {
                const FieldDescriptor* f = d->field(i);
                EXPECT_FALSE(f->has_default_value()) << f->full_name();
                // True only where the schema spells out a json_name. The lowerCamelCase name that
                // protobuf derives for each field doesn't count.
                EXPECT_FALSE(f->has_json_name()) << f->full_name();
                EXPECT_FALSE(f->has_optional_keyword()) << f->full_name();
            }
            for (int i = 0; i < d->nested_type_count(); ++i) {
                // The lambda can call itself because it is held in a named std::function and
                // captured by reference. The recursion also reaches the entry types that protobuf
                // generates for map fields, as these are nested types.
                visit(d->nested_type(i));
            }
        };
        for (int i = 0; i < file->message_type_count(); ++i) {
            visit(file->message_type(i));
        }
    }
}

// Compares each listed file's direct imports with the expected list. A message file without a row,
// such as gain_info.proto, is not checked here.
TEST(SchemaFiles, ImportThePathsTheirMessagesNeed) {
    struct Row {
        const char* file;
        std::vector<std::string> imports;
    };
    // An empty list means that the file must import nothing.
    const std::vector<Row> rows = {
        {"oxi/endpoint/filter.proto", {}},
        {"oxi/endpoint/crossover_info.proto", {}},
        {"oxi/endpoint/filter_slot.proto",
         {"oxi/endpoint/filter.proto", "oxi/endpoint/resample.proto",
          "oxi/endpoint/filter_slot_info.proto", "oxi/endpoint/gain_delay.proto",
          "oxi/endpoint/section_info.proto"}},
        {"oxi/endpoint/filter_slot_info.proto",
         {"oxi/endpoint/filter.proto", "oxi/endpoint/utility_messages.proto"}},
        {"oxi/endpoint/resample.proto", {"oxi/endpoint/filter.proto"}},
        {"oxi/endpoint/section_info.proto", {"google/protobuf/wrappers.proto"}},
        {"oxi/endpoint/utility_messages.proto",
         {"oxi/endpoint/filter.proto", "oxi/endpoint/resample.proto"}},
        {"oxi/endpoint/device_info.proto", {"oxi/endpoint/utility_messages.proto"}},
        {"oxi/endpoint/speaker_info.proto", {"oxi/endpoint/utility_messages.proto"}},
        {"oxi/endpoint/audio_buffer.proto", {"oxi/endpoint/streaming_info.proto"}},
        {"oxi/endpoint/topology.proto",
         {"oxi/endpoint/device_info.proto", "oxi/endpoint/filter.proto",
          "oxi/endpoint/filter_slot_info.proto", "oxi/endpoint/section_info.proto",
          "oxi/endpoint/resample.proto", "oxi/endpoint/speaker_info.proto"}},
    };
    for (const Row& row : rows) {
        const FileDescriptor* file = pool()->FindFileByName(row.file);
        ASSERT_NE(file, nullptr) << row.file;
        std::vector<std::string> imports;
        for (int i = 0; i < file->dependency_count(); ++i) {
            imports.push_back(file->dependency(i)->name());
        }
        // Vectors compare element by element, so the order of the import statements counts:
        // swapping two of them fails even though the schema's meaning stays the same.
        EXPECT_EQ(imports, row.imports) << row.file;
    }
    // A wrapper message can be absent, while a plain proto3 int32 without "optional" reads as 0
    // whether it was unset or set to 0. Changing this field to int32 would lose that difference
    // and alter its wire encoding.
    EXPECT_EQ(field("SectionInfo", "max_cross_terms")->message_type()->full_name(),
              "google.protobuf.Int32Value");
    EXPECT_EQ(field("SubSectionInfo", "max_cross_terms")->message_type()->full_name(),
              "google.protobuf.Int32Value");
}

// Numbers that an encoder numbering fields by position would get wrong.
TEST(SchemaFields, NumbersAndTypesThatAreNotPositional) {
    // The type is the declared one and says nothing about repetition, so a repeated int32 still
    // has TYPE_INT32. A map field has TYPE_MESSAGE, because protobuf models it as repeated entry
    // messages.
    struct Row {
        const char* message;
        const char* field;
        int number;
        FieldDescriptor::Type type;
    };
    // The binary format carries a field's number and not its name. If a number here changed, data
    // written earlier would land in another field or be kept as unknown.
    const Row rows[] = {
        {"FilterCell", "cell_delay", 20, FieldDescriptor::TYPE_INT32},
        {"FilterSection", "rates", 3, FieldDescriptor::TYPE_MESSAGE},
        {"FilterSection", "num_inputs", 4, FieldDescriptor::TYPE_INT32},
        {"FilterSection", "channel_names", 6, FieldDescriptor::TYPE_MESSAGE},
        {"SlotInfo", "slot_metadata", 15, FieldDescriptor::TYPE_MESSAGE},
        {"SlotMetadata", "required_capabilities", 4, FieldDescriptor::TYPE_INT64},
        {"SlotMetadata", "extra", 5, FieldDescriptor::TYPE_MESSAGE},
        {"SubSectionInfo", "max_cells_for_variant", 3, FieldDescriptor::TYPE_MESSAGE},
        {"SectionInfo", "subsection_infos", 10, FieldDescriptor::TYPE_MESSAGE},
        {"SectionInfo", "max_cross_terms", 11, FieldDescriptor::TYPE_MESSAGE},
        {"Stimulus", "mls", 10, FieldDescriptor::TYPE_MESSAGE},
        {"Stimulus", "period_sweep", 11, FieldDescriptor::TYPE_MESSAGE},
        {"Stimulus", "supports_override", 15, FieldDescriptor::TYPE_BOOL},
        {"StimuliPrepare", "speaker_idxs", 4, FieldDescriptor::TYPE_INT32},
        {"LogSweepInfo", "fade_out_tail_hz", 8, FieldDescriptor::TYPE_DOUBLE},
        {"Topology", "info", 7, FieldDescriptor::TYPE_MESSAGE},
        {"Topology", "sections", 14, FieldDescriptor::TYPE_MESSAGE},
        {"Topology", "speaker_alignment_info", 15, FieldDescriptor::TYPE_MESSAGE},
        {"TopologySection", "samplerate", 1, FieldDescriptor::TYPE_INT32},
        {"FilterInfo", "delayGain", 5, FieldDescriptor::TYPE_MESSAGE},
        {"SpeakerInfo", "cutoffLow", 11, FieldDescriptor::TYPE_FLOAT},
        {"SpeakerInfo", "cutoffHigh", 12, FieldDescriptor::TYPE_FLOAT},
        {"ParametricBiquad", "Q", 3, FieldDescriptor::TYPE_FLOAT},
        {"DataChunk", "offset", 1, FieldDescriptor::TYPE_UINT64},
        {"AudioBuffers", "index", 2, FieldDescriptor::TYPE_UINT64},
        {"GainInfo", "min_value", 1, FieldDescriptor::TYPE_DOUBLE},
    };
    for (const Row& row : rows) {
        const FieldDescriptor* f = field(row.message, row.field);
        // field() has already recorded the failure; this stops the test before the null pointer is
        // used.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->number(), row.number) << f->full_name();
        EXPECT_EQ(f->type(), row.type) << f->full_name();
    }
    // Declared before rates (3), which only the schema's text shows.
    const Descriptor* section = message("FilterSection");
    // field(i) counts in declaration order, not by number. num_inputs is declared third but
    // numbered 4, and rates is declared fifth but numbered 3. Numbering by position would give
    // num_inputs the 3 that belongs to rates.
    EXPECT_EQ(section->field(2)->name(), "num_inputs");
    EXPECT_EQ(section->field(3)->name(), "num_outputs");
    EXPECT_EQ(section->field(4)->name(), "rates");
    const Descriptor* logSweep = message("LogSweepInfo");
    EXPECT_EQ(logSweep->field(6)->name(), "num_periods");
    // Covers 10 to 19, the gap below cell_delay at 20. It calls FindFieldByNumber directly because
    // null is the wanted result here, whereas field() counts a miss as a failure.
    for (int n = 10; n < 20; ++n) {
        EXPECT_EQ(message("FilterCell")->FindFieldByNumber(n), nullptr) << n;
    }
    // A repeated message with the same key and value fields would look identical on the wire, so
    // the number and type checked above can't tell it from a map. The key type is read from the
    // generated entry message.
    EXPECT_TRUE(field("FilterSection", "rates")->is_map());
    EXPECT_EQ(field("FilterSection", "rates")->message_type()->map_key()->type(),
              FieldDescriptor::TYPE_INT32);
}

// Gathers every deprecated field in the message files and compares the whole set, so a lost mark
// fails just as a new one does.
TEST(SchemaFields, DeprecatedExactlyWhereMarked) {
    const std::set<std::string> deprecated = {
        "oxi.endpoint.SlotInfo.max_delay",
        "oxi.endpoint.SlotInfo.min_gain",
        "oxi.endpoint.SlotInfo.max_gain",
        "oxi.endpoint.SubSectionInfo.max_cells_for_variant",
        "oxi.endpoint.SectionInfo.max_cells_for_variant",
    };
    std::set<std::string> found;
    for (const char* name : kMessageFiles) {
        const FileDescriptor* file = pool()->FindFileByName(name);
        // Records full names, which keeps SectionInfo.max_cells_for_variant apart from the field
        // of the same name in SubSectionInfo.
        std::function<void(const Descriptor*)> visit = [&](const Descriptor* d) {
            for (int i = 0; i < d->field_count(); ++i) {
                if (d->field(i)->options().deprecated()) {
                    found.insert(d->field(i)->full_name());
                }
            }
            for (int i = 0; i < d->nested_type_count(); ++i) {
                visit(d->nested_type(i));
            }
        };
        for (int i = 0; i < file->message_type_count(); ++i) {
            visit(file->message_type(i));
        }
    }
    // Both sides are sets, so the order of files and fields doesn't matter.
    EXPECT_EQ(found, deprecated);
}

// A reserved number or name makes protoc reject a field that tries to use it again. Only the
// messages listed here are checked, but for those the reserved entries must match exactly.
TEST(SchemaFields, ReservedNumbersAndNames) {
    struct Row {
        const char* message;
        std::set<int> numbers;
        std::set<std::string> names;
    };
    // An empty set is an expectation too: FilterChannelInfo must reserve number 4 and no names.
    const Row rows[] = {
        {"FilterChannelInfo", {4}, {}},
        {"PinkNoiseInfo", {3}, {"length"}},
        {"StimuliPrepare", {2, 3}, {"marker", "silence_length"}},
        {"StimuliStart", {2}, {"loop_mode"}},
        {"Topology", {4, 5, 6}, {}},
    };
    for (const Row& row : rows) {
        const Descriptor* d = message(row.message);
        ASSERT_NE(d, nullptr);
        std::set<int> numbers;
        for (int i = 0; i < d->reserved_range_count(); ++i) {
            // The end of a message's reserved range is exclusive. "2 to 3" is stored as start 2,
            // end 4, and "2, 3" as two ranges of one number; both unfold to {2, 3}, so either
            // spelling passes.
            for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end; ++n) {
                numbers.insert(n);
            }
        }
        std::set<std::string> names;
        for (int i = 0; i < d->reserved_name_count(); ++i) {
            names.insert(d->reserved_name(i));
        }
        EXPECT_EQ(numbers, row.numbers) << row.message;
        EXPECT_EQ(names, row.names) << row.message;
    }
}

// Checks that each listed message has exactly one oneof, with this name and these members in
// declaration order. Moving a field out of the group would keep its number but drop the rule that
// setting one member clears the others.
TEST(SchemaFields, OneofGroupsHoldTheirMembers) {
    struct Row {
        const char* message;
        const char* oneof;
        std::vector<std::string> members;
    };
    // Spelling differs between messages and is kept as declared: FilterInfo has delayGain, while
    // FilterCell and SectionCellInfo have delay_gain.
    const Row rows[] = {
        {"FilterCell", "filter",
         {"iir", "parametric_iir", "fiir", "drfir", "fir", "delay_gain", "mrfir"}},
        {"FilterCommon", "common", {"drfir", "resample"}},
        {"ResampleStageInfo", "max_coeffs", {"num_sos", "num_fir_taps"}},
        {"ResampleStage", "coeffs", {"iir", "fir"}},
        {"FilterInfo", "info", {"fir", "iir", "fiir", "drfir", "delayGain", "mrfir", "resample"}},
        {"Stimulus", "info",
         {"mls", "period_sweep", "pink_noise", "log_sweep", "overlapped_log_sweep"}},
        {"SectionCellInfo", "filter", {"fir", "iir", "piir", "fiir", "drfir", "mrfir", "delay_gain"}},
    };
    for (const Row& row : rows) {
        const Descriptor* d = message(row.message);
        ASSERT_NE(d, nullptr);
        // Fatal because the next line takes entry 0. The count also includes the hidden oneof that
        // protobuf makes for each proto3 "optional" field, so adding such a field to one of these
        // messages fails here.
        ASSERT_EQ(d->oneof_decl_count(), 1) << row.message;
        const auto* oneof = d->oneof_decl(0);
        EXPECT_EQ(oneof->name(), row.oneof) << row.message;
        std::vector<std::string> members;
        for (int i = 0; i < oneof->field_count(); ++i) {
            members.push_back(oneof->field(i)->name());
        }
        EXPECT_EQ(members, row.members) << row.message;
    }
}

TEST(SchemaEnums, ValuesAliasesAndNestedNames) {
    const EnumDescriptor* speakerType = oxi::endpoint::SpeakerType_descriptor();
    // Without allow_alias protoc refuses two names for one number, such as FULLRANGE_SPEAKER and
    // LARGE_SPEAKER, which are both 1.
    EXPECT_TRUE(speakerType->options().allow_alias());
    EXPECT_EQ(speakerType->FindValueByName("FULLRANGE_SPEAKER")->number(), 1);
    EXPECT_EQ(speakerType->FindValueByName("LARGE_SPEAKER")->number(), 1);
    EXPECT_EQ(speakerType->FindValueByName("BASS_MANAGED_SPEAKER")->number(), 6);
    // With aliases, a lookup by number gives the name declared first. These two lines therefore
    // fix the declaration order: LARGE_SPEAKER before FULLRANGE_SPEAKER, and SMALL_SPEAKER before
    // BASS_MANAGED_SPEAKER. Reversing a pair would change the name that is printed for the value.
    EXPECT_EQ(speakerType->FindValueByNumber(1)->name(), "LARGE_SPEAKER");
    EXPECT_EQ(speakerType->FindValueByNumber(6)->name(), "SMALL_SPEAKER");
    EXPECT_EQ(oxi::endpoint::DOLBY_ATMOS_SPEAKER, 101);
    // A run from 0 to 30 has 31 values, so the count and the number checked on the next line go
    // together. A label added to the enum changes the count.
    EXPECT_EQ(oxi::endpoint::SpeakerLabel_descriptor()->value_count(), 31);
    EXPECT_EQ(oxi::endpoint::SPKR_HEIGHT_BACK_RIGHT, 30);
    // Every other enum of the package is a plain run from 0 without aliases.
    for (const auto* e : {oxi::endpoint::FilterType_descriptor(),
                          oxi::endpoint::SectionDisposition_descriptor(),
                          oxi::endpoint::StimuliType_descriptor()}) {
        EXPECT_FALSE(e->options().allow_alias()) << e->full_name();
        // The value at declaration index i must have number i, so a gap, a repeated number or a
        // reordering fails. To hold another enum to this rule, add its descriptor to the list
        // above.
        for (int i = 0; i < e->value_count(); ++i) {
            EXPECT_EQ(e->value(i)->number(), i) << e->value(i)->full_name();
        }
    }
    // The loop would still pass if two names swapped places, so these lines tie single names to
    // fixed numbers.
    EXPECT_EQ(oxi::endpoint::RESAMPLE_FILTER, 7);
    EXPECT_EQ(oxi::endpoint::SECTION_DISPOSITION_INPUT_GAIN_DELAY, 6);
    EXPECT_EQ(oxi::endpoint::BandStop, 7);
    EXPECT_EQ(oxi::endpoint::BiquadType_Name(oxi::endpoint::PeakNotch), "PeakNotch");
    EXPECT_EQ(oxi::endpoint::RecordingType_Name(oxi::endpoint::FullAudio), "FullAudio");

    // Nested types take their parent's name as prefix.
    oxi::endpoint::SpeakerLimitations_ColocationGroup group;
    (*group.mutable_speaker_roles())[3] =
        oxi::endpoint::SpeakerLimitations_ColocationGroup_Role_NON_TIMING_REFERENCE;
    // The map assignment above is mainly a compile-time check that speaker_roles takes an integer
    // key and a Role value. The generated C++ names join parent and child with underscores, while
    // the schema's full names use dots.
    EXPECT_EQ(group.GetDescriptor()->full_name(),
              "oxi.endpoint.SpeakerLimitations.ColocationGroup");
    EXPECT_EQ(oxi::endpoint::SpeakerLimitations_ColocationGroup_Role_descriptor()->full_name(),
              "oxi.endpoint.SpeakerLimitations.ColocationGroup.Role");
    EXPECT_EQ(oxi::endpoint::SpeakerLimitations_ColocationGroup_Role_NON_TIMING_REFERENCE, 1);
    EXPECT_EQ(oxi::endpoint::SpeakerLimitations_SpeakerList::descriptor()->full_name(),
              "oxi.endpoint.SpeakerLimitations.SpeakerList");
    // Comparing pointers is enough, because the pool holds a single descriptor per type and the
    // generated class hands out that same one.
    EXPECT_EQ(field("SpeakerLimitations", "colocation_groups")->message_type(),
              group.GetDescriptor());
}

}  // namespace
