/*
 * Encodes a message into a string sized in advance, and treats a write that does not fill it
 * exactly as an error.
 */
#include "marrowgate/rules/deterministic.h"

#include <climits>
#include <cstdint>

#include "absl/status/status.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/message_lite.h"

namespace marrowgate::rules {

absl::StatusOr<std::string> serialize_deterministically(
    const google::protobuf::MessageLite& message) {
  // Also caches the nested sizes that SerializeWithCachedSizes reads, so the message must not
  // change between the two calls.
  const size_t size = message.ByteSizeLong();
  // ArrayOutputStream takes its size as an int; a larger value would not survive the cast.
  if (size > static_cast<size_t>(INT_MAX)) {
    return absl::InternalError("failed to serialize protobuf deterministically");
  }
  std::string out(size, '\0');
  {
    google::protobuf::io::ArrayOutputStream array(out.data(), static_cast<int>(size));
    google::protobuf::io::CodedOutputStream coded(&array);
    coded.SetSerializationDeterministic(true);
    message.SerializeWithCachedSizes(&coded);
    if (coded.HadError() || static_cast<size_t>(coded.ByteCount()) != size) {
      return absl::InternalError("failed to serialize protobuf deterministically");
    }
  }
  return out;
}

}  // namespace marrowgate::rules
