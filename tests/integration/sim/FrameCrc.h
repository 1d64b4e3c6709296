// The CRC-16/CCITT-FALSE that ends a command frame of a NUS amplifier,
// written out here independently of the simulator, so that the tests check
// its frames against a second implementation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QeltTest {

inline uint16_t Crc(const uint8_t* data, size_t size) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int b = 0; b < 8; ++b) {
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

}  // namespace QeltTest
