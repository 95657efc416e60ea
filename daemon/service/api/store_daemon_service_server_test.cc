// The generated skeleton and stub served and called in process, over loopback TCP: what a method
// answers when nothing overrides it or when its handler throws, that calls are routed by their
// exact paths, and that the peer channel carries messages past gRPC's default 4 MiB limit.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "absl/strings/str_cat.h"
#include "daemon/service/targets/materialization_target_storage_utils.h"
#include "grpcpp/client_context.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/generic/generic_stub.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "grpcpp/support/byte_buffer.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

namespace marrowgate::daemon::v2 {
namespace {

using materialization_target_storage::make_peer_daemon_channel;

// Overrides a few methods; everything else keeps the skeleton's default.
class TestServicer final : public StoreDaemonService::Service {
 public:
  // Echoes the request's bytes, so one call can show both that the server still answers and that a
  // large payload survives the trip in each direction.
  grpc::Status CreateBinding(grpc::ServerContext*, const CreateBindingRequest* request,
                             CreateBindingResponse* response) override {
    response->set_target_index_bytes(request->target_index_bytes());
    return grpc::Status::OK;
  }
  grpc::Status CloseOwnedBinding(grpc::ServerContext*, const CloseOwnedBindingRequest* request,
                                 CloseOwnedBindingResponse*) override {
    // A binding_id of "std" raises a std::exception and every other value raises an int, so the
    // two kinds of throw can be compared through one method.
    if (request->binding_id() == "std") throw std::runtime_error("boom");
    throw 7;  // not a std::exception
  }
  // Takes the same request type as StartPublishTargetReplica below. The fixed reply "sync" tells a
  // caller which of the two handlers ran.
  grpc::Status PublishTargetReplica(grpc::ServerContext*, const PublishTargetReplicaRequest*,
                                    PublishTargetReplicaResponse* response) override {
    response->set_replica_id("sync");
    return grpc::Status::OK;
  }
  grpc::Status StartPublishTargetReplica(grpc::ServerContext*, const PublishTargetReplicaRequest*,
                                         StartPublishTargetReplicaResponse* response) override {
    response->mutable_operation()->set_operation_id("async");
    return grpc::Status::OK;
  }
  // Fills its response and still fails: the client must see the status alone.
  grpc::Status WaitPersistenceStatus(grpc::ServerContext*, const WaitPersistenceStatusRequest*,
                                     WaitPersistenceStatusResponse* response) override {
    response->mutable_status()->set_task_id("dropped");
    return grpc::Status(grpc::StatusCode::ABORTED, "reached WaitPersistenceStatus");
  }
  grpc::Status ExecutePlan(grpc::ServerContext*, const ExecutePlanRequest*,
                           ExecutePlanResponse*) override {
    // Counted on entry, so a count of 0 after a call means the server refused it before the
    // handler.
    ++execute_plan_calls;
    // ABORTED with a text of its own cannot be mistaken for the UNIMPLEMENTED of a default method
    // or the INTERNAL of a request that does not parse.
    return grpc::Status(grpc::StatusCode::ABORTED, "reached ExecutePlan");
  }
  grpc::Status GetServerConfig(grpc::ServerContext*, const GetServerConfigRequest*,
                               GetServerConfigResponse*) override {
    return grpc::Status(grpc::StatusCode::ABORTED, "reached GetServerConfig");
  }

  // Atomic because gRPC runs the handler on a server thread while the test thread resets and reads
  // the count.
  std::atomic<int> execute_plan_calls{0};
};

// Overrides the two streaming methods: each throws when its request asks it to.
class StreamingServicer final : public StoreDaemonService::Service {
 public:
  grpc::Status FeedRegisterArtifactStream(
      grpc::ServerContext*, grpc::ServerReader<FeedRegisterArtifactStreamRequest>* reader,
      FeedRegisterArtifactStreamResponse*) override {
    FeedRegisterArtifactStreamRequest request;
    // Read returns false once the client has ended its side, so a stream without a "throw" message
    // is consumed to its end and answered OK.
    while (reader->Read(&request)) {
      if (request.registration_id() == "throw") throw std::runtime_error("boom");
    }
    return grpc::Status::OK;
  }
  grpc::Status ImportArtifactFromPathStream(
      grpc::ServerContext*, const ImportArtifactFromPathRequest* request,
      grpc::ServerWriter<ImportArtifactFromPathStreamEvent>* writer) override {
    // Incremented before the event is written and before the throw, so a failing import still
    // counts as one that reached the handler.
    ++import_calls;
    ImportArtifactFromPathStreamEvent event;
    event.set_seq(1);
    // Written before the path is looked at: a throwing import therefore gives the client one event
    // and then the error status, not the status alone.
    writer->Write(event);
    if (request->path() == "throw") throw 7;  // after an event went out
    return grpc::Status::OK;
  }

  std::atomic<int> import_calls{0};
};

// Runs a real server on a loopback port for each test, with a channel and stub connected to it.
// SetUp gets the service to register from the virtual service(), so a derived fixture can serve
// another one without repeating the setup. Tests call through stub_, or through call_path and
// stream_path when the exact path or the number of messages matters.
class StoreDaemonServerTest : public testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, so tests running in parallel do not collide.
    // BuildAndStart writes the choice into port_, and address() is meaningless before that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // As the daemon's own server: requests up to the peer channel's limit are accepted.
    builder.SetMaxReceiveMessageSize(materialization_target_storage::kPeerChannelMaxMessageBytes);
    // The virtual call works because SetUp runs after construction: a derived fixture's override
    // is in place and the servicer it returns already exists. From the base constructor it would
    // reach the base version.
    builder.RegisterService(service());
    server_ = builder.BuildAndStart();
    // A fatal failure here makes gtest skip the test body but still run TearDown, which is why
    // TearDown checks server_ for null.
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(port_, 0);
    channel_ = make_peer_daemon_channel(address(), nullptr);
    stub_ = StoreDaemonService::NewStub(channel_);
  }
  void TearDown() override {
    // Waits for handlers in flight to finish. It has to happen here and not in the server's
    // destructor, because a derived fixture's servicer is destroyed before the members of this
    // base class, server_ included.
    if (server_ != nullptr) server_->Shutdown();
  }

  virtual grpc::Service* service() { return &servicer_; }

  std::string address() const { return absl::StrCat("127.0.0.1:", port_); }

  // Calls must not hang when something is wrong; the deadline is a guard, not a measurement.
  static void set_deadline(grpc::ClientContext* context) {
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  }

  // A unary call by literal path with the given request bytes, as any client could make it.
  grpc::Status call_path(const std::string& path, const std::string& payload = "") {
    // The generic stub takes any path and raw bytes, so it can send misspelt methods and malformed
    // requests that the generated stub has no way to express.
    grpc::GenericStub generic(channel_);
    grpc::ClientContext context;
    set_deadline(&context);
    grpc::CompletionQueue cq;
    grpc::ByteBuffer request;
    grpc::Slice slice(payload);
    // A buffer made of one empty slice is still one message, of zero bytes. With the default
    // payload the server thus receives an empty request, not a missing one.
    request = grpc::ByteBuffer(&slice, 1);
    // Prepare only creates the call; nothing is sent until StartCall.
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> call =
        generic.PrepareUnaryCall(&context, path, request, &cq);
    call->StartCall();
    grpc::ByteBuffer response;
    grpc::Status status;
    call->Finish(&response, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    // Finish is the one operation queued, so a single Next waits for the whole call. The context's
    // deadline bounds that wait.
    EXPECT_TRUE(cq.Next(&tag, &ok));
    // gRPC requires a completion queue to be shut down and drained before it is destroyed. The
    // empty loop runs until Next reports that nothing is left.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    return status;
  }

  // A call by literal path that writes `payload` as its one message, or no message at all, then
  // ends its side; returns the status and, in `messages`, how many messages came back.
  grpc::Status stream_path(const std::string& path, const std::optional<std::string>& payload,
                           int* messages) {
    grpc::GenericStub generic(channel_);
    grpc::ClientContext context;
    set_deadline(&context);
    grpc::CompletionQueue cq;
    // Opened as a bidirectional stream whatever the method's real kind is. That leaves the client
    // free to send no message to a unary method, and to count the replies of a streaming one.
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call =
        generic.PrepareCall(&context, path, &cq);
    void* tag = nullptr;
    bool ok = false;
    // Waits for the one operation outstanding and checks that it is the expected one by its tag.
    // The returned ok is not asserted, since false is a normal result: a read at the end of the
    // stream, or a write to a call the server has already ended.
    auto step = [&](int id) {
      EXPECT_TRUE(cq.Next(&tag, &ok));
      EXPECT_EQ(tag, reinterpret_cast<void*>(id));
      return ok;
    };
    call->StartCall(reinterpret_cast<void*>(1));
    step(1);
    // An absent payload skips the write altogether, while an empty string is written as a
    // zero-byte message. The server answers these two differently.
    if (payload.has_value()) {
      grpc::Slice slice(*payload);
      grpc::ByteBuffer request(&slice, 1);
      call->Write(request, reinterpret_cast<void*>(2));
      step(2);
    }
    call->WritesDone(reinterpret_cast<void*>(3));
    step(3);
    *messages = 0;
    // Reads until one fails, which marks the end of the replies. With one event and then an error,
    // the first read succeeds, the second fails and the count is 1; the error itself comes from
    // Finish.
    for (;;) {
      grpc::ByteBuffer response;
      call->Read(&response, reinterpret_cast<void*>(4));
      if (!step(4)) break;
      ++*messages;
    }
    grpc::Status status;
    call->Finish(&status, reinterpret_cast<void*>(5));
    step(5);
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    return status;
  }

  // Declared before server_, so it is destroyed after it and the server never holds a dangling
  // pointer to its service.
  TestServicer servicer_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<StoreDaemonService::Stub> stub_;
};

TEST_F(StoreDaemonServerTest, MethodWithoutOverrideAnswersUnimplementedWithEmptyMessage) {
  grpc::ClientContext context;
  set_deadline(&context);
  ClearMemRequest request;
  ClearMemResponse response;
  const grpc::Status status = stub_->ClearMem(&context, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "");
  EXPECT_EQ(status.error_details(), "");

  // The client-streaming method with no override ends the same way, whatever the client wrote.
  grpc::ClientContext feed_context;
  set_deadline(&feed_context);
  FeedRegisterArtifactStreamResponse feed_response;
  std::unique_ptr<grpc::ClientWriter<FeedRegisterArtifactStreamRequest>> writer =
      stub_->FeedRegisterArtifactStream(&feed_context, &feed_response);
  FeedRegisterArtifactStreamRequest feed;
  feed.set_registration_id("r");
  // The results of the write and of WritesDone are ignored because the server may end the call
  // before either gets through. The status from Finish is what decides.
  writer->Write(feed);
  writer->WritesDone();
  EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(StoreDaemonServerTest, ThrowingHandlerAnswersUnknownAndServerKeepsServing) {
  for (const char* binding_id : {"std", "int"}) {
    SCOPED_TRACE(binding_id);
    grpc::ClientContext context;
    set_deadline(&context);
    CloseOwnedBindingRequest request;
    request.set_binding_id(binding_id);
    CloseOwnedBindingResponse response;
    const grpc::Status status = stub_->CloseOwnedBinding(&context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    // The same fixed text for both throws: the "boom" of the runtime_error does not reach the
    // client.
    EXPECT_EQ(status.error_message(), "Unexpected error in RPC handling");
  }
  // The same server and channel as the two throwing calls, so an answer here shows that neither
  // exception took the server down.
  grpc::ClientContext context;
  set_deadline(&context);
  CreateBindingRequest request;
  request.set_target_index_bytes("still serving");
  CreateBindingResponse response;
  ASSERT_TRUE(stub_->CreateBinding(&context, request, &response).ok());
  EXPECT_EQ(response.target_index_bytes(), "still serving");
}

TEST_F(StoreDaemonServerTest, CallsAreRoutedByTheirExactPath) {
  struct Case {
    std::string path;
    std::string payload;
    grpc::StatusCode want;
    std::string message;
  };
  const std::string prefix = "/marrowgate.daemon.v2.StoreDaemonService/";
  // The last three paths differ from a registered one by a trailing slash, the case of one letter,
  // and a dot in place of the second slash. A looser match would reach the handler and come back
  // ABORTED, as the exact path does in the third row.
  const Case cases[] = {
      {prefix + "ExecutePlan", "", grpc::StatusCode::ABORTED, "reached ExecutePlan"},
      {prefix + "GetServerConfig", "", grpc::StatusCode::ABORTED, "reached GetServerConfig"},
      {prefix + "WaitPersistenceStatus", "", grpc::StatusCode::ABORTED,
       "reached WaitPersistenceStatus"},
      {prefix + "ClearMem", "", grpc::StatusCode::UNIMPLEMENTED, ""},
      // A request that does not parse never reaches the servicer.
      {prefix + "ExecutePlan", "\xff\xff", grpc::StatusCode::INTERNAL, ""},
      // Not registered: unknown paths are refused by the server itself.
      {prefix + "WaitPersistenceStatus/", "", grpc::StatusCode::UNIMPLEMENTED, ""},
      {prefix + "waitPersistenceStatus", "", grpc::StatusCode::UNIMPLEMENTED, ""},
      {"/marrowgate.daemon.v2.StoreDaemonService.WaitPersistenceStatus", "",
       grpc::StatusCode::UNIMPLEMENTED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const grpc::Status status = call_path(c.path, c.payload);
    EXPECT_EQ(status.error_code(), c.want);
    // The text that goes with INTERNAL comes from the parsing layer, so only its code is compared.
    if (c.want != grpc::StatusCode::INTERNAL) {
      EXPECT_EQ(status.error_message(), c.message);
    }
  }
}

// A unary call with no message at all is refused before the servicer; an empty message is a
// request with every field at its default and reaches it, a message that does not parse does not.
TEST_F(StoreDaemonServerTest, AUnaryCallNeedsExactlyOneParsableMessage) {
  const std::string path = "/marrowgate.daemon.v2.StoreDaemonService/ExecutePlan";
  struct Case {
    const char* name;
    std::optional<std::string> payload;
    grpc::StatusCode want;
    const char* message;  // null: not checked (protobuf's text)
    // How often the handler must have been entered, which separates a refusal by the server from
    // an error returned by the handler.
    int servicer_calls;
  };
  const Case cases[] = {
      {"no_message", std::nullopt, grpc::StatusCode::INTERNAL,
       "Couldn't initialize byte buffer reader", 0},
      {"zero_bytes", std::string(), grpc::StatusCode::ABORTED, "reached ExecutePlan", 1},
      {"unparsable", std::string("\xff\xff"), grpc::StatusCode::INTERNAL, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The servicer is shared by all rows, so the count starts again at zero for each.
    servicer_.execute_plan_calls = 0;
    int messages = -1;
    const grpc::Status status = stream_path(path, c.payload, &messages);
    EXPECT_EQ(status.error_code(), c.want);
    if (c.message != nullptr) {
      EXPECT_EQ(status.error_message(), c.message);
    }
    // Zero in every row, even where the handler ran, because a unary call that fails sends its
    // status without a response message.
    EXPECT_EQ(messages, 0);
    EXPECT_EQ(servicer_.execute_plan_calls.load(), c.servicer_calls);
  }
}

// Serves StreamingServicer in place of the base fixture's servicer, which is still constructed but
// not registered.
class StoreDaemonStreamingTest : public StoreDaemonServerTest {
 protected:
  grpc::Service* service() override { return &streaming_; }
  StreamingServicer streaming_;
};

// An import request that does not parse never reaches the operation and no event goes out; an
// exception escaping either streaming operation is UNKNOWN, and the server serves on.
TEST_F(StoreDaemonStreamingTest, StreamingCallsRefuseBadRequestsAndThrowingOperations) {
  const std::string prefix = "/marrowgate.daemon.v2.StoreDaemonService/";
  // Generic, so that one helper serializes both the import and the feed requests into the raw
  // bytes stream_path sends.
  auto bytes = [](const auto& message) { return message.SerializeAsString(); };
  ImportArtifactFromPathRequest throwing_import;
  throwing_import.set_path("throw");
  ImportArtifactFromPathRequest import;
  import.set_path("/models/a");
  FeedRegisterArtifactStreamRequest throwing_feed;
  throwing_feed.set_registration_id("throw");
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> payload;
    grpc::StatusCode want;
    const char* message;  // null: not checked (protobuf's text)
    // The handler entries and the events expected. The counter belongs to the import method alone,
    // so the feed row expects 0 although its handler runs.
    int import_calls, messages;
  };
  // The order matters: the plain import comes last, and its OK with one event shows that the
  // server outlived the exceptions of the rows before it.
  const Case cases[] = {
      {"import_unparsable", "ImportArtifactFromPathStream", std::string("\xff\xff"),
       grpc::StatusCode::INTERNAL, nullptr, 0, 0},
      {"import_throws", "ImportArtifactFromPathStream", bytes(throwing_import),
       grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling", 1, 1},
      {"feed_throws", "FeedRegisterArtifactStream", bytes(throwing_feed), grpc::StatusCode::UNKNOWN,
       "Unexpected error in RPC handling", 0, 0},
      {"import_serves_on", "ImportArtifactFromPathStream", bytes(import), grpc::StatusCode::OK, "",
       1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    streaming_.import_calls = 0;
    int messages = -1;
    const grpc::Status status = stream_path(prefix + c.method, c.payload, &messages);
    EXPECT_EQ(status.error_code(), c.want);
    if (c.message != nullptr) {
      EXPECT_EQ(status.error_message(), c.message);
    }
    EXPECT_EQ(streaming_.import_calls.load(), c.import_calls);
    EXPECT_EQ(messages, c.messages);
  }
}

TEST_F(StoreDaemonServerTest, FailedCallCarriesNoResponseMessage) {
  grpc::ClientContext context;
  set_deadline(&context);
  WaitPersistenceStatusResponse response;
  const grpc::Status status =
      stub_->WaitPersistenceStatus(&context, WaitPersistenceStatusRequest(), &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  // The handler did set a status with task_id "dropped" before failing, so an unset field here
  // shows that its response was discarded and not sent along with the error.
  EXPECT_FALSE(response.has_status());
}

TEST_F(StoreDaemonServerTest, SharedRequestMessageReachesEachMethodByPath) {
  PublishTargetReplicaRequest request;
  // Neither handler reads the request, so the differing replies can come only from the path each
  // stub method calls.
  request.set_binding_current_value_publication_token("token");
  grpc::ClientContext sync_context;
  set_deadline(&sync_context);
  PublishTargetReplicaResponse sync_response;
  ASSERT_TRUE(stub_->PublishTargetReplica(&sync_context, request, &sync_response).ok());
  EXPECT_EQ(sync_response.replica_id(), "sync");

  grpc::ClientContext async_context;
  set_deadline(&async_context);
  StartPublishTargetReplicaResponse async_response;
  ASSERT_TRUE(stub_->StartPublishTargetReplica(&async_context, request, &async_response).ok());
  EXPECT_EQ(async_response.operation().operation_id(), "async");
}

TEST_F(StoreDaemonServerTest, PeerChannelCarriesMessagesOverFourMebibytes) {
  // 5 MiB is 5242880 bytes, above the default receive limit of 4194304. The handler echoes it, so
  // the request and the reply are both over that limit.
  const std::string payload(5 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    std::shared_ptr<grpc::Channel> channel;
    grpc::StatusCode want;
  };
  // Both channels call the same server, whose own receive limit was raised in SetUp. The request
  // gets through either way, and the rows differ in whether the client accepts the reply.
  const Case cases[] = {
      {"peer channel", make_peer_daemon_channel(address(), grpc::InsecureChannelCredentials()),
       grpc::StatusCode::OK},
      // A default channel refuses the 5 MiB reply: the limits are what makes the difference.
      {"default channel", grpc::CreateChannel(address(), grpc::InsecureChannelCredentials()),
       grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<StoreDaemonService::Stub> stub = StoreDaemonService::NewStub(c.channel);
    grpc::ClientContext context;
    set_deadline(&context);
    CreateBindingRequest request;
    request.set_target_index_bytes(payload);
    CreateBindingResponse response;
    const grpc::Status status = stub->CreateBinding(&context, request, &response);
    EXPECT_EQ(status.error_code(), c.want) << status.error_message();
    // The payload is compared only on success; after RESOURCE_EXHAUSTED there is no reply to
    // compare.
    if (c.want == grpc::StatusCode::OK) {
      EXPECT_EQ(response.target_index_bytes(), payload);
    }
  }
}

}  // namespace
}  // namespace marrowgate::daemon::v2
