// The adapter's count of requests in progress, and the two events that let
// a stop wait for the count to fall back to its bias and a removal for it
// to reach zero. The count changes only atomically; these routines run at
// any level and never wait.
#include "busdriver/driver.h"
#include "common/assert.h"

namespace velto::busdriver {

void RaiseOutstanding(AdapterExtension& adapter) {
  Kernel& kernel = kernel_of(adapter.Header.Self);
  if (kernel.interlocked_increment(adapter.OutstandingRequests) == 2) {
    kernel.clear_event(adapter.StopIdleEvent);
  }
}

void LowerOutstanding(AdapterExtension& adapter) {
  Kernel& kernel = kernel_of(adapter.Header.Self);
  const int32_t count = kernel.interlocked_decrement(adapter.OutstandingRequests);
  VELTO_ASSERT(count >= 0, "the adapter's request count was lowered more than raised");
  if (count == 1) (void)kernel.set_event(adapter.StopIdleEvent, platform::IO_NO_INCREMENT);
  if (count == 0) (void)kernel.set_event(adapter.RemoveEvent, platform::IO_NO_INCREMENT);
}

bool EnterCounted(AdapterExtension& adapter) {
  RaiseOutstanding(adapter);
  if (adapter.Header.PnpState.load() != DevicePnpState::Deleted) return true;
  LowerOutstanding(adapter);
  return false;
}

}  // namespace velto::busdriver
