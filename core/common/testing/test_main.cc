// The main of every test program.
//
// Components make their metric instruments once per process, from the meter provider current at
// their first use, so a program that installed providers test by test would record into whichever
// came first. One recording provider is installed here, before any test runs, and no test replaces
// it: every instrument records into it, whatever order the tests run in. Each test starts with
// no measurement recorded, so that what it reads is its own, however often and in whatever order
// the program runs its tests.
//
// The tests check log lines at the verbosity their code sets: the logging variables of the shell
// that runs the suite (GLOG_v, GLOG_minloglevel, GLOG_vmodule) are set back to glog's defaults
// before any test runs (a GLOG_v=2 there added VLOG lines to the lines tests count).

#include <memory>

#include "core/common/otel/testing/recording_meter_provider.h"
#include "glog/logging.h"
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
  FLAGS_v = 0;
  FLAGS_minloglevel = 0;
  FLAGS_vmodule = "";  // read at the first VLOG, never before main
  testing::InitGoogleTest(&argc, argv);
  marrowgate::common::otel::testing::process_recording_meter_provider();
  testing::UnitTest::GetInstance()->listeners().Append(new ClearRecordedMetrics);
  return RUN_ALL_TESTS();
}
