// The Plug and Play manager's device tree and the request sequences that
// add, start, stop and remove devices.
#include "platform/kernel/pnp_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/kernel/rtl.h"

namespace velto::platform {

namespace {

// Drives devices through their life by sending Plug and Play requests to their stacks and keeping
// a matching tree of nodes. A start leads to enumeration, which adopts newly reported children,
// identifies them and starts them in turn, so one call can bring up a whole branch; removal walks
// the same tree from the leaves up. Operations on the tree take the manager's lock through Hold
// and then call helpers ending in _locked, which expect it held. The list of nodes owns the
// records, while parent and child links are plain pointers that must be cut before a record goes.
constexpr std::u16string_view kRootBusService =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\RootBus";

void set_relation_type(IRP& irp, DEVICE_RELATION_TYPE type) {
  irp.Parameters.QueryDeviceRelations.Type = type;
}

}  // namespace

// The wait has no timeout and consumes the event's signal, so one holder gets through at a time.
// The event does not know its owner: a thread that takes a second Hold while it has one waits for
// itself, so code under the lock must use the _locked helpers.
PnpManager::Hold::Hold(PnpManager& m) : m_(m) {
  (void)m_.kernel_.wait_for_single_object(m_.lock_, std::nullopt);
}

PnpManager::Hold::~Hold() {
  (void)m_.kernel_.set_event(m_.lock_, IO_NO_INCREMENT);
}

PnpManager::PnpManager(KernelBase& kernel) : kernel_(kernel), sender_(kernel) {
  // Created signalled, so the first Hold passes at once; a synchronization event resets itself
  // when it lets a waiter through.
  kernel_.initialize_event(lock_, EVENT_TYPE::SynchronizationEvent, true, "Plug and Play lock");
  NTSTATUS status = STATUS_SUCCESS;
  root_driver_ = kernel_.load_driver(u"RootBus", kRootBusService, root_bus::DriverEntry, &status,
                                     root_bus::kPoolTag);
}

PnpManager::~PnpManager() {
  {
    // The inner scope gives the lock back before the root bus driver is unloaded, and by then its
    // devices have been through removal.
    Hold hold(*this);
    // Bounded: every pass removes at least the root it picks.
    for (size_t pass = nodes_.size(); pass > 0 && !nodes_.empty(); --pass) {
      // Climbs to the root so that a pass takes a whole tree, whichever node stands first in the
      // list.
      DeviceNode* root = nodes_.front().get();
      while (root->parent) root = root->parent;
      std::vector<DeviceNode*> asked;
      // Nodes that accepted get no cancel here, because the removal follows either way; a refusal
      // only puts a surprise removal in front of it.
      if (!query_remove_subtree_locked(root, asked)) {
        send_to_subtree_locked(root, IRP_MN::SURPRISE_REMOVAL);
      }
      remove_subtree_locked(root);
    }
  }
  if (root_driver_) kernel_.unload_driver(root_driver_);
}

void PnpManager::note_problem(std::string what) {
  kernel_.debug_print("Plug and Play: " + what);
  problems_.push_back(std::move(what));
}

std::vector<std::string> PnpManager::problems() {
  Hold hold(*this);
  return problems_;
}

// A child without a device ID is named by its bus and its instance ID, or
// its place among its bus's children when it has no instance ID either.
std::string PnpManager::describe(const DeviceNode& node) const {
  if (node.root) return to_utf8(node.pdo->instance_path);
  // Identifiers are stored as whole blocks with their terminators; going through c_str cuts the
  // text at the first one.
  const std::string device_id = to_utf8(node.identity.device_id.c_str());
  std::string instance_id = to_utf8(node.identity.instance_id.c_str());
  if (!device_id.empty() && !instance_id.empty()) return device_id + "\\" + instance_id;
  if (instance_id.empty() && node.parent) {
    const auto& siblings = node.parent->children;
    // The position counts from zero, so the third child of a bus, without an instance ID, becomes
    // "#2". The child must already be in its parent's list for this to name it.
    instance_id = "#" + std::to_string(std::find(siblings.begin(), siblings.end(), &node) -
                                       siblings.begin());
  }
  return (node.parent ? describe(*node.parent) : std::string("?")) + "'s child " + instance_id;
}

// --- adding and starting -------------------------------------------------------------

NTSTATUS PnpManager::add_root_device(DRIVER_OBJECT* driver, const std::u16string& instance_path,
                                     const RootBusBehaviour& behaviour, DeviceNode** node,
                                     const std::function<void(const std::string&)>& install) {
  *node = nullptr;
  Hold hold(*this);
  char number[8];
  // The counter gives "0000", "0001" and so on; the modulo keeps it to four digits, which fit the
  // buffer with their terminator. The number is used up even when the device cannot be created.
  std::snprintf(number, sizeof number, "%04u", root_devices_made_++ % 10000);
  const std::u16string driver_key = std::u16string(kRootDriverKeys) + u"\\" + to_utf16(number);
  DEVICE_OBJECT* pdo = nullptr;
  NTSTATUS status =
      root_bus::CreateRootDevice(root_driver_, instance_path, driver_key, behaviour, &pdo);
  if (!NT_SUCCESS(status)) return status;
  // Runs after the physical device and its driver key are made but before AddDevice, so the driver
  // can already read what the callback stored. The callback runs under the manager's lock and must
  // not call operations that take it.
  if (install) install(to_utf8(driver_key));
  status = driver->AddDevice ? driver->AddDevice(driver, pdo) : STATUS_INVALID_DEVICE_REQUEST;
  if (!NT_SUCCESS(status)) {
    // Deleting the physical device now would leave the device above it attached to freed memory,
    // so it is kept and the problem recorded.
    if (pdo->AttachedDevice) {
      note_problem(to_utf8(instance_path) + ": AddDevice failed and left a device attached");
      return status;
    }
    root_bus::DeleteRootDevice(pdo);
    return status;
  }
  // AddDevice is expected to attach above the physical device; when the top is still the physical
  // device itself, nothing was attached.
  DEVICE_OBJECT* top = kernel_.attached_device(pdo);
  if (top == pdo) note_problem(to_utf8(instance_path) + ": AddDevice attached no device");
  if (top->Flags & DO_DEVICE_INITIALIZING) {
    note_problem(to_utf8(instance_path) + ": the device is still initialising after AddDevice");
  }
  auto record = std::make_unique<DeviceNode>();
  record->pdo = pdo;
  record->root = true;
  *node = nodes_.emplace_back(std::move(record)).get();
  return status;
}

NTSTATUS PnpManager::start(DeviceNode* node, const CM_RESOURCE_LIST* raw,
                           const CM_RESOURCE_LIST* translated) {
  Hold hold(*this);
  return start_locked(node, raw, translated);
}

NTSTATUS PnpManager::start_locked(DeviceNode* node, const CM_RESOURCE_LIST* raw,
                                  const CM_RESOURCE_LIST* translated) {
  const RequestResult result = sender_.pnp(node->pdo, IRP_MN::START_DEVICE, [&](IRP& irp) {
    irp.Parameters.StartDevice.AllocatedResources = raw;
    irp.Parameters.StartDevice.AllocatedResourcesTranslated = translated;
  });
  // Kept for failures too, so the node shows the exact status next to kStartFailed.
  node->start_status = result.io_status.Status;
  if (!NT_SUCCESS(result.io_status.Status)) {
    node->state = NodeState::kStartFailed;
    return result.io_status.Status;
  }
  // Set before the children are enumerated. A failed enumeration changes neither this state nor
  // the status returned, which is that of the start alone.
  node->state = NodeState::kStarted;
  (void)enumerate_locked(node);
  return result.io_status.Status;
}

// --- enumeration -------------------------------------------------------------------------

NTSTATUS PnpManager::enumerate(DeviceNode* node) {
  Hold hold(*this);
  return enumerate_locked(node);
}

// The list's references become the manager's: one for each child it keeps,
// and a reported child it knows already gives its extra one back.
NTSTATUS PnpManager::enumerate_locked(DeviceNode* node) {
  const RequestResult result = sender_.pnp(node->pdo, IRP_MN::QUERY_DEVICE_RELATIONS, [](IRP& irp) {
    set_relation_type(irp, DEVICE_RELATION_TYPE::BusRelations);
  });
  if (!NT_SUCCESS(result.io_status.Status)) {
    // Information may hold a list even when the request failed, so it is handed to
    // release_relations instead of being dropped.
    release_relations(kernel_, result.io_status.Information);
    return result.io_status.Status;
  }
  std::vector<DEVICE_OBJECT*> reported;
  // A successful answer without a list leaves reported empty, which below means that every known
  // child is gone.
  if (auto* list = reinterpret_cast<DEVICE_RELATIONS*>(result.io_status.Information)) {
    // The pointers are copied out before the list is freed; the references they stand for are now
    // settled one by one in the loops below.
    reported.assign(relations_objects(*list), relations_objects(*list) + list->Count);
    kernel_.free_pool(list);
  }
  // Walks a copy because removing a child erases it from node->children. Vanished children go
  // first, before new ones are adopted.
  for (DeviceNode* child : std::vector<DeviceNode*>(node->children)) {
    if (std::find(reported.begin(), reported.end(), child->pdo) != reported.end()) continue;
    send_to_subtree_locked(child, IRP_MN::SURPRISE_REMOVAL);
    remove_subtree_locked(child);
  }
  for (size_t i = 0; i < reported.size(); ++i) {
    DEVICE_OBJECT* pdo = reported[i];
    // Looks only at earlier entries: for A, B, A the third finds A at index 0. By then the first A
    // has been adopted, so known is true as well; this test exists to record the problem.
    const bool repeated =
        std::find(reported.begin(), reported.begin() + i, pdo) != reported.begin() + i;
    const bool known = std::any_of(node->children.begin(), node->children.end(),
                                   [pdo](DeviceNode* c) { return c->pdo == pdo; });
    if (repeated) note_problem(describe(*node) + ": a child was reported twice in one list");
    if (repeated || known) {
      // The node already holds one reference from when the child was adopted, so the one that came
      // with this list is surplus.
      kernel_.dereference_object(pdo);
      continue;
    }
    adopt_child_locked(node, pdo);
  }
  return result.io_status.Status;
}

void PnpManager::adopt_child_locked(DeviceNode* parent, DEVICE_OBJECT* pdo) {
  auto record = std::make_unique<DeviceNode>();
  record->pdo = pdo;
  record->parent = parent;
  // The list owns the record through a unique_ptr, so this pointer stays valid as other nodes come
  // and go.
  DeviceNode* node = nodes_.emplace_back(std::move(record)).get();
  // Linked in before identification, since describe finds an unnamed child by its place in this
  // list.
  parent->children.push_back(node);
  identify_locked(node);
  if (pdo->Flags & DO_DEVICE_INITIALIZING) {
    note_problem(describe(*node) + ": a child was reported while still initialising");
  }
  // A refused child stays in the tree with its reference, so the next enumeration finds it known
  // and does not identify it again.
  if (refuse_if_unidentified_locked(node)) return;
  (void)start_locked(node, nullptr, nullptr);
}

// The device ID names the child's class of device, the hardware IDs choose
// what installs it, and the instance ID tells it from its siblings: without
// any one of them the system has nowhere to put the device.
bool PnpManager::refuse_if_unidentified_locked(DeviceNode* node) {
  const DeviceIdentity& id = node->identity;
  std::string missing;
  const auto check = [&missing](const std::u16string& block, const char* what) {
    // A block that holds nothing but terminators counts as missing, like no block at all. With two
    // gaps the text becomes, for example, "no device ID, no instance ID".
    if (block.empty() || block[0] == u'\0') missing += std::string(missing.empty() ? "" : ", ") + what;
  };
  check(id.device_id, "no device ID");
  check(id.hardware_ids, "no hardware ID");
  check(id.instance_id, "no instance ID");
  if (missing.empty()) return false;
  node->state = NodeState::kRefused;
  node->refusal = describe(*node) + " reports " + missing + "; it is not installed";
  kernel_.debug_print("Plug and Play: " + node->refusal);
  return true;
}

std::u16string PnpManager::query_id_locked(DEVICE_OBJECT* pdo, BUS_QUERY_ID_TYPE type,
                                           size_t* bytes) {
  const RequestResult result = sender_.pnp(
      pdo, IRP_MN::QUERY_ID, [type](IRP& irp) { irp.Parameters.QueryId.IdType = type; });
  *bytes = 0;
  // A failed query and a successful one without a block both give an empty string and a size of
  // zero; callers cannot tell them apart.
  if (!NT_SUCCESS(result.io_status.Status) || result.io_status.Information == 0) return {};
  auto* text = reinterpret_cast<const char16_t*>(result.io_status.Information);
  *bytes = kernel_.pool_block_bytes(text).value_or(0);
  // Takes the whole block by its pool size instead of stopping at a terminator, because hardware
  // and compatible IDs are several strings in one block. It is copied before the block is
  // released.
  std::u16string id(text, *bytes / 2);
  release_block(kernel_, result.io_status.Information);
  return id;
}

// Each query stands alone: one that fails leaves its field empty and the next is still sent. Only
// refuse_if_unidentified_locked decides later whether the gaps matter.
void PnpManager::identify_locked(DeviceNode* node) {
  DeviceIdentity& id = node->identity;
  id.device_id =
      query_id_locked(node->pdo, BUS_QUERY_ID_TYPE::BusQueryDeviceID, &id.device_id_bytes);
  id.hardware_ids =
      query_id_locked(node->pdo, BUS_QUERY_ID_TYPE::BusQueryHardwareIDs, &id.hardware_ids_bytes);
  id.compatible_ids = query_id_locked(node->pdo, BUS_QUERY_ID_TYPE::BusQueryCompatibleIDs,
                                      &id.compatible_ids_bytes);
  id.instance_id =
      query_id_locked(node->pdo, BUS_QUERY_ID_TYPE::BusQueryInstanceID, &id.instance_id_bytes);
  const RequestResult text = sender_.pnp(node->pdo, IRP_MN::QUERY_DEVICE_TEXT, [](IRP& irp) {
    irp.Parameters.QueryDeviceText.DeviceTextType = DEVICE_TEXT_TYPE::DeviceTextDescription;
  });
  if (NT_SUCCESS(text.io_status.Status) && text.io_status.Information) {
    auto* chars = reinterpret_cast<const char16_t*>(text.io_status.Information);
    id.description_bytes = kernel_.pool_block_bytes(chars).value_or(0);
    id.description.assign(chars, id.description_bytes / 2);
    release_block(kernel_, text.io_status.Information);
  }
  const RequestResult bus = sender_.pnp(node->pdo, IRP_MN::QUERY_BUS_INFORMATION);
  if (NT_SUCCESS(bus.io_status.Status) && bus.io_status.Information) {
    id.bus_information = *reinterpret_cast<const PNP_BUS_INFORMATION*>(bus.io_status.Information);
    release_block(kernel_, bus.io_status.Information);
  }
  DEVICE_CAPABILITIES capabilities;
  capabilities.Size = sizeof capabilities;
  capabilities.Version = 1;
  // Address and UINumber start with all bits set, so a stack that does not fill them in leaves
  // that value instead of a plausible zero.
  capabilities.Address = 0xFFFFFFFF;
  capabilities.UINumber = 0xFFFFFFFF;
  const RequestResult caps = sender_.pnp(node->pdo, IRP_MN::QUERY_CAPABILITIES, [&](IRP& irp) {
    irp.Parameters.DeviceCapabilities.Capabilities = &capabilities;
  });
  // The drivers write into the local structure, and it is kept only on success; otherwise the
  // optional stays empty.
  if (NT_SUCCESS(caps.io_status.Status)) id.capabilities = capabilities;
}

std::vector<DEVICE_OBJECT*> PnpManager::referenced_children(DeviceNode* node) {
  Hold hold(*this);
  std::vector<DEVICE_OBJECT*> pdos;
  for (DeviceNode* child : node->children) {
    // Taken under the lock, while the manager's own reference still holds the device, so the
    // pointer outlives a removal that follows at once.
    kernel_.reference_object(child->pdo);
    pdos.push_back(child->pdo);
  }
  return pdos;
}

std::vector<DeviceNode*> PnpManager::children(DeviceNode* node) {
  Hold hold(*this);
  return node->children;
}

// --- stopping ------------------------------------------------------------------------------

NTSTATUS PnpManager::stop(DeviceNode* node) {
  Hold hold(*this);
  // The stop itself is sent only after the whole stack agreed; a refusal is followed by a cancel,
  // so drivers that had already prepared to stop can resume.
  const NTSTATUS query = sender_.pnp(node->pdo, IRP_MN::QUERY_STOP_DEVICE).io_status.Status;
  if (!NT_SUCCESS(query)) {
    (void)sender_.pnp(node->pdo, IRP_MN::CANCEL_STOP_DEVICE);
    return query;
  }
  const NTSTATUS status = sender_.pnp(node->pdo, IRP_MN::STOP_DEVICE).io_status.Status;
  node->state = NodeState::kStopped;
  return status;
}

NTSTATUS PnpManager::query_stop_and_cancel(DeviceNode* node) {
  Hold hold(*this);
  const NTSTATUS query = sender_.pnp(node->pdo, IRP_MN::QUERY_STOP_DEVICE).io_status.Status;
  (void)sender_.pnp(node->pdo, IRP_MN::CANCEL_STOP_DEVICE);
  return query;
}

// --- removal ---------------------------------------------------------------------------------

bool PnpManager::query_remove_subtree_locked(DeviceNode* node, std::vector<DeviceNode*>& asked) {
  // Asks children before their parent and stops at the first refusal. For a bus with children A
  // and B where B refuses, asked holds only A, and the bus itself is never asked.
  for (DeviceNode* child : node->children) {
    if (!query_remove_subtree_locked(child, asked)) return false;
  }
  const RequestResult result = sender_.pnp(node->pdo, IRP_MN::QUERY_REMOVE_DEVICE);
  if (!NT_SUCCESS(result.io_status.Status)) return false;
  asked.push_back(node);
  return true;
}

NTSTATUS PnpManager::query_remove_and_cancel(DeviceNode* node) {
  Hold hold(*this);
  std::vector<DeviceNode*> asked;
  const bool accepted = query_remove_subtree_locked(node, asked);
  // Cancels in the reverse of the order of asking: after A, B and their bus accepted, the bus
  // hears it first, then B, then A.
  for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
    (void)sender_.pnp((*it)->pdo, IRP_MN::CANCEL_REMOVE_DEVICE);
  }
  return accepted ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS PnpManager::remove(DeviceNode* node) {
  Hold hold(*this);
  std::vector<DeviceNode*> asked;
  if (!query_remove_subtree_locked(node, asked)) {
    for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
      (void)sender_.pnp((*it)->pdo, IRP_MN::CANCEL_REMOVE_DEVICE);
    }
    return STATUS_UNSUCCESSFUL;
  }
  // Frees the node and everything below it, so the pointers in asked are dead from here on.
  remove_subtree_locked(node);
  return STATUS_SUCCESS;
}

void PnpManager::surprise_remove(DeviceNode* node) {
  Hold hold(*this);
  // The whole subtree hears of the surprise removal before the first remove request is sent to any
  // of it.
  send_to_subtree_locked(node, IRP_MN::SURPRISE_REMOVAL);
  remove_subtree_locked(node);
}

// Children first, as the system tells a bus's children before the bus.
void PnpManager::send_to_subtree_locked(DeviceNode* node, uint8_t minor) {
  for (DeviceNode* child : node->children) send_to_subtree_locked(child, minor);
  (void)sender_.pnp(node->pdo, minor);
  if (minor == IRP_MN::SURPRISE_REMOVAL) node->state = NodeState::kSurpriseRemoved;
}

void PnpManager::remove_subtree_locked(DeviceNode* node) {
  // The copy is needed because each child erases itself from node->children through
  // forget_node_locked.
  for (DeviceNode* child : std::vector<DeviceNode*>(node->children)) remove_subtree_locked(child);
  (void)sender_.pnp(node->pdo, IRP_MN::REMOVE_DEVICE);
  forget_node_locked(node);
}

// A root device's physical device is the manager's to delete once the
// function driver has detached from it; a child's belongs to its bus, and
// the manager only lets its reference go.
void PnpManager::forget_node_locked(DeviceNode* node) {
  // Cuts the parent's pointer before the record is freed, so a later walk of the parent's children
  // cannot meet it.
  if (node->parent) std::erase(node->parent->children, node);
  if (!node->root) {
    kernel_.dereference_object(node->pdo);
  } else if (node->pdo->AttachedDevice) {
    note_problem(describe(*node) + ": a device is still attached after its removal");
  } else {
    root_bus::DeleteRootDevice(node->pdo);
  }
  // Destroys the record, so neither the caller nor anything here may use node afterwards.
  nodes_.remove_if([node](const auto& n) { return n.get() == node; });
}

}  // namespace velto::platform
