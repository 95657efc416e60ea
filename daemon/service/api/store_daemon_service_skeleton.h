#pragma once

#include <memory>

namespace grpc {
class Service;
}  // namespace grpc

namespace marrowgate::daemon {

// The generated daemon API skeleton with no method overridden: every call answers UNIMPLEMENTED.
// Served while no implementation exists. Built here so that callers need not include the
// generated gRPC headers.
std::unique_ptr<grpc::Service> make_store_daemon_service_skeleton();

}  // namespace marrowgate::daemon
