/*
 * Holds the two-slot firmware store: test images are built from a parsed version and a seeded
 * body, then hashed whole with SHA-256. Upload gathers chunks in upload_ until the declared length
 * arrives, and FinishUpload then turns them into secondary_. Test and Confirm set pending_ when
 * given secondary_'s hash, and Boot acts on pending_ by swapping primary_ and secondary_, or swaps
 * back an image that was never confirmed. Slot1Free blocks new uploads and erasing while slot 1 is
 * pending or holds the image to fall back to.
 */
#include "ImageSlots.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace QeltSim {

namespace {

// MakeImage writes the version fields from here and VersionText reads them: major, minor, a 16-bit
// revision at +2 and a 32-bit build at +4.
constexpr size_t kVersionOffset = 20;

uint32_t ReadLittle32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Only the low `bytes` bytes are written, least significant first, and higher bits are dropped;
// 0x1234 with 2 bytes gives 34 12.
void WriteLittle(uint8_t* p, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

bool HasImageMagic(const Bytes& data) {
    return data.size() >= kImageHeaderSize && ReadLittle32(data.data()) == kImageMagic;
}

// The version in an image header as MCUmgr shows it: "a.b.c", and ".d" when
// the build number is not 0.
std::string VersionText(const Bytes& data) {
    if (!HasImageMagic(data)) {
        return std::string();
    }
    const uint8_t* v = data.data() + kVersionOffset;
    // Low byte first: revision bytes 0x03 0x01 give 259, so major 1, minor 2 and build 0 read as
    // "1.2.259".
    const unsigned revision = v[2] | (v[3] << 8);
    const uint32_t build = ReadLittle32(v + 4);
    std::string text = std::to_string(v[0]);
    text += '.';
    text += std::to_string(v[1]);
    text += '.';
    text += std::to_string(revision);
    if (build != 0) {
        text += '.';
        text += std::to_string(build);
    }
    return text;
}

// Only plain digits pass, so an empty part, a sign or a space fails before strtoull. errno catches
// a value too big for unsigned long long, and `high` enforces the field range, so "256" fails for
// major.
bool ParsePart(const std::string& text, uint64_t high, uint64_t& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || value > high) {
        return false;
    }
    out = value;
    return true;
}

}  // namespace

std::array<uint8_t, 32> Sha256(const Bytes& data) {
    std::array<uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

std::optional<ImageVersion> ParseImageVersion(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Each dot ends a part and npos takes the rest of the text, so "1..2" or a trailing dot yields
    // an empty part that ParsePart rejects.
    while (true) {
        const size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    if (parts.size() != 3 && parts.size() != 4) {
        return std::nullopt;
    }
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t revision = 0;
    uint64_t build = 0;
    if (!ParsePart(parts[0], 0xFF, major) || !ParsePart(parts[1], 0xFF, minor) ||
        !ParsePart(parts[2], 0xFFFF, revision) ||
        (parts.size() == 4 && !ParsePart(parts[3], 0xFFFFFFFF, build))) {
        return std::nullopt;
    }
    return ImageVersion{static_cast<uint8_t>(major), static_cast<uint8_t>(minor),
                        static_cast<uint16_t>(revision), static_cast<uint32_t>(build)};
}

std::optional<FirmwareImage> MakeImage(const std::string& version, size_t size, uint32_t seed) {
    const auto parsed = ParseImageVersion(version);
    if (!parsed) {
        return std::nullopt;
    }
    FirmwareImage image;
    // A size below the header grows to the header, so the body size written below is 0 in that
    // case.
    image.data.resize(std::max(size, kImageHeaderSize));
    uint8_t* header = image.data.data();
    WriteLittle(header, kImageMagic, 4);
    WriteLittle(header + 8, kImageHeaderSize, 2);                       // header size
    WriteLittle(header + 12, image.data.size() - kImageHeaderSize, 4);  // body size
    header[kVersionOffset] = parsed->major;
    header[kVersionOffset + 1] = parsed->minor;
    WriteLittle(header + kVersionOffset + 2, parsed->revision, 2);
    WriteLittle(header + kVersionOffset + 4, parsed->build, 4);
    // The same seed and size give the same body, and so the same hash.
    std::mt19937 random(seed);
    for (size_t i = kImageHeaderSize; i < image.data.size(); ++i) {
        image.data[i] = static_cast<uint8_t>(random());
    }
    image.version = VersionText(image.data);
    image.hash = Sha256(image.data);
    return image;
}

std::vector<ImageSlots::SlotState> ImageSlots::States() const {
    std::vector<SlotState> states;
    states.push_back({0, &primary_, true, primaryConfirmed_, false, false});
    if (secondary_) {
        // While the running image is on trial, slot 1 holds the confirmed
        // image a reset falls back to.
        states.push_back({1, &*secondary_, false, !primaryConfirmed_, pending_ != Pending::None,
                          pending_ == Pending::Permanent});
    }
    return states;
}

int32_t ImageSlots::Upload(const UploadChunk& chunk, uint64_t slotSize, uint64_t& next) {
    // Every chunk needs an offset. On the first chunk the checks run in this order: data size,
    // length, magic, sha size, resume, free slot, slot size.
    if (!chunk.offset) {
        return kImageInvalid;
    }
    const Bytes noData;
    const Bytes& data = chunk.data ? *chunk.data : noData;
    if (*chunk.offset == 0) {
        if (data.size() < kImageHeaderSize) {
            return kImageBadFormat;
        }
        if (!chunk.length) {
            return kImageInvalid;
        }
        if (!HasImageMagic(data)) {
            return kImageBadFormat;
        }
        if (chunk.sha && chunk.sha->size() > 32) {
            return kImageInvalid;
        }
        // The same image hash as an upload that was cut short: it resumes
        // where that one stopped.
        if (upload_ && chunk.sha && !chunk.sha->empty() && *chunk.sha == upload_->sha) {
            next = upload_->offset;
            return kImageOk;
        }
        if (!Slot1Free()) {
            return kImageNoFreeSlot;
        }
        if (*chunk.length > slotSize) {
            return kImageNoSpace;
        }
        // Slot 1 is erased for the new image.
        secondary_.reset();
        upload_ = UploadState{{}, *chunk.length, 0, chunk.sha.value_or(Bytes())};
    } else if (!upload_ || *chunk.offset != upload_->offset) {
        // Not where the device stands: the data is dropped and the answer
        // says where to go on.
        next = UploadOffset();
        return kImageOk;
    }
    if (upload_->offset + data.size() > upload_->size) {
        return kImageInvalid;
    }
    // Resizing to the offset drops bytes past it after SetUploadOffset moved it back, or pads with
    // zeros if it moved forward.
    upload_->data.resize(static_cast<size_t>(upload_->offset));
    upload_->data.insert(upload_->data.end(), data.begin(), data.end());
    upload_->offset += data.size();
    next = upload_->offset;
    if (upload_->offset == upload_->size) {
        FinishUpload();
    }
    return kImageOk;
}

void ImageSlots::FinishUpload() {
    FirmwareImage image;
    image.data = std::move(upload_->data);
    image.version = VersionText(image.data);
    image.hash = Sha256(image.data);
    secondary_ = std::move(image);
    upload_.reset();
}

void ImageSlots::SetUploadOffset(uint64_t offset) {
    if (!upload_) {
        return;
    }
    upload_->offset = offset;
    // Moving the offset to the full size completes the image with zero padding, or by truncating,
    // without any further chunk.
    if (upload_->offset == upload_->size) {
        upload_->data.resize(static_cast<size_t>(upload_->size));
        FinishUpload();
    }
}

int32_t ImageSlots::Test(const Bytes& hash) {
    // Requiring exactly 32 bytes keeps std::equal within both stored hashes.
    if (hash.size() != primary_.hash.size()) {
        return kImageInvalid;
    }
    if (secondary_ && std::equal(hash.begin(), hash.end(), secondary_->hash.begin())) {
        // An unconfirmed running image means slot 1 holds the fallback, which must not be replaced
        // by a trial.
        if (!primaryConfirmed_) {
            return kImageInvalid;
        }
        pending_ = Pending::Test;
        return kImageOk;
    }
    if (std::equal(hash.begin(), hash.end(), primary_.hash.begin())) {
        // The running image cannot be booted on trial.
        return kImageInvalid;
    }
    return kImageNoEntry;
}

int32_t ImageSlots::Confirm(const std::optional<Bytes>& hash) {
    // A missing or empty hash, or the running image's own hash, confirms slot 0. The running image
    // is compared before slot 1.
    if (!hash || hash->empty() ||
        (hash->size() == primary_.hash.size() &&
         std::equal(hash->begin(), hash->end(), primary_.hash.begin()))) {
        primaryConfirmed_ = true;
        return kImageOk;
    }
    if (secondary_ && hash->size() == secondary_->hash.size() &&
        std::equal(hash->begin(), hash->end(), secondary_->hash.begin())) {
        if (!primaryConfirmed_) {
            return kImageInvalid;
        }
        pending_ = Pending::Permanent;
        return kImageOk;
    }
    return kImageNoEntry;
}

int32_t ImageSlots::Erase(uint64_t slot) {
    // Only slot 1 can be erased, and only when it is neither pending nor the fallback; any partial
    // upload is dropped with it.
    if (slot != 1 || !Slot1Free()) {
        return kImageInvalid;
    }
    secondary_.reset();
    upload_.reset();
    return kImageOk;
}

void ImageSlots::Boot() {
    upload_.reset();
    if (!secondary_) {
        return;
    }
    // After Test, boot swaps and runs unconfirmed. If the next boot comes without Confirm,
    // pending_ is None and the image is unconfirmed, so the old image is swapped back and marked
    // confirmed. After Permanent, the swap is confirmed at once.
    if (pending_ != Pending::None) {
        std::swap(primary_, *secondary_);
        primaryConfirmed_ = pending_ == Pending::Permanent;
        pending_ = Pending::None;
    } else if (!primaryConfirmed_) {
        std::swap(primary_, *secondary_);
        primaryConfirmed_ = true;
    }
}

}  // namespace QeltSim
