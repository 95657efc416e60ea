#pragma once

#include <cstdint>
#include <string>

namespace marrowgate::store::components {

// Times one named stage of the calling thread's current request trace (the process-wide trace
// manager, under the thread's current trace request id) from construction to destruction. Ends
// its span exactly once, under the request id captured at construction. Belongs to one thread.
class ScopedTraceSpan {
 public:
  ScopedTraceSpan(const std::string& trace_name, const std::string& span_name);
  ~ScopedTraceSpan();
  ScopedTraceSpan(const ScopedTraceSpan&) = delete;
  ScopedTraceSpan& operator=(const ScopedTraceSpan&) = delete;

 private:
  const std::string trace_name_;
  const std::string request_id_;
  int64_t span_index_ = -1;  // -1 once ended
};

}  // namespace marrowgate::store::components
