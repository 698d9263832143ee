/*
 * Checks how failure text and status codes are stored and read back. Tests share one stored
 * message, and reading it empties it, so a test drains it with last_error() before it records and
 * compares. A failure leaves its code in the status record and its text in that message.
 */
#include <gtest/gtest.h>

#include <string>

#include "helpers/build_twice.h"
#include "nxdsp/status.h"

namespace status_test {

using nxdsp_test::last_error;

namespace {

TEST(LastError, OneBufferSecondMessageMarkedReadingEmpties) {
  last_error();
  EXPECT_EQ(last_error(), "");
  nxdsp_last_error_record("first %d", 1);
  EXPECT_EQ(last_error(), "first 1");
  EXPECT_EQ(last_error(), "");

  nxdsp_last_error_record("first");
  nxdsp_last_error_record("second");
  nxdsp_last_error_record("third");
  EXPECT_EQ(last_error(), "*third");

  const std::string longer(400, 'a');
  nxdsp_last_error_record("%s", longer.c_str());
  EXPECT_EQ(last_error(), std::string(255, 'a'));
  // The mark takes one of the 255 places, so 254 letters of the long text remain.
  nxdsp_last_error_record("x");
  nxdsp_last_error_record("%s", longer.c_str());
  EXPECT_EQ(last_error(), "*" + std::string(254, 'a'));

  // A short caller buffer takes what fits and the text is gone all the same.
  nxdsp_last_error_record("abcdef");
  // Four bytes hold three characters and the terminator, so the call returns 3.
  char small[4];
  EXPECT_EQ(nxdsp_get_error_message(nullptr, small, sizeof small), 3);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ(nxdsp_get_error_message(nullptr, nullptr, 10), 0);
}

TEST(StatusRecord, FailStoresCodeAndText) {
  nxdsp_status status;
  status.code = 77;
  status.reserved[1] = &status;
  nxdsp_status_init(&status);
  EXPECT_EQ(nxdsp_status_code(&status), 0u);
  EXPECT_EQ(status.reserved[1], nullptr);
  last_error();
  nxdsp_status_fail(&status, NXDSP_BLOCK_SIZE_ERROR, "%s:%d", "file.cpp", 12);
  EXPECT_EQ(nxdsp_status_code(&status), static_cast<uint32_t>(NXDSP_BLOCK_SIZE_ERROR));
  EXPECT_EQ(last_error(), "file.cpp:12");
  NXDSP_FAIL(&status, NXDSP_ERROR);
  EXPECT_EQ(status.code, static_cast<uint32_t>(NXDSP_ERROR));
  // rfind with position 0 tests for a prefix, so the source line that follows the colon is not
  // pinned.
  EXPECT_EQ(last_error().rfind("status_test.cpp:", 0), 0u);
}

TEST(SourceBasename, TakesThePartAfterTheLastSeparator) {
  EXPECT_STREQ(nxdsp_source_basename("/a/b/c.cpp"), "c.cpp");
  EXPECT_STREQ(nxdsp_source_basename("a\\b\\c.cpp"), "c.cpp");
  EXPECT_STREQ(nxdsp_source_basename("a/b\\c.cpp"), "c.cpp");
  EXPECT_STREQ(nxdsp_source_basename("c.cpp"), "c.cpp");
  EXPECT_STREQ(nxdsp_source_basename("dir/"), "");
}

}  // namespace

}  // namespace status_test
