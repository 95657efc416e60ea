/*
 * Builds engine messages, maps failures to wire codes and back, and decides which received bytes
 * may be used. A received message passes two gates: `recv_engine_message` bounds the announced
 * size before it allocates, then `check_payload` compares the size with the fixed part and the
 * record count. Both gates take their limits from `shape_of`, so they agree on each type. The
 * second gate must run before a handler reads a payload in place, because `get_payload` aborts on
 * a payload shorter than the requested struct. No state is kept between calls.
 */
#include "core/communicator/engine/engine_message.h"

#include <algorithm>
#include <cstring>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "core/common/os_random.h"
#include "core/communicator/transport/tcp_transport.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {
namespace {

// Copies at most N - 1 bytes and zeroes the rest, so the field ends in a NUL and no old bytes stay
// behind the text. Longer text is cut without an error: a 40-byte name in a 32-byte field keeps 31
// bytes. A caller that needs the whole text must check its length first.
template <size_t N>
void write_text(char (&field)[N], absl::string_view text) {
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, N - n);
}

// `strnlen` stops at the end of the field, so a received field without a NUL yields all N bytes.
template <size_t N>
std::string read_text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// Fixed part (or whole size) of each type, for the shortness checks.
struct Shape {
  uint64_t fixed;
  uint64_t max;
};

// Each value of `EngineMessageType` needs a case here: one left out would be judged as an unknown
// type, without its own minimum. The maximum of a type with repeated records comes from its size
// helper at the receiver's record limit, for example 24 + 536 * 16384 = 8781848 bytes for
// READ_PLAN_REQUEST.
Shape shape_of(uint32_t type) {
  switch (type) {
    case READ_REQUEST:
      return {sizeof(ReadRequestPayload), sizeof(ReadRequestPayload)};
    case READ_PLAN_REQUEST:
      return {sizeof(ReadPlanRequestHead), read_plan_request_size(kMaxPlanSlices)};
    case READ_RESPONSE_EX:
      return {sizeof(ReadResponseExHead), read_response_ex_size(kMaxWindowSegments)};
    case READ_PLAN_RESPONSE_EX:
      return {sizeof(ReadPlanResponseExHead), read_plan_response_ex_size(kMaxWindowSegments)};
    case READ_FAILED:
      return {sizeof(ReadFailedPayload), sizeof(ReadFailedPayload)};
    case READ_PLAN_FAILED:
      return {sizeof(ReadPlanFailedPayload), sizeof(ReadPlanFailedPayload)};
    case RDMA_CONNECT_REQUEST:
    case RDMA_CONNECT_RESPONSE:
      // Longer connect records are accepted and read as their first 172 bytes.
      return {sizeof(RdmaConnectPayload), 4096};
    case RDMA_CONNECT_FAILED:
      return {sizeof(RdmaConnectFailedPayload), 4096};
    case MTCP_CONNECT_REQUEST:
      return {sizeof(MtcpConnectRequestPayload), sizeof(MtcpConnectRequestPayload)};
    case MTCP_CONNECT_RESPONSE:
      return {sizeof(MtcpConnectResponsePayload), sizeof(MtcpConnectResponsePayload)};
    case MTCP_CONNECT_FAILED:
      return {sizeof(MtcpConnectFailedPayload), sizeof(MtcpConnectFailedPayload)};
    case RDMA_READ_DONE_EX:
      return {sizeof(RdmaReadDoneExHead), rdma_read_done_ex_size(kMaxWindowSegments)};
    case RDMA_READ_PLAN_DONE_EX:
      return {sizeof(RdmaReadPlanDoneExPayload), sizeof(RdmaReadPlanDoneExPayload)};
    default:
      // The minimum is 1 because a message cannot hold an empty payload. The non-zero maximum lets
      // the reader consume an unknown message whole and find the next header behind it.
      return {1, kMaxUnknownPayload};
  }
}

PayloadCheck accept() { return {PayloadVerdict::kAccept, ""}; }
PayloadCheck close_with(std::string reason) {
  return {PayloadVerdict::kCloseConnection, std::move(reason)};
}

// A payload whose size must equal fixed part + count x record size.
PayloadCheck check_counted(const EngineMessage& m, uint64_t count, uint64_t expected) {
  // Equality refuses missing records as well as trailing bytes, so an accepted count can bound a
  // loop over `records()`.
  if (m.payload_size() == expected) return accept();
  return close_with(absl::StrCat(engine_message_type_name(m.type()), " payload size ",
                                 m.payload_size(), " does not match its count ", count,
                                 ": expected=", expected));
}

}  // namespace

const char* engine_message_type_name(uint32_t type) {
  switch (type) {
    case READ_REQUEST:
      return "READ_REQUEST";
    case READ_PLAN_REQUEST:
      return "READ_PLAN_REQUEST";
    case READ_RESPONSE_EX:
      return "READ_RESPONSE_EX";
    case READ_PLAN_RESPONSE_EX:
      return "READ_PLAN_RESPONSE_EX";
    case READ_FAILED:
      return "READ_FAILED";
    case READ_PLAN_FAILED:
      return "READ_PLAN_FAILED";
    case RDMA_CONNECT_REQUEST:
      return "RDMA_CONNECT_REQUEST";
    case RDMA_CONNECT_RESPONSE:
      return "RDMA_CONNECT_RESPONSE";
    case RDMA_CONNECT_FAILED:
      return "RDMA_CONNECT_FAILED";
    case MTCP_CONNECT_REQUEST:
      return "MTCP_CONNECT_REQUEST";
    case MTCP_CONNECT_RESPONSE:
      return "MTCP_CONNECT_RESPONSE";
    case MTCP_CONNECT_FAILED:
      return "MTCP_CONNECT_FAILED";
    case RDMA_READ_DONE_EX:
      return "RDMA_READ_DONE_EX";
    case RDMA_READ_PLAN_DONE_EX:
      return "RDMA_READ_PLAN_DONE_EX";
    default:
      return "UNKNOWN";
  }
}

uint64_t max_payload_size(uint32_t type) { return shape_of(type).max; }

EngineMessage::EngineMessage(uint32_t type, uint32_t payload_size)
    : TransportMessage(sizeof(EngineMessageHeader), payload_size) {
  const EngineMessageHeader h = {kEngineMagic, 0, type, payload_size};
  std::memcpy(header_, &h, sizeof(h));
}

// The header is copied whole, so magic and reserved keep the peer's values. A `payload_size` of 0
// aborts in the base class, so a receiver must refuse it first.
EngineMessage::EngineMessage(const EngineMessageHeader& received)
    : TransportMessage(sizeof(EngineMessageHeader), received.payload_size) {
  std::memcpy(header_, &received, sizeof(received));
}

void write_key(char (&field)[kKeyFieldSize], absl::string_view key) { write_text(field, key); }
std::string read_key(const char (&field)[kKeyFieldSize]) { return read_text(field); }
void write_nic_name(char (&field)[kNicNameFieldSize], absl::string_view name) {
  write_text(field, name);
}
std::string read_nic_name(const char (&field)[kNicNameFieldSize]) { return read_text(field); }

// The request id keeps two reads of the same key and offset apart.
std::string pending_key(absl::string_view key, uint64_t offset, uint64_t request_id) {
  return absl::StrCat(key, ":", offset, "#", request_id);
}
std::string plan_pending_key(uint64_t request_id) { return absl::StrCat("read_plan#", request_id); }

std::string escape_for_log(absl::string_view text) { return absl::CHexEscape(text); }

// The random part is cut from the raw key and the result is escaped after that. Escaping first
// could hand `common::key_for_log` a text that differs from the key.
std::string key_for_log(absl::string_view key) { return escape_for_log(common::key_for_log(key)); }

// The mapping loses detail: kUnavailable shares code 4 with kResourceExhausted, so the requester
// sees ResourceExhausted for both. An OK status would also give kFailureRequestFailed, so this is
// meant for failures.
int32_t failure_code_for_status(const absl::Status& status) {
  switch (status.code()) {
    case absl::StatusCode::kNotFound:
      return kFailureNotFound;
    case absl::StatusCode::kOutOfRange:
      return kFailureOutOfRange;
    case absl::StatusCode::kResourceExhausted:
    case absl::StatusCode::kUnavailable:
      return kFailureStagingExhausted;
    case absl::StatusCode::kFailedPrecondition:
      return kFailureDirectRdmaUnavailable;
    default:
      return kFailureRequestFailed;
  }
}

// `code` has 64 bits so that the unsigned `reason` and the signed `status` fields both fit without
// changing value.
absl::Status read_failed_status(int64_t code, absl::string_view key, uint64_t offset) {
  switch (code) {
    case kFailureNotFound:
      return absl::NotFoundError(absl::StrCat("tensor not found: ", key));
    case kFailureOutOfRange:
      return absl::OutOfRangeError(
          absl::StrCat("read overflow for tensor ", key, " offset=", offset));
    case kFailureStagingExhausted:
      return absl::ResourceExhaustedError("GPU staging pool capacity exceeded");
    case kFailureDirectRdmaUnavailable:
      return absl::FailedPreconditionError("direct RDMA required but unavailable on peer");
    default:
      return absl::InternalError("failed to read from peer");
  }
}

// The texts name no key or offset, since READ_PLAN_FAILED carries just a request id and a status.
absl::Status read_plan_failed_status(int64_t code) {
  switch (code) {
    case kFailureNotFound:
      return absl::NotFoundError("read_plan source tensor not found on peer");
    case kFailureOutOfRange:
      return absl::OutOfRangeError("read_plan source slice overflow on peer");
    case kFailureStagingExhausted:
      return absl::ResourceExhaustedError("read_plan source staging capacity exceeded on peer");
    case kFailureDirectRdmaUnavailable:
      return absl::FailedPreconditionError(
          "read_plan direct RDMA required but unavailable on peer");
    default:
      return absl::InternalError("read_plan request failed on peer");
  }
}

// The first switch takes the types whose short payloads have a verdict other than closing. The
// others meet the common minimum test and, if they carry records, the count test. An upper limit
// for types without a count is not tested here, because `recv_engine_message` refuses such sizes
// from the header.
PayloadCheck check_payload(const EngineMessage& m) {
  const uint32_t type = m.type();
  const uint64_t size = m.payload_size();
  const Shape shape = shape_of(type);
  switch (type) {
    case READ_PLAN_REQUEST: {
      // The head must be whole before `slice_count` is read from it.
      if (size < sizeof(ReadPlanRequestHead)) {
        return {PayloadVerdict::kDrop, "READ_PLAN_REQUEST payload too small"};
      }
      const uint64_t n = m.get_payload<ReadPlanRequestHead>()->slice_count;
      // Computed in 64 bits, so a count of 0xFFFFFFFF gives 2302102470144 instead of a wrapped
      // value.
      const uint64_t expected = read_plan_request_size(n);
      // Too few bytes is tested before equality, because the request id is readable by now and the
      // requester can be told. With a count of 2 the size must be 1096: 560 is answered, while
      // 1200 goes on to `check_counted` and closes the connection.
      if (size < expected) {
        return {PayloadVerdict::kAnswerPlanFailed,
                absl::StrCat("READ_PLAN_REQUEST payload truncated: expected=", expected,
                             " actual=", size)};
      }
      return check_counted(m, n, expected);
    }
    case RDMA_CONNECT_RESPONSE:
      // This must come before the minimum test: 64 is below 172, so the failure would otherwise be
      // dropped as a short response.
      if (size == sizeof(RdmaConnectFailedPayload)) {
        return {PayloadVerdict::kConnectFailed, "RDMA_CONNECT_RESPONSE carries a connect failure"};
      }
      if (size < shape.fixed) {
        return {PayloadVerdict::kDrop,
                absl::StrCat("[on_receive_response] RDMA_CONNECT_RESPONSE payload too small: got=",
                             size, " expected=", shape.fixed)};
      }
      return accept();
    case RDMA_CONNECT_FAILED:
      if (size < shape.fixed) {
        return {PayloadVerdict::kDrop,
                absl::StrCat("[on_receive_response] RDMA_CONNECT_FAILED payload too small: got=",
                             size, " expected=", shape.fixed)};
      }
      return accept();
    default:
      break;
  }
  // Guards the `get_payload` calls below, which abort the process when the payload is shorter than
  // the head.
  if (size < shape.fixed) {
    return close_with(absl::StrCat(engine_message_type_name(type), " payload too small: got=", size,
                                   " expected=", shape.fixed));
  }
  switch (type) {
    case READ_RESPONSE_EX: {
      const uint64_t n = m.get_payload<ReadResponseExHead>()->segment_count;
      return check_counted(m, n, read_response_ex_size(n));
    }
    case READ_PLAN_RESPONSE_EX: {
      const uint64_t n = m.get_payload<ReadPlanResponseExHead>()->segment_count;
      return check_counted(m, n, read_plan_response_ex_size(n));
    }
    case RDMA_READ_DONE_EX: {
      const uint64_t n = m.get_payload<RdmaReadDoneExHead>()->segment_count;
      return check_counted(m, n, rdma_read_done_ex_size(n));
    }
    // Types without a count pass on the minimum alone, such as an unknown type 99 with 5 bytes.
    default:
      return accept();
  }
}

absl::StatusOr<std::shared_ptr<EngineMessage>> recv_engine_message(
    transport::TcpTransport& transport) {
  EngineMessageHeader header = {kEngineMagic, 0, 0, 0};
  if (transport.recv(&header, sizeof(header)) != 0) {
    return absl::UnavailableError(
        absl::StrCat("failed to read a message header from ", transport.peer_endpoint()));
  }
  const uint64_t limit = max_payload_size(header.type);
  // Tested before the message is built, so the allocation stays within the type's maximum and a
  // size of 0 never reaches the constructor.
  if (header.payload_size == 0 || header.payload_size > limit) {
    // The refused payload is still in the stream and would be taken for the next header, so the
    // connection cannot go on.
    transport.shutdown();
    return absl::DataLossError(
        absl::StrCat("refusing ", engine_message_type_name(header.type), " (type ", header.type,
                     ") payload_size=", header.payload_size, " limit=", limit, " from ",
                     transport.peer_endpoint(), "; closing the connection"));
  }
  auto message = std::make_shared<EngineMessage>(header);
  if (transport.recv(message->payload(), message->payload_size()) != 0) {
    return absl::UnavailableError(absl::StrCat("failed to read a ", header.payload_size,
                                               "-byte payload from ", transport.peer_endpoint()));
  }
  // The payload has its announced length, but the contents are not checked yet: the caller still
  // has to run `check_payload`.
  return message;
}

transport::TcpFraming engine_message_framing() {
  return {sizeof(EngineMessageHeader), [](const uint8_t* bytes) -> uint64_t {
            EngineMessageHeader header;
            std::memcpy(&header, bytes, sizeof(header));
            // Uses the same limit as `recv_engine_message`, so both refuse the same headers.
            // READ_PLAN_FAILED with 16 bytes returns 16, and with 17 it returns 0.
            return header.payload_size <= max_payload_size(header.type) ? header.payload_size : 0;
          }};
}

}  // namespace marrowgate::communicator::engine
