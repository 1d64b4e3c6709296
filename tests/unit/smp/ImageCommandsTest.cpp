// The image commands over a scripted exchange: the requests byte for byte,
// the time-outs, how answers are read (also malformed ones), and how the
// device steers an upload.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "SmpTestSupport.h"
#include "base/ApiException.h"
#include "smp/ImageCommands.h"
#include "smp/MapIterator.h"

using namespace Qelt::BLE;
using namespace QeltSmpTest;
namespace cmd = Qelt::BLE::ImageCommands;

namespace {

// The fixed tail of every upload failure message, appended after the rc in the expected texts
// below.
constexpr const char* kUploadLegend =
    " (MCUboot: 1=EINVAL, 2=ENOENT, 5=EIO, 8=ENOMEM, 22=BAD_FORMAT, 28=ENOSPC)";

// Records every frame with its time-out and answers through `answer`.
struct FakeSmpDevice {
    // Every frame passed to the exchange, in call order, with its header.
    std::vector<Bytes> frames;
    std::vector<uint32_t> timeouts;
    // The reply given to each frame unless a test replaces it; by default a reply whose rc is 0,
    // which every command accepts.
    std::function<Bytes(const Bytes& frame)> answer = [](const Bytes&) { return RcResponse(0); };

    // The returned callable captures this, so the device must outlive it; every callable taken
    // from one device appends to the same frames and timeouts.
    cmd::Exchange Exchange() {
        return [this](const Bytes& frame, uint32_t timeoutMs) {
            frames.push_back(frame);
            timeouts.push_back(timeoutMs);
            return answer(frame);
        };
    }
};

// Skips the 8-byte header, laid out as the Case comment further down lists it, leaving only the
// CBOR payload.
Bytes PayloadOf(const Bytes& frame) {
    return Bytes(frame.begin() + 8, frame.end());
}

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Code and message of what `operation` throws; {0, ""} when it succeeds.
std::pair<int32_t, std::string> Outcome(const std::function<void()>& operation) {
    // Only ApiException is caught; any other exception leaves Outcome and gtest reports it as a
    // failure of the whole test.
    try {
        operation();
        return {0, ""};
    } catch (const ApiException& e) {
        return {e.code, e.what()};
    }
}

// Code -1 is what the commands throw for failures they detect themselves; the device's rc, where
// reported, appears only in the message.
std::pair<int32_t, std::string> Failure(const std::string& message) {
    return {-1, message};
}

std::pair<int32_t, std::string> Success() {
    return {0, ""};
}

// The "off" and the length of "data" of an upload request.
std::pair<uint32_t, uint32_t> ChunkOf(const Bytes& frame) {
    // The map starts right after the 8-byte header; values of keys other than off and data are
    // skipped so the iterator lands on the next key.
    MapIterator map(frame.data(), 8, frame.size());
    std::string key;
    uint32_t offset = 0;
    uint32_t length = 0;
    while (map.nextKey(key)) {
        if (key == "off") {
            offset = static_cast<uint32_t>(SimpleCBOR::readUnsigned(map.data, map.pos, map.size));
        } else if (key == "data") {
            length =
                static_cast<uint32_t>(SimpleCBOR::readBytes(map.data, map.pos, map.size)->size());
        } else {
            SimpleCBOR::skipValue(map.data, map.pos, map.size);
        }
    }
    return {offset, length};
}

Bytes ImageBytes(size_t size) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) {
        // Because 7 is odd, i * 7 + 3 modulo 256 repeats only every 256 bytes, so a copy shifted
        // by 1 to 255 bytes differs in every byte.
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return image;
}

// Answers each upload request with the next offset of `offsets`, or with
// where the chunk ends once they are used up.
std::function<Bytes(const Bytes&)> AnswerOffsets(std::vector<uint32_t> offsets) {
    // The counter lives behind a shared_ptr so the non-mutable lambda can advance it and every
    // copy of the std::function shares one position.
    auto index = std::make_shared<size_t>(0);
    return [offsets = std::move(offsets), index](const Bytes& frame) {
        const auto [offset, length] = ChunkOf(frame);
        // Without scripted offsets, a 216-byte chunk at 156 is answered with 372, the offset just
        // past it, so the upload proceeds chunk by chunk.
        const uint32_t next = *index < offsets.size() ? offsets[*index] : offset + length;
        ++*index;
        return Response(Cbor().Map(2).Text("rc").Unsigned(0).Text("off").Unsigned(next));
    };
}

struct Progress {
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    // Stores each (offset, total) the upload reports; the callback captures this, so the Progress
    // object must outlive the upload.
    cmd::Progress Callback() {
        return [this](uint32_t offset, uint32_t total) { calls.emplace_back(offset, total); };
    }
};

std::string EchoInto(FakeSmpDevice& device, const char* message, size_t capacity, uint32_t& size) {
    // One byte beyond the capacity is prefilled with '#' to catch writes past it; size goes in as
    // the capacity and comes back as the text length.
    std::vector<char> buffer(capacity + 1, '#');
    size = static_cast<uint32_t>(capacity);
    cmd::Echo(device.Exchange(), message, buffer.data(), &size);
    EXPECT_EQ(buffer[capacity], '#') << "nothing written beyond the buffer";
    // Reads up to the terminator Echo writes inside the capacity.
    return std::string(buffer.data());
}

}  // namespace

TEST(ImageCommands, RequestsAndTimeoutsOfEachCommand) {
    const Bytes hash = ImageBytes(32);
    // A minimal image-state reply with an empty images array, which list, test and confirm all
    // accept.
    const Bytes state = Response(Cbor().Map(1).Text("images").Array(0));
    struct Case {
        const char* name;
        std::function<void(const cmd::Exchange&)> run;
        Bytes answer;
        Bytes header;  // operation, flags, length, group, sequence, command
        Bytes payload;
        uint32_t timeout;
    };
    // Payloads are CBOR: 0xA1 and 0xA2 open maps of one and two pairs, 0xA0 an empty map, 0x61 to
    // 0x67 texts of 1 to 7 bytes, 0x58 0x20 a 32-byte byte string, 0xF4 and 0xF5 false and true.
    // The length bytes match the payload, e.g. test is 2 + 4 + 2 + 32 + 1 + 7 + 1 = 49 = 0x31.
    // Echo and reset use group 0, the image commands group 1; only list uses operation 0, and
    // erase waits 30000 ms.
    const Case cases[] = {
        {"echo",
         [](const cmd::Exchange& e) {
             char out[8];
             uint32_t size = sizeof out;
             cmd::Echo(e, "hi", out, &size);
         },
         Response(Cbor().Map(1).Text("r").Text("hi")),
         {2, 0, 0, 6, 0, 0, 0, 0},
         {0xA1, 0x61, 'd', 0x62, 'h', 'i'},
         5000},
        {"reset",
         [](const cmd::Exchange& e) { cmd::Reset(e); },
         Response({0xA0}),
         {2, 0, 0, 1, 0, 0, 0, 5},
         {0xA0},
         2000},
        {"list",
         [](const cmd::Exchange& e) {
             QELTBLE_IMAGE_INFORMATION images[2];
             uint32_t count = 2;
             cmd::ListImages(e, images, &count);
         },
         state,
         {0, 0, 0, 1, 0, 1, 0, 0},
         {0xA0},
         5000},
        {"test",
         [&hash](const cmd::Exchange& e) { cmd::TestImage(e, hash.data()); },
         state,
         {2, 0, 0, 0x31, 0, 1, 0, 0},
         Concat({{0xA2, 0x64}, Text("hash"), {0x58, 0x20}, hash, {0x67}, Text("confirm"), {0xF4}}),
         5000},
        {"confirm",
         [](const cmd::Exchange& e) { cmd::ConfirmImage(e); },
         state,
         {2, 0, 0, 10, 0, 1, 0, 0},
         Concat({{0xA1, 0x67}, Text("confirm"), {0xF5}}),
         5000},
        {"erase",
         [](const cmd::Exchange& e) { cmd::EraseImage(e); },
         RcResponse(0),
         {2, 0, 0, 1, 0, 1, 0, 5},
         {0xA0},
         30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSmpDevice device;
        // Every frame of this case gets the same canned reply.
        device.answer = [&c](const Bytes&) { return c.answer; };
        // An empty message means the command returned normally.
        EXPECT_EQ(Outcome([&] { c.run(device.Exchange()); }).second, "");
        ASSERT_EQ(device.frames.size(), 1u);
        EXPECT_EQ(Bytes(device.frames[0].begin(), device.frames[0].begin() + 8), c.header);
        EXPECT_EQ(PayloadOf(device.frames[0]), c.payload);
        EXPECT_EQ(device.timeouts[0], c.timeout);
    }
}

TEST(ImageCommands, EachCommandCountsItsOwnSequenceNumbers) {
    FakeSmpDevice device;
    device.answer = [](const Bytes& frame) {
        // Byte 7 is the command byte; only echo, command 0, gets a text reply, and erase gets rc
        // 0.
        return frame[7] == 0 ? Response(Cbor().Map(1).Text("r").Text("x")) : RcResponse(0);
    };
    char out[4];
    uint32_t size = sizeof out;
    cmd::Echo(device.Exchange(), "x", out, &size);
    cmd::EraseImage(device.Exchange());
    for (int i = 0; i < 300; ++i) {
        size = sizeof out;
        cmd::Echo(device.Exchange(), "x", out, &size);
    }
    cmd::EraseImage(device.Exchange());
    ASSERT_EQ(device.frames.size(), 303u);
    // Byte 6 is the sequence number; the test works from the first values seen because the
    // counters persist across calls, so earlier tests may have left them anywhere.
    const uint8_t echo = device.frames[0][6];
    const uint8_t erase = device.frames[1][6];
    for (int i = 0; i < 300; ++i) {
        // 300 echoes pass 255 and wrap through the uint8_t cast: starting at 200, the 56th echo
        // after it carries (200 + 56) mod 256 = 0.
        EXPECT_EQ(device.frames[2 + i][6], static_cast<uint8_t>(echo + 1 + i)) << "wraps at 255";
    }
    // Erase continues from its own previous value, unaffected by the 300 echoes sent in between.
    EXPECT_EQ(device.frames[302][6], static_cast<uint8_t>(erase + 1))
        << "erase has a counter of its own";
}

TEST(ImageCommands, EchoMessageHeaders) {
    FakeSmpDevice device;
    device.answer = [](const Bytes&) { return Response(Cbor().Map(1).Text("r").Text("")); };
    char out[4];
    for (const size_t length : {23u, 24u, 255u}) {
        SCOPED_TRACE(length);
        const std::string message(length, 'm');
        uint32_t size = sizeof out;
        device.frames.clear();
        cmd::Echo(device.Exchange(), message.c_str(), out, &size);
        const Bytes payload = PayloadOf(device.frames.at(0));
        // CBOR stores text lengths below 24 in the first byte (23 gives 0x77) and lengths 24 to
        // 255 in one following byte (24 gives 0x78 0x18).
        const Bytes header = length < 24
                                 ? Bytes{0xA1, 0x61, 'd', static_cast<uint8_t>(0x60 + length)}
                                 : Bytes{0xA1, 0x61, 'd', 0x78, static_cast<uint8_t>(length)};
        EXPECT_EQ(Bytes(payload.begin(), payload.begin() + header.size()), header);
        // Only the header bytes are compared directly; the size check shows the message follows
        // with nothing added.
        EXPECT_EQ(payload.size(), header.size() + length);
    }
}

TEST(ImageCommands, EchoCopiesTheAnswerIntoTheCallersBuffer) {
    FakeSmpDevice device;
    device.answer = [](const Bytes&) { return Response(Cbor().Map(1).Text("r").Text("hi")); };
    uint32_t size = 0;
    EXPECT_EQ(EchoInto(device, "hi", 10, size), "hi");
    EXPECT_EQ(size, 2u);
    // The text is cut to capacity - 1 bytes, keeping room for the terminator: capacity 2 gives "h"
    // with size 1, capacity 1 an empty string with size 0.
    EXPECT_EQ(EchoInto(device, "hi", 2, size), "h");
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(EchoInto(device, "hi", 1, size), "");
    EXPECT_EQ(size, 0u);

    struct Case {
        const char* name;
        Bytes answer;
        std::pair<int32_t, std::string> outcome;
        std::string text;
    };
    // Echo succeeds with empty text when r is present but is no text, is cut off (0x65 announces 5
    // bytes, 2 follow) or announces 0x7A with 2^32 - 1 bytes; it throws only when no r is found or
    // the payload is no map. An rc alone, even 3, counts as missing text, and 0xBA, announcing
    // 2^32 - 1 pairs, ends at the end of the data with the same failure. With two r keys the first
    // one wins.
    const Case cases[] = {
        {"other keys first",
         Response(Cbor().Map(2).Text("rc").Unsigned(0).Text("r").Text("ok")),
         {0, ""},
         "ok"},
        {"first r counts",
         Response(Cbor().Map(2).Text("r").Text("a").Text("r").Text("b")),
         {0, ""},
         "a"},
        {"r not text", Response(Cbor().Map(1).Text("r").Unsigned(5)), {0, ""}, ""},
        {"r cut off", Response(Cbor().Map(1).Text("r").Raw({0x65, 'a', 'b'})), {0, ""}, ""},
        {"rc only", RcResponse(3), Failure(cmd::kEchoMissingTextMessage), ""},
        {"empty map", Response({0xA0}), Failure(cmd::kEchoMissingTextMessage), ""},
        {"8 bytes", Response({}), Failure(cmd::kEchoFormatMessage), ""},
        {"payload not a map", Response({0x81, 0x00}), Failure(cmd::kEchoFormatMessage), ""},
        {"huge map count", Response({0xBA, 0xFF, 0xFF, 0xFF, 0xFF}),
         Failure(cmd::kEchoMissingTextMessage), ""},
        {"huge string length",
         Response(Cbor().Map(1).Text("r").Raw({0x7A, 0xFF, 0xFF, 0xFF, 0xFF})),
         {0, ""},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.answer = [&c](const Bytes&) { return c.answer; };
        std::string text;
        // Each case echoes "x" into a 16-byte buffer; text stays empty when Echo throws, since the
        // assignment is never reached.
        EXPECT_EQ(Outcome([&] { text = EchoInto(device, "x", 16, size); }), c.outcome);
        EXPECT_EQ(text, c.text);
    }
}

TEST(ImageCommands, ListFillsAtMostTheCapacity) {
    const Bytes hash = ImageBytes(32);
    // Six pairs; bootable is true here, yet the expected flags are ACTIVE alone, so bootable sets
    // none of the compared bits.
    const Bytes image1 = Cbor()
                             .Map(6)
                             .Text("slot")
                             .Unsigned(1)
                             .Text("version")
                             .Text("1.2.3")
                             .Text("hash")
                             .ByteString(hash)
                             .Text("bootable")
                             .Bool(true)
                             .Text("active")
                             .Bool(true)
                             .Text("confirmed")
                             .Bool(false);
    // A 20-byte hash, which the list leaves as zeros because only a 32-byte hash is copied.
    const Bytes image0 = Cbor()
                             .Map(4)
                             .Text("slot")
                             .Unsigned(0)
                             .Text("pending")
                             .Bool(true)
                             .Text("confirmed")
                             .Bool(true)
                             .Text("hash")
                             .ByteString(ImageBytes(20));
    struct Expected {
        uint8_t slot;
        uint8_t flags;
        std::string version;
        Bytes hash;
    };
    struct Case {
        const char* name;
        Bytes answer;
        uint32_t capacity;
        std::vector<Expected> images;
        std::pair<int32_t, std::string> outcome;
    };
    // Hashes never set are expected all zero, so each filled record must be cleared first despite
    // the 0xAB prefill.
    const Bytes zeros(32, 0);
    // Indefinite map and array open with 0xBF and 0x9F and close with 0xFF; 0x9A announces 2^32 -
    // 1 elements, yet the one image that follows is read and the end of data ends the list. Array
    // elements that are no map are skipped, a value of the wrong type leaves its field untouched,
    // the version keeps 31 characters, a repeated key overwrites the earlier value, and slot
    // 0x1234 keeps 0x34. A reply with only an rc, even 8, gives no records and no error.
    const Case cases[] = {
        {"one image",
         Response(Cbor().Map(1).Text("images").Array(1).Raw(image1)),
         4,
         {{1, QELTBLE_IMAGE_FLAG_ACTIVE, "1.2.3", hash}},
         {0, ""}},
        {"capacity 1 of two",
         Response(Cbor().Map(1).Text("images").Array(2).Raw(image1).Raw(image0)),
         1,
         {{1, QELTBLE_IMAGE_FLAG_ACTIVE, "1.2.3", hash}},
         {0, ""}},
        {"20-byte hash stays zero",
         Response(Cbor().Map(1).Text("images").Array(2).Raw(image1).Raw(image0)),
         4,
         {{1, QELTBLE_IMAGE_FLAG_ACTIVE, "1.2.3", hash},
          {0, QELTBLE_IMAGE_FLAG_PENDING | QELTBLE_IMAGE_FLAG_CONFIRMED, "", zeros}},
         {0, ""}},
        {"rc only", RcResponse(8), 4, {}, {0, ""}},
        {"capacity 0", Response(Cbor().Map(1).Text("images").Array(1).Raw(image1)), 0, {}, {0, ""}},
        {"other keys around",
         Response(Cbor()
                      .Map(3)
                      .Text("rc")
                      .Unsigned(0)
                      .Text("images")
                      .Array(1)
                      .Raw(image1)
                      .Text("splitStatus")
                      .Unsigned(0)),
         4,
         {{1, QELTBLE_IMAGE_FLAG_ACTIVE, "1.2.3", hash}},
         {0, ""}},
        {"indefinite array and map",
         Response(Cbor().Raw({0xBF}).Text("images").Raw({0x9F}).Raw(image1).Raw({0xFF, 0xFF})),
         4,
         {{1, QELTBLE_IMAGE_FLAG_ACTIVE, "1.2.3", hash}},
         {0, ""}},
        {"elements that are no maps are skipped",
         Response(Cbor().Map(1).Text("images").Array(3).Unsigned(7).Text("x").Raw(image1)),
         4,
         {{1, QELTBLE_IMAGE_FLAG_ACTIVE, "1.2.3", hash}},
         {0, ""}},
        {"images not an array", Response(Cbor().Map(1).Text("images").Raw(image1)), 4, {}, {0, ""}},
        {"version cut to 31",
         Response(Cbor().Map(1).Text("images").Array(1).Map(1).Text("version").Text(
             std::string(40, 'v'))),
         4,
         {{0, 0, std::string(31, 'v'), zeros}},
         {0, ""}},
        {"a repeated version replaces the first whole",
         Response(Cbor()
                      .Map(1)
                      .Text("images")
                      .Array(1)
                      .Map(2)
                      .Text("version")
                      .Text("1.2.345")
                      .Text("version")
                      .Text("9")),
         4,
         {{0, 0, "9", zeros}},
         {0, ""}},
        {"values of the wrong type",
         Response(Cbor()
                      .Map(1)
                      .Text("images")
                      .Array(1)
                      .Map(5)
                      .Text("version")
                      .Unsigned(3)
                      .Text("hash")
                      .Text(std::string(32, 'h'))
                      .Text("active")
                      .Unsigned(1)
                      .Text("pending")
                      .Text("true")
                      .Text("confirmed")
                      .Bool(true)),
         4,
         {{0, QELTBLE_IMAGE_FLAG_CONFIRMED, "", zeros}},
         {0, ""}},
        {"slot keeps its low byte",
         Response(Cbor().Map(1).Text("images").Array(1).Map(1).Text("slot").Unsigned(0x1234)),
         4,
         {{0x34, 0, "", zeros}},
         {0, ""}},
        {"8 bytes", Response({}), 4, {}, Failure(cmd::kImageStateMessage)},
        {"payload not a map", Response({0x80}), 4, {}, Failure(cmd::kExpectedMapMessage)},
        {"huge array count",
         Response(Cbor().Map(1).Text("images").Raw({0x9A, 0xFF, 0xFF, 0xFF, 0xFF}).Raw(image1)),
         4,
         {{1, QELTBLE_IMAGE_FLAG_ACTIVE, "1.2.3", hash}},
         {0, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSmpDevice device;
        device.answer = [&c](const Bytes&) { return c.answer; };
        // One record more than the capacity, to see that it stays untouched.
        std::vector<QELTBLE_IMAGE_INFORMATION> images(c.capacity + 1);
        // The 0xAB pattern shows which bytes the list wrote; count goes in as the capacity and
        // returns the number of records filled.
        std::memset(images.data(), 0xAB, images.size() * sizeof images[0]);
        uint32_t count = c.capacity;
        EXPECT_EQ(Outcome([&] { cmd::ListImages(device.Exchange(), images.data(), &count); }),
                  c.outcome);
        ASSERT_EQ(count, c.images.size());
        for (size_t i = 0; i < c.images.size(); ++i) {
            SCOPED_TRACE(i);
            const QELTBLE_IMAGE_INFORMATION& image = images[i];
            EXPECT_EQ(image.slot, c.images[i].slot);
            EXPECT_EQ(image.flags, c.images[i].flags);
            EXPECT_STREQ(image.version, c.images[i].version.c_str());
            EXPECT_EQ(Bytes(image.hash, image.hash + 32), c.images[i].hash);
            // The six reserved bytes are cleared in every filled record.
            EXPECT_EQ(Bytes(image.reserved, image.reserved + 6), Bytes(6, 0));
        }
        // images[capacity] is the extra record; any write past the capacity would change some of
        // its 0xAB bytes.
        const auto* last = reinterpret_cast<const uint8_t*>(&images[c.capacity]);
        EXPECT_TRUE(std::all_of(last, last + sizeof images[0], [](uint8_t b) { return b == 0xAB; }))
            << "the record beyond the capacity is untouched";
    }
}

TEST(ImageCommands, StateChangesReportTheDevicesRc) {
    const Bytes hash(32, 0x11);
    struct Command {
        const char* name;
        std::function<void(const cmd::Exchange&)> run;
        const char* failure;
    };
    const Command commands[] = {
        {"erase", [](const cmd::Exchange& e) { cmd::EraseImage(e); }, cmd::kEraseFailedMessage},
        {"test", [&hash](const cmd::Exchange& e) { cmd::TestImage(e, hash.data()); },
         cmd::kTestFailedMessage},
        {"confirm", [](const cmd::Exchange& e) { cmd::ConfirmImage(e); },
         cmd::kConfirmFailedMessage},
    };
    struct Answer {
        const char* name;
        Bytes response;
        bool ok;
    };
    // A reply without an rc counts as success; rc 2, an empty payload, a payload that is no map
    // and an rc of 0x1F (additional information 31 for an unsigned integer, which CBOR does not
    // allow) all fail with the command's own message and code -1.
    const Answer answers[] = {
        {"rc 0", RcResponse(0), true},
        {"no rc", Response(Cbor().Map(1).Text("images").Array(0)), true},
        {"rc 2", RcResponse(2), false},
        {"8 bytes", Response({}), false},
        {"not a map", Response({0x01}), false},
        {"rc indefinite", Response(Cbor().Map(1).Text("rc").Raw({0x1F})), false},
    };
    // Each of the three commands meets each of the six replies: 18 combinations.
    for (const Command& command : commands) {
        for (const Answer& answer : answers) {
            SCOPED_TRACE(std::string(command.name) + ", " + answer.name);
            FakeSmpDevice device;
            device.answer = [&answer](const Bytes&) { return answer.response; };
            EXPECT_EQ(Outcome([&] { command.run(device.Exchange()); }),
                      answer.ok ? Success() : Failure(command.failure));
        }
    }
}

TEST(ImageCommands, ExchangeFailuresPassThrough) {
    FakeSmpDevice device;
    // A runtime_error from the exchange must reach the caller unchanged, not wrapped in an
    // ApiException.
    device.answer = [](const Bytes&) -> Bytes {
        throw std::runtime_error("SMP command timed out waiting for response");
    };
    try {
        cmd::Reset(device.Exchange());
        FAIL() << "the time-out must pass through";
    } catch (const ApiException&) {
        FAIL() << "a time-out is no ApiException";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SMP command timed out waiting for response");
    }
    device.answer = [](const Bytes&) -> Bytes {
        // An ApiException raised by the exchange keeps its code 3 and its message through
        // EraseImage.
        throw ApiException("Failed to write characteristic value.", 3);
    };
    const std::pair<int32_t, std::string> writeFailed{3, "Failed to write characteristic value."};
    EXPECT_EQ(Outcome([&] { cmd::EraseImage(device.Exchange()); }), writeFailed);
    // A list whose exchange fails reports no records.
    QELTBLE_IMAGE_INFORMATION images[1];
    uint32_t count = 1;
    EXPECT_EQ(Outcome([&] { cmd::ListImages(device.Exchange(), images, &count); }).first, 3);
    // count is zeroed even though the exchange failed, so the caller reads no stale records.
    EXPECT_EQ(count, 0u);
}

TEST(ImageCommands, ResetReturnsOnAnyCompleteAnswer) {
    FakeSmpDevice device;
    // An empty payload, an rc of 5 and a payload that is no map all end reset without an error.
    for (const Bytes& answer : {Response({}), RcResponse(5), Response({0x00})}) {
        device.answer = [&answer](const Bytes&) { return answer; };
        EXPECT_EQ(Outcome([&] { cmd::Reset(device.Exchange()); }).first, 0);
    }
}

TEST(ImageCommands, UploadOf100BytesIsOneChunk) {
    const Bytes image = ImageBytes(100);
    FakeSmpDevice device;
    device.answer = AnswerOffsets({});
    Progress progress;
    cmd::UploadImage(device.Exchange(), image.data(), 100, progress.Callback());
    ASSERT_EQ(device.frames.size(), 1u);
    // Header length 0x9D = 157: data 6 + 2 + 100, len 1 + 3 + 2, off 1 + 3 + 1, sha 1 + 3 + 2 +
    // 32. In CBOR 0x18 0x64 is the unsigned 100 and 0x00 is offset 0; this first frame has four
    // pairs, with len holding the whole size and sha 32 zero bytes.
    const Bytes expected = Concat({{0x02, 0x00, 0x00, 0x9D, 0x00, 0x01, 0x00, 0x01},
                                   {0xA4, 0x64},
                                   Text("data"),
                                   {0x58, 0x64},
                                   image,
                                   {0x63},
                                   Text("len"),
                                   {0x18, 0x64},
                                   {0x63},
                                   Text("off"),
                                   {0x00},
                                   {0x63},
                                   Text("sha"),
                                   {0x58, 0x20},
                                   Bytes(32, 0)});
    EXPECT_EQ(device.frames[0], expected);
    // Upload frames wait 2000 ms.
    EXPECT_EQ(device.timeouts[0], 2000u);
    // One report, with the offset the device answered and the total size.
    EXPECT_EQ(progress.calls, (std::vector<std::pair<uint32_t, uint32_t>>{{100, 100}}));
}

TEST(ImageCommands, UploadOf400BytesIsThreeChunks) {
    const Bytes image = ImageBytes(400);
    FakeSmpDevice device;
    device.answer = AnswerOffsets({});
    Progress progress;
    cmd::UploadImage(device.Exchange(), image.data(), 400, progress.Callback());
    ASSERT_EQ(device.frames.size(), 3u);
    // The first chunk is 156 bytes and later ones 216, since only the first frame also carries
    // len, off 0 and sha.
    const Bytes first = PayloadOf(device.frames[0]);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 8),
              Concat({{0xA4, 0x64}, Text("data"), {0x58, 156}}));
    EXPECT_EQ(Bytes(first.begin() + 8, first.begin() + 8 + 156),
              Bytes(image.begin(), image.begin() + 156));
    // Payload bytes 164 to 170 hold the len pair: 0x63 "len" then 0x19 0x01 0x90, the two-byte
    // form of 400.
    EXPECT_EQ(Bytes(first.begin() + 164, first.begin() + 171),
              Concat({{0x63}, Text("len"), {0x19, 0x01, 0x90}}));
    // Later frames hold only data and off; off 156 is 0x18 0x9C and off 372 is 0x19 0x01 0x74.
    EXPECT_EQ(PayloadOf(device.frames[1]), Concat({{0xA2, 0x64},
                                                   Text("data"),
                                                   {0x58, 216},
                                                   Bytes(image.begin() + 156, image.begin() + 372),
                                                   {0x63},
                                                   Text("off"),
                                                   {0x18, 156}}));
    EXPECT_EQ(PayloadOf(device.frames[2]), Concat({{0xA2, 0x64},
                                                   Text("data"),
                                                   {0x58, 28},
                                                   Bytes(image.begin() + 372, image.end()),
                                                   {0x63},
                                                   Text("off"),
                                                   {0x19, 0x01, 0x74}}));
    // Progress follows the answered offsets: 156, then 156 + 216 = 372, then 372 + 28 = 400.
    EXPECT_EQ(progress.calls,
              (std::vector<std::pair<uint32_t, uint32_t>>{{156, 400}, {372, 400}, {400, 400}}));
}

TEST(ImageCommands, UploadFramesFitOneWriteAtTheUsualMtu) {
    // Beyond 64 KiB offsets and the size take their 4-byte forms: the
    // largest frames. At MTU 247 a write command carries 244 bytes.
    const Bytes image = ImageBytes(70000);
    FakeSmpDevice device;
    device.answer = AnswerOffsets({});
    // nullptr is accepted in place of a progress callback.
    cmd::UploadImage(device.Exchange(), image.data(), 70000, nullptr);
    size_t largest = 0;
    for (const Bytes& frame : device.frames) {
        largest = std::max(largest, frame.size());
    }
    // The first frame is 8 + 216: 156 data bytes plus len 70000 in its 5-byte form, 0x1A and four
    // bytes.
    EXPECT_EQ(device.frames.front().size(), 224u);
    // A 216-byte chunk at an offset past 65535 takes 8 + 1 + 5 + 2 + 216 + 4 + 5 = 241 bytes, the
    // largest frame.
    EXPECT_EQ(largest, 241u);
    EXPECT_LE(largest, 244u);
}

TEST(ImageCommands, TheDeviceSteersTheUpload) {
    struct Case {
        const char* name;
        std::vector<uint32_t> answers;
        std::vector<uint32_t> sentOffsets;
        std::vector<uint32_t> progress;
    };
    // Each sent offset is the previous answer. In the first case chunk 0 is answered 156 and chunk
    // 156 is answered 0, so chunk 0 goes again, then 156 and 372, and the answer 400 ends it; an
    // answer of 1000 also ends the upload at once.
    const Case cases[] = {
        {"resends from an earlier offset",
         {156, 0, 156, 372, 400},
         {0, 156, 0, 156, 372},
         {156, 0, 156, 372, 400}},
        {"takes part of a chunk", {100, 316, 400}, {0, 100, 316}, {100, 316, 400}},
        {"an offset beyond the size ends it", {1000}, {0}, {1000}},
        {"skips ahead", {156, 390, 400}, {0, 156, 390}, {156, 390, 400}},
    };
    const Bytes image = ImageBytes(400);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSmpDevice device;
        device.answer = AnswerOffsets(c.answers);
        Progress progress;
        EXPECT_EQ(Outcome([&] {
                      cmd::UploadImage(device.Exchange(), image.data(), 400, progress.Callback());
                  }).second,
                  "");
        std::vector<uint32_t> sent;
        for (const Bytes& frame : device.frames) {
            const auto [offset, length] = ChunkOf(frame);
            sent.push_back(offset);
            // A chunk's length comes from its own offset: 156 at 0, otherwise 216, cut to what
            // remains, e.g. 84 bytes at 316.
            EXPECT_EQ(length, std::min<uint32_t>(offset == 0 ? 156 : 216, 400 - offset));
        }
        EXPECT_EQ(sent, c.sentOffsets);
        std::vector<uint32_t> reported;
        // Progress reports the answered offsets as they are, including a backward 0 and a 1000
        // beyond the size.
        for (const auto& [offset, total] : progress.calls) {
            reported.push_back(offset);
            EXPECT_EQ(total, 400u);
        }
        EXPECT_EQ(reported, c.progress);
    }
}

TEST(ImageCommands, UploadFailsAtTheChunkTheDeviceRefuses) {
    const Bytes image = ImageBytes(400);
    struct Case {
        const char* name;
        Bytes secondAnswer;
        std::string message;
    };
    // The offset in the message is that of the refused chunk; rc comes from the reply when it has
    // one and is -1 for an empty payload or one that is no map.
    const Case cases[] = {
        {"rc 8", RcResponse(8),
         "Upload failed at offset 156/400: SMP rc=8" + std::string(kUploadLegend)},
        {"8 bytes", Response({}),
         "Upload failed at offset 156/400: SMP rc=-1" + std::string(kUploadLegend)},
        {"not a map", Response({0x60}),
         "Upload failed at offset 156/400: SMP rc=-1" + std::string(kUploadLegend)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSmpDevice device;
        // Only the second exchange gets the case's reply; the first moves the upload to 156 with a
        // reply that has no rc.
        device.answer = [&c, calls = 0](const Bytes&) mutable {
            return ++calls == 2 ? c.secondAnswer
                                : Response(Cbor().Map(1).Text("off").Unsigned(156));
        };
        Progress progress;
        EXPECT_EQ(Outcome([&] {
                      cmd::UploadImage(device.Exchange(), image.data(), 400, progress.Callback());
                  }),
                  Failure(c.message));
        EXPECT_EQ(device.frames.size(), 2u) << "nothing is retried";
        // The refused chunk reports no progress.
        EXPECT_EQ(progress.calls, (std::vector<std::pair<uint32_t, uint32_t>>{{156, 400}}));
    }
}

TEST(ImageCommands, AnUploadThatStopsAdvancingEnds) {
    const Bytes image = ImageBytes(400);
    const std::string stalled = "the device did not advance the offset in 16 consecutive exchanges";
    struct Case {
        const char* name;
        std::function<uint32_t(size_t exchange)> answer;
        size_t exchanges;
        std::string message;
    };
    // A stall needs 16 consecutive answers that do not pass the furthest offset reached. Stuck at
    // 0 fails after 16 exchanges; stuck at 156 advances once and fails after 1 + 16 = 17; back and
    // forth answers 156, 0, 156, and so on, never passing 156 after the first answer, so it also
    // takes 17.
    const Case cases[] = {
        {"stuck at the start", [](size_t) { return 0u; }, 16,
         "Upload stalled at offset 0/400: " + stalled},
        {"stuck after one chunk", [](size_t) { return 156u; }, 17,
         "Upload stalled at offset 156/400: " + stalled},
        {"back and forth", [](size_t i) { return i % 2 == 0 ? 156u : 0u; }, 17,
         "Upload stalled at offset 156/400: " + stalled},
        // Going back and forward again is progress once it passes the
        // furthest offset.
        {"back to the start and on",
         [](size_t i) -> uint32_t {
             const uint32_t forward[] = {156, 372, 0, 156, 372, 400};
             return forward[std::min<size_t>(i, 5)];
         },
         6, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSmpDevice device;
        size_t exchange = 0;
        device.answer = [&](const Bytes&) {
            // exchange numbers the replies from 0 across the whole upload, so the case functions
            // see 0, 1, 2 and so on.
            return Response(Cbor().Map(1).Text("off").Unsigned(c.answer(exchange++)));
        };
        Progress progress;
        const auto outcome = Outcome(
            [&] { cmd::UploadImage(device.Exchange(), image.data(), 400, progress.Callback()); });
        // An empty expected message means the upload must finish without an error.
        EXPECT_EQ(outcome, c.message.empty() ? Success() : Failure(c.message));
        EXPECT_EQ(device.frames.size(), c.exchanges);
        EXPECT_EQ(progress.calls.size(), c.exchanges) << "progress after every exchange";
    }
}
