// The channel table, accepted and opened control connections, and reading engine messages off
// them. Accepted channels are keyed by the peer endpoint; opened ones by host ":" port as the
// caller wrote them, and their handlers look them up under the peer endpoint. The two texts are
// the same: a connect takes only a plain dotted IPv4 address (inet_pton refuses leading zeros and
// short forms), which is how the endpoint is written.

#include <utility>

#include "absl/strings/str_cat.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/communicator_tasks.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/transport/read_request.h"
#include "core/communicator/transport/tcp_transport.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {

std::shared_ptr<Channel> Communicator::find_channel_(const std::string& key) const {
  absl::MutexLock lock(&channels_mu_);
  auto it = channels_.find(key);
  return it == channels_.end() ? nullptr : it->second;
}

bool Communicator::store_channel_(const std::string& key, std::shared_ptr<Channel> channel) {
  absl::MutexLock lock(&channels_mu_);
  return channels_.try_emplace(key, std::move(channel)).second;
}

bool Communicator::erase_channel_if_same_(const std::string& key, const Channel* channel) {
  absl::MutexLock lock(&channels_mu_);
  auto it = channels_.find(key);
  if (it == channels_.end() || it->second.get() != channel) return false;
  channels_.erase(it);
  return true;
}

std::shared_ptr<Channel> Communicator::make_channel_(
    std::shared_ptr<transport::TcpTransport> control) const {
  return std::make_shared<Channel>(std::move(control),
                                   settings_.enable_rdma ? base::CHANNEL_RDMA : base::CHANNEL_MTCP,
                                   settings_.buffers_per_flow, settings_.max_window_segments);
}

bool Communicator::drop_channel_(const std::string& key, const std::shared_ptr<Channel>& channel,
                                 const char* why) {
  LOG(INFO) << "[Communicator] dropping channel " << key << ": " << why;
  const bool erased = erase_channel_if_same_(key, channel.get());
  channel->close();
  const absl::Status dropped =
      absl::UnavailableError(absl::StrCat("channel ", key, " dropped: ", why));
  fail_awaiting_lanes_(channel.get(), dropped);
  // Reads sent on it and not answered yet: their answers would come on its control connection.
  fail_pending_for_peer_(key, dropped);
  return erased;
}

int Communicator::on_new_client_(std::shared_ptr<transport::TcpTransport> transport) {
  const std::string peer = transport->peer_endpoint();
  LOG(INFO) << "[on_new_client] New client connection from " << peer << " fd=" << transport->fd();
  std::shared_ptr<Channel> channel = make_channel_(transport);
  if (!store_channel_(peer, channel)) {
    VLOG(1) << "[on_new_client] Channel already stored for " << peer;
    // No two open connections share a peer endpoint: the one whose channel is stored has ended,
    // its hang-up not handled yet (the event loop runs behind the accept thread under a flood of
    // connections that come and go). Left there, it cost this connection its channel, and the
    // channel's end closed the new connection at once: a peer that reused a flood connection's
    // port was shut out.
    std::shared_ptr<Channel> stale = find_channel_(peer);
    if (stale != nullptr && stale->tcp_transport() != transport) {
      drop_channel_(peer, stale, "its endpoint has a new connection");
      store_channel_(peer, std::move(channel));
    }
  }
  transport->set_recv_callback(
      [this](std::shared_ptr<transport::TcpTransport> t) { return on_accepted_receive_(t); });
  transport->set_close_callback([this](std::shared_ptr<transport::TcpTransport> t) {
    on_accepted_close_(t);
    return 0;
  });
  return 0;
}

int Communicator::on_accepted_receive_(const std::shared_ptr<transport::TcpTransport>& transport) {
  const std::string peer = transport->peer_endpoint();
  std::shared_ptr<Channel> channel = find_channel_(peer);
  if (channel == nullptr) {
    LOG(WARNING) << "failed to process recv message due to nil channel: " << peer;
    return -4;
  }
  absl::StatusOr<std::shared_ptr<EngineMessage>> message = recv_engine_message(*transport);
  if (!message.ok()) {
    LOG(WARNING) << "[on_accepted_receive] " << peer << " res=-2 " << message.status();
    return -2;
  }
  return on_receive_request_(channel, transport, *message);
}

void Communicator::on_accepted_close_(const std::shared_ptr<transport::TcpTransport>& transport) {
  const std::string peer = transport->peer_endpoint();
  LOG(INFO) << "[on_new_client] Client connection closed: " << peer;
  std::shared_ptr<Channel> channel = find_channel_(peer);
  if (channel != nullptr && channel->tcp_transport() == transport) {
    channel->close();
    if (!erase_channel_if_same_(peer, channel.get())) {
      VLOG(1) << "[on_new_client] Channel already removed or replaced for " << peer;
    }
    return;
  }
  VLOG(1) << "[on_new_client] Channel mismatch or missing for " << peer;
}

absl::StatusOr<std::shared_ptr<Channel>> Communicator::do_create_channel_(const std::string& host,
                                                                          uint16_t port) {
  // No lock is held across the connect: only the connect thread of this key runs this
  // (connect_then_send_). One daemon-wide lock across it would let a peer that never answers
  // its SYN stall the reads to every other peer for the whole connect time-out.
  const std::string key = absl::StrCat(host, ":", port);
  LOG(INFO) << "[do_create_channel] Attempting to create channel for " << key;
  if (std::shared_ptr<Channel> existing = find_channel_(key); existing != nullptr) {
    LOG(INFO) << "[do_create_channel] Channel already exists for " << key << ", reusing";
    return existing;
  }
  LOG(INFO) << "create a channel: dst=" << host << ":" << port;
  absl::StatusOr<std::shared_ptr<transport::TcpTransport>> transport =
      client_tcp_context_->connect(host, port);
  if (!transport.ok()) {
    LOG(WARNING) << "failed to connect peer " << host << ":" << port;
    return absl::InternalError(transport.status().message());
  }
  std::shared_ptr<Channel> channel = make_channel_(*transport);
  VLOG(1) << "[Communicator] Control channel connected: local=" << (*transport)->local_endpoint()
          << " remote=" << key << " fd=" << (*transport)->fd();
  const void* installed_on = transport->get();
  (*transport)->set_recv_callback([this](std::shared_ptr<transport::TcpTransport> t) {
    const std::string peer = t->peer_endpoint();
    std::shared_ptr<Channel> c = find_channel_(peer);
    if (c != nullptr && c->tcp_transport() != t) c = nullptr;
    absl::StatusOr<std::shared_ptr<EngineMessage>> message = recv_engine_message(*t);
    if (!message.ok()) {
      LOG(WARNING) << "[on_opened_receive] " << peer << " res=-2 " << message.status();
      return -2;
    }
    return on_receive_response_(c, t, *message);
  });
  // The close handler fails the reads still pending under the key the caller asked with.
  (*transport)
      ->set_close_callback([this, key, installed_on](std::shared_ptr<transport::TcpTransport> t) {
        LOG(INFO) << "[do_create_channel] TCP connection closed for " << t->peer_endpoint()
                  << ", transport ptr: " << t.get() << " vs " << installed_on;
        const std::string peer = t->peer_endpoint();
        std::shared_ptr<Channel> c = find_channel_(peer);
        if (c != nullptr && c->tcp_transport() == t) {
          LOG(INFO) << "[do_create_channel] This is the control connection, removing channel";
          c->close();
          if (!erase_channel_if_same_(peer, c.get())) {
            VLOG(1) << "[do_create_channel] Channel already removed or replaced for " << peer;
          }
          // Reads answered over this connection can no longer be answered.
          const absl::Status closed =
              absl::UnavailableError(absl::StrCat("control connection to ", key, " closed"));
          fail_awaiting_lanes_(c.get(), closed);
          fail_pending_for_peer_(key, closed);
        } else {
          LOG(INFO) << "[do_create_channel] This is not the control connection, keeping channel";
        }
        return 0;
      });
  if (channel_ttl_seconds_ != 0) channel->touch(static_cast<int64_t>(channel_ttl_seconds_));
  if (std::shared_ptr<Channel> raced = find_channel_(key); raced != nullptr) {
    LOG(INFO) << "[do_create_channel] Another thread already created channel for " << key
              << ", closing duplicate transport (fd=" << (*transport)->fd() << ")";
    (*transport)->close();
    return raced;
  }
  store_channel_(key, channel);
  LOG(INFO) << "[do_create_channel] Channel created and stored for " << key;
  VLOG(1) << "[Communicator] Channel stored: " << (*transport)->peer_endpoint();
  return channel;
}

absl::Status Communicator::close_connection(const std::string& host, uint16_t port) {
  const std::string key = absl::StrCat(host, ":", port);
  std::shared_ptr<Channel> channel = find_channel_(key);
  if (channel == nullptr) return absl::InternalError("could not find the connection");
  if (!drop_channel_(key, channel, "connection closed")) {
    VLOG(1) << "[close_connection] Channel already removed or replaced for " << key;
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::communicator::engine
