/*
 * Checks how configuration and filter paths are put together from a directory and a bare file
 * name. The directory comes from an environment variable or, when that is unset, from a built-in
 * default; names that could lead out of it are refused.
 */
#include "common/Paths.h"

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace {

using testsupport::ScopedEnv;

TEST(Paths, DefaultsAndEnvironment) {
    struct Case {
        std::optional<std::string> dir;
        std::string name;
        std::string expected;
    };
    // A variable set to the empty string counts as set and gives a relative path. Runs of slashes
    // shrink to one, but exactly two leading slashes stay, as POSIX allows them a meaning of their
    // own. An empty name returns the directory as given, trailing slash included.
    const Case cases[] = {
        {std::nullopt, "vantrel_log.json", "/opt/orvan/vantrel/config/vantrel_log.json"},
        {std::nullopt, "", "/opt/orvan/vantrel/config"},
        {std::string("/etc/v/"), "a.json", "/etc/v/a.json"},
        {std::string("/etc//v///w"), "a.json", "/etc/v/w/a.json"},
        {std::string(""), "a.json", "a.json"},
        {std::string(""), "", ""},
        {std::string("//net/x"), "a", "//net/x/a"},
        {std::string("///x"), "a", "/x/a"},
        {std::string("/etc/v/"), "", "/etc/v/"},
        {std::string("rel"), "a", "rel/a"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("VANTREL_CONFIG_DIR", c.dir);
        EXPECT_EQ(utils::getConfigPath(c.name), c.expected) << c.dir.value_or("<unset>") << " + " << c.name;
    }
    ScopedEnv unset("VANTREL_FILTERS_DIR", std::nullopt);
    EXPECT_EQ(utils::getFiltersPath("slot1"), "/opt/orvan/vantrel_filters/slot1");
    // Nested over the unset above for the same variable; the two are undone in reverse order.
    ScopedEnv set("VANTREL_FILTERS_DIR", std::string("/data/f"));
    EXPECT_EQ(utils::getFiltersPath(), "/data/f");
    EXPECT_EQ(utils::resolvePath("n", "VANTREL_NO_SUCH_VARIABLE_FOR_TEST", "/d"), "/d/n");
}

TEST(Paths, NamesWithPathElementsAreRefused) {
    // A slash anywhere is refused, and so are "." and ".." as whole names; names that merely begin
    // with dots pass below.
    for (const std::string name : {"a/b", "/abs", "dir/", "../up", ".", "..", "a/../b"}) {
        for (auto fn : {&utils::getConfigPath, &utils::getFiltersPath}) {
            try {
                fn(name);
                ADD_FAILURE() << "accepted " << name;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "File name contains path elements: " + name);
            }
        }
    }
    EXPECT_NO_THROW(utils::getConfigPath("..hidden"));
    EXPECT_NO_THROW(utils::getConfigPath(".hidden"));
}

}  // namespace
