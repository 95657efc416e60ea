#include "core/common/request_context.h"

#include <utility>

namespace marrowgate::common {
namespace {

std::shared_ptr<RequestContext>& current_context() {
  thread_local std::shared_ptr<RequestContext> context;
  return context;
}

}  // namespace

std::shared_ptr<RequestContext> RequestContext::save_context() { return current_context(); }

RequestContext* RequestContext::get() { return current_context().get(); }

std::shared_ptr<RequestContext> RequestContext::set_context(
    std::shared_ptr<RequestContext> context) {
  std::shared_ptr<RequestContext>& slot = current_context();
  if (slot == context) return context;
  if (slot != nullptr) {
    for (const auto& data : slot->callback_data_()) data->on_unset();
  }
  std::shared_ptr<RequestContext> previous = std::exchange(slot, std::move(context));
  if (slot != nullptr) {
    for (const auto& data : slot->callback_data_()) data->on_set();
  }
  return previous;
}

void RequestContext::set_context_data(const std::string& key, std::unique_ptr<RequestData> data) {
  std::shared_ptr<RequestData> added(std::move(data));
  std::shared_ptr<RequestData> replaced;
  {
    absl::MutexLock lock(&mu_);
    auto& slot = data_[key];
    replaced = std::exchange(slot, added);
  }
  if (get() != this) return;
  if (replaced != nullptr && replaced->has_callback()) replaced->on_unset();
  if (added != nullptr && added->has_callback()) added->on_set();
}

RequestData* RequestContext::get_context_data(const std::string& key) const {
  absl::MutexLock lock(&mu_);
  auto it = data_.find(key);
  return it == data_.end() ? nullptr : it->second.get();
}

void RequestContext::clear_context_data(const std::string& key) {
  std::shared_ptr<RequestData> removed;
  {
    absl::MutexLock lock(&mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return;
    removed = std::move(it->second);
    data_.erase(it);
  }
  if (get() == this && removed != nullptr && removed->has_callback()) removed->on_unset();
}

std::vector<std::shared_ptr<RequestData>> RequestContext::callback_data_() const {
  std::vector<std::shared_ptr<RequestData>> out;
  absl::MutexLock lock(&mu_);
  for (const auto& [key, data] : data_) {
    if (data != nullptr && data->has_callback()) out.push_back(data);
  }
  return out;
}

std::shared_ptr<RequestContext> RequestContext::shallow_copy() const {
  auto copy = std::make_shared<RequestContext>();
  absl::MutexLock lock(&mu_);
  absl::MutexLock copy_lock(&copy->mu_);  // no other thread knows the copy yet
  copy->data_ = data_;
  return copy;
}

}  // namespace marrowgate::common
