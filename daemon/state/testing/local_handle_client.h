#pragma once

#include <cstdint>
#include <string>

namespace marrowgate::daemon::testing {

// One request on the local handle socket, sent the way a serving process sends it, for tests.
struct LocalHandleRequest {
  uint8_t opcode = 1;
  std::string token;
  int64_t length = -1;       // the announced length; -1: the token's
  bool opcode_only = false;  // send the opcode byte, then shut the write side
  bool header_only = false;  // send opcode and length, then shut the write side
  bool silent = false;       // send nothing
  int timeout_ms = 0;        // > 0: connecting and the reply each wait at most this long
};

struct LocalHandleReply {
  bool connected = false;
  int status = -1;            // the reply byte; -1 when the connection closed without one
  int fd = -1;                // the descriptor received with it (the caller closes it)
  bool closed_after = false;  // the daemon closed (or reset) the connection after the reply
};

LocalHandleReply local_handle_request(const std::string& socket_path,
                                      const LocalHandleRequest& request);
// A process that takes every connection it can: `count` connections that each send
// `first_bytes` (nothing, or the start of a request that never ends), each reopened as soon as
// the daemon answers or closes it (a connect the full backlog refuses is tried again a moment
// later). Raises its soft RLIMIT_NOFILE to fit them (holding fewer where the hard limit does
// not allow so many). Prints "dropped=yes" and "ready" to standard output once it has connected
// that many times and the daemon has let one of them go, and returns when standard input closes.
void hold_connections_greedily(const std::string& socket_path, int count,
                               const std::string& first_bytes = "");
// The reply to a request sent on the connected socket `fd` (blocking): its byte and descriptor,
// then whether the daemon closed the connection after it. `connected` is left false.
LocalHandleReply read_local_handle_reply(int fd);

// Bytes of lower-case hexadecimal text (the helper's token argument).
std::string from_hex(const std::string& hex);

}  // namespace marrowgate::daemon::testing
