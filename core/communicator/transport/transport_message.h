#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "glog/logging.h"

namespace marrowgate::communicator::transport {

// A framed message: a small header kept inside the object and a heap payload, zero-filled when
// the message is created. Both sizes are never 0. Built by one thread, then only read; messages
// are passed around as shared pointers and never copied.
class TransportMessage {
 public:
  static constexpr uint32_t kMaxHeaderSize = 1024;

  // A payload or header size of 0 (or a header above kMaxHeaderSize) is a programming error:
  // receivers check sizes that come from a peer before they build a message.
  TransportMessage(uint32_t header_size, uint32_t payload_size)
      : header_size_(header_size), payload_size_(payload_size) {
    CHECK(payload_size_ > 0) << "illegal payload size";
    CHECK(header_size_ > 0) << "illegal header size";
    CHECK(header_size_ <= kMaxHeaderSize) << "illegal header size";
    payload_ = std::make_unique<uint8_t[]>(payload_size_);  // value-initialised: all zero
  }
  virtual ~TransportMessage() = default;
  TransportMessage(const TransportMessage&) = delete;
  TransportMessage& operator=(const TransportMessage&) = delete;

  uint8_t* header() { return header_; }
  const uint8_t* header() const { return header_; }
  uint32_t header_size() const { return header_size_; }
  uint8_t* payload() { return payload_.get(); }
  const uint8_t* payload() const { return payload_.get(); }
  uint32_t payload_size() const { return payload_size_; }

  // Typed view of the payload as a fixed-layout record; the record must fit.
  template <typename T>
  T* get_payload() {
    CHECK(sizeof(T) <= payload_size_) << "failed to get payload due to illegal size";
    return reinterpret_cast<T*>(payload_.get());
  }
  template <typename T>
  const T* get_payload() const {
    CHECK(sizeof(T) <= payload_size_) << "failed to get payload due to illegal size";
    return reinterpret_cast<const T*>(payload_.get());
  }

 protected:
  uint8_t header_[kMaxHeaderSize] = {};

 private:
  const uint32_t header_size_;
  const uint32_t payload_size_;
  std::unique_ptr<uint8_t[]> payload_;
};

}  // namespace marrowgate::communicator::transport
