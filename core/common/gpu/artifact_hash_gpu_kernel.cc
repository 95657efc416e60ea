// The SHA-256 leaf kernel, carried as text and compiled at run time with NVRTC.
#include "core/common/gpu/artifact_hash_gpu.h"

namespace marrowgate::common {

const char* sha256_leaf_kernel_source() {
#define MG_SHA256_KERNEL(...) #__VA_ARGS__
  static const char kSource[] =
#include "core/common/gpu/sha256_leaf_kernel.inc"
      ;
#undef MG_SHA256_KERNEL
  return kSource;
}

}  // namespace marrowgate::common
