// libFuzzer target for the link's inbound path: each input is a run of
// operations (datagrams from any sender with any port byte, reads of the
// rings, local opens and closes, the sender draining its queues) that the
// inbound checker plays against DispatchReceivedDatagram and its model. A
// broken rule aborts with the checker's message, so that libFuzzer keeps the
// input. One simulation kernel serves the whole process: the first input
// builds it on libFuzzer's thread, which stays the simulated main thread, and
// every input leaves it as clean as it found it. One checker serves every
// input too: each run starts it from the same state. One mutation in eight
// is a generated run of device traffic in place of the input, so that the
// corpus soon holds inputs that fill rings and queues, which libFuzzer's own
// mutations then take apart.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/sim/sim_kernel.h"
#include "platform/store/store.h"
#include "portdriver/link/inbound_checker.h"
#include "portdriver/link/inbound_inputs.h"

namespace {

using velto::platform::sim::SimKernel;
using velto::platform::sim::SimOptions;

// Nothing here waits or runs another thread, so the scheduler never switches;
// the step and watchdog bounds are for runs of a few seconds, not millions of
// inputs with libFuzzer's own work between them.
SimOptions fuzz_options() {
  SimOptions options;
  options.seed = 1;
  options.preempt_probability = 0.0;
  options.max_steps = std::numeric_limits<uint64_t>::max();
  options.watchdog_ms = 24 * 3600 * 1000;
  return options;
}

struct World {
  velto::store::Store store = velto::store::Store::open(":memory:");
  SimKernel kernel{store, fuzz_options()};
  velto::portdriver::inbound_check::InboundChecker checker{kernel};
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const auto failure = world().checker.run({data, size})) {
    std::fprintf(stderr, "link inbound property broken: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  if (seed % 8 != 0) return LLVMFuzzerMutate(data, size, max_size);
  const auto input = velto::portdriver::inbound_check::InputGenerator(seed).input();
  const size_t n = std::min(input.size(), max_size);
  std::memcpy(data, input.data(), n);
  return n;
}
