// Building SMP responses for the tests: a CBOR writer that chains, and the
// response frame around a payload.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "smp/SimpleCBOR.h"
#include "smp/SmpFrame.h"

namespace QeltSmpTest {

using Bytes = std::vector<uint8_t>;

class Cbor {
public:
    Cbor& Map(uint64_t entries) {
        Qelt::BLE::SimpleCBOR::encodeMapHeader(bytes_, entries);
        return *this;
    }
    Cbor& Array(uint64_t elements) { return Raw({static_cast<uint8_t>(0x80 + elements)}); }
    Cbor& Text(const std::string& text) {
        Qelt::BLE::SimpleCBOR::encodeString(bytes_, text);
        return *this;
    }
    Cbor& ByteString(const Bytes& content) {
        Qelt::BLE::SimpleCBOR::encodeBytes(bytes_, content);
        return *this;
    }
    Cbor& Unsigned(uint64_t value) {
        Qelt::BLE::SimpleCBOR::encodeUnsigned(bytes_, value);
        return *this;
    }
    Cbor& Bool(bool value) {
        Qelt::BLE::SimpleCBOR::encodeBool(bytes_, value);
        return *this;
    }
    Cbor& Raw(std::initializer_list<uint8_t> raw) {
        bytes_.insert(bytes_.end(), raw.begin(), raw.end());
        return *this;
    }
    Cbor& Raw(const Bytes& raw) {
        bytes_.insert(bytes_.end(), raw.begin(), raw.end());
        return *this;
    }
    operator Bytes() const { return bytes_; }  // NOLINT: reads as a value in tables
    const Bytes& Data() const { return bytes_; }

private:
    Bytes bytes_;
};

// A response frame: write response (3), group 1, sequence 0, command 0, with
// the payload's length in the header.
inline Bytes Response(const Bytes& payload) {
    Bytes frame = Qelt::BLE::BuildSmpFrame(3, 1, 0, 0, payload);
    return frame;
}

// {"rc": rc}
inline Bytes RcResponse(uint64_t rc) {
    return Response(Cbor().Map(1).Text("rc").Unsigned(rc));
}

}  // namespace QeltSmpTest
