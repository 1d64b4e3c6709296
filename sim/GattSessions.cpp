// Notify sessions, BlueZ's notification registrations with their CCCD
// writes, and the sockets of AcquireNotify and AcquireWrite, with BlueZ
// 5.66's rules between them:
//
// - StartNotify: refused while disconnecting (NotConnected) and while the
//   notifications are acquired (NotPermitted "Notify acquired"); a client's
//   second StartNotify succeeds at once unless its session still waits for
//   a link (InProgress). The reply waits for the CCCD write when this is the
//   first registration.
// - StopNotify ends an acquisition, whoever calls it; otherwise the caller's
//   session ("No notify session started" without one).
// - AcquireNotify: refused while not connected, while acquired
//   (NotPermitted) and while any session exists (InProgress); answered with
//   the socket and the MTU once registered. One notification per message;
//   the socket closes with the link (the acquisition does not survive it)
//   or when the client closes its end. A client that leaves the bus loses
//   the registration; the socket stays until it is closed.
// - AcquireWrite: refused while not connected, while acquired (NotPermitted
//   "Write acquired"); each message the client sends is a write command, and
//   WriteValue is refused meanwhile.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "GattBus.h"
#include "GattDatabase.h"

namespace QeltSim {

void GattDatabase::Register(size_t index, Instance instance, std::function<void(bool ok)> done) {
    CccdUse& use = characteristics_[index].uses[instance];
    ++use.registrations;
    if (use.writing) {
        use.waiting.push_back(std::move(done));
        return;
    }
    if (use.registrations > 1) {
        // This instance has notifications enabled already.
        done(true);
        return;
    }
    use.waiting.push_back(std::move(done));
    WriteCccdValue(index, instance, true);
}

void GattDatabase::Unregister(size_t index, Instance instance) {
    CccdUse& use = characteristics_[index].uses[instance];
    if (use.registrations > 0) {
        --use.registrations;
    }
    if (use.registrations == 0 && !use.writing && linked_) {
        WriteCccdValue(index, instance, false);
    }
}

void GattDatabase::WriteCccdValue(size_t index, Instance instance, bool enable) {
    characteristics_[index].uses[instance].writing = true;
    bearer_.Submit(
        [this, index, enable] {
            // A peripheral stops notifying as soon as it reads the 0.
            if (!enable) {
                SetPeripheralEnabled(index, false);
            }
            return uint64_t{1};
        },
        [this, index, instance, enable](bool completed) {
            CccdWritten(index, instance, enable, completed);
        });
}

void GattDatabase::CccdWritten(size_t index, Instance instance, bool enable, bool completed) {
    CccdUse& use = characteristics_[index].uses[instance];
    use.writing = false;
    if (!completed) {
        auto waiting = std::move(use.waiting);
        use.waiting.clear();
        for (auto& done : waiting) {
            done(false);
        }
        return;
    }
    if (enable) {
        // BlueZ handles the response (answering StartNotify) before the
        // notifications the peripheral now starts to send.
        auto waiting = std::move(use.waiting);
        use.waiting.clear();
        for (auto& done : waiting) {
            done(true);
        }
        if (!linked_) {
            return;
        }
        SetPeripheralEnabled(index, true);
    }
    // Bring the CCCD in line with the registrations made meanwhile.
    CccdUse& now = characteristics_[index].uses[instance];
    if (!now.writing && linked_) {
        if (enable && now.registrations == 0) {
            WriteCccdValue(index, instance, false);
        } else if (!enable && now.registrations > 0) {
            WriteCccdValue(index, instance, true);
        }
    }
}

void GattDatabase::SetPeripheralEnabled(size_t index, bool enabled) {
    Characteristic& characteristic = characteristics_[index];
    if (characteristic.enabled == enabled) {
        return;
    }
    characteristic.enabled = enabled;
    // Copy: the model may change the database (a burst notifies).
    const auto changed = characteristic.def.notifyChanged;
    if (changed) {
        changed(enabled);
    }
}

void GattDatabase::ClearRegistrations() {
    for (size_t i = 0; i < characteristics_.size(); ++i) {
        Characteristic& characteristic = characteristics_[i];
        for (auto& use : characteristic.uses) {
            use = CccdUse{};
        }
        characteristic.pluginNotified = nullptr;
        // BlueZ keeps the sessions (and Notifying as it was) for the next
        // connection.
        for (auto& session : characteristic.sessions) {
            session.state = Session::State::Waiting;
        }
        // An unbonded peripheral forgets its CCCDs with the link.
        SetPeripheralEnabled(i, false);
    }
}

int GattDatabase::StartNotify(size_t index, sd_bus_message* call) {
    Characteristic& characteristic = characteristics_[index];
    if (disconnecting_) {
        return ReplyError(call, "org.bluez.Error.NotConnected", "Not Connected");
    }
    if (characteristic.notifyAcquired) {
        return ReplyError(call, "org.bluez.Error.NotPermitted", "Notify acquired");
    }
    if (!(characteristic.def.properties & (kNotify | kIndicate))) {
        return ReplyError(call, "org.bluez.Error.NotSupported", "Operation is not supported");
    }
    const std::string client = sd_bus_message_get_sender(call);
    for (const auto& session : characteristic.sessions) {
        if (session.client == client) {
            if (session.state != Session::State::Waiting) {
                sd_bus_reply_method_return(call, "");
                return 1;
            }
            return ReplyError(call, "org.bluez.Error.InProgress", "In Progress");
        }
    }
    characteristic.sessions.push_back(Session{client, Session::State::Waiting, nullptr});
    if (!linked_) {
        // Registered when the next connection's GATT client is ready.
        sd_bus_reply_method_return(call, "");
        return 1;
    }
    characteristic.sessions.back().call = RefMessage(call);
    RegisterSession(index, client);
    return 1;
}

void GattDatabase::RegisterSession(size_t index, const std::string& client) {
    for (auto& session : characteristics_[index].sessions) {
        if (session.client == client) {
            session.state = Session::State::Registering;
        }
    }
    Register(index, kBusClients,
             [this, index, client](bool ok) { SessionRegistered(index, client, ok); });
}

void GattDatabase::SessionRegistered(size_t index, const std::string& client, bool ok) {
    Characteristic& characteristic = characteristics_[index];
    const auto it = std::find_if(characteristic.sessions.begin(), characteristic.sessions.end(),
                                 [&client](const Session& s) { return s.client == client; });
    // A session stopped meanwhile: BlueZ drops its StartNotify unanswered.
    if (it == characteristic.sessions.end() || it->state != Session::State::Registering) {
        return;
    }
    MessagePtr call = std::move(it->call);
    if (!ok) {
        // The CCCD write died with the link: BlueZ frees the session.
        characteristic.sessions.erase(it);
        if (call) {
            ReplyError(call.get(), kLinkLostError, kLinkLostMessage);
        }
        return;
    }
    it->state = Session::State::Registered;
    if (!characteristic.notifying) {
        characteristic.notifying = true;
        context_.tree.Set(characteristic.path, kGattCharacteristic, "Notifying", true);
    }
    if (call) {
        sd_bus_reply_method_return(call.get(), "");
    }
}

int GattDatabase::StopNotify(size_t index, sd_bus_message* call) {
    Characteristic& characteristic = characteristics_[index];
    if (characteristic.notifyAcquired && characteristic.notifyAcquired->socket) {
        // Ends the acquisition, whoever asks.
        EndAcquisition(index, true);
        sd_bus_reply_method_return(call, "");
        return 1;
    }
    auto& sessions = characteristic.sessions;
    const std::string client = sd_bus_message_get_sender(call);
    const auto it = std::find_if(sessions.begin(), sessions.end(),
                                 [&client](const Session& s) { return s.client == client; });
    if (it == sessions.end()) {
        return ReplyError(call, "org.bluez.Error.Failed", "No notify session started");
    }
    const bool registered = it->state != Session::State::Waiting;
    sessions.erase(it);
    if (registered) {
        Unregister(index, kBusClients);
    }
    sd_bus_reply_method_return(call, "");
    UpdateNotifying(index);
    return 1;
}

void GattDatabase::UpdateNotifying(size_t index) {
    Characteristic& characteristic = characteristics_[index];
    if (!characteristic.notifying) {
        return;
    }
    const bool any =
        std::any_of(characteristic.sessions.begin(), characteristic.sessions.end(),
                    [](const Session& s) { return s.state != Session::State::Waiting; }) ||
        (characteristic.notifyAcquired && characteristic.notifyAcquired->registered);
    if (!any) {
        characteristic.notifying = false;
        context_.tree.Set(characteristic.path, kGattCharacteristic, "Notifying", false);
    }
}

void GattDatabase::ClientLeft(const std::string& client) {
    for (size_t i = 0; i < characteristics_.size(); ++i) {
        Characteristic& characteristic = characteristics_[i];
        auto& sessions = characteristic.sessions;
        const auto it = std::find_if(sessions.begin(), sessions.end(),
                                     [&client](const Session& s) { return s.client == client; });
        if (it != sessions.end()) {
            const bool registered = it->state != Session::State::Waiting;
            sessions.erase(it);
            if (registered) {
                Unregister(i, kBusClients);
            }
            UpdateNotifying(i);
        }
        Acquisition* acquired = characteristic.notifyAcquired.get();
        if (acquired != nullptr && acquired->owner == client && acquired->registered) {
            // The registration goes with its client; the socket stays
            // until it is closed.
            acquired->registered = false;
            Unregister(i, kBusClients);
        }
    }
}

std::unique_ptr<AcquiredSocket> GattDatabase::OpenAcquiredSocket(size_t index, bool notify) {
    return std::make_unique<AcquiredSocket>(
        context_.event,
        // Each message the client writes into the socket is one write
        // command; one that does not fit a packet cannot be sent and is
        // dropped.
        [this, index](const uint8_t* data, size_t size) {
            if (linked_ && size <= link_.PacketPayload()) {
                WriteCommand(index, data, size);
            }
        },
        [this, index, notify] { EndAcquisition(index, notify); });
}

int GattDatabase::AcquireNotify(size_t index, sd_bus_message* call) {
    Characteristic& characteristic = characteristics_[index];
    if (!linked_) {
        return ReplyError(call, "org.bluez.Error.Failed", "Not connected");
    }
    if (characteristic.notifyAcquired) {
        return ReplyError(call, "org.bluez.Error.NotPermitted", "Notify acquired");
    }
    if (!characteristic.sessions.empty()) {
        return ReplyError(call, "org.bluez.Error.InProgress", "In Progress");
    }
    if (!(characteristic.def.properties & kNotify)) {
        return ReplyError(call, "org.bluez.Error.NotSupported", "Operation is not supported");
    }
    auto acquired = std::make_unique<Acquisition>();
    acquired->call = RefMessage(call);
    acquired->owner = sd_bus_message_get_sender(call);
    acquired->registered = true;
    characteristic.notifyAcquired = std::move(acquired);
    // BlueZ reports the characteristic acquired from now on, and signals it
    // when the socket is handed out.
    context_.tree.SetQuietly(characteristic.path, kGattCharacteristic, "NotifyAcquired", true);
    Register(index, kBusClients, [this, index](bool ok) { NotifyAcquired(index, ok); });
    return 1;
}

void GattDatabase::NotifyAcquired(size_t index, bool ok) {
    Characteristic& characteristic = characteristics_[index];
    Acquisition* acquired = characteristic.notifyAcquired.get();
    if (acquired == nullptr || !acquired->call) {
        return;
    }
    MessagePtr call = std::move(acquired->call);
    if (!ok) {
        characteristic.notifyAcquired.reset();
        context_.tree.SetQuietly(characteristic.path, kGattCharacteristic, "NotifyAcquired", false);
        ReplyError(call.get(), kLinkLostError, kLinkLostMessage);
        return;
    }
    try {
        acquired->socket = OpenAcquiredSocket(index, true);
    } catch (const std::runtime_error& error) {
        if (acquired->registered) {
            Unregister(index, kBusClients);
        }
        characteristic.notifyAcquired.reset();
        context_.tree.SetQuietly(characteristic.path, kGattCharacteristic, "NotifyAcquired", false);
        ReplyError(call.get(), "org.bluez.Error.Failed", error.what());
        return;
    }
    sd_bus_reply_method_return(call.get(), "hq", acquired->socket->PeerFd(), link_.mtu);
    acquired->socket->ClosePeer();
    context_.tree.SetMany(characteristic.path, kGattCharacteristic,
                          {{"NotifyAcquired", BusValue(true)}}, {"NotifyAcquired"});
}

int GattDatabase::AcquireWrite(size_t index, sd_bus_message* call) {
    Characteristic& characteristic = characteristics_[index];
    if (!linked_) {
        return ReplyError(call, "org.bluez.Error.Failed", "Not connected");
    }
    if (characteristic.writeAcquired) {
        return ReplyError(call, "org.bluez.Error.NotPermitted", "Write acquired");
    }
    if (!(characteristic.def.properties & kWriteWithoutResponse)) {
        return ReplyError(call, "org.bluez.Error.NotSupported", "Operation is not supported");
    }
    auto acquired = std::make_unique<Acquisition>();
    acquired->owner = sd_bus_message_get_sender(call);
    try {
        acquired->socket = OpenAcquiredSocket(index, false);
    } catch (const std::runtime_error& error) {
        return ReplyError(call, "org.bluez.Error.Failed", error.what());
    }
    sd_bus_reply_method_return(call, "hq", acquired->socket->PeerFd(), link_.mtu);
    acquired->socket->ClosePeer();
    characteristic.writeAcquired = std::move(acquired);
    context_.tree.Set(characteristic.path, kGattCharacteristic, "WriteAcquired", true);
    return 1;
}

void GattDatabase::EndAcquisition(size_t index, bool notify) {
    Characteristic& characteristic = characteristics_[index];
    std::unique_ptr<Acquisition>& slot =
        notify ? characteristic.notifyAcquired : characteristic.writeAcquired;
    if (!slot || !slot->socket) {
        // Not handed out yet: an AcquireNotify waiting for its registration
        // is answered when the registration completes or fails.
        return;
    }
    // Out of its slot first: closing the socket may call back.
    std::unique_ptr<Acquisition> acquired = std::move(slot);
    if (notify && acquired->registered && linked_) {
        Unregister(index, kBusClients);
    }
    acquired.reset();
    context_.tree.Set(characteristic.path, kGattCharacteristic,
                      notify ? "NotifyAcquired" : "WriteAcquired", false);
}

}  // namespace QeltSim
