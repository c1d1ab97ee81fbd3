#include "hypervisor/bluetooth/BluetoothRadio.h"

namespace korvane {

BluetoothLink::~BluetoothLink() = default;
BluetoothRadio::~BluetoothRadio() = default;

}  // namespace korvane
