#pragma once

#include <cstdint>
#include <optional>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "daemon/state/core/owner_shares.h"

// Caller locality of daemon calls that hand out or accept raw memory (registered regions, handle
// leases, disk paths): such calls are served only to processes on the same host. Every locality
// decision in the daemon goes through is_local_peer.
namespace marrowgate::daemon::materialization_target_storage {

// True when the gRPC peer string positively names a local transport: a Unix-domain socket
// ("unix:..."), an in-process channel ("inproc:..."), an IPv4 loopback address ("ipv4:127.x:port")
// or the IPv6 loopback address ("ipv6:[::1]:port" or "ipv6:::1:port"; gRPC writes the brackets
// percent-encoded, "ipv6:%5B::1%5D:port", which is read as the same). An empty peer and the peer
// "unknown" are not local: a transport that cannot say who is calling is treated as remote, since
// taken as local such a caller, wherever it is, would be handed raw memory, handle leases and disk
// paths, and could destroy state, that only a process of this host may have.
bool is_local_peer(absl::string_view peer);

// True when the address part of the gRPC peer string equals `address` byte for byte: the text
// after "ipv4:" for an IPv4 peer, the text after "ipv6:" for an IPv6 peer written with brackets
// ("ipv6:[::1]:5000" and "ipv6:%5B::1%5D:5000" have "[::1]:5000"). Every other form has no
// address part and equals nothing.
bool peer_address_equals(absl::string_view peer, absl::string_view address);

// How a daemon address ("host:port", as daemons advertise themselves) reads: a loopback address
// ("127.x...", "localhost:<port>", "[::1]:<port>"), another address, or not looked at because the
// caller's own setting, when it has one (whatever its value), decides instead.
enum class LoopbackAddressClass : uint8_t { kNotLoopback = 0, kLoopback = 1, kSettingPresent = 2 };
LoopbackAddressClass classify_loopback_address(absl::string_view address,
                                               std::optional<bool> setting);

// OK when is_local_peer(peer) holds; otherwise PermissionDenied "<method> is local-only
// (loopback/UDS)".
absl::Status require_local_peer(absl::string_view peer, absl::string_view method);

// OK when process `pid` is the caller of a call from `peer`, as the kernel says it: for an
// in-process call this process; for a loopback TCP peer a process holding the client end of that
// very connection (common::process_holds_tcp_client). Nothing else can be verified: not a remote
// peer, and not a gRPC Unix-socket peer, whose connection gRPC keeps to itself (the peer names
// the server's own path, and its descriptor, hence SO_PEERCRED, is out of reach). Every call that
// takes a pid its client declares (`owner_pid`, `caller_pid`) and lets it decide whose the state
// is checks it here first. Refusal: PermissionDenied "<field>=<pid> is not the calling process".
// A check that cannot run never answers PermissionDenied: ResourceExhausted when a descriptor
// or memory ran out, or when the caller's user is past its allowance of checks (asking again
// later is served); FailedPrecondition when asking again will not help, as the claimed process's
// descriptor table is unreadable (another user's process, the daemon without CAP_SYS_PTRACE) or
// hidden (a /proc mounted with hidepid), or holds the connection past the check's bound; else
// Unavailable (the socket diagnostics refused it); each "cannot verify <field>=<pid> is the
// calling process: <reason>", the reason naming what stands in the way. The first of a run of
// them is logged as a WARNING; of the refusals past an allowance, one a minute at most. What a
// check costs the daemon does not depend on where the caller puts its socket: past a few reads,
// it is charged to the caller's user (common::process_holds_tcp_client).
absl::Status verify_caller_pid(absl::string_view peer, int64_t pid, absl::string_view field);

// verify_caller_pid for a pid that a call uses only when it is positive: OK for 0 or less, which
// names no process and which the call answers by its own rules ("pid is required", or no lease
// bound). The check for the calls whose pid is validated after their edge.
absl::Status verify_declared_pid(absl::string_view peer, int64_t pid, absl::string_view field);

// Whom a call from `peer` is charged to in a table that callers on and off this host fill, as the
// kernel and the connection say, never as the call does: for a loopback TCP peer the process
// holding the client end of that very connection (common::tcp_client_holder) as it is now
// (common::current_owner); for another IP peer its host, the peer's address without the port
// (an IPv6 one without its brackets); for an in-process channel the daemon. Every other caller is
// one that cannot be identified: a gRPC Unix-socket peer (its connection is gRPC's own, see
// verify_caller_pid), an empty or "unknown" peer, a loopback connection that no process of this
// host holds, and one whose holder could not be looked up (the first of a run of those is logged
// as a WARNING). A loopback connection met again costs one link read (the holder is
// remembered), or nothing but its lookup when no process here was found holding it (a caller in
// another pid namespace); a new one a search of the host's descriptor tables, bounded and charged
// to the connection's user as common::tcp_client_holder says. Refusal, when that user's checks
// are past their allowance: ResourceExhausted "cannot identify the caller at <peer>: the caller
// checks of uid=<uid> are past their bound of 4096 descriptor reads a second (65536 at once)"
// (logged as verify_caller_pid's are); the same caller asking again later is identified.
absl::StatusOr<ShareOwner> identify_caller(absl::string_view peer);

}  // namespace marrowgate::daemon::materialization_target_storage
