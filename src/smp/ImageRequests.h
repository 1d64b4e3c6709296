// The CBOR request maps of the image management commands, byte for byte.
// Keys are text strings; integers take their shortest form; the image hash
// is a 32-byte string.
//
//   empty map   A0 (reset, image list, erase)
//   echo        A1 "d" <message>
//   test        A2 "hash" <32 bytes> "confirm" false
//   confirm     A1 "confirm" true
//   upload      first chunk: A4 "data" <chunk> "len" <image size> "off" 0
//                            "sha" <32 zero bytes>
//               later chunks: A2 "data" <chunk> "off" <offset>
//
// The chunk sizes keep every upload frame within one ATT write at the MTU
// most amplifiers settle on (247, so 244 bytes per write): at most 224 bytes
// for the first chunk's frame and 241 for a later one.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace Qelt::BLE::ImageRequests {

inline constexpr uint32_t kFirstChunkMax = 156;
inline constexpr uint32_t kLaterChunkMax = 216;
inline constexpr size_t kHashSize = 32;

std::vector<uint8_t> EmptyMap();
std::vector<uint8_t> Echo(std::string_view message);
// `hash` points to kHashSize bytes.
std::vector<uint8_t> Test(const uint8_t* hash);
std::vector<uint8_t> Confirm();

// The request that carries the image bytes from `offset` (below `size`) on;
// `chunkLength` receives how many it carries.
std::vector<uint8_t> UploadChunk(const uint8_t* image, uint32_t size, uint32_t offset,
                                 uint32_t& chunkLength);

}  // namespace Qelt::BLE::ImageRequests
