#pragma once

#include <memory>
#include <string_view>

#include "core/store/components/global_store_client.h"
#include "core/store/components/testing/manual_retry_clock.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::store::components::testing {

// A fixture with a scripted global store on 127.0.0.1 and a client of it on a manual retry
// clock. The client starts with the identity node-1 at 10.0.0.5, gRPC port 7000, P2P port 7001,
// and has made no call (its channel is not ready).
class ScriptedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = marrowgate::testing::ScriptedServer::start_global_store();
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    client_ = std::make_unique<GlobalStoreClient>(
        GlobalStoreClient::Options{.global_store_addr = server_->address()}, clock_);
    client_->set_registration_identity("node-1", "10.0.0.5", 7000, 7001);
  }

  // The request of the index-th recorded call of `method`.
  template <typename Request>
  Request sent(std::string_view method, size_t index = 0) {
    return server_->calls(method).at(index).template request_as<Request>();
  }
  // Scripts one answer of `method`: `response` with its `status` set.
  template <typename Response>
  void answer(std::string_view method, int status, Response response = Response()) {
    response.set_status(static_cast<global_store::v1::Status>(status));
    server_->script(method, marrowgate::testing::ScriptedAnswer::ok(response));
  }

  std::shared_ptr<ManualRetryClock> clock_ = std::make_shared<ManualRetryClock>();
  std::unique_ptr<marrowgate::testing::ScriptedServer> server_;
  std::unique_ptr<GlobalStoreClient> client_;
};

}  // namespace marrowgate::store::components::testing
