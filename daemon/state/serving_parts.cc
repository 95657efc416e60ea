/*
 * Defaults KernelParts' special members here because deleting the held grpc::Service needs its
 * full definition.
 */
#include "daemon/state/serving_parts.h"

#include <grpcpp/impl/service_type.h>

namespace marrowgate::daemon {

KernelParts::KernelParts() = default;
KernelParts::KernelParts(KernelParts&&) noexcept = default;
KernelParts& KernelParts::operator=(KernelParts&&) noexcept = default;
// Members are destroyed in reverse order: worker lifecycle first, kernel last.
KernelParts::~KernelParts() = default;

}  // namespace marrowgate::daemon
