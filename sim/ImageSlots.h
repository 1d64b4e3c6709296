// The amplifier's firmware as an MCUboot device with two slots keeps it:
// slot 0 holds the running image, slot 1 the image uploaded for the next
// boot. An image starts with MCUboot's 32-byte header (magic 0x96F3B83D,
// little-endian; the version at byte 20: major, minor, revision (16 bits),
// build (32 bits)); its hash here is the SHA-256 of all its bytes.
//
// Upload writes slot 1 chunk by chunk at the offset the device expects; test
// marks slot 1 for one trial boot, confirm makes the running image (or slot
// 1, permanently) the one to keep; erase clears slot 1. Booting swaps a
// pending slot 1 into slot 0, where it runs unconfirmed until confirmed; a
// boot while it is still unconfirmed swaps the previous image back.
//
// Result codes: 0 success, 1 invalid request or state, 2 no image with that
// hash, 8 no free slot (slot 1 is pending or holds the image to fall back
// to), 22 not an image (the first chunk lacks the header or its magic),
// 28 image larger than the slot.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BusValue.h"

namespace QeltSim {

inline constexpr size_t kImageHeaderSize = 32;
inline constexpr uint32_t kImageMagic = 0x96F3B83D;

enum ImageRc : int32_t {
    kImageOk = 0,
    kImageInvalid = 1,
    kImageNoEntry = 2,
    kImageNoFreeSlot = 8,
    kImageBadFormat = 22,
    kImageNoSpace = 28,
};

struct FirmwareImage {
    Bytes data;
    std::string version;
    std::array<uint8_t, 32> hash{};
};

// The SHA-256 of the data (OpenSSL's libcrypto).
std::array<uint8_t, 32> Sha256(const Bytes& data);

// An image of `size` bytes (at least the header) with the version "a.b.c" or
// "a.b.c.d" in its header and a body derived from `seed`. Returns nothing
// for a version that does not parse.
std::optional<FirmwareImage> MakeImage(const std::string& version, size_t size, uint32_t seed);

struct ImageVersion {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t revision = 0;
    uint32_t build = 0;
};

// "a.b.c" or "a.b.c.d" with each part in its field's range.
std::optional<ImageVersion> ParseImageVersion(const std::string& text);

class ImageSlots {
public:
    explicit ImageSlots(FirmwareImage running) : primary_(std::move(running)) {}

    struct SlotState {
        uint8_t slot;
        const FirmwareImage* image;
        bool active;
        bool confirmed;
        bool pending;
        bool permanent;
    };
    std::vector<SlotState> States() const;

    struct UploadChunk {
        std::optional<uint64_t> offset;
        std::optional<uint64_t> length;  // the image size, on the first chunk
        std::optional<Bytes> data;
        std::optional<Bytes> sha;
    };
    // Writes one chunk into slot 1. On success `next` is where the device
    // expects the next chunk (also when it ignored this one because it did
    // not start there).
    int32_t Upload(const UploadChunk& chunk, uint64_t slotSize, uint64_t& next);
    // The offset an upload in progress expects next (0 without one).
    uint64_t UploadOffset() const { return upload_ ? upload_->offset : 0; }
    // Moves the offset of an upload in progress, as a device that lost or
    // invented data would.
    void SetUploadOffset(uint64_t offset);

    int32_t Test(const Bytes& hash);
    // Without a hash: confirms the running image.
    int32_t Confirm(const std::optional<Bytes>& hash);
    int32_t Erase(uint64_t slot);

    // What MCUboot does at power-on; an upload in progress is forgotten.
    void Boot();

    // Replaces the running image (a factory flash), keeping slot 1.
    void ReplaceRunning(FirmwareImage image) { primary_ = std::move(image); }

private:
    enum class Pending { None, Test, Permanent };
    struct UploadState {
        Bytes data;
        uint64_t size = 0;
        uint64_t offset = 0;
        Bytes sha;
    };

    bool Slot1Free() const { return pending_ == Pending::None && primaryConfirmed_; }
    void FinishUpload();

    FirmwareImage primary_;
    std::optional<FirmwareImage> secondary_;
    bool primaryConfirmed_ = true;
    Pending pending_ = Pending::None;
    std::optional<UploadState> upload_;
};

}  // namespace QeltSim
