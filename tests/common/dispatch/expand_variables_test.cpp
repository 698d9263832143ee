/*
 * Pins how ${name} references are replaced through a caller's lookup, and how a text is tested for
 * such references, either any at all or those whose name matches one of the given patterns.
 */
#include "common/utils/ExpandVariables.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// An absent name gives an empty string, and the ${missing} case shows that expandVariables then
// leaves the reference as written.
std::string lookupIn(const std::map<std::string, std::string>& values, const std::string& name) {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
}

TEST(ExpandVariablesTest, Substitution) {
    // The nested value shows that inserted text is not expanded again. The name a-b has a value
    // here, so its case fails if a hyphen is ever accepted in a name.
    const std::map<std::string, std::string> values = {
        {"val", "42"}, {"alsa.playback.card", "hw:1"}, {"nested", "${val}"}, {"a-b", "no"}};
    auto lookup = [&](const std::string& n) { return lookupIn(values, n); };
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"amixer set ${val}%", "amixer set 42%"},
        {"${val} and ${val}", "42 and 42"},
        {"${missing} ${val}", "${missing} 42"},
        {"${nested}", "${val}"},
        {"${a-b}", "${a-b}"},
        {"$val {val}", "$val {val}"},
        {"card=${alsa.playback.card}", "card=hw:1"},
        {"", ""},
        {"${val}${val}", "4242"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::expandVariables(c.text, lookup), c.expected) << c.text;
    }
}

TEST(ExpandVariablesTest, EmptyLookupThrowsOnlyWhenAReferenceIsPresent) {
    EXPECT_EQ(utils::expandVariables("plain $x {y}", nullptr), "plain $x {y}");
    EXPECT_THROW(utils::expandVariables("x ${y}", nullptr), std::bad_function_call);
}

TEST(ExpandVariablesTest, ReferencesVariable) {
    EXPECT_TRUE(utils::referencesVariable("set ${gain}", nullptr, 0));
    EXPECT_FALSE(utils::referencesVariable("set $gain", nullptr, 0));
    // my_card_name matches CARD, so the search ignores case and may match inside a name.
    const std::string patterns[] = {"^alsa\\.", "CARD"};
    EXPECT_TRUE(utils::referencesVariable("x ${alsa.capture.card}", patterns, 1));
    EXPECT_TRUE(utils::referencesVariable("x ${gain} ${my_card_name}", patterns, 2));
    EXPECT_FALSE(utils::referencesVariable("x ${gain}", patterns, 2));
    EXPECT_FALSE(utils::referencesVariable("no references", patterns, 2));
}

}  // namespace
