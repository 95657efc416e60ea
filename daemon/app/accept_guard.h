#pragma once

namespace marrowgate::daemon {

// Keeps the gRPC server accepting through a full descriptor table.
//
// The gRPC library (1.51) stops listening on a port for good when accept4 fails with an error it
// does not expect, EMFILE and ENFILE among them: it logs "Failed accept4: Too many open files"
// and never accepts on that port again, even once descriptors are free. So the daemon executable
// interposes accept4 (every binary that links this file does). When accept4 on a non-blocking
// listening socket of a guarded port fails with EMFILE or ENFILE, the pending connections are
// accepted into a spare descriptor kept for the purpose and closed at once (their clients see the
// connection closed and connect again), the spare is opened again, and the caller is answered
// EAGAIN, on which gRPC waits for the next connection. Every other accept4 passes through
// unchanged. The first such failure of a run is logged as a WARNING, the next accept on a guarded
// port that succeeds as an INFO line.
//
// Thread-safe. Works whatever the port's credentials (insecure or TLS): the guard sits below them.
void guard_accepts_on_port(int port);

}  // namespace marrowgate::daemon
