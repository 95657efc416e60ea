/*
 * Pins the wire format and the receive rules of engine messages. Messages are built in memory
 * through the public constructors and field writers, then their bytes are compared as hex or
 * handed to `check_payload`; no connection is opened. Tables of cases drive the byte layouts, the
 * verdicts and the failure codes, and a trace names the case that failed. The expected bytes are
 * written out by hand, so a moved field or a changed size fails here even when writer and reader
 * still agree with each other.
 */
#include "core/communicator/engine/engine_message.h"

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

// Gives two lowercase hex digits per byte in memory order, so a little-endian 4096 in 64 bits
// reads "0010000000000000".
std::string hex(const uint8_t* data, size_t n) {
  return absl::BytesToHexString(absl::string_view(reinterpret_cast<const char*>(data), n));
}

// The bytes a message puts on the wire: header, then payload.
std::string wire_hex(const EngineMessage& m) {
  return hex(m.header(), m.header_size()) + hex(m.payload(), m.payload_size());
}

// Each case builds one message and lists the payload ranges worth comparing. Bytes outside those
// ranges are not compared, so a new field needs its own entry.
TEST(EngineMessageTest, GoldenBytesOfTheCatalog) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<EngineMessage>()> build;
    uint32_t payload_size;
    // Offsets count from the start of the payload, so 0 here is byte 16 on the wire.
    std::vector<std::pair<size_t, std::string>> payload_bytes;  // offset, expected hex
  };
  // Longer than the 31 bytes that a NIC-name field can hold, to show the cut.
  const std::string nic40(40, 'n');
  const Case cases[] = {
      {"read_request",
       [] {
         auto m = std::make_shared<EngineMessage>(READ_REQUEST, sizeof(ReadRequestPayload));
         auto* p = m->get_payload<ReadRequestPayload>();
         write_key(p->key, "w");
         p->transport = 1;
         // As a 16-bit value -1 becomes ffff. It sits at payload offset 514, behind the transport
         // byte and one reserved byte.
         p->req_rail = -1;
         p->offset = 4096;
         p->size = 8;
         p->request_id = 7;
         return m;
       },
       544,
       {{0, "7700"},
        {510, "0000"},
        {512, "0100ffff00000000"},
        {520, "0010000000000000"},
        {528, "0800000000000000"},
        {536, "0700000000000000"}}},
      {"read_plan_request_without_slices",
       [] {
         // The head alone is a valid plan request: `slice_count` stays 0 from the zero fill, and
         // 24 + 536 * 0 matches the size.
         auto m = std::make_shared<EngineMessage>(READ_PLAN_REQUEST, read_plan_request_size(0));
         auto* p = m->get_payload<ReadPlanRequestHead>();
         p->transport = 1;
         p->req_rail = 2;
         p->request_id = 12;
         return m;
       },
       24,
       {{0, "0100020000000000"}, {8, "0c00000000000000"}, {16, "0000000000000000"}}},
      {"read_plan_request_one_slice",
       [] {
         auto m = std::make_shared<EngineMessage>(READ_PLAN_REQUEST, read_plan_request_size(1));
         // The count must agree with the allocated size of 24 + 536 = 560, or `check_payload`
         // would not accept the message.
         m->get_payload<ReadPlanRequestHead>()->slice_count = 1;
         // The entry starts at payload offset 24. Its `offset` field lies 520 bytes further on,
         // after the 512-byte key, the slice index and four reserved bytes.
         auto* e = m->records<ReadPlanRequestHead, PlanSliceEntry>();
         write_key(e->key, "t");
         e->slice_index = 0;
         e->offset = 16;
         e->bytes = 32;
         return m;
       },
       560,
       {{16, "01000000"},
        {24, "7400"},
        {24 + 520, "1000000000000000"},
        {24 + 528, "2000000000000000"}}},
      {"read_response_ex_mtcp_form",
       [] {
         auto m = std::make_shared<EngineMessage>(READ_RESPONSE_EX, read_response_ex_size(1));
         // `transport` is left at 0, which marks the MTCP form.
         auto* p = m->get_payload<ReadResponseExHead>();
         write_key(p->key, "w");
         p->offset = 4096;
         p->request_id = 7;
         p->segment_count = 1;
         // 0x100000 is stored as 00001000 at payload offset 576, the third group of the 16 bytes
         // expected at 568.
         p->stage_hint = 1 << 20;
         auto* s = m->records<ReadResponseExHead, WindowSegment>();
         s->offset = 4096;
         // The cast cuts 0x100000010 to 0x10, which shows up as 10000000 at payload offset 600.
         s->length = static_cast<uint32_t>(0x100000010ull);  // low 32 bits of the size
         return m;
       },
       608,
       {{512, "0000"},
        {552, "0010000000000000"},
        {560, "0700000000000000"},
        {568, "01000000000000000000100000000000"},
        {584, "000000000000000000100000000000001000000000000000"}}},
      {"read_plan_response_ex_three_segments",
       [] {
         auto m =
             std::make_shared<EngineMessage>(READ_PLAN_RESPONSE_EX, read_plan_response_ex_size(3));
         auto* p = m->get_payload<ReadPlanResponseExHead>();
         p->transport = 1;
         p->ack_required = 1;
         write_nic_name(p->nic_name, "mlx5_0");
         p->request_id = 12;
         // `check_payload` compares the first of the two counts with the size; the second is
         // checked here through the bytes at 56.
         p->segment_count = p->segment_count_again = 3;
         p->window_seq = 1;
         p->more = 1;
         p->rail_id = 4;
         auto* s = m->records<ReadPlanResponseExHead, PlanSegment>();
         // The initializer follows the declaration order: slice index, reserved, offset, address,
         // length, rkey. Record 2 starts at 64 + 2 * 32 = 128, and records 0 and 1 stay zero.
         s[2] = {2, {}, 8, 0x1000, 64, 0xabcd};
         return m;
       },
       160,
       {{0, "0101"},
        {2, "6d6c78355f3000"},
        {40, "0c00000000000000"},
        {48, "03000000010000000300000001000400"},
        {128,
         "0200000000000000"
         "0800000000000000"
         "0010000000000000"
         "40000000cdab0000"}}},
      {"read_failed",
       [] {
         auto m = std::make_shared<EngineMessage>(READ_FAILED, sizeof(ReadFailedPayload));
         auto* p = m->get_payload<ReadFailedPayload>();
         write_key(p->key, "w");
         p->offset = 1;
         p->request_id = 2;
         // Code 2 fills four bytes, and the four reserved bytes behind it complete the last
         // expected group.
         p->reason = kFailureOutOfRange;
         return m;
       },
       536,
       {{512,
         "0100000000000000"
         "0200000000000000"
         "0200000000000000"}}},
      {"read_plan_failed",
       [] {
         auto m = std::make_shared<EngineMessage>(READ_PLAN_FAILED, 16);
         auto* p = m->get_payload<ReadPlanFailedPayload>();
         p->request_id = 12;
         p->status = kFailureStagingExhausted;
         return m;
       },
       16,
       {{0, "0c000000000000000400000000000000"}}},
      {"rdma_connect_request_names_and_cut_nic",
       [nic40] {
         // 172 is the connect info of 108 bytes plus two 32-byte names, which puts the names at
         // 108 and 140.
         auto m = std::make_shared<EngineMessage>(RDMA_CONNECT_REQUEST, 172);
         auto* p = m->get_payload<RdmaConnectPayload>();
         p->info.mtu = 5;
         p->info.port = 1;
         p->info.link_layer = 2;
         p->info.qp_count = 1;
         p->info.qpns[0] = 0x99;
         // The cut leaves 31 letters and a NUL at offset 139, so the next name at 140 is
         // untouched.
         write_nic_name(p->source_nic, nic40);
         write_nic_name(p->requester_nic, "mlx5_1");
         return m;
       },
       172,
       {{0, "050000000100000002000000"},
        {40, "0100000099000000"},
        {108, absl::BytesToHexString(std::string(31, 'n')) + "00"},
        {140, "6d6c78355f3100"}}},
      {"mtcp_connect_response",
       [] {
         auto m = std::make_shared<EngineMessage>(MTCP_CONNECT_RESPONSE, 12);
         auto* p = m->get_payload<MtcpConnectResponsePayload>();
         p->lanes = 8;
         // Stored as a little-endian integer, so the first octet, c0, comes last on the wire.
         p->address = 0xC0A80114;  // 192.168.1.20
         // 7000 is 0x1b58, hence 581b followed by two reserved zero bytes.
         p->port = 7000;
         return m;
       },
       12,
       {{0,
         "08000000"
         "1401a8c0"
         "581b0000"}}},
      {"rdma_read_done_ex_two_segments",
       [] {
         auto m = std::make_shared<EngineMessage>(RDMA_READ_DONE_EX, rdma_read_done_ex_size(2));
         auto* p = m->get_payload<RdmaReadDoneExHead>();
         p->segment_count = 2;
         p->window_seq = 3;
         p->final = 1;
         // The second source offset lies at 544 + 8 = 552. The first one stays zero and is not
         // compared.
         m->records<RdmaReadDoneExHead, uint64_t>()[1] = 0x20;
         return m;
       },
       560,
       {{528, "020000000300000001"}, {552, "2000000000000000"}}},
      {"rdma_read_plan_done_ex",
       [] {
         auto m = std::make_shared<EngineMessage>(RDMA_READ_PLAN_DONE_EX, 24);
         auto* p = m->get_payload<RdmaReadPlanDoneExPayload>();
         p->request_id = 12;
         p->segment_count = 2;
         p->window_seq = 5;
         p->final = 1;
         return m;
       },
       24,
       {{0,
         "0c00000000000000"
         "02000000"
         "05000000"
         "0100000000000000"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.build();
    // Stops the test on a wrong size, because the byte comparisons below rely on it.
    ASSERT_EQ(m->payload_size(), c.payload_size);
    EXPECT_EQ(check_payload(*m).verdict, PayloadVerdict::kAccept) << check_payload(*m).reason;
    // Covers magic and reserved, the first 8 header bytes, which are the same in each case. Type
    // and size differ and are left out.
    EXPECT_EQ(hex(m->header(), 16).substr(0, 16), "bbaabbaa00000000");
    for (const auto& [offset, want] : c.payload_bytes) {
      // Two hex digits stand for one byte, so half the text length is the number of bytes read.
      // The bound is asserted first because `hex` reads raw memory.
      ASSERT_LE(offset + want.size() / 2, m->payload_size());
      EXPECT_EQ(hex(m->payload() + offset, want.size() / 2), want) << "at offset " << offset;
    }
  }
}

// The sending constructor does not compare the size with the type: one byte is enough to build a
// READ_FAILED, though `check_payload` would refuse it.
TEST(EngineMessageTest, OneBytePayloadIsSeventeenBytesOnTheWire) {
  EngineMessage m(READ_FAILED, 1);
  EXPECT_EQ(wire_hex(m),
            "bbaabbaa000000000500000001000000"
            "00");
}

// A magic other than `kEngineMagic` and a non-zero reserved word show that the receiving
// constructor rewrites neither.
TEST(EngineMessageTest, ReceivedHeaderIsKeptVerbatimAndPayloadStartsZero) {
  EngineMessage m(EngineMessageHeader{0x12345678, 9, READ_PLAN_FAILED, 16});
  EXPECT_EQ(hex(m.header(), 16),
            "7856341209000000"
            "0600000010000000");
  EXPECT_EQ(m.type(), READ_PLAN_FAILED);
  EXPECT_EQ(hex(m.payload(), 16), std::string(32, '0'));
}

TEST(EngineMessageTest, KeysOfFiveHundredElevenBytesTravelWholeAndEchoIdentically) {
  const std::string key(511, 'k');
  EngineMessage request(READ_REQUEST, sizeof(ReadRequestPayload));
  // The text has 514 bytes, so the last three are cut and byte 511 holds the NUL.
  write_key(request.get_payload<ReadRequestPayload>()->key, key + "cut");
  // Bound as a reference to keep the array type, which `read_key` needs to know the field size.
  const auto& field = request.get_payload<ReadRequestPayload>()->key;
  EXPECT_EQ(field[511], '\0');
  EXPECT_EQ(read_key(field), key);

  EngineMessage failed(READ_FAILED, sizeof(ReadFailedPayload));
  // Copying all 512 bytes echoes the field exactly, without going through a string.
  std::memcpy(failed.get_payload<ReadFailedPayload>()->key, field, kKeyFieldSize);
  EXPECT_EQ(std::memcmp(failed.payload(), request.payload(), kKeyFieldSize), 0);

  // A field without a NUL from a peer is read up to its end, never past it.
  char unterminated[kNicNameFieldSize];
  std::memset(unterminated, 'x', sizeof(unterminated));
  EXPECT_EQ(read_nic_name(unterminated), std::string(32, 'x'));
  EXPECT_EQ(pending_key("w", 4096, 7), "w:4096#7");
  EXPECT_EQ(plan_pending_key(12), "read_plan#12");
}

// Sizes are chosen just around each limit, and the expected reason is a part of the log text.
TEST(EngineMessageTest, ChecksPeerPayloadsBeforeUse) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t size;
    uint32_t count;  // written into the type's count field when the payload holds it
    PayloadVerdict want;
    const char* reason;
  };
  // The sizes follow from the record layouts. A plan of 2 slices needs 24 + 2 * 536 = 1096 bytes,
  // so 560 is truncated; a plan of 1 needs 560, so 600 has 40 bytes too many. A plan response of 2
  // segments needs 64 + 2 * 32 = 128, so 96 does not match.
  const Case cases[] = {
      {"plan_too_small", READ_PLAN_REQUEST, 10, 0, PayloadVerdict::kDrop,
       "READ_PLAN_REQUEST payload too small"},
      {"plan_truncated", READ_PLAN_REQUEST, 560, 2, PayloadVerdict::kAnswerPlanFailed,
       "READ_PLAN_REQUEST payload truncated: expected=1096 actual=560"},
      {"plan_exact", READ_PLAN_REQUEST, 1096, 2, PayloadVerdict::kAccept, ""},
      {"plan_trailing_bytes", READ_PLAN_REQUEST, 600, 1, PayloadVerdict::kCloseConnection, ""},
      {"plan_count_overflows_32_bits", READ_PLAN_REQUEST, 24, 0xFFFFFFFF,
       PayloadVerdict::kAnswerPlanFailed, "expected=2302102470144 actual=24"},
      {"connect_response_as_failure", RDMA_CONNECT_RESPONSE, 64, 0, PayloadVerdict::kConnectFailed,
       ""},
      {"connect_response_short", RDMA_CONNECT_RESPONSE, 100, 0, PayloadVerdict::kDrop,
       "RDMA_CONNECT_RESPONSE payload too small: got=100 expected=172"},
      {"connect_response", RDMA_CONNECT_RESPONSE, 172, 0, PayloadVerdict::kAccept, ""},
      {"connect_response_longer", RDMA_CONNECT_RESPONSE, 200, 0, PayloadVerdict::kAccept, ""},
      {"connect_failed_short", RDMA_CONNECT_FAILED, 63, 0, PayloadVerdict::kDrop,
       "RDMA_CONNECT_FAILED payload too small: got=63 expected=64"},
      {"read_request_short", READ_REQUEST, 543, 0, PayloadVerdict::kCloseConnection,
       "READ_REQUEST payload too small"},
      {"response_count_past_payload", READ_RESPONSE_EX, 608, 0xFFFFFFFF,
       PayloadVerdict::kCloseConnection, "does not match its count 4294967295"},
      {"plan_response_count_past_payload", READ_PLAN_RESPONSE_EX, 96, 2,
       PayloadVerdict::kCloseConnection, ""},
      {"read_done_two_offsets", RDMA_READ_DONE_EX, 560, 2, PayloadVerdict::kAccept, ""},
      {"plan_done_short", RDMA_READ_PLAN_DONE_EX, 20, 0, PayloadVerdict::kCloseConnection, ""},
      {"mtcp_response_short", MTCP_CONNECT_RESPONSE, 8, 0, PayloadVerdict::kCloseConnection, ""},
      {"unknown_type", 99, 5, 0, PayloadVerdict::kAccept, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineMessage m(EngineMessageHeader{kEngineMagic, 0, c.type, c.size});
    // Zero can mean "no count field" because none of the counted types has its count at offset 0.
    size_t count_at = 0;
    // Offsets come from the packed heads. In READ_RESPONSE_EX the count follows 512 + 1 + 1 + 32 +
    // 6 + 8 + 8 = 568 bytes. They must change together with the structs.
    if (c.type == READ_PLAN_REQUEST) count_at = 16;
    if (c.type == READ_RESPONSE_EX) count_at = 568;
    if (c.type == READ_PLAN_RESPONSE_EX) count_at = 48;
    if (c.type == RDMA_READ_DONE_EX) count_at = 528;
    // Skips the write when the payload ends before the count, as in the 10-byte plan request,
    // where it would run past the buffer.
    if (count_at != 0 && count_at + 4 <= c.size) std::memcpy(m.payload() + count_at, &c.count, 4);
    const PayloadCheck got = check_payload(m);
    EXPECT_EQ(got.verdict, c.want) << got.reason;
    // An empty expected reason is found in any text, so those cases check the verdict alone.
    EXPECT_NE(got.reason.find(c.reason), std::string::npos) << got.reason;
  }
}

TEST(EngineMessageTest, PayloadLimitsBoundEveryType) {
  EXPECT_EQ(max_payload_size(READ_REQUEST), 544u);
  EXPECT_EQ(max_payload_size(READ_PLAN_REQUEST), read_plan_request_size(kMaxPlanSlices));
  EXPECT_EQ(max_payload_size(12345), kMaxUnknownPayload);
  // The range 1 to 14 is the whole enum, so a new type means raising the upper bound. The largest
  // limit is the plan request with 8781848 bytes, below the 16 MiB tested here.
  for (uint32_t type = 1; type <= 14; ++type) EXPECT_LE(max_payload_size(type), 16u << 20);
}

// Sends each status through its code and back. The original message "x" does not survive, since
// the code is all that is mapped.
TEST(EngineMessageTest, FailureCodesMapBothWays) {
  struct Case {
    absl::Status status;
    int32_t code;
    // Kept apart from the input status because the way back is not exact: Unavailable returns as
    // ResourceExhausted and DeadlineExceeded as Internal.
    absl::StatusCode read_code;
    const char* read_message;
    const char* plan_message;
  };
  const Case cases[] = {
      {absl::NotFoundError("x"), 1, absl::StatusCode::kNotFound, "tensor not found: w",
       "read_plan source tensor not found on peer"},
      {absl::OutOfRangeError("x"), 2, absl::StatusCode::kOutOfRange,
       "read overflow for tensor w offset=64", "read_plan source slice overflow on peer"},
      {absl::ResourceExhaustedError("x"), 4, absl::StatusCode::kResourceExhausted,
       "GPU staging pool capacity exceeded", "read_plan source staging capacity exceeded on peer"},
      {absl::UnavailableError("x"), 4, absl::StatusCode::kResourceExhausted,
       "GPU staging pool capacity exceeded", "read_plan source staging capacity exceeded on peer"},
      {absl::FailedPreconditionError("x"), 5, absl::StatusCode::kFailedPrecondition,
       "direct RDMA required but unavailable on peer",
       "read_plan direct RDMA required but unavailable on peer"},
      {absl::DeadlineExceededError("x"), 3, absl::StatusCode::kInternal, "failed to read from peer",
       "read_plan request failed on peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.ToString());
    EXPECT_EQ(failure_code_for_status(c.status), c.code);
    // The key and offset appear in the text for code 2, and the key alone in that for code 1; the
    // other codes ignore both.
    const absl::Status read = read_failed_status(c.code, "w", 64);
    EXPECT_EQ(read.code(), c.read_code);
    EXPECT_EQ(read.message(), c.read_message);
    EXPECT_EQ(read_plan_failed_status(c.code).message(), c.plan_message);
  }
  // 77 is no known code and falls back to the general failure.
  EXPECT_EQ(read_failed_status(77, "w", 0).code(), absl::StatusCode::kInternal);
  EXPECT_EQ(escape_for_log("a\nb\x01"), "a\\nb\\x01");
}

}  // namespace
}  // namespace marrowgate::communicator::engine

namespace marrowgate::communicator::engine {
namespace {

// Receivers rule out both situations beforehand: `recv_engine_message` refuses a size of 0, and
// `check_payload` tests the length before it reads a head. The 16-byte payload here is far too
// short for the 544-byte request struct. The expected text is matched as a regular expression,
// which is why the parentheses are escaped.
TEST(EngineMessageDeathTest, SizesNoPeerCanSendAreProgrammingErrors) {
  EXPECT_DEATH(EngineMessage(READ_FAILED, 0), "payload_size_ > 0");
  EXPECT_DEATH(
      {
        EngineMessage m(READ_PLAN_FAILED, 16);
        m.get_payload<ReadRequestPayload>();
      },
      "sizeof\\(T\\) <= payload_size_");
}

}  // namespace
}  // namespace marrowgate::communicator::engine
