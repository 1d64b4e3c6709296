// What the parts of the GATT objects (GattDatabase*.cpp) share on the bus:
// BlueZ's interface names, the options dictionary of ReadValue and
// WriteValue as BlueZ reads it, and the replies and errors BlueZ sends.
#pragma once

#include <cstdint>
#include <string>

#include "BusValue.h"
#include "SdBus.h"

namespace QeltSim {

inline constexpr const char* kGattService = "org.bluez.GattService1";
inline constexpr const char* kGattCharacteristic = "org.bluez.GattCharacteristic1";
inline constexpr const char* kGattDescriptor = "org.bluez.GattDescriptor1";
// The longest attribute value ATT allows.
inline constexpr size_t kMaxAttributeValue = 512;

// The error BlueZ answers a request with when its link dropped before the
// response came (the ATT layer reports "unlikely error" 0x0e).
inline constexpr const char* kLinkLostError = "org.bluez.Error.Failed";
inline constexpr const char* kLinkLostMessage = "Operation failed with ATT error: 0x0e";

// Reads the options dictionary of ReadValue and WriteValue as BlueZ does:
// "offset" must be a uint16 and "type" a string (case does not matter);
// other keys are ignored. Returns false for a malformed dictionary.
bool ParseGattOptions(sd_bus_message* call, uint16_t& offset, std::string& type);

// Answers a call with a byte array.
int ReplyBytes(sd_bus_message* call, const Bytes& bytes);

}  // namespace QeltSim
