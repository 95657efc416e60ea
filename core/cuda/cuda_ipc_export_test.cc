/*
 * Checks three pieces behind sharing device memory between processes: the hex text form of an IPC
 * handle, the registry that links such a text to the exported pointer, and the rule that accepts
 * or rejects a fallback by device. The registry tests pass plain labels instead of encoded
 * handles, so the text acts as an opaque key. No test opens a handle or allocates device memory.
 */
#include "core/cuda/cuda_ipc_export.h"

#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "gtest/gtest.h"

namespace marrowgate::cuda {
namespace {

cudaIpcMemHandle_t filled(char value) {
  cudaIpcMemHandle_t h;
  // The struct has no initialisers, so every byte is written here before a test reads or compares
  // it.
  std::memset(h.reserved, value, sizeof(h.reserved));
  return h;
}

TEST(IpcHandleTextTest, EncodesEachByteAsTwoLowerCaseDigits) {
  EXPECT_EQ(encode_ipc_handle_hex(filled(0)), std::string(128, '0'));
  cudaIpcMemHandle_t h = filled(0);
  h.reserved[0] = 0x0a;
  // Where char is signed this byte is negative; the encoder must still give two digits, not a
  // sign-extended ffffffff. Byte 63 starts at digit 2 * 63 = 126.
  h.reserved[63] = static_cast<char>(0xff);
  const std::string text = encode_ipc_handle_hex(h);
  EXPECT_EQ(text.substr(0, 2), "0a");
  EXPECT_EQ(text.substr(126), "ff");

  cudaIpcMemHandle_t back;
  ASSERT_TRUE(decode_ipc_handle_hex(text, &back).ok());
  EXPECT_EQ(std::memcmp(back.reserved, h.reserved, 64), 0);
}

TEST(IpcHandleTextTest, DecodeRejectsWrongLengthsAndNonHexText) {
  const std::string valid = encode_ipc_handle_hex(filled(0x5c));
  std::string upper = valid;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string bad_char = valid;
  // Index 77 is odd, so the bad character is the second digit of byte 38, after a valid first one.
  bad_char[77] = 'g';
  std::string single_digit = valid;
  // Index 10 starts byte 5, leaving a blank followed by c. A number parser that skips leading
  // blanks would accept that pair as 0x0c.
  single_digit[10] = ' ';
  struct Case {
    const char* name;
    std::string text;
    absl::StatusCode code;
  };
  const Case cases[] = {
      {"upper_case", upper, absl::StatusCode::kOk},
      {"127_chars", valid.substr(1), absl::StatusCode::kInvalidArgument},
      {"129_chars", valid + "0", absl::StatusCode::kInvalidArgument},
      {"non_hex", bad_char, absl::StatusCode::kInvalidArgument},
      {"half_pair", single_digit, absl::StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The output starts as 1 in every byte, unlike the 0x5c a successful decode writes, so the
    // first byte shows whether the output was written.
    cudaIpcMemHandle_t h = filled(1);
    absl::Status s = decode_ipc_handle_hex(c.text, &h);
    EXPECT_EQ(s.code(), c.code) << s;
    // The size message is pinned for the 127 and 129 character texts only; the two malformed texts
    // of 128 characters are checked by code alone.
    if (c.text.size() != 128) {
      EXPECT_EQ(s.message(), "Invalid IPC handle size");
    }
    EXPECT_EQ(h.reserved[0], s.ok() ? 0x5c : 1);  // untouched on failure
  }
}

TEST(IpcExportRegistryTest, FreeDropsEveryRecordOfThePointer) {
  IpcExportRegistry registry;
  // Only the addresses of these variables matter, as keys for forget and is_exported.
  int a = 0, b = 0;
  registry.record("text-a1", &a, 1, getpid());
  registry.record("text-a2", &a, 1, getpid());  // the same allocation exported again
  registry.record("text-b", &b, 0, 4242);
  ASSERT_TRUE(registry.find("text-a1").has_value());
  EXPECT_EQ(registry.find("text-a1")->device, 1);
  EXPECT_EQ(registry.find("text-b")->process_id, 4242);
  EXPECT_TRUE(registry.is_exported(&a));

  registry.forget(&a);
  EXPECT_FALSE(registry.find("text-a1").has_value());
  EXPECT_FALSE(registry.find("text-a2").has_value());
  EXPECT_FALSE(registry.is_exported(&a));
  EXPECT_TRUE(registry.find("text-b").has_value());
  registry.forget(&a);  // unknown pointer: nothing happens

  registry.record("text-b", &a, 3, getpid());  // a new export under the same text overwrites
  EXPECT_EQ(registry.find("text-b")->device, 3);
  // Decoding accepts upper-case digits, but the registry compares text exactly, so a handle text
  // must reach it in the case it was recorded in.
  EXPECT_FALSE(registry.find("TEXT-B").has_value());  // looked up unchanged
}

TEST(IpcFallbackTest, RejectsOnlyDeviceMismatches) {
  struct Case {
    const char* name;
    int current;
    bool attrs_ok;
    int attrs_device, recorded;
    std::string want;  // empty: accepted
  };
  // Readable attributes decide alone: with current 2, attributes 2 and recorded 0 the fallback
  // passes. When the query fails the recorded device is compared instead, and -1 there means
  // unknown, which passes.
  const Case cases[] = {
      {"same_device", 1, true, 1, 1, ""},
      {"switched_away", 0, true, 1, 1,
       "IPC fallback rejected: device mismatch with current device"},
      {"attrs_win_over_record", 2, true, 2, 0, ""},
      {"query_failed_record_matches", 1, false, 0, 1, ""},
      {"query_failed_record_differs", 0, false, 0, 1,
       "IPC fallback rejected: recorded device mismatch"},
      {"query_failed_no_record_device", 0, false, 0, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status s = check_ipc_fallback(c.current, c.attrs_ok, c.attrs_device, c.recorded);
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << s;
    } else {
      EXPECT_EQ(s.code(), absl::StatusCode::kFailedPrecondition);
      EXPECT_EQ(s.message(), c.want);
    }
  }
}

TEST(IpcExportRegistryTest, DeviceReadAndFallbackRunUnderTheRegistryMutex) {
  // A free() of the allocation takes the same mutex: while the device is read for a record, or
  // the fallback hands the recorded pointer back, the record cannot vanish underneath.
  IpcExportRegistry registry;
  // The probe asks from a second thread, so it reports a lock held by someone else even when
  // called inside a registry callback. The join makes the result complete before it is read.
  const auto locked_seen_from_another_thread = [&registry] {
    bool locked = false;
    std::thread other([&] { locked = registry.locked_for_testing(); });
    other.join();
    return locked;
  };
  // With nobody inside the registry the probe must say false; otherwise the true results below
  // would prove nothing.
  EXPECT_FALSE(locked_seen_from_another_thread());

  int a = 0;
  bool locked_while_reading_device = false;
  registry.record(
      "text-a", &a,
      [&] {
        locked_while_reading_device = locked_seen_from_another_thread();
        return 3;
      },
      getpid());
  EXPECT_TRUE(locked_while_reading_device);
  EXPECT_EQ(registry.find("text-a")->device, 3);

  bool locked_in_fallback = false;
  // The optional tells "no usable record" from "the callback answered": a refusal comes back as a
  // value holding the error, not as nullopt.
  std::optional<absl::Status> answered =
      registry.with_record_of("text-a", getpid(), [&](const IpcExportRecord& record) {
        locked_in_fallback = locked_seen_from_another_thread();
        EXPECT_EQ(record.device_pointer, reinterpret_cast<uintptr_t>(&a));
        return absl::FailedPreconditionError("refused");
      });
  EXPECT_TRUE(locked_in_fallback);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->message(), "refused");

  // No record, or one another process made: nothing runs.
  int runs = 0;
  const auto count = [&](const IpcExportRecord&) {
    ++runs;
    return absl::OkStatus();
  };
  EXPECT_FALSE(registry.with_record_of("text-b", getpid(), count).has_value());
  // The text is recorded, but under this process's id, so asking with another id must not reach
  // the callback.
  EXPECT_FALSE(registry.with_record_of("text-a", getpid() + 1, count).has_value());
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace marrowgate::cuda
