/*
 * Lets a test play either end of an RDMA read against a real communicator. install_devices has to
 * run before anything opens an RDMA context. As the source, a ScriptedSource accepts the
 * requester's connection, answers or refuses its connect request, and serves a read with hand-made
 * windows. As the requester, a RawPeer sends a read or a plan, then receives windows and
 * acknowledges them, or receives the failure. The receiving helpers record a mismatch and return a
 * zeroed or -1 result instead of stopping the test.
 */
#pragma once

// RDMA peers of the communicator's tests on the simulated verbs device: devices, configuration,
// a source daemon scripted by hand, and the read-plan messages a requester sends and a source
// answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/engine/testing/communicator_peers.h"
#include "core/communicator/misc/testing/fake_verbs.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/rdma_context.h"
#include "core/communicator/transport/rdma_transport.h"
#include "glog/logging.h"
#include "gtest/gtest.h"
#include "marrowgate/communicator/v1/communicator_config.pb.h"

namespace marrowgate::communicator::engine::testing {

using misc::testing::FakeVerbs;

inline constexpr uint64_t kKiB = 1024;

// Gives every named device the same single port, so the devices differ by name alone. endpoint_of
// looks for mlx5_0 and send_window writes that name, so tests that use them should list it here.
inline FakeVerbs& install_devices(const std::vector<std::string>& names) {
  FakeVerbs::PortSpec port;
  port.gids[1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  FakeVerbs& fake = FakeVerbs::install();
  std::vector<FakeVerbs::DeviceSpec> devices;
  for (const std::string& name : names) devices.push_back({name, {port}});
  fake.set_devices(std::move(devices));
  return fake;
}

// loopback_config fills the stager section, so a Node takes this configuration as it stands. The
// Node still sizes its pools from its own arguments: rdma_config(8) in a default Node gets a GPU
// pool of 4 * (4 + 2) = 24 slices. Pass the same buffers_per_flow to both.
inline marrowgate::communicator::v1::CommunicatorConfig rdma_config(int buffers_per_flow = 4) {
  auto config = loopback_config(2, buffers_per_flow);
  config.set_enable_rdma(true);
  config.mutable_rdma()->set_qp_count(1);
  config.mutable_rdma()->set_outstanding_wr(64);
  return config;
}

// A source daemon played by the test: a listener the requester connects to, RDMA devices of its
// own (the same simulated adapters) and source memory registered for remote reading.
class ScriptedSource {
 public:
  explicit ScriptedSource(uint64_t bytes) : memory_(bytes, false) {
    auto context = transport::RdmaContext::create({});
    CHECK(context.ok()) << context.status();
    rdma_ = std::move(*context);
    CHECK(!rdma_->devices().empty());
    // Seed 7 is fixed here, so a test checks what it read with first_mismatch and the same seed.
    fill_pattern(memory_.data(), bytes, 7);
    tensor_ = std::make_shared<transport::PartitionTensor>("src", memory_.ptr, bytes, 0,
                                                           rdma_->devices().front());
    rdma_->devices().front()->enqueue_registration(tensor_);
    // rkey() dereferences this registration without a test of its own, so a failed one has to stop
    // here.
    CHECK(tensor_->get_mr(*rdma_->devices().front()) != nullptr);
  }
  uint16_t port() const { return listener_.port(); }
  uint64_t address() const { return memory_.address(); }
  uint32_t rkey() const { return tensor_->get_mr(*rdma_->devices().front())->rkey; }

  // Ends the process rather than return null: the listener gives up after 30 seconds, and callers
  // use the result unchecked.
  std::unique_ptr<RawPeer> accept() {
    std::unique_ptr<RawPeer> peer = listener_.accept();
    CHECK(peer != nullptr) << "the requester never connected";
    return peer;
  }

  // Connects a transport of its own to the requester's connect request and answers it;
  // `before_answer` runs between the two (a test arms a fault of the requester's side there).
  void answer_connect(RawPeer& peer, const std::vector<uint8_t>& request,
                      const std::function<void()>& before_answer = nullptr) {
    // A failed ASSERT leaves only this function, not the calling test, and the requester then gets
    // no answer. The size is tested before the bytes are viewed as a payload.
    ASSERT_EQ(request.size(), sizeof(RdmaConnectPayload));
    const auto* asked = reinterpret_cast<const RdmaConnectPayload*>(request.data());
    // The transport is made on the adapter that the requester named for the source side.
    std::shared_ptr<transport::RdmaTransport> rdma =
        rdma_->create_transport(read_nic_name(asked->source_nic));
    ASSERT_NE(rdma, nullptr);
    // This side connects before its own details go out, so it is already set up when the requester
    // learns where to connect.
    ASSERT_EQ(rdma->connect(asked->info), 0);
    RdmaConnectPayload answer{};
    ASSERT_EQ(rdma->get_local_info(&answer.info), 0);
    // The names go back in the same roles, as whole fixed-size fields, so the answer names the
    // pair that was asked for.
    std::memcpy(answer.source_nic, asked->source_nic, kNicNameFieldSize);
    std::memcpy(answer.requester_nic, asked->requester_nic, kNicNameFieldSize);
    // Kept as a member because the connection has to live on after this function returns.
    transports_.push_back(std::move(rdma));
    if (before_answer) before_answer();
    peer.send(RDMA_CONNECT_RESPONSE, &answer, sizeof(answer));
  }

  // Sends back the two adapter names of the request, so the refusal names the pair it is for; no
  // transport is created.
  void refuse_connect(RawPeer& peer, const std::vector<uint8_t>& request) {
    const auto* asked = reinterpret_cast<const RdmaConnectPayload*>(request.data());
    RdmaConnectFailedPayload refused{};
    std::memcpy(refused.source_nic, asked->source_nic, kNicNameFieldSize);
    std::memcpy(refused.requester_nic, asked->requester_nic, kNicNameFieldSize);
    peer.send(RDMA_CONNECT_FAILED, &refused, sizeof(refused));
  }

  // One RDMA window of the read: segments {source offset, length} of this source's memory.
  void send_window(RawPeer& peer, const ReadRequestPayload& read, uint32_t window_seq, bool more,
                   bool ack, const std::vector<std::pair<uint64_t, uint32_t>>& segments) {
    // One buffer holds the head and then the segment array. It starts zeroed, so a field not set
    // below is sent as 0.
    std::vector<uint8_t> payload(read_response_ex_size(segments.size()));
    auto* head = reinterpret_cast<ReadResponseExHead*>(payload.data());
    std::memcpy(head->key, read.key, kKeyFieldSize);
    head->transport = 1;
    head->ack_required = ack ? 1 : 0;
    write_nic_name(head->nic_name, "mlx5_0");
    // Key, offset and request id are copied from the request, which ties the window to that read.
    head->offset = read.offset;
    head->request_id = read.request_id;
    head->segment_count = static_cast<uint32_t>(segments.size());
    head->window_seq = window_seq;
    head->stage_hint = static_cast<uint32_t>(segments.size());
    head->more = more ? 1 : 0;
    // Each segment carries its place twice: {4096, 512} becomes addr = address() + 4096, offset =
    // 4096 and length = 512.
    auto* out = reinterpret_cast<WindowSegment*>(payload.data() + sizeof(ReadResponseExHead));
    for (size_t i = 0; i < segments.size(); ++i) {
      // Segments past the end of this memory are never read: the requester refuses them first.
      out[i].addr = address() + segments[i].first;
      out[i].offset = segments[i].first;
      out[i].length = segments[i].second;
      // All segments share one key because the whole memory is a single registration.
      out[i].rkey = rkey();
    }
    peer.send(READ_RESPONSE_EX, payload.data(), static_cast<uint32_t>(payload.size()));
  }

 private:
  // Members are destroyed in reverse order: the transports go first, then the tensor and the RDMA
  // context, and this memory last. Keep it declared first so that it outlives what refers to it.
  Buffer memory_;
  Listener listener_;
  std::unique_ptr<transport::RdmaContext> rdma_;
  std::shared_ptr<transport::PartitionTensor> tensor_;
  std::vector<std::shared_ptr<transport::RdmaTransport>> transports_;
};

// A message of another size yields an all-zero request and one of another type a recorded failure;
// the test runs on in both cases.
inline ReadRequestPayload receive_read_request(RawPeer& peer) {
  auto [type, payload] = peer.receive();
  EXPECT_EQ(type, READ_REQUEST);
  ReadRequestPayload read{};
  if (payload.size() == sizeof(read)) std::memcpy(&read, payload.data(), sizeof(read));
  return read;
}

// Asks for `size` bytes of `key` from its start over RDMA, on any rail.
inline void send_rdma_read(RawPeer& peer, const std::string& key, uint64_t size,
                           uint64_t request_id) {
  // offset is not set below and stays 0, which is what starts the read at the beginning of the
  // tensor.
  ReadRequestPayload read{};
  write_key(read.key, key);
  read.transport = 1;
  read.req_rail = -1;
  read.size = size;
  read.request_id = request_id;
  peer.send(READ_REQUEST, &read, sizeof(read));
}

using PlanSlices = std::vector<std::tuple<std::string, uint64_t, uint64_t>>;  // key, offset, bytes

inline void send_read_plan(RawPeer& peer, uint64_t request_id, const PlanSlices& slices,
                           int16_t req_rail = -1) {
  std::vector<uint8_t> payload(read_plan_request_size(slices.size()));
  auto* head = reinterpret_cast<ReadPlanRequestHead*>(payload.data());
  head->transport = 1;
  head->req_rail = req_rail;
  head->request_id = request_id;
  head->slice_count = static_cast<uint32_t>(slices.size());
  auto* entries = reinterpret_cast<PlanSliceEntry*>(payload.data() + sizeof(*head));
  for (size_t i = 0; i < slices.size(); ++i) {
    write_key(entries[i].key, std::get<0>(slices[i]));
    // The index is the slice's position in the caller's list, so two slices are sent as 0 and 1.
    entries[i].slice_index = static_cast<uint32_t>(i);
    entries[i].offset = std::get<1>(slices[i]);
    entries[i].bytes = std::get<2>(slices[i]);
  }
  peer.send(READ_PLAN_REQUEST, payload.data(), static_cast<uint32_t>(payload.size()));
}

// One READ_PLAN_RESPONSE_EX as received.
struct PlanWindow {
  // Stays zero when the receive fails, so a loop that runs while head.more is set ends instead of
  // waiting for another window.
  ReadPlanResponseExHead head{};
  std::vector<PlanSegment> segments;
};

inline PlanWindow receive_plan_window(RawPeer& peer) {
  PlanWindow window;
  auto [type, payload] = peer.receive();
  EXPECT_EQ(type, READ_PLAN_RESPONSE_EX);
  // EXPECT does not return, so this test keeps a wrong or short message from being copied as a
  // head.
  if (type != READ_PLAN_RESPONSE_EX || payload.size() < sizeof(window.head)) return window;
  std::memcpy(&window.head, payload.data(), sizeof(window.head));
  EXPECT_EQ(payload.size(), read_plan_response_ex_size(window.head.segment_count));
  // Sized by the bytes that came, not by the count in the head, so the copy below stays inside the
  // payload even when the two disagree.
  window.segments.resize((payload.size() - sizeof(window.head)) / sizeof(PlanSegment));
  std::memcpy(window.segments.data(), payload.data() + sizeof(window.head),
              window.segments.size() * sizeof(PlanSegment));
  return window;
}

// The failure code of the next message, a READ_PLAN_FAILED of request `id`, or -1 when the next
// message is something else.
inline int32_t receive_plan_failed(RawPeer& peer, uint64_t id) {
  auto [type, payload] = peer.receive();
  EXPECT_EQ(type, READ_PLAN_FAILED);
  if (type != READ_PLAN_FAILED || payload.size() != sizeof(ReadPlanFailedPayload)) return -1;
  const auto* failed = reinterpret_cast<const ReadPlanFailedPayload*>(payload.data());
  // A wrong id is recorded as a failure, but the status is still returned.
  EXPECT_EQ(failed->request_id, id);
  return failed->status;
}

// Confirms the whole window by repeating its id, sequence number and segment count. final is the
// reverse of more: for two windows with more 1 and then 0, it is 0 and then 1.
inline void acknowledge_plan_window(RawPeer& peer, const PlanWindow& window) {
  RdmaReadPlanDoneExPayload done{};
  done.request_id = window.head.request_id;
  done.segment_count = window.head.segment_count;
  done.window_seq = window.head.window_seq;
  done.final = window.head.more == 0 ? 1 : 0;
  peer.send(RDMA_READ_PLAN_DONE_EX, &done, sizeof(done));
}

// A host key that the source's device choice (a hash of the key over its devices) puts on
// device `index` of `count`.
inline std::string host_key_on_device(size_t index, size_t count) {
  // Draws random keys until one hashes to the wanted device, about count tries on average. index
  // must be below count, or the loop never ends.
  while (true) {
    std::string key = testing::random_key();
    if (std::hash<std::string>{}(key) % count == index) return key;
  }
}

// Null when the node has no channel or more than one, so a caller should test the result before
// using it.
inline std::shared_ptr<Channel::FlowState> only_flow(Node& node) {
  std::vector<std::pair<std::string, std::shared_ptr<Channel>>> channels =
      node.comm->snapshot_channels();
  return channels.size() == 1 ? channels.front().second->flow_state() : nullptr;
}

// Returns the first match among the reader's channels, or null when none has an endpoint with
// mlx5_0 at both ends.
inline std::shared_ptr<Channel::RdmaEndpoint> endpoint_of(Node& reader) {
  for (auto& [key, channel] : reader.comm->snapshot_channels()) {
    if (auto endpoint = channel->find_rdma_endpoint("mlx5_0", "mlx5_0")) return endpoint;
  }
  return nullptr;
}

}  // namespace marrowgate::communicator::engine::testing
