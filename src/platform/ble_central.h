#pragma once
// The BLE central seam: the Bluetooth Low Energy peripherals that the operating system is
// already connected to, their GATT services and characteristics, notifications and writes.
//
// The application never scans for devices and never drops the system's own connection to a
// peripheral: "connecting" a peripheral here means attaching to a connection the system holds
// and discovering its GATT database; cancelling it means stopping notifications and forgetting
// the objects. Every delegate call and value handler runs on the main thread, on a later turn of
// the main loop than the call that caused it. Real: src/platform/linux/bluez_central.h (BlueZ
// over D-Bus). Fake: tests/fakes/fake_ble_central.h.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace mc {

// The central's state, numbered as the link expects them.
enum class BleCentralState : int32_t {
    unknown = 0,
    resetting = 1,
    unsupported = 2,  // no adapter
    unauthorized = 3,
    poweredOff = 4,
    poweredOn = 5,
};

// Characteristic property bits.
namespace bleProperty {
inline constexpr uint32_t broadcast = 0x01;
inline constexpr uint32_t read = 0x02;
inline constexpr uint32_t writeWithoutResponse = 0x04;
inline constexpr uint32_t write = 0x08;
inline constexpr uint32_t notify = 0x10;
inline constexpr uint32_t indicate = 0x20;
inline constexpr uint32_t authenticatedSignedWrites = 0x40;
inline constexpr uint32_t extendedProperties = 0x80;
}  // namespace bleProperty

enum class BleWriteType : int32_t { withResponse = 0, withoutResponse = 1 };

// A peripheral is named by an identifier that stays the same while the system knows it
// (BlueZ: the device's object path). Empty names no peripheral.
using BlePeripheralId = std::string;

struct BleCharacteristic {
    BlePeripheralId peripheral;
    std::string service;  // identifier of the service that holds it
    std::string id;       // identifier of the characteristic (BlueZ: its object path)
    std::string uuid;     // 128-bit UUID text as the system reports it
    uint32_t properties = 0;
    bool operator==(const BleCharacteristic&) const = default;
};

struct BleService {
    std::string id;
    std::string uuid;
    std::vector<BleCharacteristic> characteristics;
};

class BleCentralDelegate {
public:
    virtual ~BleCentralDelegate() = default;
    // Every change of the central's state (and the state found at start).
    virtual void centralDidUpdateState(BleCentralState state) = 0;
    // Steps of the connect chain started by connect().
    virtual void didConnectPeripheral(const BlePeripheralId& peripheral) = 0;
    virtual void didFailToConnectPeripheral(const BlePeripheralId& peripheral) = 0;
    virtual void didDisconnectPeripheral(const BlePeripheralId& peripheral) = 0;
    virtual void didDiscoverServices(const BlePeripheralId& peripheral) = 0;
    // Once per service; called before the values of that service's characteristics are read.
    virtual void didDiscoverCharacteristics(const BlePeripheralId& peripheral, const BleService& service) = 0;
    // After the characteristics of every service were reported: the discovery is complete.
    virtual void didFinishDiscovery(const BlePeripheralId& peripheral) = 0;
    // The system exported the GATT database of an attached peripheral anew after it had been
    // reported (BlueZ: services or characteristics removed or added). The discovery follows
    // again at once (or once the services are resolved): didDiscoverServices, the
    // characteristics of every service, didFinishDiscovery. Notifications enabled on objects
    // that went away are gone.
    virtual void didModifyServices(const BlePeripheralId& peripheral) = 0;
};

class BleCentral {
public:
    // One value of a characteristic: a notification, or the reply to a read of a characteristic
    // whose notifications are enabled. The bytes are valid only during the call.
    using ValueHandler = std::function<void(const BleCharacteristic&, std::span<const uint8_t> value)>;

    virtual ~BleCentral() = default;

    virtual void setDelegate(BleCentralDelegate* delegate) = 0;
    virtual BleCentralState state() const = 0;

    // The peripherals connected to the system that offer at least one of the services (UUID
    // texts, 16-bit short forms accepted), in a stable order (BlueZ: object-path order).
    virtual std::vector<BlePeripheralId> retrieveConnectedPeripherals(const std::vector<std::string>& services) = 0;

    // Whether the peripheral is connected at application level (its connect chain reached the
    // connected step and it was neither cancelled nor disconnected since).
    virtual bool isConnected(const BlePeripheralId& peripheral) const = 0;

    // The connect chain: attach to the system's connection, then discover every service and
    // every characteristic, then read the readable characteristics. Reports through the
    // delegate: connected or failed, services, characteristics per service; a later loss of the
    // system's connection as disconnected. Starts once the adapter is powered on.
    virtual void connect(const BlePeripheralId& peripheral) = 0;

    // Cancels every connection the central holds at application level: stops notifications and
    // forgets the peripherals. The system's connections stay as they are. No delegate call.
    virtual void cancelAllConnections() = 0;

    // Enables (with a handler) or disables notification of a characteristic.
    virtual void setNotify(const BleCharacteristic& characteristic, bool enabled, ValueHandler handler) = 0;

    // Writes the bytes to the characteristic in one piece. Errors are not reported.
    virtual void writeValue(const BleCharacteristic& characteristic, std::span<const uint8_t> data,
                            BleWriteType type) = 0;
};

}  // namespace mc
