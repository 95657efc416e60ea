#include "core/store/materialization/dataplane/view/view_plan_source.h"

#include <utility>
#include <vector>

#include "core/common/status_macros.h"

namespace marrowgate::store::loader {
namespace {

constexpr char kViewPath[] = "view";

// Owns the canonical source of a view; destroys the view (which refers to it) first.
class OwningViewPlanSource final : public SeekableSource {
 public:
  OwningViewPlanSource(std::unique_ptr<SeekableSource> owned, std::unique_ptr<ViewPlanSource> view)
      : owned_(std::move(owned)), view_(std::move(view)) {}
  ~OwningViewPlanSource() override { view_.reset(); }

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override { return view_->read(dst, len); }
  uint64_t total_bytes() override { return view_->total_bytes(); }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    return view_->read_at(offset, dst, len);
  }
  const uint8_t* host_data() override { return owned_->host_data(); }
  bool supports_direct_write() const override { return view_->supports_direct_write(); }
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant) override {
    return view_->direct_write(src_offset, dst_offset, length, grant);
  }
  absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp* ops, size_t count,
                                                const DirectWriteGrant& grant) override {
    return view_->batched_direct_write(ops, count, grant);
  }

 private:
  std::unique_ptr<SeekableSource> owned_;
  std::unique_ptr<ViewPlanSource> view_;
};

}  // namespace

std::shared_ptr<SeekableSource> alias_unowned_source(SeekableSource* source) {
  return std::shared_ptr<SeekableSource>(source, [](SeekableSource*) {});
}

absl::StatusOr<std::unique_ptr<ViewPlanSource>> ViewPlanSource::create(
    SeekableSource* base, materialization::view::SelectionPlan plan, ByteMappingConfig config) {
  if (base == nullptr) return absl::InvalidArgumentError("ViewPlanSource requires a base source");
  const uint64_t size = plan.map.total_bytes;
  MG_ASSIGN_OR_RETURN(std::shared_ptr<const ByteRangeProgram> program,
                      ByteRangeProgram::get_or_compile(ByteRangeProgramKey(config, kViewPath),
                                                       plan.map));
  ByteRangeMappedSource::Options options;
  options.path = kViewPath;
  options.enable_direct_write = config.enable_direct_write_at;
  std::vector<std::shared_ptr<SeekableSource>> sources{alias_unowned_source(base)};
  MG_ASSIGN_OR_RETURN(std::unique_ptr<ByteRangeMappedSource> mapped,
                      ByteRangeMappedSource::Create(std::move(plan.map), std::move(program),
                                                    std::move(sources), std::move(options)));
  return std::unique_ptr<ViewPlanSource>(new ViewPlanSource(base, std::move(mapped), size));
}

absl::StatusOr<std::unique_ptr<SeekableSource>> make_view_plan_source(
    std::unique_ptr<SeekableSource> base, materialization::view::SelectionPlan plan,
    ByteMappingConfig config) {
  if (base == nullptr) return std::unique_ptr<SeekableSource>();
  if (plan.map.total_bytes == 0 || plan.map.segments.empty()) return base;
  MG_ASSIGN_OR_RETURN(std::unique_ptr<ViewPlanSource> view,
                      ViewPlanSource::create(base.get(), std::move(plan), config));
  return std::unique_ptr<SeekableSource>(
      new OwningViewPlanSource(std::move(base), std::move(view)));
}

}  // namespace marrowgate::store::loader
