#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "core/communicator/transport/rdma_connect_info.h"
#include "core/communicator/transport/transport_message.h"

namespace marrowgate::communicator::transport {
class TcpTransport;
struct TcpFraming;
}  // namespace marrowgate::communicator::transport

// The engine messages that two communicators exchange on a control connection: the 16-byte
// header, the message types and every payload layout. Payload records are packed little-endian
// byte images read and written in place through `get_payload`.
namespace marrowgate::communicator::engine {

static_assert(std::endian::native == std::endian::little, "payload records are little-endian");

inline constexpr uint32_t kEngineMagic = 0xAABBAABB;
inline constexpr size_t kKeyFieldSize = 512;     // NUL-terminated, keys of at most 511 bytes
inline constexpr size_t kNicNameFieldSize = 32;  // NUL-terminated, names of at most 31 bytes

// Limits a receiver applies to the repeated records of a payload, so that a header from a peer
// never makes it allocate more than a few MiB. A requester refuses a plan of more slices before
// sending it.
inline constexpr uint64_t kMaxPlanSlices = 16384;
inline constexpr uint64_t kMaxWindowSegments = 65536;
// Payload limit of a message type that this build does not know (read, then dropped).
inline constexpr uint64_t kMaxUnknownPayload = 65536;

enum EngineMessageType : uint32_t {
  READ_REQUEST = 1,
  READ_PLAN_REQUEST = 2,
  READ_RESPONSE_EX = 3,
  READ_PLAN_RESPONSE_EX = 4,
  READ_FAILED = 5,
  READ_PLAN_FAILED = 6,
  RDMA_CONNECT_REQUEST = 7,
  RDMA_CONNECT_RESPONSE = 8,
  RDMA_CONNECT_FAILED = 9,
  MTCP_CONNECT_REQUEST = 10,
  MTCP_CONNECT_RESPONSE = 11,
  MTCP_CONNECT_FAILED = 12,
  RDMA_READ_DONE_EX = 13,
  RDMA_READ_PLAN_DONE_EX = 14,
};

// Name of a message type as the log lines use it; "UNKNOWN" for other values.
const char* engine_message_type_name(uint32_t type);

// Failure codes of READ_FAILED `reason` and READ_PLAN_FAILED `status`.
enum ReadFailureCode : int32_t {
  kFailureNotFound = 1,
  kFailureOutOfRange = 2,
  kFailureRequestFailed = 3,
  kFailureStagingExhausted = 4,
  kFailureDirectRdmaUnavailable = 5,
};

#pragma pack(push, 1)

struct EngineMessageHeader {
  uint32_t magic;
  uint32_t reserved;
  uint32_t type;
  uint32_t payload_size;
};

struct ReadRequestPayload {  // READ_REQUEST
  char key[kKeyFieldSize];
  uint8_t transport;  // 1 RDMA, 0 MTCP
  uint8_t reserved0;
  int16_t req_rail;  // -1 = none
  uint8_t reserved1[4];
  uint64_t offset;
  uint64_t size;
  uint64_t request_id;
};

struct PlanSliceEntry {
  char key[kKeyFieldSize];
  uint32_t slice_index;
  uint8_t reserved[4];
  uint64_t offset;
  uint64_t bytes;
};

struct ReadPlanRequestHead {  // READ_PLAN_REQUEST; PlanSliceEntry[slice_count] follow
  uint8_t transport;          // always 1
  uint8_t reserved0;
  int16_t req_rail;
  uint8_t reserved1[4];
  uint64_t request_id;
  uint32_t slice_count;
  uint8_t reserved2[4];
};

struct WindowSegment {
  uint64_t addr;
  uint64_t offset;  // within the source tensor
  uint32_t length;
  uint32_t rkey;
};

struct ReadResponseExHead {  // READ_RESPONSE_EX; WindowSegment[segment_count] follow
  char key[kKeyFieldSize];
  uint8_t transport;  // 1 RDMA window form, 0 MTCP form
  uint8_t ack_required;
  char nic_name[kNicNameFieldSize];
  uint8_t reserved[6];
  uint64_t offset;
  uint64_t request_id;
  uint32_t segment_count;
  uint32_t window_seq;
  uint32_t stage_hint;  // RDMA: credit granted for the window; MTCP: staging unit in bytes
  uint8_t more;
  uint8_t direct;
  int16_t rail_id;
};

struct PlanSegment {
  uint32_t slice_index;
  uint8_t reserved[4];
  uint64_t offset;  // within the slice
  uint64_t addr;
  uint32_t length;
  uint32_t rkey;
};

struct ReadPlanResponseExHead {  // READ_PLAN_RESPONSE_EX; PlanSegment[segment_count] follow
  uint8_t transport;             // always 1
  uint8_t ack_required;
  char nic_name[kNicNameFieldSize];
  uint8_t reserved[6];
  uint64_t request_id;
  uint32_t segment_count;
  uint32_t window_seq;
  uint32_t segment_count_again;  // equals segment_count; not read
  uint8_t more;
  uint8_t direct;
  int16_t rail_id;
};

struct ReadFailedPayload {  // READ_FAILED
  char key[kKeyFieldSize];
  uint64_t offset;
  uint64_t request_id;
  uint32_t reason;  // ReadFailureCode
  uint8_t reserved[4];
};

struct ReadPlanFailedPayload {  // READ_PLAN_FAILED
  uint64_t request_id;
  int32_t status;  // ReadFailureCode
  uint8_t reserved[4];
};

struct RdmaConnectPayload {  // RDMA_CONNECT_REQUEST and RDMA_CONNECT_RESPONSE
  transport::RdmaConnectInfo info;
  char source_nic[kNicNameFieldSize];     // the source's NIC that is to serve
  char requester_nic[kNicNameFieldSize];  // the requester's NIC
};

struct RdmaConnectFailedPayload {  // RDMA_CONNECT_FAILED
  char source_nic[kNicNameFieldSize];
  char requester_nic[kNicNameFieldSize];
};

struct MtcpConnectRequestPayload {  // MTCP_CONNECT_REQUEST
  int32_t lanes;
};

struct MtcpConnectResponsePayload {  // MTCP_CONNECT_RESPONSE
  int32_t lanes;
  uint32_t address;  // IPv4, first octet most significant
  uint16_t port;
  uint8_t reserved[2];
};

struct MtcpConnectFailedPayload {  // MTCP_CONNECT_FAILED
  uint32_t address_network_order;  // first octet in the first byte
};

struct RdmaReadDoneExHead {  // RDMA_READ_DONE_EX; uint64 source offsets[segment_count] follow
  char key[kKeyFieldSize];
  uint64_t offset;
  uint64_t request_id;
  uint32_t segment_count;
  uint32_t window_seq;
  uint8_t final;
  uint8_t reserved[7];
};

struct RdmaReadPlanDoneExPayload {  // RDMA_READ_PLAN_DONE_EX
  uint64_t request_id;
  uint32_t segment_count;
  uint32_t window_seq;
  uint8_t final;
  uint8_t reserved[7];
};

#pragma pack(pop)

static_assert(sizeof(EngineMessageHeader) == 16);
static_assert(sizeof(ReadRequestPayload) == 544);
static_assert(sizeof(PlanSliceEntry) == 536);
static_assert(sizeof(ReadPlanRequestHead) == 24);
static_assert(sizeof(WindowSegment) == 24);
static_assert(sizeof(ReadResponseExHead) == 584);
static_assert(sizeof(PlanSegment) == 32);
static_assert(sizeof(ReadPlanResponseExHead) == 64);
static_assert(sizeof(ReadFailedPayload) == 536);
static_assert(sizeof(ReadPlanFailedPayload) == 16);
static_assert(sizeof(RdmaConnectPayload) == 172);
static_assert(sizeof(RdmaConnectFailedPayload) == 64);
static_assert(sizeof(MtcpConnectRequestPayload) == 4);
static_assert(sizeof(MtcpConnectResponsePayload) == 12);
static_assert(sizeof(MtcpConnectFailedPayload) == 4);
static_assert(sizeof(RdmaReadDoneExHead) == 544);
static_assert(sizeof(RdmaReadPlanDoneExPayload) == 24);

// Payload sizes of the types with repeated records, in 64 bits.
inline constexpr uint64_t read_plan_request_size(uint64_t slices) {
  return sizeof(ReadPlanRequestHead) + sizeof(PlanSliceEntry) * slices;
}
inline constexpr uint64_t read_response_ex_size(uint64_t segments) {
  return sizeof(ReadResponseExHead) + sizeof(WindowSegment) * segments;
}
inline constexpr uint64_t read_plan_response_ex_size(uint64_t segments) {
  return sizeof(ReadPlanResponseExHead) + sizeof(PlanSegment) * segments;
}
inline constexpr uint64_t rdma_read_done_ex_size(uint64_t segments) {
  return sizeof(RdmaReadDoneExHead) + sizeof(uint64_t) * segments;
}

// Largest payload a receiver accepts for a message type; a header above it (or of size 0) ends
// the connection before anything is allocated.
uint64_t max_payload_size(uint32_t type);

// The communicator's message: a TransportMessage whose header is an EngineMessageHeader.
class EngineMessage : public transport::TransportMessage {
 public:
  // For sending: zero-filled payload, header {magic, 0, type, payload_size}.
  EngineMessage(uint32_t type, uint32_t payload_size);
  // For receiving: the 16 header bytes kept as received; payload sized from the header.
  explicit EngineMessage(const EngineMessageHeader& received);

  const EngineMessageHeader& engine_header() const {
    return *reinterpret_cast<const EngineMessageHeader*>(header());
  }
  uint32_t type() const { return engine_header().type; }

  // Repeated records behind the fixed part `Head`; valid after `check_payload` accepted it.
  template <typename Head, typename Record>
  const Record* records() const {
    return reinterpret_cast<const Record*>(payload() + sizeof(Head));
  }
  template <typename Head, typename Record>
  Record* records() {
    return reinterpret_cast<Record*>(payload() + sizeof(Head));
  }
};

// Key and NIC-name fields. Writers copy at most 511 (31) bytes and a NUL; readers take the text
// up to the first NUL, never past the field.
void write_key(char (&field)[kKeyFieldSize], absl::string_view key);
std::string read_key(const char (&field)[kKeyFieldSize]);
void write_nic_name(char (&field)[kNicNameFieldSize], absl::string_view name);
std::string read_nic_name(const char (&field)[kNicNameFieldSize]);

// How requester and source name a read: key ":" offset "#" request id, and "read_plan#" id.
std::string pending_key(absl::string_view key, uint64_t offset, uint64_t request_id);
std::string plan_pending_key(uint64_t request_id);

// A peer-supplied text made safe for one log line (C escapes for control and non-ASCII bytes).
std::string escape_for_log(absl::string_view text);

// A tensor key (or a request name that holds one) for a log line: escaped as above, with the
// key's random part left out (common::key_for_log), since the key is what a reader presents.
std::string key_for_log(absl::string_view key);

// Status -> failure code: NotFound 1, OutOfRange 2, ResourceExhausted or Unavailable 4,
// FailedPrecondition 5, anything else 3.
int32_t failure_code_for_status(const absl::Status& status);
// Failure code -> the requester's status for READ_FAILED and READ_PLAN_FAILED (unknown codes
// read as 3).
absl::Status read_failed_status(int64_t code, absl::string_view key, uint64_t offset);
absl::Status read_plan_failed_status(int64_t code);

// What a receiver does with a received payload.
enum class PayloadVerdict {
  kAccept,            // well-formed: hand it to the dispatcher
  kDrop,              // too short where the protocol says to log and drop it
  kAnswerPlanFailed,  // truncated READ_PLAN_REQUEST: answer READ_PLAN_FAILED code 3
  kConnectFailed,     // a 64-byte RDMA_CONNECT_RESPONSE: read it as RDMA_CONNECT_FAILED
  kCloseConnection,   // malformed in a way no sender produces: end this connection
};
struct PayloadCheck {
  PayloadVerdict verdict;
  std::string reason;  // the log line for every verdict but kAccept
};
PayloadCheck check_payload(const EngineMessage& message);

// Reads one whole message from a control connection: 16 header bytes, then the payload. A
// payload size of 0 or above `max_payload_size` of its type shuts the connection down and
// returns DATA_LOSS without allocating; a failed read returns UNAVAILABLE (the transport has
// shut the stream down already). Either way nothing more may be read from this connection.
absl::StatusOr<std::shared_ptr<EngineMessage>> recv_engine_message(
    transport::TcpTransport& transport);

// The framing of engine messages on a control connection: the 16-byte header, then its
// payload_size bytes; a size of 0 or above `max_payload_size` of its type is refused (0), so that
// `recv_engine_message` reads the header alone and refuses it.
transport::TcpFraming engine_message_framing();

}  // namespace marrowgate::communicator::engine
