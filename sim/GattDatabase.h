// BlueZ's GATT client objects of one device: serviceXXXX, charYYYY and
// descZZZZ below the device path with BlueZ's properties, ReadValue,
// WriteValue, and per-client notify sessions. The objects are created at the
// first service discovery and kept across disconnections (BlueZ's cache);
// sessions stay too and are registered again when the link returns.
//
// The limits of the link apply as BlueZ meets them: a notification carries at
// most MTU - 3 bytes, a write command longer than that cannot be sent, and a
// write request (or long write) stays outstanding until its response comes
// back a connection interval per round trip later; meanwhile another write
// to the same characteristic fails with InProgress. The MTU property exists
// only while connected.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GattProfile.h"
#include "LinkParameters.h"
#include "SimContext.h"
#include "Timer.h"

namespace QeltSim {

class GattDatabase : public Notifier {
public:
    GattDatabase(SimContext& context, const std::string& devicePath, const GattProfile& profile);
    GattDatabase(const GattDatabase&) = delete;
    GattDatabase& operator=(const GattDatabase&) = delete;
    ~GattDatabase() override;

    // Whether `profile` has the same services and characteristics, so the
    // cached objects can stand for it.
    bool SameLayout(const GattProfile& profile) const;
    // Takes the behaviour of a (same-layout) profile for a new connection.
    void Bind(const GattProfile& profile);

    // Announces the objects (services, then each characteristic and its
    // descriptors) unless they are announced already.
    void Announce();
    // A connection settled on these parameters: the MTU property appears
    // (before the objects are announced on a first connection).
    void SetLink(const LinkParameters& link);
    // The GATT client is ready: sessions made while disconnected register.
    void LinkUp();
    // The link dropped: registrations are cleared, sessions kept, the MTU
    // property disappears and outstanding writes fail.
    void LinkDown();
    bool Linked() const { return linked_; }

    bool Notify(const std::string& uuid, const uint8_t* data, size_t size) override;
    bool Notifying(const std::string& uuid) const override;
    size_t NotificationLimit() const override;

private:
    struct Session {
        std::string client;
        bool registered = false;
    };
    // A write request or long write waiting for its response.
    struct OutstandingWrite {
        MessagePtr call;
        // Handed to the peripheral when the response comes (a long write
        // takes effect at its execution), unless the write failed.
        std::optional<Bytes> deliver;
        const char* errorName = nullptr;
        std::string errorMessage;
    };
    struct Characteristic {
        std::string path;
        std::string servicePath;
        std::string cccdPath;  // empty without notify/indicate
        GattCharacteristicDef def;
        std::vector<Session> sessions;
        bool enabled = false;  // notifications enabled at the peripheral
        std::unique_ptr<OutstandingWrite> write;
        std::unique_ptr<Timer> writeTimer;  // the response of `write`
    };

    void ExportService(const GattServiceDef& service, uint16_t& handle);
    void ExportCharacteristic(const std::string& servicePath, const GattCharacteristicDef& def,
                              uint16_t& handle);
    int ReadValue(size_t index, sd_bus_message* call);
    int WriteValue(size_t index, sd_bus_message* call);
    // Starts a write request or long write whose response comes after
    // `roundTrips` connection intervals.
    int StartOutstandingWrite(size_t index, sd_bus_message* call, uint64_t roundTrips,
                              std::optional<Bytes> deliver, const char* errorName = nullptr,
                              const std::string& errorMessage = std::string());
    // Answers the outstanding write and hands its value to the peripheral.
    void CompleteWrite(size_t index);
    // The error BlueZ answers a write request with when its link dies.
    static void FailWrite(OutstandingWrite& write);
    int StartNotify(size_t index, sd_bus_message* call);
    int StopNotify(size_t index, sd_bus_message* call);
    int ReadCccd(size_t index, sd_bus_message* call);
    void UpdateNotifying(size_t index);
    void ClientLeft(const std::string& client);

    SimContext& context_;
    const std::string devicePath_;
    LinkParameters link_;
    std::vector<std::string> servicePaths_;
    std::vector<Characteristic> characteristics_;
    std::map<std::string, size_t> byUuid_;
    bool linked_ = false;
    int watchToken_ = 0;
};

}  // namespace QeltSim
