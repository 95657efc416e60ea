#include "daemon/app/grpc_call_tracker.h"

#include <utility>

#include "grpcpp/support/interceptor.h"
#include "grpcpp/support/server_interceptor.h"

namespace marrowgate::daemon {
namespace {

// Lives as long as its call: the server makes it when the call starts and destroys it with the
// call's context.
class BusyCallInterceptor final : public grpc::experimental::Interceptor {
 public:
  BusyCallInterceptor(std::shared_ptr<std::atomic<int64_t>> busy, bool streams_requests)
      : busy_(std::move(busy)) {
    if (!streams_requests) count_();
  }
  ~BusyCallInterceptor() override {
    if (counted_) busy_->fetch_sub(1);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // The first read that completes, with a message or with the end of the stream.
    if (!counted_ && methods->QueryInterceptionHookPoint(
                         grpc::experimental::InterceptionHookPoints::POST_RECV_MESSAGE)) {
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
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    using Type = grpc::experimental::ServerRpcInfo::Type;
    const Type type = info->type();
    return new BusyCallInterceptor(busy_,
                                   type == Type::CLIENT_STREAMING || type == Type::BIDI_STREAMING);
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
