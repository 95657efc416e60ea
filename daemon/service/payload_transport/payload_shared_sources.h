#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/store/materialization/dataplane/sources/seekable_source.h"

// Sources over a batch payload that this daemon produced itself and still holds in memory, which
// a consumer here reads without the communicator: the record's packed payload string, or the host
// buffers of its local communicator export read back to back as one byte space. Both copy
// straight into the caller's buffer or a direct-write sink's window (one copy per touched
// segment), copy nothing at construction, and never write the payload memory.
//
// Errors: a direct write whose range lies inside no single window of the grant is InvalidArgument
// ("No direct-write window covers requested payload range" for the string source, "... segmented
// payload range" for the segmented one; a range is never split across windows). A read of some
// bytes without a destination is InvalidArgument ("payload copy requires destination buffer",
// "segmented payload copy requires destination buffer"). The segmented source refuses any
// offset, length or address sum past 64 bits (OutOfRange "segmented payload offset overflow"). A
// failure moves no cursor; bytes copied before it stay.
//
// Thread-safety: size, read_at and direct_write only read the source and may run at once; read
// and its cursor belong to one thread at a time. Each source holds its payload alive (the shared
// string, or the owner references of the segments) for as long as it lives.
namespace marrowgate::daemon {

// One host buffer of a segmented payload.
struct MemorySegment {
  const uint8_t* address = nullptr;
  uint64_t length = 0;
};

// Over `payload`, shared with its record (an empty pointer reads as an empty payload).
std::shared_ptr<store::loader::SeekableSource> make_shared_string_source(
    std::shared_ptr<const std::string> payload);

// Over `segments` in order (byte 0 of the payload is byte 0 of the first segment; segments of
// length 0 are skipped), keeping `owners` alive. Its size is the sum of the segment lengths, or
// 2^64 - 1 when that sum overflows.
std::shared_ptr<store::loader::SeekableSource> make_shared_segmented_memory_source(
    std::vector<MemorySegment> segments, std::vector<std::shared_ptr<const void>> owners);

}  // namespace marrowgate::daemon
