// Wire facts of the daemon API schema that clients in other languages rely on: explicit presence
// of optional fields, the two-byte tags of the high-numbered fields, and the refusal of reserved
// field names by the JSON parser.

#include <string>

#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/json_util.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

namespace v2 = ::marrowgate::daemon::v2;

TEST(StoreDaemonWireTest, HighNumberedFieldsUseTwoByteTags) {
  v2::MaterializeReplicaResponse response;
  response.set_view_data_hash("h");
  EXPECT_EQ(response.SerializeAsString(), std::string("\xD2\x3E\x01h", 4));

  v2::MaterializeReplicaRequest request;
  request.set_placement(v2::TRANSFORM_PLACEMENT_CLIENT);
  EXPECT_EQ(request.SerializeAsString(), std::string("\xD8\x3E\x02", 3));
}

TEST(StoreDaemonWireTest, OptionalFieldsKeepPresenceAtZero) {
  v2::MaterializeIntoTargetRequest request;
  request.set_operation_id("");
  const std::string wire = request.SerializeAsString();
  EXPECT_EQ(wire, std::string("\x52\x00", 2));  // field 10, length 0
  v2::MaterializeIntoTargetRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_TRUE(parsed.has_operation_id());

  v2::SourcePolicy policy;
  policy.set_allow_p2p(false);
  EXPECT_EQ(policy.SerializeAsString(), std::string("\x10\x00", 2));
  EXPECT_EQ(v2::SourcePolicy().SerializeAsString(), "");

  // The plain ttl_ms of a touch request has no presence: zero is absent.
  v2::BatchTouchTtlRequest touch;
  touch.set_ttl_ms(0);
  EXPECT_EQ(touch.SerializeAsString(), "");
  v2::BatchPutIfAbsentFromRegionRequest put;
  put.set_ttl_ms(0);
  EXPECT_EQ(put.SerializeAsString(), std::string("\x18\x00", 2));
}

TEST(StoreDaemonWireTest, JsonParserRefusesReservedNames) {
  struct Case {
    const char* name;
    const char* json;
  };
  const Case cases[] = {
      {"replica_request_view_id", R"({"viewId": "v"})"},
      {"replica_request_disk_path", R"({"disk_path": "/x"})"},
      {"replica_request_preference", R"({"preference": 1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::MaterializeReplicaRequest request;
    EXPECT_FALSE(google::protobuf::util::JsonStringToMessage(c.json, &request).ok());
  }
  // The text format, by contrast, skips a reserved name silently.
  v2::MaterializeReplicaRequest text_request;
  EXPECT_TRUE(
      google::protobuf::TextFormat::ParseFromString(R"(view_id: "v" pid: 3)", &text_request));
  EXPECT_EQ(text_request.pid(), 3);

  v2::GetServerConfigResponse config;
  EXPECT_FALSE(google::protobuf::util::JsonStringToMessage(R"({"chunk_size": 4})", &config).ok());
  EXPECT_TRUE(
      google::protobuf::util::JsonStringToMessage(R"({"txSliceBytes": "4"})", &config).ok());
  EXPECT_EQ(config.tx_slice_bytes(), 4u);
}

TEST(StoreDaemonWireTest, ReasonBucketsSerializeSortedWhenDeterministic) {
  v2::SourceBoundPlanDiagnostics diagnostics;
  (*diagnostics.mutable_planner_reject_reason_buckets())["z"] = 1;
  (*diagnostics.mutable_planner_reject_reason_buckets())["a"] = 2;
  std::string wire;
  {
    google::protobuf::io::StringOutputStream out(&wire);
    google::protobuf::io::CodedOutputStream coded(&out);
    coded.SetSerializationDeterministic(true);
    ASSERT_TRUE(diagnostics.SerializeToCodedStream(&coded));
  }
  EXPECT_LT(wire.find('a'), wire.find('z'));
}

}  // namespace
}  // namespace marrowgate::daemon
