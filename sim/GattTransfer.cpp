// Reads and writes of characteristics and their CCCDs, as BlueZ 5.66 carries
// them: checks in its order, one read and one write outstanding per
// attribute, long reads and long writes over several round trips of the
// bearer, and the peripheral's answers.
#include <algorithm>
#include <memory>
#include <utility>

#include "GattBus.h"
#include "GattDatabase.h"

namespace QeltSim {

namespace {

// Round trips of a long read of `remaining` bytes from `offset` on: BlueZ
// asks again while a response is full (MTU - 1 bytes) and the offset is
// below 512, so a value that fills its last response costs one more.
uint64_t ReadRoundTrips(size_t remaining, size_t offset, uint16_t mtu) {
    const size_t chunk = static_cast<size_t>(mtu) - 1;
    uint64_t trips = 1;
    while (remaining >= chunk && offset + chunk < kMaxAttributeValue) {
        remaining -= chunk;
        offset += chunk;
        ++trips;
    }
    return trips;
}

}  // namespace

int GattDatabase::ReadValue(size_t index, sd_bus_message* call) {
    return StartRead(index, false, call);
}

int GattDatabase::ReadCccd(size_t index, sd_bus_message* call) {
    return StartRead(index, true, call);
}

int GattDatabase::StartRead(size_t index, bool cccd, sd_bus_message* call) {
    uint16_t offset = 0;
    std::string type;
    if (!linked_) {
        return ReplyError(call, "org.bluez.Error.Failed", "Not connected");
    }
    if (!ParseGattOptions(call, offset, type)) {
        return ReplyError(call, "org.bluez.Error.InvalidArguments",
                          "Invalid arguments in method call");
    }
    Characteristic& characteristic = characteristics_[index];
    std::unique_ptr<ReadOp>& read = cccd ? characteristic.cccdRead : characteristic.read;
    if (read) {
        // BlueZ answers a read at the same offset together with the one
        // outstanding; another offset has to wait its turn.
        if (read->offset != offset) {
            return ReplyError(call, "org.bluez.Error.InProgress", "In Progress");
        }
        read->calls.push_back(RefMessage(call));
        return 1;
    }
    read = std::make_unique<ReadOp>();
    read->offset = offset;
    read->calls.push_back(RefMessage(call));
    bearer_.Submit(
        [this, index, cccd] {
            Characteristic& current = characteristics_[index];
            return PeripheralRead(index, cccd, cccd ? *current.cccdRead : *current.read);
        },
        [this, index, cccd](bool completed) { FinishRead(index, cccd, completed); });
    return 1;
}

uint64_t GattDatabase::PeripheralRead(size_t index, bool cccd, ReadOp& op) {
    const Characteristic& characteristic = characteristics_[index];
    Bytes value;
    if (cccd) {
        const uint8_t bit = (characteristic.def.properties & kNotify) ? 0x01 : 0x02;
        value = Bytes{characteristic.enabled ? bit : uint8_t{0}, 0x00};
    } else {
        // Copy: the read may change the model.
        const GattCharacteristicDef def = characteristic.def;
        if (!(def.properties & kRead) || !def.read) {
            op.errorName = "org.bluez.Error.NotPermitted";
            op.errorMessage = "Read not permitted";
            return 1;
        }
        value = def.read();
        value.resize(std::min(value.size(), kMaxAttributeValue));
    }
    if (op.offset > value.size()) {
        op.errorName = "org.bluez.Error.InvalidArguments";
        op.errorMessage = "Invalid offset";
        return 1;
    }
    op.value.assign(value.begin() + op.offset, value.end());
    return ReadRoundTrips(op.value.size(), op.offset, link_.mtu);
}

void GattDatabase::FinishRead(size_t index, bool cccd, bool completed) {
    Characteristic& characteristic = characteristics_[index];
    std::unique_ptr<ReadOp> op = std::move(cccd ? characteristic.cccdRead : characteristic.read);
    if (!op) {
        return;
    }
    if (!completed || op->errorName != nullptr) {
        for (const auto& call : op->calls) {
            if (completed) {
                ReplyError(call.get(), op->errorName, op->errorMessage);
            } else {
                ReplyError(call.get(), kLinkLostError, kLinkLostMessage);
            }
        }
        return;
    }
    // BlueZ stores what it read at the offset into its copy of the value
    // (a read from 0 replaces it) and answers from that copy.
    const std::string& path = cccd ? characteristic.cccdPath : characteristic.path;
    const char* interface = cccd ? kGattDescriptor : kGattCharacteristic;
    const BusValue* cached = context_.tree.Get(path, interface, "Value");
    Bytes stored = op->offset == 0 || cached == nullptr ? Bytes{} : std::get<Bytes>(*cached);
    if (stored.size() < op->offset + op->value.size()) {
        stored.resize(op->offset + op->value.size());
    }
    std::copy(op->value.begin(), op->value.end(), stored.begin() + op->offset);
    const Bytes answer(stored.begin() + op->offset, stored.end());
    // The stored value is signalled as a Value change, like a notification.
    context_.tree.EmitBytes(path, interface, "Value", stored.data(), stored.size());
    for (const auto& call : op->calls) {
        ReplyBytes(call.get(), answer);
    }
}

int GattDatabase::WriteValue(size_t index, sd_bus_message* call) {
    // In BlueZ's order: the link, an acquired socket, an outstanding write,
    // then the arguments.
    if (!linked_) {
        return ReplyError(call, "org.bluez.Error.Failed", "Not connected");
    }
    Characteristic& characteristic = characteristics_[index];
    if (characteristic.writeAcquired) {
        return ReplyError(call, "org.bluez.Error.NotPermitted", "Write acquired");
    }
    if (characteristic.write) {
        return ReplyError(call, "org.bluez.Error.InProgress", "In Progress");
    }
    const void* data = nullptr;
    size_t size = 0;
    if (sd_bus_message_read_array(call, 'y', &data, &size) < 0) {
        return ReplyError(call, "org.bluez.Error.InvalidArguments",
                          "Invalid arguments in method call");
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    const Bytes value(bytes, bytes + size);
    uint16_t offset = 0;
    std::string type;
    if (!ParseGattOptions(call, offset, type)) {
        return ReplyError(call, "org.bluez.Error.InvalidArguments",
                          "Invalid arguments in method call");
    }
    const uint8_t properties = characteristic.def.properties;
    const bool reliable = type == "reliable";
    const bool request = type == "request" || (type.empty() && (properties & kWrite));
    if (reliable || request) {
        // A request that does not fit one packet (or any reliable write)
        // becomes a long write: prepare writes of MTU - 5 bytes, then the
        // execution, one round trip each.
        const bool longWrite = reliable || offset != 0 || value.size() > link_.PacketPayload();
        if (longWrite && value.empty()) {
            return ReplyError(call, "org.bluez.Error.Failed", "Failed to initiate write");
        }
        const size_t perPrepare = static_cast<size_t>(link_.mtu) - 5;
        const uint64_t roundTrips =
            longWrite ? (value.size() + perPrepare - 1) / perPrepare + 1 : 1;
        // The peripheral's answers come back with the (last) response; a
        // plain request takes effect when it arrives, a long write at its
        // execution.
        auto refused = [this, index, offset, size = value.size()](WriteOp& op) {
            if (!(characteristics_[index].def.properties & kWrite)) {
                op.errorName = "org.bluez.Error.NotPermitted";
                op.errorMessage = "Write not permitted";
            } else if (static_cast<size_t>(offset) + size > kMaxAttributeValue) {
                op.errorName = "org.bluez.Error.InvalidArguments";
                op.errorMessage = "Invalid Length";
            }
            return op.errorName != nullptr;
        };
        auto deliver = [this, index, value] {
            // Copy: the model may change the database.
            const GattCharacteristicDef def = characteristics_[index].def;
            if (def.write) {
                def.write(value);
            }
        };
        if (longWrite) {
            auto accepted = std::make_shared<bool>(false);
            SubmitWrite(
                index, call, roundTrips,
                [refused, accepted](WriteOp& op) { *accepted = !refused(op); },
                [accepted, deliver] {
                    if (*accepted) {
                        deliver();
                    }
                });
        } else {
            SubmitWrite(
                index, call, roundTrips,
                [refused, deliver](WriteOp& op) {
                    if (!refused(op)) {
                        deliver();
                    }
                },
                nullptr);
        }
        return 1;
    }
    const bool command = (type == "command" && offset == 0) ||
                         (type.empty() && (properties & kWriteWithoutResponse));
    if (!command) {
        return ReplyError(call, "org.bluez.Error.NotSupported", "Operation is not supported");
    }
    // A write command must fit one ATT packet.
    if (value.size() > link_.PacketPayload()) {
        return ReplyError(call, "org.bluez.Error.Failed", "Failed to initiate write");
    }
    sd_bus_reply_method_return(call, "");
    WriteCommand(index, value.data(), value.size());
    return 1;
}

void GattDatabase::WriteCommand(size_t index, const uint8_t* data, size_t size) {
    // Copy: the model may change the database.
    const GattCharacteristicDef def = characteristics_[index].def;
    // A peripheral ignores commands on characteristics that do not take them.
    if ((def.properties & kWriteWithoutResponse) && def.write) {
        def.write(Bytes(data, data + size));
    }
}

void GattDatabase::SubmitWrite(size_t index, sd_bus_message* call, uint64_t roundTrips,
                               std::function<void(WriteOp&)> atPeripheral,
                               std::function<void()> afterResponse) {
    characteristics_[index].write = std::make_unique<WriteOp>();
    characteristics_[index].write->call = RefMessage(call);
    bearer_.Submit(
        [this, index, roundTrips, atPeripheral = std::move(atPeripheral)] {
            if (characteristics_[index].write) {
                atPeripheral(*characteristics_[index].write);
            }
            return roundTrips;
        },
        [this, index, afterResponse = std::move(afterResponse)](bool completed) {
            // Taken out first: the answer and the peripheral may start new
            // writes.
            std::unique_ptr<WriteOp> op = std::move(characteristics_[index].write);
            if (!op) {
                return;
            }
            if (!completed) {
                ReplyError(op->call.get(), kLinkLostError, kLinkLostMessage);
                return;
            }
            if (op->errorName != nullptr) {
                ReplyError(op->call.get(), op->errorName, op->errorMessage);
            } else {
                sd_bus_reply_method_return(op->call.get(), "");
            }
            if (afterResponse) {
                afterResponse();
            }
        });
}

int GattDatabase::WriteCccd(size_t /*index*/, sd_bus_message* call) {
    // BlueZ's order: the link, the arguments, then its refusal to let
    // clients write a CCCD (notifications are switched by StartNotify).
    if (!linked_) {
        return ReplyError(call, "org.bluez.Error.Failed", "Not connected");
    }
    const void* data = nullptr;
    size_t size = 0;
    uint16_t offset = 0;
    std::string type;
    if (sd_bus_message_read_array(call, 'y', &data, &size) < 0 ||
        !ParseGattOptions(call, offset, type)) {
        return ReplyError(call, "org.bluez.Error.InvalidArguments",
                          "Invalid arguments in method call");
    }
    return ReplyError(call, "org.bluez.Error.NotPermitted", "Write not permitted");
}

}  // namespace QeltSim
