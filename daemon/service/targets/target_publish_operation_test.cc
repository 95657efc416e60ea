// The pure pieces of the publish workflow: the operation reference of a publication, its
// attachment reference, and the statuses read from and written to the operation table.
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "daemon/service/targets/target_publish_service.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

namespace op = ::marrowgate::operation::v1;
using Record = TargetPublicationRegistry::Record;

// Leaves the owner and the operation id unset, so the tests see what is derived from the
// publication alone and add an owner where they need one.
Record publication() {
  Record r;
  r.publication_id = "pub-1";
  r.target_key = "key";
  r.selection.set_artifact_id("mi2:idx:data");
  return r;
}

// Pins the strings that validate_publish_operation compares against; changing one side alone would
// make the daemon refuse its own references.
TEST(PublishOperationRef, NamesThePublicationAndItsFencing) {
  const op::OperationRef plain = target_publication::make_publish_operation_ref(publication());
  EXPECT_EQ(plain.operation_id(), "publish-target:pub-1");
  EXPECT_EQ(plain.kind(), "publish_target_replica");
  EXPECT_EQ(plain.target_artifact_id(), "mi2:idx:data");
  EXPECT_EQ(plain.authority_scope_kind(), "workflow_owner");
  EXPECT_EQ(plain.authority_scope_id(), "pub-1");
  EXPECT_EQ(plain.attachment_kind(), "target_publication");
  EXPECT_EQ(plain.recovery_class(), "ephemeral_process_local");
  // Without an owner there is no fencing context to digest, so the field stays empty.
  EXPECT_EQ(plain.fencing_digest(), "");

  Record fenced = publication();
  WorkflowOwner owner;
  owner.owner_id = "owner-1";
  owner.fencing = routed_authority::RoutedFencingContext{
      routed_authority::FencingPrincipalKind::kOperation, "op-7", 3};
  fenced.owner = owner;
  // The digest joins principal kind, principal id and epoch with colons: kOperation is 2, then
  // "op-7", then 3.
  EXPECT_EQ(target_publication::make_publish_operation_ref(fenced).fencing_digest(), "2:op-7:3");
  const v2::AuthorityAttachmentRef attachment =
      target_publication::make_publication_attachment_ref(fenced);
  // The authority is the owner while the attachment is the publication, so the two ids differ as
  // soon as an explicit owner is set.
  EXPECT_EQ(attachment.authority_ref().authority_id(), "owner-1");
  EXPECT_EQ(attachment.attachment_id(), "pub-1");
  EXPECT_EQ(attachment.fencing_context().principal_id(), "op-7");
  EXPECT_EQ(attachment.fencing_context().epoch(), 3u);
  // The wire kind of each native principal kind, in the reference and in its authority.
  const struct {
    routed_authority::FencingPrincipalKind native;
    v2::RoutedFencingPrincipalKind wire;
  } kinds[] = {
      {routed_authority::FencingPrincipalKind::kIssuerDaemon,
       v2::ROUTED_FENCING_PRINCIPAL_KIND_ISSUER_DAEMON},
      {routed_authority::FencingPrincipalKind::kOperation,
       v2::ROUTED_FENCING_PRINCIPAL_KIND_OPERATION},
      {routed_authority::FencingPrincipalKind::kInternalAuthority,
       v2::ROUTED_FENCING_PRINCIPAL_KIND_INTERNAL_AUTHORITY},
  };
  // Only the principal kind changes per round; the id and the epoch stay, which is why "op-7" is
  // still expected below.
  for (const auto& k : kinds) {
    SCOPED_TRACE(static_cast<int>(k.native));
    owner.fencing->principal_kind = k.native;
    // The record holds its own copy of the owner, so the changed one has to be assigned again.
    fenced.owner = owner;
    const v2::AuthorityAttachmentRef ref =
        target_publication::make_publication_attachment_ref(fenced);
    EXPECT_EQ(ref.fencing_context().principal_kind(), k.wire);
    EXPECT_EQ(ref.authority_ref().fencing_context().principal_kind(), k.wire);
    EXPECT_EQ(ref.authority_ref().fencing_context().principal_id(), "op-7");
  }
  // Without an owner the default one speaks: the publication itself.
  EXPECT_EQ(target_publication::make_publication_attachment_ref(publication())
                .authority_ref()
                .authority_id(),
            "pub-1");
}

// Codes are read when written wholly in lower case or wholly in upper case; the mixed
// "Unavailable" becomes Unknown. So does "ok", since a failed operation must not read as success.
// With no error at all the state decides: FAILED gives Unknown and CANCELLED gives Cancelled.
TEST(PublishOperationStatus, ReadsTheErrorCodeInOneCaseOnly) {
  struct Case {
    op::OperationState state;
    std::string code;  // empty: no error
    absl::StatusCode expected;
  };
  const std::vector<Case> cases = {
      {op::OPERATION_STATE_FAILED, "already_exists", absl::StatusCode::kAlreadyExists},
      {op::OPERATION_STATE_FAILED, "FAILED_PRECONDITION", absl::StatusCode::kFailedPrecondition},
      {op::OPERATION_STATE_FAILED, "Unavailable", absl::StatusCode::kUnknown},
      {op::OPERATION_STATE_FAILED, "ok", absl::StatusCode::kUnknown},
      {op::OPERATION_STATE_FAILED, "bogus", absl::StatusCode::kUnknown},
      {op::OPERATION_STATE_CANCELLED, "data_loss", absl::StatusCode::kDataLoss},
      {op::OPERATION_STATE_FAILED, "", absl::StatusCode::kUnknown},
      {op::OPERATION_STATE_CANCELLED, "", absl::StatusCode::kCancelled},
  };
  for (const Case& c : cases) {
    op::OperationStatus status;
    status.set_state(c.state);
    status.set_message("state message");
    // Calling mutable_error() would create the error even with empty fields, so the cases without
    // a code must not touch it.
    if (!c.code.empty()) {
      status.mutable_error()->set_status_code(c.code);
      status.mutable_error()->set_message("error message");
    }
    const absl::Status read = target_publication::operation_status_to_status(status);
    EXPECT_EQ(read.code(), c.expected) << c.code;
    // The error's own message wins over the state's, which is used only when there is no error.
    // This holds for unrecognised codes too: "bogus" loses its code but keeps "error message".
    EXPECT_EQ(read.message(), c.code.empty() ? "state message" : "error message") << c.code;
  }
}

// Covers both sides of the retry decision and the presence of error and result. An existing lease
// will not go away by asking again, while an unavailable service may come back.
TEST(PublishOperationStatus, WritesRetryableOnlyForPassingFailures) {
  const op::OperationStatus exists = target_publication::make_operation_status(
      op::OPERATION_STATE_FAILED, "another lease already exists for target",
      absl::AlreadyExistsError("another lease already exists for target"), nullptr);
  // Codes are written in upper case, one of the two spellings the reader accepts, so a written
  // status can be read back.
  EXPECT_EQ(exists.error().status_code(), "ALREADY_EXISTS");
  EXPECT_FALSE(exists.error().retryable());
  EXPECT_FALSE(exists.has_result());
  const op::OperationStatus down = target_publication::make_operation_status(
      op::OPERATION_STATE_FAILED, "down", absl::UnavailableError("down"), nullptr);
  EXPECT_EQ(down.error().status_code(), "UNAVAILABLE");
  EXPECT_TRUE(down.error().retryable());
  // Deliberately left empty: presence follows from passing a pointer, not from the content, so
  // has_result() is still true below.
  google::protobuf::Any result;
  const op::OperationStatus done = target_publication::make_operation_status(
      op::OPERATION_STATE_SUCCESS, "publish_target_replica completed", absl::OkStatus(), &result);
  EXPECT_FALSE(done.has_error());
  EXPECT_TRUE(done.has_result());
  EXPECT_EQ(done.message(), "publish_target_replica completed");
}

}  // namespace
}  // namespace marrowgate::daemon
