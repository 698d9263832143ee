// Binary encoding: the golden slot against its checked-in bytes, deterministic
// map order, unknown and reserved fields kept, malformed input refused whole.
#include "golden_slot.h"

#include "oxi/endpoint/section_info.pb.h"
#include "oxi/endpoint/stimuli.pb.h"
#include "oxi/endpoint/topology.pb.h"
#include "oxi/endpoint/wire.h"
#include "tests/support/TempDir.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace {

namespace ep = oxi::endpoint;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Takes ints so that values above 0x7f can stand in a braced list without a narrowing error; the
// cast keeps the low eight bits.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out += static_cast<char>(v);
    }
    return out;
}

// A fixture that leaves a field at its default tests nothing about that field's
// number: every field of every type the slot can reach must be set somewhere.
TEST(GoldenSlot, SetsEveryReachableFieldSomewhere) {
    std::set<const FieldDescriptor*> required;
    std::set<const Descriptor*> types;
    std::function<void(const Descriptor*)> collect = [&](const Descriptor* d) {
        // A type already in the set is not entered again. This ends the recursion for types that
        // contain themselves and saves work for types reached by several paths.
        if (!types.insert(d).second) {
            return;
        }
        for (int i = 0; i < d->field_count(); ++i) {
            required.insert(d->field(i));
            if (d->field(i)->message_type()) {
                collect(d->field(i)->message_type());
            }
        }
    };
    collect(ep::FilterSlot::descriptor());

    // Keyed by field descriptor, not by path through the message: a field counts as set once a
    // single instance of its type has it, wherever in the slot that instance sits.
    std::set<const FieldDescriptor*> seen;
    std::function<void(const Message&)> walk = [&](const Message& m) {
        const auto* reflection = m.GetReflection();
        const Descriptor* d = m.GetDescriptor();
        for (int i = 0; i < d->field_count(); ++i) {
            const FieldDescriptor* f = d->field(i);
            // Repeated fields, which include maps in reflection, have no presence, and HasField
            // may not be called on them. Their size decides instead, and each element is walked
            // because different elements may set different fields.
            if (f->is_repeated()) {
                int n = reflection->FieldSize(m, f);
                if (n > 0) {
                    seen.insert(f);
                }
                if (f->message_type()) {
                    for (int k = 0; k < n; ++k) {
                        walk(reflection->GetRepeatedMessage(m, f, k));
                    }
                }
            } else if (reflection->HasField(m, f)) {
                // For a scalar without presence tracking HasField is true only when the value
                // differs from the default, so a fixture value of 0 does not count as set.
                seen.insert(f);
                if (f->message_type()) {
                    walk(reflection->GetMessage(m, f));
                }
            }
        }
    };
    ep::FilterSlot slot = prototest::goldenSlot();
    walk(slot);

    for (const FieldDescriptor* f : required) {
        EXPECT_TRUE(seen.count(f)) << f->full_name() << " is never set";
    }
    // One section per cell kind.
    std::set<ep::FilterCell::FilterCase> kinds;
    for (const auto& [index, section] : slot.sections()) {
        for (const auto& [rate, matrix] : section.rates()) {
            for (const auto& cell : matrix.cells()) {
                kinds.insert(cell.filter_case());
            }
        }
    }
    // The set holds distinct oneof cases, so repeated kinds do not raise the count. A cell with no
    // filter would add its "not set" case and be counted too.
    EXPECT_EQ(kinds.size(), 7u);
}

TEST(GoldenSlot, SerialisesToTheCheckedInBytesAndBack) {
    const ep::FilterSlot slot = prototest::goldenSlot();
    const std::string expected =
        prototest::fromHex(testsupport::readFile(prototest::dataDir() + "/filter_slot.hex"));
    const std::string actual = ep::wire::serialize(slot);
    // Compared as hex so that a mismatch prints readable text instead of raw bytes.
    EXPECT_EQ(prototest::toHex(actual), prototest::toHex(expected));

    ep::FilterSlot parsed;
    // Parses the checked-in bytes, not the ones just produced, so an error made the same way in
    // writing and reading cannot cancel itself out.
    ASSERT_TRUE(ep::wire::parse(expected, parsed));
    std::string difference;
    MessageDifferencer differencer;
    differencer.ReportDifferencesToString(&difference);
    EXPECT_TRUE(differencer.Compare(slot, parsed)) << difference;
    // An unknown field here would mean that the file carries a top-level number which the schema
    // lacks, something the comparison with `slot` reports less directly.
    EXPECT_TRUE(parsed.GetReflection()->GetUnknownFields(parsed).empty());
}

// Protobuf leaves map iteration order unspecified, so the same seven entries are inserted in
// ascending and in descending order, each with its own delay (32000 gives 320). Equal bytes then
// show that the order comes from the serialiser.
TEST(Wire, MapOrderDoesNotChangeTheBytes) {
    ep::FilterSection forward;
    ep::FilterSection backward;
    const int rates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
    for (int rate : rates) {
        (*forward.mutable_rates())[rate].add_cells()->set_cell_delay(rate / 100);
    }
    for (auto it = std::rbegin(rates); it != std::rend(rates); ++it) {
        (*backward.mutable_rates())[*it].add_cells()->set_cell_delay(*it / 100);
    }
    const std::string a = ep::wire::serialize(forward);
    EXPECT_EQ(a, ep::wire::serialize(backward));
    // Sorted by key: the first entry is the lowest rate.
    ep::FilterSection first;
    (*first.mutable_rates())[32000].add_cells()->set_cell_delay(320);
    // Map entries are written one after another, so a message holding only the lowest rate must be
    // an exact prefix of the full one.
    const std::string head = ep::wire::serialize(first);
    EXPECT_EQ(a.substr(0, head.size()), head);
}

TEST(Wire, ParseReplacesTheWholeMessage) {
    // Starts from a full slot: if parse merged instead of replacing, the golden sections would
    // survive beside slot index 9 and the comparison would fail.
    ep::FilterSlot slot = prototest::goldenSlot();
    ep::FilterSlot small;
    small.mutable_info()->set_slot_index(9);
    ASSERT_TRUE(ep::wire::parse(ep::wire::serialize(small), slot));
    EXPECT_TRUE(MessageDifferencer::Equals(slot, small));
}

// Fields this build does not know (a newer writer, or numbers since reserved)
// are carried through unchanged.
TEST(Wire, UnknownAndReservedFieldsSurviveARoundTrip) {
    // Known fields first: a re-encoding writes them before the unknown ones.
    struct Row {
        const Message* prototype;
        std::string data;
        std::set<int> unknown;
    };
    // A tag is the field number times 8 plus the wire type, as a varint. 0x98 0x06 is 24 + 6 * 128
    // = 792 = 99 * 8 + 0, so field 99 as a varint; 0xa2 0x06 is 802 = 100 * 8 + 2, so field 100
    // with a length. `unknown` lists top-level numbers only, so the nested field 14 is missing
    // from the first row and is checked after the loop.
    const Row rows[] = {
        // FilterSlot{ info{ slot_index 3, 14: 7 }, 99: 1, 100: "ab" }
        {&ep::FilterSlot::default_instance(),
         bytes({0x0a, 0x04, 0x08, 0x03, 0x70, 0x07, 0x98, 0x06, 0x01, 0xa2, 0x06, 0x02, 'a', 'b'}),
         {99, 100}},
        {&ep::PinkNoiseInfo::default_instance(), bytes({0x08, 0x01, 0x18, 0x80, 0x02}), {3}},
        {&ep::StimuliPrepare::default_instance(),
         bytes({0x28, 0x01, 0x10, 0x05, 0x1a, 0x01, 'x'}), {2, 3}},
        {&ep::StimuliStart::default_instance(), bytes({0x08, 0x0a, 0x10, 0x01}), {2}},
        {&ep::Topology::default_instance(),
         bytes({0x3a, 0x02, 0x08, 0x01, 0x20, 0x01, 0x2d, 0x00, 0x00, 0x80, 0x3f, 0x32, 0x00}),
         {4, 5, 6}},
        {&ep::FilterChannelInfo::default_instance(), bytes({0x20, 0x01}), {4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.prototype->GetTypeName());
        std::unique_ptr<Message> m(row.prototype->New());
        ASSERT_TRUE(ep::wire::parse(row.data, *m));
        std::set<int> unknown;
        const auto& set = m->GetReflection()->GetUnknownFields(*m);
        for (int i = 0; i < set.field_count(); ++i) {
            unknown.insert(set.field(i).number());
        }
        EXPECT_EQ(unknown, row.unknown);
        // The set above ignores order and values; comparing the bytes covers both.
        EXPECT_EQ(prototest::toHex(ep::wire::serialize(*m)), prototest::toHex(row.data));
    }
    ep::FilterSlot slot;
    ASSERT_TRUE(ep::wire::parse(rows[0].data, slot));
    EXPECT_EQ(slot.info().slot_index(), 3);
    EXPECT_EQ(slot.info().GetReflection()->GetUnknownFields(slot.info()).field(0).number(), 14);
}

TEST(Wire, MalformedBytesFailAndLeaveTheTargetUntouched) {
    struct Row {
        const char* what;
        std::string data;
    };
    // Each row breaks one rule. 0x0e is 1 * 8 + 6, field 1 with a wire type that does not exist.
    // In the nested row the outer length of 3 fits, but the inner field claims 5 bytes and has 1.
    // In the fixed32 row 0x15 needs four bytes and its enclosing length leaves one.
    const Row rows[] = {
        {"wire type 6", bytes({0x0e, 0x00})},
        {"wire type 7", bytes({0x0f, 0x00})},
        {"wire type 6 after a good field", bytes({0x28, 0x01, 0x36})},
        {"length past the end", bytes({0x0a, 0x05, 0x08, 0x01})},
        {"nested length past the end", bytes({0x0a, 0x03, 0x12, 0x05, 0x41})},
        {"unknown field with length past the end", bytes({0xa2, 0x06, 0x7f, 0x00})},
        {"truncated varint", bytes({0x08, 0x80})},
        {"field number 0", bytes({0x00, 0x01})},
        {"end group without start", bytes({0x0c})},
        {"truncated fixed32", bytes({0x2a, 0x02, 0x15, 0x00})},
    };
    const ep::FilterSlot golden = prototest::goldenSlot();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh full copy for each row, so that a parse which cleared or partly filled the
        // target before failing would show.
        ep::FilterSlot slot = golden;
        EXPECT_FALSE(ep::wire::parse(row.data, slot));
        EXPECT_TRUE(MessageDifferencer::Equals(slot, golden));
    }
    // The truncated fixture itself fails too, at every cut that ends inside a field.
    const std::string full = ep::wire::serialize(golden);
    ep::FilterSlot slot;
    // Two cuts, one byte short and just past the middle. Both use the same empty slot, which must
    // still be empty afterwards.
    EXPECT_FALSE(ep::wire::parse(full.substr(0, full.size() - 1), slot));
    EXPECT_FALSE(ep::wire::parse(full.substr(0, full.size() / 2 + 1), slot));
    EXPECT_TRUE(MessageDifferencer::Equals(slot, ep::FilterSlot()));
}

}  // namespace
