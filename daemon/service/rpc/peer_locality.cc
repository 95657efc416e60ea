#include "daemon/service/rpc/peer_locality.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "core/common/hex.h"
#include "core/common/peer_process.h"
#include "core/common/process_owner.h"
#include "glog/logging.h"

namespace marrowgate::daemon::materialization_target_storage {
namespace {

// The host part of "<scheme>:<host>:<port>": the text after the scheme up to its last ':', or all
// of it when there is no ':'.
absl::string_view host_of(absl::string_view rest) {
  const size_t colon = rest.rfind(':');
  return colon == absl::string_view::npos ? rest : rest.substr(0, colon);
}

// gRPC writes a peer as a URI, so the brackets of an IPv6 address arrive percent-encoded
// ("ipv6:%5B::1%5D:5000"). The address part as written, every valid %XX escape decoded.
std::string decoded_address(absl::string_view rest) {
  std::string out;
  out.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size()) {
      const std::optional<std::string> byte =
          common::from_hex(std::string_view(rest.data() + i + 1, 2));
      if (byte.has_value()) {
        out += *byte;
        i += 2;
        continue;
      }
    }
    out += rest[i];
  }
  return out;
}

// Whether a check that could not run was logged and none has run since: a flood of them (a
// full descriptor table answers every call so) leaves one line.
std::atomic<bool> unverified_run{false};

void unverified_run_ended() { unverified_run.store(false, std::memory_order_relaxed); }

// Refusals past a user's allowance of checks come in floods for as long as a caller keeps at it,
// between checks that pass: the first is logged as a WARNING, then one a minute at most, with the
// count of those not logged.
void log_allowance_refusal(absl::string_view message) {
  constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
  static std::atomic<int64_t> logged_at{kUnset};  // steady clock, nanoseconds
  static std::atomic<uint64_t> unlogged{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = logged_at.load(std::memory_order_relaxed);
  if ((last != kUnset && now - last < int64_t{60'000'000'000}) ||
      !logged_at.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    unlogged.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint64_t more = unlogged.exchange(0, std::memory_order_relaxed);
  LOG(WARNING) << message
               << (more > 0 ? absl::StrCat(" (and ", more, " more since the last such line)") : "");
}

// The refusal of a caller whose check could not run, with the reason. The caller may well be
// who it says: a lack of descriptors or an unreadable table is no evidence of a forged pid (the
// fault PERMISSION_DENIED was), so the code says that a resource ran out (ResourceExhausted),
// that asking again will not help until the daemon may read the caller's descriptor table or the
// caller holds fewer descriptors (FailedPrecondition), or to retry (Unavailable).
absl::Status check_not_run(absl::string_view field, int64_t pid, const absl::Status& why) {
  const std::string message =
      absl::StrCat("cannot verify ", field, "=", pid, " is the calling process: ", why.message());
  if (common::caller_check_allowance_spent(why)) {
    log_allowance_refusal(message);
  } else if (!unverified_run.exchange(true, std::memory_order_relaxed)) {
    LOG(WARNING) << message;
  }
  switch (why.code()) {
    case absl::StatusCode::kResourceExhausted:
      return absl::ResourceExhaustedError(message);
    case absl::StatusCode::kFailedPrecondition:
      return absl::FailedPreconditionError(message);
    default:
      return absl::UnavailableError(message);
  }
}

// The client endpoint a loopback TCP peer names ("ipv4:127.x:<port>", "ipv6:[::1]:<port>");
// nullopt for every other peer.
std::optional<common::TcpEndpoint> loopback_tcp_client(absl::string_view peer) {
  if (!is_local_peer(peer) || absl::StartsWith(peer, "unix:") ||
      absl::StartsWith(peer, "inproc:")) {
    return std::nullopt;
  }
  return common::parse_tcp_endpoint(decoded_address(peer.substr(5)));
}

// Whether a caller that could not be identified was logged and none has been since.
std::atomic<bool> unidentified_run{false};

}  // namespace

bool is_local_peer(absl::string_view peer) {
  if (absl::StartsWith(peer, "unix:") || absl::StartsWith(peer, "inproc:")) return true;
  if (absl::StartsWith(peer, "ipv4:")) {
    const absl::string_view host = host_of(peer.substr(5));
    return host.size() >= 4 && absl::StartsWith(host, "127.");
  }
  if (absl::StartsWith(peer, "ipv6:")) {
    const std::string rest = decoded_address(peer.substr(5));
    absl::string_view host = host_of(rest);
    if (host.size() < 2) return false;
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host == "::1";
  }
  // Empty, "unknown" and every other form: not positively local (a caller of unknown address
  // must not be handed this host's memory; see the header).
  return false;
}

bool peer_address_equals(absl::string_view peer, absl::string_view address) {
  if (absl::StartsWith(peer, "ipv4:")) return peer.substr(5) == address;
  if (absl::StartsWith(peer, "ipv6:")) {
    const std::string rest = decoded_address(peer.substr(5));
    return absl::StartsWith(rest, "[") && rest == address;
  }
  return false;
}

LoopbackAddressClass classify_loopback_address(absl::string_view address,
                                               std::optional<bool> setting) {
  if (setting.has_value()) return LoopbackAddressClass::kSettingPresent;
  // A host name or bracketed address counts only with its port separator: "localhost" alone, or
  // "localhostile:1", is no loopback address.
  if (absl::StartsWith(address, "127.") || absl::StartsWith(address, "localhost:") ||
      absl::StartsWith(address, "[::1]:")) {
    return LoopbackAddressClass::kLoopback;
  }
  return LoopbackAddressClass::kNotLoopback;
}

absl::Status require_local_peer(absl::string_view peer, absl::string_view method) {
  if (is_local_peer(peer)) return absl::OkStatus();
  return absl::PermissionDeniedError(absl::StrCat(method, " is local-only (loopback/UDS)"));
}

absl::Status verify_caller_pid(absl::string_view peer, int64_t pid, absl::string_view field) {
  bool verified = false;
  if (pid > 0 && pid <= std::numeric_limits<pid_t>::max()) {
    if (absl::StartsWith(peer, "inproc:")) {
      verified = pid == getpid();
    } else {
      const std::optional<common::TcpEndpoint> client = loopback_tcp_client(peer);
      if (client.has_value()) {
        absl::StatusOr<bool> held =
            common::process_holds_tcp_client(*client, static_cast<pid_t>(pid));
        if (!held.ok()) return check_not_run(field, pid, held.status());
        unverified_run_ended();
        verified = *held;
      }
    }
  }
  if (verified) return absl::OkStatus();
  return absl::PermissionDeniedError(absl::StrCat(field, "=", pid, " is not the calling process"));
}

absl::Status verify_declared_pid(absl::string_view peer, int64_t pid, absl::string_view field) {
  if (pid <= 0) return absl::OkStatus();
  return verify_caller_pid(peer, pid, field);
}

absl::StatusOr<ShareOwner> identify_caller(absl::string_view peer) {
  if (absl::StartsWith(peer, "inproc:")) return ShareOwner::daemon();
  if (const std::optional<common::TcpEndpoint> client = loopback_tcp_client(peer)) {
    const absl::StatusOr<std::optional<pid_t>> holder = common::tcp_client_holder(*client);
    // Charged to the share of the callers that cannot be identified instead, a caller past its
    // allowance would escape its own share, and fill theirs, by putting its socket deep.
    if (common::caller_check_allowance_spent(holder.status())) {
      const std::string message =
          absl::StrCat("cannot identify the caller at ", peer, ": ", holder.status().message());
      log_allowance_refusal(message);
      return absl::ResourceExhaustedError(message);
    }
    if (!holder.ok()) {
      if (!unidentified_run.exchange(true, std::memory_order_relaxed)) {
        LOG(WARNING) << "cannot identify the caller at " << peer << ": "
                     << holder.status().message();
      }
      return ShareOwner::unidentified();
    }
    unidentified_run.store(false, std::memory_order_relaxed);
    if (!holder->has_value()) return ShareOwner::unidentified();
    return common::current_owner(**holder);
  }
  if (is_local_peer(peer)) return ShareOwner::unidentified();  // a gRPC Unix-socket peer
  const bool v4 = absl::StartsWith(peer, "ipv4:");
  if (!v4 && !absl::StartsWith(peer, "ipv6:")) return ShareOwner::unidentified();
  const std::string rest = decoded_address(peer.substr(5));
  if (!common::parse_tcp_endpoint(rest).has_value()) return ShareOwner::unidentified();
  absl::string_view host = host_of(rest);
  if (!v4) host = host.substr(1, host.size() - 2);  // an IPv6 address parses only in brackets
  return ShareOwner::remote_host(std::string(host));
}

}  // namespace marrowgate::daemon::materialization_target_storage
