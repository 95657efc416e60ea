// Loads the verbs and mlx5 libraries the way the daemon does and prints what the loader and a
// few wrappers answered, one "name=value" per line. Run by the loader tests with a chosen
// library path.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/communicator/misc/ibv_wrap.h"
#include "glog/logging.h"

using namespace marrowgate::communicator::misc;

// With the argument "stub" the libraries are stand-ins, so calls with null objects are safe.
int main(int argc, char** argv) {
  const bool stub = argc > 1 && std::strcmp(argv[1], "stub") == 0;
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 0;  // the test reads its lines, whatever GLOG_minloglevel says
  const int first = ensure_ibv_loaded();
  const int again = ensure_ibv_loaded();
  std::printf("ensure=%d\nagain=%d\n", first, again);
  if (first == SUCCESS) {
    struct ibv_device** list = nullptr;
    int count = -1;
    const int listed = wrap_ibv_get_device_list(&list, &count);
    std::printf("device_list=%d\ncount=%d\nnull_list=%d\n", listed, count, list == nullptr ? 1 : 0);
    if (list != nullptr) wrap_ibv_free_device_list(list);
  }
  if (stub || first != SUCCESS) {
    struct ibv_port_attr attr = {};
    std::printf("query_port=%d\n", wrap_ibv_query_port(nullptr, 1, &attr));
  }
  std::printf("mlx5=%d\n", ensure_mlx5dv_loaded());
  if (stub) std::printf("\nmodify_lag=%d\n", wrap_mlx5dv_modify_qp_lag_port(nullptr, 1));
  std::fflush(stdout);
  return 0;
}
