// The hardware resources of a start, kept in ResourceRecord: one copy from
// the raw list and one from the translated list, each filled from the first
// full descriptor's partial descriptors in their order. A later start
// overwrites only the slots its lists fill.
#include "busdriver/driver.h"

namespace velto::busdriver {

namespace {

using namespace platform;

// The slot of the n-th port (0-based) and of the n-th memory range.
constexpr int kPortSlots[] = {2, 0, 1, 3, 4, 5};
constexpr int kMemorySlots[] = {0, 2, 1};

// Only the first and second port and the first memory range leave their
// flags, so the word ends with whichever of them came last.
void capture_list(ResourceCopy& copy, const CM_RESOURCE_LIST* list) {
  if (!list || list->Count == 0 || !list->List) return;
  const CM_PARTIAL_RESOURCE_LIST& partial = list->List[0].PartialResourceList;
  size_t ports = 0;
  size_t ranges = 0;
  for (uint32_t i = 0; i < partial.Count; ++i) {
    const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = partial.PartialDescriptors[i];
    switch (d.Type) {
      case CM_RESOURCE_TYPE::CmResourceTypePort:
        if (ports < std::size(kPortSlots)) {
          copy.Port[kPortSlots[ports]] = d.u;
          if (ports < 2) copy.Flags = d.Flags;
        }
        ++ports;
        break;
      case CM_RESOURCE_TYPE::CmResourceTypeMemory:
        if (ranges < std::size(kMemorySlots)) {
          copy.Memory[kMemorySlots[ranges]] = d.u;
          if (ranges == 0) copy.Flags = d.Flags;
        }
        ++ranges;
        break;
      case CM_RESOURCE_TYPE::CmResourceTypeInterrupt:
        copy.Interrupt = d.u;
        break;
      default:
        break;
    }
  }
}

}  // namespace

void CaptureResources(AdapterExtension& adapter, const IRP& irp) {
  capture_list(adapter.ResourceRecord[0], irp.Parameters.StartDevice.AllocatedResources);
  capture_list(adapter.ResourceRecord[1], irp.Parameters.StartDevice.AllocatedResourcesTranslated);
}

}  // namespace velto::busdriver
