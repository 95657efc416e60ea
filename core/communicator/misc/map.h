#pragma once

#include <memory>
#include <string>
#include <iterator>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "core/common/os_random.h"
#include "glog/logging.h"

namespace marrowgate::communicator::misc {

// Thread-safe table from text keys to shared values (registered tensors, pending requests).
// Every operation holds the one mutex for a single lookup and at most one change; values are
// handed out as shared copies, so a reader keeps an entry alive after it left the table.
// Nothing here ends the process: removing an absent key is reported, never fatal, since a
// concurrent remover may have been first.
template <typename V>
class KeyedMap {
 public:
  KeyedMap() = default;
  KeyedMap(const KeyedMap&) = delete;
  KeyedMap& operator=(const KeyedMap&) = delete;

  // The key's value, or null when absent.
  std::shared_ptr<V> get(absl::string_view key) const {
    absl::MutexLock lock(&mu_);
    auto it = table_.find(key);
    return it == table_.end() ? nullptr : it->second;
  }
  std::shared_ptr<V> find(absl::string_view key) const { return get(key); }

  // Adds key -> value unless the key is present (the existing entry stays).
  void insert(absl::string_view key, std::shared_ptr<V> value) {
    absl::MutexLock lock(&mu_);
    table_.try_emplace(key, std::move(value));
  }

  // Stores key -> value, replacing an entry under that key in the same critical section.
  void put(absl::string_view key, std::shared_ptr<V> value) {
    absl::MutexLock lock(&mu_);
    table_.insert_or_assign(key, std::move(value));
  }

  // Stores a value under its own `key()` (for example a registered tensor), replacing.
  void put_tensor(std::shared_ptr<V> value) {
    const std::string key = value->key();
    put(key, std::move(value));
  }

  // Removes the key when present; true when it was.
  bool erase(absl::string_view key) {
    absl::MutexLock lock(&mu_);
    return table_.erase(key) > 0;
  }
  bool erase_if_present(absl::string_view key) { return erase(key); }

  // Removes the entry only while it still maps to `value` (same object); true when it did. A
  // holder whose entry was replaced meanwhile leaves the newer entry alone.
  bool erase_if_value(absl::string_view key, const V* value) {
    absl::MutexLock lock(&mu_);
    auto it = table_.find(key);
    if (it == table_.end() || it->second.get() != value) return false;
    table_.erase(it);
    return true;
  }

  // Removes a key the caller has just seen. An absent key (a concurrent remover was first) is
  // logged and otherwise ignored; the log shows the key without its random part, which makes a
  // registration key a proof of ownership.
  void remove(absl::string_view key) {
    if (!erase(key)) {
      LOG(WARNING) << "failed to delete key " << common::key_for_log(key) << " from map";
    }
  }

  void clear() {
    absl::MutexLock lock(&mu_);
    table_.clear();
  }

  // A copy of every entry.
  std::vector<std::pair<std::string, std::shared_ptr<V>>> snapshot() const {
    absl::MutexLock lock(&mu_);
    return {table_.begin(), table_.end()};
  }

  // Empties the table and returns what it held (for shutdown paths that fail every entry).
  std::vector<std::pair<std::string, std::shared_ptr<V>>> take_all() {
    absl::flat_hash_map<std::string, std::shared_ptr<V>> taken;
    {
      absl::MutexLock lock(&mu_);
      taken.swap(table_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
  }

  size_t size() const {
    absl::MutexLock lock(&mu_);
    return table_.size();
  }

 private:
  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, std::shared_ptr<V>> table_ ABSL_GUARDED_BY(mu_);
};

// The engine's name for the same table.
template <typename V>
using ConcurrentMap = KeyedMap<V>;

}  // namespace marrowgate::communicator::misc
