#include "core/communicator/misc/testing/fake_verbs.h"

#include <cerrno>
#include <cstring>

#include "core/communicator/misc/ibv_wrap.h"
#include "glog/logging.h"

namespace marrowgate::communicator::misc::testing {
namespace {

FakeVerbs* g_fake = nullptr;

}  // namespace

FakeVerbs& FakeVerbs::install() {
  static FakeVerbs* const instance = [] {
    auto* fake = new FakeVerbs();
    g_fake = fake;
    VerbsApi api;
    api.alloc_pd = [](struct ibv_context* c) { return g_fake->alloc_pd(c); };
    api.dealloc_pd = [](struct ibv_pd* pd) { return g_fake->dealloc_pd(pd); };
    api.create_cq = [](struct ibv_context* c, int, void*, struct ibv_comp_channel*, int) {
      return g_fake->create_cq(c);
    };
    api.destroy_cq = [](struct ibv_cq* cq) { return g_fake->destroy_cq(cq); };
    api.query_gid = [](struct ibv_context* c, uint8_t port, int index, union ibv_gid* gid) {
      return g_fake->query_gid(c, port, index, gid);
    };
    api.reg_mr = [](struct ibv_pd* pd, void* addr, size_t length, int access) {
      return g_fake->reg_mr(pd, addr, length, access);
    };
    api.dereg_mr = [](struct ibv_mr* mr) { return g_fake->dereg_mr(mr); };
    api.close_device = [](struct ibv_context* c) {
      g_fake->close_context(c);
      return 0;
    };
    CHECK(install_verbs_api(api)) << "the real verbs library was loaded before the fake";
    return fake;
  }();
  return *instance;
}

struct ibv_context* FakeVerbs::open_context() {
  return new ibv_context{};
}
void FakeVerbs::close_context(struct ibv_context* context) { delete context; }

struct ibv_device FakeVerbs::device(const char* name) const {
  struct ibv_device dev = {};
  std::strncpy(dev.name, name, sizeof(dev.name) - 1);
  return dev;
}

void FakeVerbs::set_gid(struct ibv_context* context, uint8_t port, int index,
                        const uint8_t (&raw)[16]) {
  absl::MutexLock lock(&mu_);
  std::memcpy(gids_[{context, port, index}].raw, raw, 16);
}

void FakeVerbs::fail_reg_mr_at(const void* addr) {
  absl::MutexLock lock(&mu_);
  failing_addrs_.insert(addr);
}

void FakeVerbs::set_before_reg_mr(std::function<void(struct ibv_pd*, void*)> hook) {
  absl::MutexLock lock(&mu_);
  before_reg_mr_ = std::move(hook);
}

int FakeVerbs::live_mrs() const {
  absl::MutexLock lock(&mu_);
  return static_cast<int>(mrs_.size());
}
int FakeVerbs::dereg_calls() const {
  absl::MutexLock lock(&mu_);
  return dereg_calls_;
}
int FakeVerbs::reg_calls() const {
  absl::MutexLock lock(&mu_);
  return reg_calls_;
}

struct ibv_pd* FakeVerbs::alloc_pd(struct ibv_context* context) {
  auto* pd = new ibv_pd{};
  pd->context = context;
  return pd;
}
int FakeVerbs::dealloc_pd(struct ibv_pd* pd) {
  delete pd;
  return 0;
}
struct ibv_cq* FakeVerbs::create_cq(struct ibv_context* context) {
  auto* cq = new ibv_cq{};
  cq->context = context;
  return cq;
}
int FakeVerbs::destroy_cq(struct ibv_cq* cq) {
  delete cq;
  return 0;
}

int FakeVerbs::query_gid(struct ibv_context* context, uint8_t port, int index, union ibv_gid* gid) {
  absl::MutexLock lock(&mu_);
  auto it = gids_.find({context, port, index});
  if (it == gids_.end()) {
    std::memset(gid->raw, 0, sizeof(gid->raw));
  } else {
    *gid = it->second;
  }
  return 0;
}

struct ibv_mr* FakeVerbs::reg_mr(struct ibv_pd* pd, void* addr, size_t length, int access) {
  std::function<void(struct ibv_pd*, void*)> hook;
  {
    absl::MutexLock lock(&mu_);
    ++reg_calls_;
    hook = before_reg_mr_;
  }
  if (hook) hook(pd, addr);
  absl::MutexLock lock(&mu_);
  if (failing_addrs_.count(addr) > 0) {
    errno = EFAULT;
    return nullptr;
  }
  auto* mr = new ibv_mr{};
  mr->pd = pd;
  mr->addr = addr;
  mr->length = length;
  mr->lkey = next_key_;
  mr->rkey = next_key_++;
  mrs_.insert(mr);
  return mr;
}

int FakeVerbs::dereg_mr(struct ibv_mr* mr) {
  absl::MutexLock lock(&mu_);
  ++dereg_calls_;
  if (mrs_.erase(mr) == 0) return EINVAL;
  delete mr;
  return 0;
}

}  // namespace marrowgate::communicator::misc::testing
