#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source.h"
#include "core/store/materialization/dataplane/sources/byte_range_program.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"

// A view of an artifact read as its own byte space: a selection plan's map compiled into a
// (cached) byte-range program and executed by a ByteRangeMappedSource whose only source is the
// artifact's canonical bytes. Reads and direct writes behave, and fail, as the mapped source's.
namespace marrowgate::store::loader {

class ViewPlanSource final : public SeekableSource {
 public:
  // `base` (the canonical bytes) is not owned and must outlive the view. Errors: those of
  // compiling the plan's map and of ByteRangeMappedSource::Create (a base too small for the plan).
  static absl::StatusOr<std::unique_ptr<ViewPlanSource>> create(
      SeekableSource* base, materialization::view::SelectionPlan plan, ByteMappingConfig config);

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override { return mapped_->read(dst, len); }
  uint64_t total_bytes() override { return byte_space_size_; }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    return mapped_->read_at(offset, dst, len);
  }
  const uint8_t* host_data() override { return base_->host_data(); }
  bool supports_direct_write() const override { return mapped_->supports_direct_write(); }
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant) override {
    return mapped_->direct_write(src_offset, dst_offset, length, grant);
  }
  absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp* ops, size_t count,
                                                const DirectWriteGrant& grant) override {
    return mapped_->batched_direct_write(ops, count, grant);
  }

 private:
  ViewPlanSource(SeekableSource* base, std::unique_ptr<ByteRangeMappedSource> mapped,
                 uint64_t byte_space_size)
      : base_(base), mapped_(std::move(mapped)), byte_space_size_(byte_space_size) {}

  SeekableSource* const base_;
  std::unique_ptr<ByteRangeMappedSource> mapped_;  // holds a non-owning alias of base_
  const uint64_t byte_space_size_;
};

// Wraps `base` so that it reads as the plan's view. A null base gives null; a plan with an empty
// map gives `base` itself; otherwise the result owns `base`. Errors as ViewPlanSource::create.
absl::StatusOr<std::unique_ptr<SeekableSource>> make_view_plan_source(
    std::unique_ptr<SeekableSource> base, materialization::view::SelectionPlan plan,
    ByteMappingConfig config);

// A shared pointer to a source owned elsewhere, whose deleter does nothing.
std::shared_ptr<SeekableSource> alias_unowned_source(SeekableSource* source);

}  // namespace marrowgate::store::loader
