// The link's inbound path against its model, over seeded runs of operations:
// mostly well-formed device traffic (sequenced data in order, repeats, gaps,
// unsequenced data, open and close replies, acknowledgement requests, modem
// status) to mapped, shadowed, closed and unknown ports, with lies in the
// Length field, short datagrams and stray bytes mixed in, while the read
// engine drains the rings at a per-run pace. The same checker serves the
// libFuzzer target; here it runs a bounded number of inputs in the normal
// suite, and the test also shows that the runs reach the paths it guards
// (full rings, truncation, repeats, resyncs, full queues, unmatched senders).
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "platform/sim/testing.h"
#include "portdriver/link/inbound_checker.h"
#include "portdriver/link/inbound_inputs.h"

namespace velto::portdriver::inbound_check {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kInputs = 20'000;

class LinkInboundProperty : public platform::sim::SimTest {
 protected:
  platform::sim::SimOptions options() override {
    platform::sim::SimOptions o;
    o.seed = 1;
    o.preempt_probability = 0.0;  // nothing here waits, so nothing else runs
    o.max_steps = ~uint64_t{0};
    return o;
  }
};

TEST_F(LinkInboundProperty, EveryRingHoldsExactlyTheAcceptedBytesAndCountersAgree) {
  InboundChecker::Reach reach;
  InboundChecker checker(kernel());
  for (uint64_t seed = 1; seed <= kInputs; ++seed) {
    const Bytes input = InputGenerator(seed).input();
    if (const auto failure = checker.run(input)) {
      FAIL() << "input seed " << seed << ": " << *failure;
    }
    const InboundChecker::Reach& r = checker.reach();
    reach.datagrams += r.datagrams;
    reach.unmatched += r.unmatched;
    reach.sequenced_stored += r.sequenced_stored;
    reach.repeats += r.repeats;
    reach.ring_full += r.ring_full;
    reach.unsequenced_dropped += r.unsequenced_dropped;
    reach.resyncs += r.resyncs;
    reach.queue_full += r.queue_full;
    reach.acks_held += r.acks_held;
    reach.late_copies += r.late_copies;
  }
  // The runs must reach every path the checker guards, or a fault there
  // could pass unseen.
  EXPECT_GT(reach.unmatched, 0u);
  EXPECT_GT(reach.sequenced_stored, 0u);
  EXPECT_GT(reach.repeats, 0u);
  EXPECT_GT(reach.ring_full, 0u);
  EXPECT_GT(reach.unsequenced_dropped, 0u);
  EXPECT_GT(reach.resyncs, 0u);
  EXPECT_GT(reach.queue_full, 0u);
  EXPECT_GT(reach.acks_held, 0u);
  EXPECT_GT(reach.late_copies, 0u);
  std::printf(
      "%llu datagrams: %llu unmatched, %llu stored, %llu repeats, %llu ring full, "
      "%llu unsequenced dropped, %llu resyncs, %llu queue full, %llu acknowledgements held, "
      "%llu late copies\n",
      static_cast<unsigned long long>(reach.datagrams),
      static_cast<unsigned long long>(reach.unmatched),
      static_cast<unsigned long long>(reach.sequenced_stored),
      static_cast<unsigned long long>(reach.repeats),
      static_cast<unsigned long long>(reach.ring_full),
      static_cast<unsigned long long>(reach.unsequenced_dropped),
      static_cast<unsigned long long>(reach.resyncs),
      static_cast<unsigned long long>(reach.queue_full),
      static_cast<unsigned long long>(reach.acks_held),
      static_cast<unsigned long long>(reach.late_copies));
}

}  // namespace
}  // namespace velto::portdriver::inbound_check
