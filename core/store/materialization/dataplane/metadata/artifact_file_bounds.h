#pragma once

#include <cstdint>

// How large each metadata file of an artifact directory may be for the daemon to read it whole
// (common::read_file_beneath and common::read_opened_file refuse a larger one before holding its
// bytes). Whoever can write a model directory can make a sparse file of any size that takes no
// disk blocks, so every whole-file read has a bound, chosen far above what a real file of its
// kind holds. The bound of safetensors headers is beside their reader (safetensors_header.h).
namespace marrowgate::store::loader {

// "tensor_index.json" and "tensor_index.cbor": an entry of the canonical index takes about 150
// bytes compact and a few hundred pretty-printed, so 64 MiB holds a hundred thousand tensors
// several times over; the CBOR twin is smaller than the JSON.
inline constexpr uint64_t kMaxTensorIndexFileBytes = uint64_t{64} << 20;
// "artifact_descriptor.json": an id, two multihashes and the hash parameters, a few hundred bytes.
inline constexpr uint64_t kMaxArtifactDescriptorFileBytes = uint64_t{1} << 20;
// "verification.json" and "verification.view_<id>.json": fixed-size hashes, a byte-space id and
// a signature, about 2 KiB.
inline constexpr uint64_t kMaxVerificationFileBytes = uint64_t{1} << 20;

}  // namespace marrowgate::store::loader
