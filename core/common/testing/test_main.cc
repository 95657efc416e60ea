// The main of every test program.
//
// Components make their metric instruments once per process, from the meter provider current at
// their first use, so a program that installed providers test by test would record into whichever
// came first. One recording provider is installed here, before any test runs, and no test replaces
// it: every instrument records into it, whatever order the tests run in. Each test starts with
// no measurement recorded, so that what it reads is its own, however often and in whatever order
// the program runs its tests.

#include <memory>

#include "core/common/otel/testing/recording_meter_provider.h"
#include "gtest/gtest.h"

namespace {

class ClearRecordedMetrics final : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override {
    marrowgate::common::otel::testing::process_recording_meter_provider()->clear();
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  marrowgate::common::otel::testing::process_recording_meter_provider();
  testing::UnitTest::GetInstance()->listeners().Append(new ClearRecordedMetrics);
  return RUN_ALL_TESTS();
}
