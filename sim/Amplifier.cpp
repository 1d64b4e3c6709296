/*
 * Builds the amplifier's GATT profile from its configuration and connects each characteristic's
 * callbacks to the part that serves it. Sample subscriptions start and stop the stream and the
 * battery timer. UART writes go to the responder and SMP writes go to the management server.
 * Subscribing to a configuration characteristic queues a burst of records. Attach hands the link
 * to the stream and the responder. Detach stops every timer, drops pending bursts and takes the
 * link away before the base class detaches. The battery level starts from the configuration and
 * drifts down while samples stream.
 */
#include "Amplifier.h"

#include <algorithm>

#include "ConfigRecords.h"

namespace QeltSim {

namespace {

using namespace AmplifierUuids;

// Gives the string's bytes without a terminating zero.
Bytes TextValue(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace

// stream_, responder_ and smp_ read Config() and Key() from the Peer base, which is built first.
// The responder's callback restarts the sample stream.
Amplifier::Amplifier(PeerConfig config, SimContext& context)
    : Peer(std::move(config)),
      context_(context),
      stream_(context, Config(), Key()),
      burstTimer_(context.event),
      batteryTimer_(context.event),
      responder_(context, Config(), Key(), [this] { stream_.Restart(); }),
      smp_(context, Config(), Key(), SmpLink()),
      battery_(Config().amplifier.battery) {}

SmpServer::Link Amplifier::SmpLink() {
    SmpServer::Link link;
    // The largest notification of the link: its ATT MTU less 3 bytes.
    link.notificationLimit = [this] {
        // With no link attached yet, the configured MTU is used instead, so an MTU of 23 gives 20.
        return link_ != nullptr ? link_->NotificationLimit() : static_cast<size_t>(Link().mtu) - 3;
    };
    link.notify = [this](const uint8_t* data, size_t size) {
        return link_ != nullptr && link_->Notify(kSmpCharacteristic, data, size);
    };
    link.restart = [this](uint64_t bootDelayUsec) {
        // An amplifier switched off meanwhile stays off.
        if (PoweredOn() && context_.powerCycle) {
            // If no powerCycle handler is set, a restart request does nothing.
            context_.powerCycle(*this, bootDelayUsec);
        }
    };
    return link;
}

bool Amplifier::Missing(const std::string& uuid) const {
    const auto& missing = Config().amplifier.faults.missingCharacteristics;
    // The search compares strings exactly, so a listed UUID must match the profile's spelling to
    // remove a characteristic.
    return std::find(missing.begin(), missing.end(), uuid) != missing.end();
}

GattProfile Amplifier::BuildProfile() {
    const AmplifierConfig& amplifier = Config().amplifier;
    GattProfile profile;
    AddGenericServices(profile);

    GattServiceDef information{Uuid16(0x180A), true, {}};
    const std::pair<uint16_t, std::string AmplifierConfig::*> strings[] = {
        {0x2A24, &AmplifierConfig::modelNumber},
        {0x2A25, &AmplifierConfig::serialNumber},
        {0x2A26, &AmplifierConfig::firmwareRevision},
        {0x2A27, &AmplifierConfig::hardwareRevision},
        {0x2A29, &AmplifierConfig::manufacturerName}};
    // Each string is looked up through its member pointer at read time, so a configuration change
    // shows on the next read.
    for (const auto& [uuid, field] : strings) {
        information.characteristics.push_back(
            {Uuid16(uuid), kRead,
             [this, field = field] {
                 // Only the serial number falls back to Key() when it is empty. The other strings
                 // are returned as they are, even when empty.
                 const std::string& text = Config().amplifier.*field;
                 // The serial number string defaults to the name.
                 return TextValue(text.empty() && field == &AmplifierConfig::serialNumber ? Key()
                                                                                          : text);
             },
             nullptr, nullptr});
    }
    profile.push_back(std::move(information));

    GattServiceDef battery{Uuid16(0x180F), true, {}};
    battery.characteristics.push_back(
        {Uuid16(0x2A19), kRead | kNotify, [this] { return Bytes{battery_}; }, nullptr, nullptr});
    profile.push_back(std::move(battery));

    // The data service is always present. Legacy gets the configuration characteristics, Nus gets
    // the UART service instead, and offerBothServices gives both.
    const bool both = amplifier.faults.offerBothServices;
    AddDataService(profile, amplifier.generation == Generation::Legacy || both);
    if (amplifier.generation == Generation::Nus || both) {
        AddUartService(profile);
    }

    GattServiceDef smp{kSmpService, true, {}};
    smp.characteristics.push_back({kSmpCharacteristic, kWriteWithoutResponse | kNotify, nullptr,
                                   [this](const Bytes& bytes) { smp_.OnWrite(bytes); }, nullptr});
    profile.push_back(std::move(smp));

    // Leave out what the scenario says is missing.
    for (auto& service : profile) {
        // This runs after every service is built, so it also strips the generic services. A
        // service left with no characteristics stays in the profile.
        auto& list = service.characteristics;
        list.erase(
            std::remove_if(list.begin(), list.end(),
                           [this](const GattCharacteristicDef& c) { return Missing(c.uuid); }),
            list.end());
    }
    return profile;
}

void Amplifier::AddDataService(GattProfile& profile, bool withConfiguration) {
    GattServiceDef data{kDataService, true, {}};
    data.characteristics.push_back({kSamples, kNotify, nullptr, nullptr, [this](bool enabled) {
                                        // Subscribing starts both the stream and the battery
                                        // ticks, and unsubscribing stops both.
                                        if (enabled) {
                                            stream_.Start();
                                            batteryTimer_.Start(
                                                context_.timings.batteryIntervalUsec,
                                                [this] { OnBatteryTick(); });
                                        } else {
                                            stream_.Stop();
                                            batteryTimer_.Cancel();
                                        }
                                    }});
    if (withConfiguration) {
        data.characteristics.push_back({kAmplifierConfig, kRead,
                                        [this] { return AmplifierConfigValue(Config().amplifier); },
                                        nullptr, nullptr});
        const std::pair<const char*, RecordKind> bursts[] = {{kPayloadConfig, RecordKind::Payload},
                                                             {kChannelConfig, RecordKind::Channel},
                                                             {kFilterConfig, RecordKind::Filter}};
        for (const auto& [uuid, kind] : bursts) {
            data.characteristics.push_back(
                {uuid, kNotify, nullptr, nullptr, [this, uuid = uuid, kind = kind](bool enabled) {
                     // Only subscribing queues a burst; unsubscribing has no effect.
                     if (enabled) {
                         QueueBurst(uuid, kind);
                     }
                 }});
        }
    }
    profile.push_back(std::move(data));
}

void Amplifier::AddUartService(GattProfile& profile) {
    GattServiceDef uart{kUartService, true, {}};
    uart.characteristics.push_back({kUartRx, kWrite | kWriteWithoutResponse, nullptr,
                                    [this](const Bytes& bytes) { responder_.Written(bytes); },
                                    nullptr});
    uart.characteristics.push_back({kUartTx, kNotify, nullptr, nullptr, [this](bool enabled) {
                                        responder_.NotificationsChanged(enabled);
                                    }});
    profile.push_back(std::move(uart));
}

void Amplifier::ConfigChanged() {
    // The level goes back to the configured value, discarding any drift so far.
    battery_ = Config().amplifier.battery;
    // A stream in progress takes the new layout and rate from its next
    // notification on.
    stream_.Restart();
    smp_.ConfigChanged();
}

void Amplifier::Attach(Notifier& link) {
    Peer::Attach(link);
    stream_.Attach(&link);
    responder_.Attach(&link);
}

void Amplifier::Detach() {
    stream_.Stop();
    stream_.Attach(nullptr);
    burstTimer_.Cancel();
    batteryTimer_.Cancel();
    // Bursts still waiting are dropped, so a later link does not receive them.
    pendingBursts_.clear();
    responder_.Attach(nullptr);
    smp_.LinkDown();
    Peer::Detach();
}

void Amplifier::QueueBurst(const char* uuid, RecordKind kind) {
    // The records follow the StartNotify reply, as the peripheral starts
    // sending once its CCCD was written.
    pendingBursts_.emplace_back(uuid, kind);
    // SendBursts drains the whole queue, so subscriptions made within the 1000-microsecond delay
    // are sent together, in the order they were queued.
    burstTimer_.Start(1000, [this] { SendBursts(); });
}

void Amplifier::SendBursts() {
    while (!pendingBursts_.empty() && link_ != nullptr) {
        const auto [uuid, kind] = pendingBursts_.front();
        pendingBursts_.pop_front();
        // The records are built from the configuration at send time, not at subscribe time.
        for (const Bytes& record : BurstRecords(Config().amplifier, kind)) {
            link_->Notify(uuid, record.data(), record.size());
        }
    }
}

void Amplifier::OnBatteryTick() {
    // The level drifts down by one percent a minute of streaming.
    const uint64_t ticksPerMinute = std::max<uint64_t>(
        1, 60'000'000 / std::max<uint64_t>(1, context_.timings.batteryIntervalUsec));
    if (++batteryTicks_ % ticksPerMinute == 0 && battery_ > 1) {
        --battery_;
    }
    if (link_ != nullptr) {
        // The level is notified on every tick, even when it has not changed.
        link_->Notify(Uuid16(0x2A19), &battery_, 1);
    }
    // The timer re-arms itself until unsubscribing or Detach cancels it.
    batteryTimer_.Start(context_.timings.batteryIntervalUsec, [this] { OnBatteryTick(); });
}

}  // namespace QeltSim
