#pragma once

#include <string>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::wire::testing {

// Parses a message from text format, failing the test on a parse error.
template <typename T>
T parse_text(const std::string& text) {
  T message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

}  // namespace marrowgate::daemon::wire::testing
