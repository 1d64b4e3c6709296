// BlueZ's GATT client objects of one device: serviceXXXX, charYYYY and
// descZZZZ below the device path with BlueZ's properties, ReadValue,
// WriteValue, notify sessions, AcquireNotify and AcquireWrite. The objects
// are created at the first service discovery and kept across disconnections
// (BlueZ's cache); notify sessions stay too and register again when the link
// returns.
//
// Every ATT request goes over the link's bearer (AttBearer.h): one at a time,
// a connection interval per round trip. Meanwhile BlueZ keeps one read and
// one write outstanding per characteristic and descriptor: a second read at
// the same offset joins the first and gets its answer, a read at another
// offset or a second write fails with InProgress. A notification carries at
// most MTU - 3 bytes, a write command longer than that cannot be sent, and
// the MTU property exists only while connected.
//
// Notification registrations are BlueZ's: its D-Bus clients share one
// registration count per characteristic, whose first registration writes the
// CCCD (StartNotify is answered with the write's response) and whose last
// one writes it back to 0; a plugin (the battery plugin) holds a client
// instance of its own that writes the CCCD on its own. Every registered
// session gets its own Value signal per notification.
//
// The implementation is split by concern: GattDatabase.cpp (objects, link,
// notifications), GattTransfer.cpp (reads and writes), GattSessions.cpp
// (notify sessions, CCCD writes, acquired sockets).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AcquiredSocket.h"
#include "AttBearer.h"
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
    // Fails what is outstanding and removes the objects, in BlueZ's order.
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
    // The link dropped: requests fail, registrations are cleared (sessions
    // stay), acquired sockets close and the MTU property disappears.
    void LinkDown();
    // BlueZ's check of a cached database on a new connection: a request of
    // its own that takes its turn on the bearer; `done` runs when it is
    // answered (not when the link drops first).
    void CheckCache(std::function<void()> done);
    // Between a Disconnect and the link going down BlueZ refuses StartNotify.
    void SetDisconnecting(bool disconnecting) { disconnecting_ = disconnecting; }
    bool Linked() const { return linked_; }

    bool Notify(const std::string& uuid, const uint8_t* data, size_t size) override;
    bool Notifying(const std::string& uuid) const override;
    size_t NotificationLimit() const override;

    // BlueZ's plugins use the link through their own GATT client instance: a
    // read of a characteristic (one request), and one notification
    // registration per characteristic with its own CCCD writes. Both return
    // false when the link is down or the characteristic cannot do it.
    using PluginReadDone = std::function<void(bool ok, const Bytes& value)>;
    bool PluginRead(const std::string& uuid, PluginReadDone done);
    bool PluginSubscribe(const std::string& uuid, std::function<void(bool ok)> registered,
                         std::function<void(const Bytes& value)> notified);

private:
    // The GATT client instances that write a CCCD on their own.
    enum Instance { kBusClients = 0, kPlugins = 1, kInstances = 2 };

    // One instance's use of one characteristic's CCCD.
    struct CccdUse {
        int registrations = 0;
        bool writing = false;  // a write of this instance is on its way
        // Registrations that complete with the next enabling write.
        std::vector<std::function<void(bool ok)>> waiting;
    };
    // A client's notify session (StartNotify).
    struct Session {
        enum class State { Waiting, Registering, Registered };
        std::string client;
        State state = State::Waiting;
        MessagePtr call;  // StartNotify, answered when the registration completes
    };
    // A read outstanding on a characteristic or descriptor: every caller
    // asking for the same offset meanwhile gets its answer.
    struct ReadOp {
        uint16_t offset = 0;
        std::vector<MessagePtr> calls;
        Bytes value;  // what the peripheral answered, from `offset` on
        const char* errorName = nullptr;
        std::string errorMessage;
    };
    // A write request or long write waiting for its response.
    struct WriteOp {
        MessagePtr call;
        const char* errorName = nullptr;
        std::string errorMessage;
    };
    // A socket handed out by AcquireNotify or AcquireWrite.
    struct Acquisition {
        std::unique_ptr<AcquiredSocket> socket;  // null until handed out
        MessagePtr call;                         // AcquireNotify waiting for its registration
        std::string owner;
        bool registered = false;  // AcquireNotify: holds a registration
    };
    struct Characteristic {
        std::string path;
        std::string servicePath;
        std::string cccdPath;  // empty without notify/indicate
        GattCharacteristicDef def;
        std::vector<Session> sessions;
        bool notifying = false;  // the Notifying property
        bool enabled = false;    // notifications enabled at the peripheral
        CccdUse uses[kInstances];
        std::function<void(const Bytes&)> pluginNotified;
        std::unique_ptr<ReadOp> read;
        std::unique_ptr<ReadOp> cccdRead;
        std::unique_ptr<WriteOp> write;
        std::unique_ptr<Acquisition> notifyAcquired;
        std::unique_ptr<Acquisition> writeAcquired;
    };
    // A notification on its way over one of several EATT bearers.
    struct QueuedNotification {
        size_t index;
        size_t bearer;
        Bytes value;
    };

    // GattDatabase.cpp
    void ExportService(const GattServiceDef& service, uint16_t& handle);
    void ExportCharacteristic(const std::string& servicePath, const GattCharacteristicDef& def,
                              uint16_t& handle);
    void DeclareMethods(size_t index);
    void RemoveObjects();
    // Hands a notification to BlueZ: a Value signal per registered session,
    // the acquired socket, the plugin.
    void Deliver(size_t index, const uint8_t* data, size_t size);
    void FlushEattQueue();

    // GattTransfer.cpp
    int ReadValue(size_t index, sd_bus_message* call);
    int ReadCccd(size_t index, sd_bus_message* call);
    // Starts a read of the characteristic (or its CCCD), or joins the one
    // outstanding at the same offset.
    int StartRead(size_t index, bool cccd, sd_bus_message* call);
    // Reads the characteristic (or its CCCD) at `op.offset` as the
    // peripheral answers; returns the round trips of the long read.
    uint64_t PeripheralRead(size_t index, bool cccd, ReadOp& op);
    void FinishRead(size_t index, bool cccd, bool completed);
    int WriteValue(size_t index, sd_bus_message* call);
    int WriteCccd(size_t index, sd_bus_message* call);
    // Queues a write request or long write of `roundTrips` round trips;
    // `atPeripheral` runs when it arrives there and may set an error.
    void SubmitWrite(size_t index, sd_bus_message* call, uint64_t roundTrips,
                     std::function<void(WriteOp&)> atPeripheral,
                     std::function<void()> afterResponse);
    // A write command, as the peripheral takes it.
    void WriteCommand(size_t index, const uint8_t* data, size_t size);

    // GattSessions.cpp
    int StartNotify(size_t index, sd_bus_message* call);
    int StopNotify(size_t index, sd_bus_message* call);
    int AcquireNotify(size_t index, sd_bus_message* call);
    int AcquireWrite(size_t index, sd_bus_message* call);
    void Register(size_t index, Instance instance, std::function<void(bool ok)> done);
    void Unregister(size_t index, Instance instance);
    void WriteCccdValue(size_t index, Instance instance, bool enable);
    void CccdWritten(size_t index, Instance instance, bool enable, bool completed);
    void SetPeripheralEnabled(size_t index, bool enabled);
    void RegisterSession(size_t index, const std::string& client);
    void SessionRegistered(size_t index, const std::string& client, bool ok);
    void UpdateNotifying(size_t index);
    void NotifyAcquired(size_t index, bool ok);
    // The socket pair of an acquisition; closing it ends the acquisition.
    // Throws std::runtime_error when the pair cannot be made.
    std::unique_ptr<AcquiredSocket> OpenAcquiredSocket(size_t index, bool notify);
    void EndAcquisition(size_t index, bool notify);
    void ClientLeft(const std::string& client);
    void ClearRegistrations();

    SimContext& context_;
    const std::string devicePath_;
    LinkParameters link_;
    AttBearer bearer_;
    std::vector<std::string> servicePaths_;
    std::vector<Characteristic> characteristics_;
    std::map<std::string, size_t> byUuid_;
    bool linked_ = false;
    bool disconnecting_ = false;
    int watchToken_ = 0;
    // With several EATT bearers: the notifications of one connection event,
    // delivered bearer by bearer when it ends.
    std::vector<QueuedNotification> eattQueue_;
    size_t eattNext_ = 0;
    Timer eattTimer_;
};

}  // namespace QeltSim
