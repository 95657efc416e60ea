#include "daemon/service/controllers/peer_locality.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"

namespace marrowgate::daemon::materialization_target_storage {
namespace {

// The host part of "<scheme>:<host>:<port>": the text after the scheme up to its last ':', or all
// of it when there is no ':'.
absl::string_view host_of(absl::string_view rest) {
  const size_t colon = rest.rfind(':');
  return colon == absl::string_view::npos ? rest : rest.substr(0, colon);
}

}  // namespace

bool is_local_peer(absl::string_view peer) {
  if (absl::StartsWith(peer, "unix:") || absl::StartsWith(peer, "inproc:")) return true;
  if (absl::StartsWith(peer, "ipv4:")) {
    const absl::string_view host = host_of(peer.substr(5));
    return host.size() >= 4 && absl::StartsWith(host, "127.");
  }
  if (absl::StartsWith(peer, "ipv6:")) {
    absl::string_view host = host_of(peer.substr(5));
    if (host.size() < 2) return false;
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host == "::1";
  }
  // Empty, "unknown" and every other form: not positively local.
  return false;
}

bool peer_address_equals(absl::string_view peer, absl::string_view address) {
  if (absl::StartsWith(peer, "ipv4:")) return peer.substr(5) == address;
  if (absl::StartsWith(peer, "ipv6:[")) return peer.substr(5) == address;
  return false;
}

absl::Status require_local_peer(absl::string_view peer, absl::string_view method) {
  if (is_local_peer(peer)) return absl::OkStatus();
  return absl::PermissionDeniedError(absl::StrCat(method, " is local-only (loopback/UDS)"));
}

}  // namespace marrowgate::daemon::materialization_target_storage
