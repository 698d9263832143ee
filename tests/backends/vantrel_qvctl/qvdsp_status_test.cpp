// Runtime status texts, the error category and the runtime version check.
#include "vantrel_qvctl/QvdspStatus.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Checks the texts given for runtime status values, the std::error_code built from them and the
// parsing of version strings. The functions are called directly on literal values, with no handler
// or engine between.
TEST(QvdspStatus, TextsByFamily) {
    EXPECT_EQ(statusToString(0x7006), "Off-line");
    EXPECT_EQ(statusToString(0x7065), "Ready to commit");
    // In this family the low part is printed as a number, 0x1005 giving 5, while 0x70ff has no
    // text of its own.
    EXPECT_EQ(statusToString(0x1005), "nxdsp error 5");
    EXPECT_EQ(statusToString(0x1003), "nxdsp error 3");
    EXPECT_EQ(statusToString(0), "unknown");
    EXPECT_EQ(statusToString(0x2001), "unknown");
    EXPECT_EQ(statusToString(0x70ff), "Unknown error");
}

TEST(QvdspStatus, ErrorCodeCarriesTheCategory) {
    const std::error_code ec = make_error_code(0x7006);
    EXPECT_EQ(ec.value(), 0x7006);
    EXPECT_STREQ(ec.category().name(), "qvdsp_status");
    EXPECT_EQ(ec.message(), "Off-line");
    // Categories compare by address, so both codes must refer to one category object.
    EXPECT_EQ(make_error_code(0x7003).category(), ec.category());
    EXPECT_EQ(make_error_code(12345).message(), "Unknown error");
    try {
        throw make_error_code(0x7008);
    } catch (const std::error_code& caught) {
        EXPECT_EQ(caught.message(), "Not initialized");
    }
}

TEST(QvdspStatus, VersionCompatibility) {
    const std::vector<std::pair<std::string, bool>> table = {
        {"v7.6.0", true}, {"v7.6.99-rc1", true}, {"v7.6.3 built today", true},
        {"v8.6.0", false}, {"v7.16.0", false}, {"v7.5.9", false}, {"v07.06.1", true},
    };
    // Major and minor decide, compared as numbers: 07.06 passes, 7.16 does not.
    for (const auto& [text, ok] : table) {
        EXPECT_EQ(isRuntimeVersionCompatible(text), ok) << text;
    }
    for (const std::string bad : {"7.6.1", "v7.6", "", "version v7.6.1", "v7.x.1"}) {
        try {
            isRuntimeVersionCompatible(bad);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to regex parse version: '" + bad + "'");
        }
    }
    // 2147483648 is one above the largest 32-bit int, so conversion fails after the pattern
    // matched.
    EXPECT_THROW(isRuntimeVersionCompatible("v2147483648.6.0"), std::out_of_range);
    EXPECT_EQ(getVersionMajor(), 7);
    EXPECT_EQ(getVersionMinor(), 6);
}

}  // namespace
