#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zandel {
namespace {

TEST(ErrorTest, SentinelsAndCodesSurviveWrapping) {
  const Error sentinel = Error::sentinel("fixed");
  Error wrapped = wrapError("outer", wrapError("inner", sentinel));
  EXPECT_TRUE(wrapped.is(sentinel));
  EXPECT_FALSE(wrapped.is(Error::sentinel("fixed")));  // same text, other identity
  EXPECT_EQ(wrapped.message(), "outer: inner: fixed");
  EXPECT_FALSE(wrapped.code());

  Error full = wrapError("writing a.txt", systemError("write", ENOSPC));
  EXPECT_TRUE(full.is(std::errc::no_space_on_device));
  EXPECT_FALSE(full.is(std::errc::cross_device_link));
  EXPECT_EQ(full.code().value(), ENOSPC);
  // The nearest code wins when several errors in the chain carry one.
  Error relabelled = withCause("moving", systemError("rename", EXDEV))
                         .withCode(std::make_error_code(std::errc::permission_denied));
  EXPECT_TRUE(relabelled.is(std::errc::permission_denied));
}

// A finer sentinel defined before the broader one it refers to (as namespace-scope sentinels
// of different files may be) still counts as it, however deeply wrapped; not the other way.
extern const Error finer;
extern const Error broader;
const Error finer = Error::sentinel("finer", broader);
const Error broader = Error::sentinel("broader");

TEST(ErrorTest, FinerSentinelsCountAsTheirBroaderOne) {
  Error wrapped = wrapError("outer", withCause("inner", finer));
  EXPECT_TRUE(wrapped.is(finer));
  EXPECT_TRUE(wrapped.is(broader));
  EXPECT_EQ(wrapped.message(), "outer: inner");
  EXPECT_FALSE(wrapError("outer", broader).is(finer));
  EXPECT_FALSE(Error::sentinel("other", broader).is(finer));
}

}  // namespace
}  // namespace zandel
