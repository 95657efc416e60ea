#pragma once

#include <filesystem>
#include <memory>
#include <string>

// Shared-disk copies of artifacts for tests of the home's policy-backed bodies, written as a
// persistence task writes them. The persistence headers are kept out of this one: their content
// descriptor shares its name with the body records'.
namespace marrowgate::daemon {

class PersistenceManager;

namespace testing {

// A persistence manager over an in-memory store, its storage, task log and runtime under `dir`.
class SharedDiskCopies {
 public:
  explicit SharedDiskCopies(const std::filesystem::path& dir);
  ~SharedDiskCopies();
  SharedDiskCopies(const SharedDiskCopies&) = delete;
  SharedDiskCopies& operator=(const SharedDiskCopies&) = delete;

  PersistenceManager* manager();
  // Writes `bytes` as the copy of `id` and returns its directory; on failure a test failure is
  // added and the path is empty. A non-empty `source_id` is the replica the bytes are kept under
  // instead of `id`: the manager's source resolver (serve_byte_artifact_bodies) then names it and
  // the content the copy records.
  std::filesystem::path persist(const std::string& id, const std::string& bytes,
                                const std::string& source_id = "");

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace testing
}  // namespace marrowgate::daemon
