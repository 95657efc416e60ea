#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace marrowgate::rules {

// The bytes that are signed or compared: fields in number order, map entries sorted by key,
// explicit-presence fields whenever set, unknown fields kept from parsing last. Equal messages give
// equal bytes whatever the order in which their maps were filled.
// Errors: Internal "failed to serialize protobuf deterministically" (a message of 2 GiB or more,
// or a write that fell short).
absl::StatusOr<std::string> serialize_deterministically(
    const google::protobuf::MessageLite& message);

}  // namespace marrowgate::rules
