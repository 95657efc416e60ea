#include "daemon/app/grpc_call_tracker.h"

#include <utility>

#include "grpcpp/support/interceptor.h"
#include "grpcpp/support/server_interceptor.h"

namespace marrowgate::daemon {
namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

// Lives as long as its call: the server makes it when the call starts and destroys it with the
// call's context.
class BusyCallInterceptor final : public grpc::experimental::Interceptor {
 public:
  BusyCallInterceptor(std::shared_ptr<std::atomic<int64_t>> busy, bool waits_on_client)
      : busy_(std::move(busy)) {
    if (!waits_on_client) count_();
  }
  ~BusyCallInterceptor() override {
    if (counted_) busy_->fetch_sub(1);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // A read that brings no message: the client has sent its last one (or the call has ended).
    if (!counted_ &&
        methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) &&
        methods->GetRecvMessage() == nullptr) {
      count_();
    }
    methods->Proceed();
  }

 private:
  void count_() {
    counted_ = true;
    busy_->fetch_add(1);
  }

  const std::shared_ptr<std::atomic<int64_t>> busy_;
  bool counted_ = false;  // the call's operations are serialised: no lock needed
};

class BusyCallInterceptorFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit BusyCallInterceptorFactory(std::shared_ptr<std::atomic<int64_t>> busy)
      : busy_(std::move(busy)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    const ServerRpcInfo::Type type = info->type();
    return new BusyCallInterceptor(busy_, type == ServerRpcInfo::Type::CLIENT_STREAMING ||
                                              type == ServerRpcInfo::Type::BIDI_STREAMING);
  }

 private:
  const std::shared_ptr<std::atomic<int64_t>> busy_;
};

}  // namespace

GrpcCallTracker::GrpcCallTracker() : busy_(std::make_shared<std::atomic<int64_t>>(0)) {}
GrpcCallTracker::~GrpcCallTracker() = default;

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
GrpcCallTracker::interceptor_factory() const {
  return std::make_unique<BusyCallInterceptorFactory>(busy_);
}

}  // namespace marrowgate::daemon
