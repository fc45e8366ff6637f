// The Plug and Play manager: it keeps the tree of devices, makes the
// physical devices of root-enumerated devices (on the root bus, which also
// completes what reaches the bottom of their stacks), hands them to their
// function driver's AddDevice, and sends the Plug and Play requests that
// start, stop and remove them, in the orders the system uses:
// - start: IRP_MN_START_DEVICE, then the bus relations; every new child is
//   identified (its identifiers, description, bus information and
//   capabilities are asked for) and started;
// - stop: query-stop, then stop; a restart is another start;
// - removal: query-remove of the children and then the device (a refusal
//   cancels the removal for those asked), then removal of the children,
//   deepest first, then of the device;
// - surprise removal: surprise removal of the children and the device,
//   then their removal.
// A child that a bus stops reporting is surprise-removed and removed. A
// child without a device ID, a hardware ID or an instance ID cannot be
// installed: the manager refuses it (never starts it), says why in the
// debug output, and keeps it in the tree until its bus lets it go.
//
// Operations are serialised by the manager's lock, a kernel event held
// across the requests, as the system sends one Plug and Play request at a
// time. Every call runs at passive level and may wait. Nodes belong to the
// manager: a node pointer is valid until the node's removal. The manager
// holds one reference on every child's physical device it knows.
//
// What the manager finds wrong in a driver's answers (a device still
// initialising after AddDevice or when reported, a child reported twice, a
// physical device still attached when it is deleted) is recorded in
// problems(), which tests expect to be empty.
#pragma once

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/kernel_base.h"
#include "platform/kernel/request_sender.h"
#include "platform/kernel/root_bus.h"

namespace velto::platform {

// The store key below which the manager keeps root devices' driver keys;
// the N-th root device gets "<this>\NNNN".
inline constexpr std::u16string_view kRootDriverKeys =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\RootDevices";

// What a bus reported about one of its children when it was identified:
// each identifier as the whole block that came back, in UTF-16 code units
// (terminators included), and the statuses of the queries.
struct DeviceIdentity {
  std::u16string device_id;
  std::u16string hardware_ids;
  std::u16string compatible_ids;
  std::u16string instance_id;
  std::u16string description;
  size_t device_id_bytes = 0;  // size of the block that came back
  size_t hardware_ids_bytes = 0;
  size_t compatible_ids_bytes = 0;
  size_t instance_id_bytes = 0;
  size_t description_bytes = 0;
  std::optional<PNP_BUS_INFORMATION> bus_information;
  std::optional<DEVICE_CAPABILITIES> capabilities;
};

// Where a device is in its life, as the manager drove it.
enum class NodeState : uint8_t {
  kAdded,            // AddDevice done (root) or reported by its bus (child); not started
  kStarted,          // the start succeeded
  kStartFailed,      // the start was refused
  kStopped,          // stopped; a start brings it back
  kSurpriseRemoved,  // surprise-removed; only its removal is left
  kRefused,          // a child whose identifiers cannot install it: never started
};

struct DeviceNode {
  DEVICE_OBJECT* pdo = nullptr;  // the physical device
  DeviceNode* parent = nullptr;
  std::vector<DeviceNode*> children;  // in the order first reported
  NodeState state = NodeState::kAdded;
  DeviceIdentity identity;  // children: as identified
  NTSTATUS start_status = STATUS_SUCCESS;
  std::string refusal;  // kRefused: why, as the debug output said it
  bool root = false;  // a root-enumerated device: the manager made its physical device
};

class PnpManager {
 public:
  // Loads the root bus driver.
  explicit PnpManager(KernelBase& kernel);
  // Removes what is left (surprise removal when a removal is refused) and
  // unloads the root bus driver.
  ~PnpManager();
  PnpManager(const PnpManager&) = delete;
  PnpManager& operator=(const PnpManager&) = delete;

  // A root-enumerated device: its physical device on the root bus with the
  // instance path given and a fresh driver key (created in the store, so
  // that the installation can fill it first through install), handed to
  // driver->AddDevice. On failure the physical device is deleted and no
  // node is made.
  NTSTATUS add_root_device(DRIVER_OBJECT* driver, const std::u16string& instance_path,
                           const RootBusBehaviour& behaviour, DeviceNode** node,
                           const std::function<void(const std::string& driver_key)>& install = {});
  // Starts the device (with the resource lists given, if any) and then
  // enumerates its children.
  NTSTATUS start(DeviceNode* node, const CM_RESOURCE_LIST* raw = nullptr,
                 const CM_RESOURCE_LIST* translated = nullptr);
  // Asks for the bus relations and brings the children in line with them.
  NTSTATUS enumerate(DeviceNode* node);
  NTSTATUS stop(DeviceNode* node);  // query-stop, stop
  NTSTATUS query_stop_and_cancel(DeviceNode* node);
  NTSTATUS query_remove_and_cancel(DeviceNode* node);
  // Removes the device with its children; the node is gone on success.
  NTSTATUS remove(DeviceNode* node);
  // Surprise-removes and removes the device with its children; the node is
  // gone afterwards.
  void surprise_remove(DeviceNode* node);

  // The children's physical devices, each with a reference the caller
  // releases with dereference_object.
  std::vector<DEVICE_OBJECT*> referenced_children(DeviceNode* node);
  std::vector<DeviceNode*> children(DeviceNode* node);
  std::vector<std::string> problems();
  RequestSender& sender() { return sender_; }
  DRIVER_OBJECT* root_bus_driver() const { return root_driver_; }

 private:
  // The manager's lock, held across whole operations.
  class Hold {
   public:
    explicit Hold(PnpManager& m);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    PnpManager& m_;
  };

  NTSTATUS start_locked(DeviceNode* node, const CM_RESOURCE_LIST* raw,
                        const CM_RESOURCE_LIST* translated);
  NTSTATUS enumerate_locked(DeviceNode* node);
  void adopt_child_locked(DeviceNode* parent, DEVICE_OBJECT* pdo);
  void identify_locked(DeviceNode* node);
  bool refuse_if_unidentified_locked(DeviceNode* node);
  std::u16string query_id_locked(DEVICE_OBJECT* pdo, BUS_QUERY_ID_TYPE type, size_t* bytes);
  bool query_remove_subtree_locked(DeviceNode* node, std::vector<DeviceNode*>& asked);
  void send_to_subtree_locked(DeviceNode* node, uint8_t minor);
  void remove_subtree_locked(DeviceNode* node);
  void forget_node_locked(DeviceNode* node);
  void note_problem(std::string what);
  std::string describe(const DeviceNode& node) const;

  KernelBase& kernel_;
  RequestSender sender_;
  DRIVER_OBJECT* root_driver_ = nullptr;
  KEVENT lock_;  // synchronisation event: signalled while free
  // Under lock_.
  std::list<std::unique_ptr<DeviceNode>> nodes_;
  uint32_t root_devices_made_ = 0;
  std::vector<std::string> problems_;
};

}  // namespace velto::platform
