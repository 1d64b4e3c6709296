// Firmware images for tests and benchmarks: MCUboot's 32-byte image header
// (magic 0x96F3B83D little-endian, header size, body size, the version at
// byte 20) followed by a pseudo-random body, as an amplifier accepts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace QeltTest {

inline std::vector<uint8_t> FirmwareImage(size_t size, uint8_t major, uint8_t minor,
                                          uint16_t revision, uint32_t seed = 1) {
    std::vector<uint8_t> image(size < 32 ? 32 : size);
    auto put = [&image](size_t at, uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            image[at + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    };
    put(0, 0x96F3B83D, 4);
    put(8, 32, 2);
    put(12, image.size() - 32, 4);
    image[20] = major;
    image[21] = minor;
    put(22, revision, 2);
    std::mt19937 random(seed);
    for (size_t i = 32; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(random());
    }
    return image;
}

}  // namespace QeltTest
