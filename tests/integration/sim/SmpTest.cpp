// The simulated amplifier's management server over BlueZ's GATT objects, as
// any client sees it: requests written to the SMP characteristic, answers
// notified in pieces of at most MTU - 3 bytes, a reset that drops the link
// and brings the amplifier back booted, and the faults scripted through the
// control interface.
#include <gtest/gtest.h>

#include <algorithm>

#include "../../../sim/SmpCbor.h"
#include "BusClient.h"
#include "ConnectedAmplifier.h"
#include "FirmwareImage.h"
#include "Simulator.h"

namespace QeltTest {
namespace {

using QeltSim::SmpCbor::Item;
namespace Cbor = QeltSim::SmpCbor;

constexpr const char* kSerial = "AB-1234.56.78";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kChar = "org.bluez.GattCharacteristic1";
constexpr const char* kSmp = "da2e7828-fbce-4e01-ae9e-261174997c48";

// Header layout: byte 0 is the operation and byte 1 stays 0. Bytes 2 and 3 hold the big-endian
// payload length, bytes 4 and 5 the big-endian group, byte 6 the sequence and byte 7 the command
// id. A 7-byte payload gives frame[2] = 0 and frame[3] = 7.
Bytes Frame(uint8_t operation, uint16_t group, uint8_t command, const Bytes& payload,
            uint8_t sequence = 1) {
    // Sized up front: g++ 12 at -O3 misreads an insert after a braced list.
    Bytes frame(8 + payload.size());
    frame[0] = operation;
    frame[2] = static_cast<uint8_t>(payload.size() >> 8);
    frame[3] = static_cast<uint8_t>(payload.size());
    frame[4] = static_cast<uint8_t>(group >> 8);
    frame[5] = static_cast<uint8_t>(group);
    frame[6] = sequence;
    frame[7] = command;
    std::copy(payload.begin(), payload.end(), frame.begin() + 8);
    return frame;
}

// A connected amplifier with the SMP notifications on.
struct SmpClient : Connected {
    // Notifications are started in the constructor, because answers only reach the client as
    // notifications of the SMP characteristic.
    explicit SmpClient(std::vector<std::string> more = {})
        : Connected(Options(std::move(more)), kSerial) {
        EXPECT_TRUE(Connect().ok);
        EXPECT_TRUE(WaitResolved());
        EXPECT_TRUE(client.Call(Char(kSmp), kChar, "StartNotify").ok);
    }
    static std::vector<std::string> Options(std::vector<std::string> more) {
        // With no default devices, the only amplifier on the bus is kSerial in its legacy form.
        // The 50 ms scan and disconnect delays keep reconnects short, and extra options such as
        // "--set boot-delay-ms=200" are appended after these.
        std::vector<std::string> options = {"--no-default-devices",
                                            "--scan-interval-ms",
                                            "50",
                                            "--disconnect-delay-ms",
                                            "50",
                                            "--amplifier",
                                            std::string(kSerial) + ":legacy"};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }

    // Writes a request and returns the notifications of its answer, once
    // they add up to the length its header states (or after a while).
    std::vector<Bytes> Exchange(const Bytes& request) {
        // Signals are cleared first so that Joined sees only this request's answer.
        client.ClearSignals();
        EXPECT_TRUE(Write(kSmp, request, "command").ok);
        client.WaitFor(
            [&] {
                const Bytes whole = Joined();
                // The wait stops once the joined bytes reach 8 plus the header's length. With
                // bytes 2 and 3 equal to 0 and 0x14, that is 28 bytes. After 500 ms, whatever
                // arrived is returned, possibly nothing, which the silent fault test relies on.
                return whole.size() >= 8 && whole.size() >= 8u + ((whole[2] << 8) | whole[3]);
            },
            std::chrono::milliseconds(500));
        return Notified(kSmp);
    }
    Bytes Joined() {
        Bytes whole;
        for (const Bytes& part : Notified(kSmp)) {
            whole.insert(whole.end(), part.begin(), part.end());
        }
        return whole;
    }
    // The answer's payload decoded.
    Item Answer(const Bytes& request) {
        Exchange(request);
        const Bytes whole = Joined();
        EXPECT_GE(whole.size(), 8u);
        // The payload starts after the 8-byte header.
        auto item = Cbor::Decode(whole.data() + 8, whole.size() - 8);
        EXPECT_TRUE(item);
        // On a failed decode, a default Item is returned after the failure is recorded, so callers
        // can go on looking up keys.
        return item.value_or(Item{});
    }
};

// For "abc" this is A1 61 'd' 63 'a' 'b' 'c', seven bytes, and the echoed answer {"r": "abc"} has
// the same size.
Bytes EchoPayload(const std::string& text) {
    Cbor::Writer out;
    out.Map(1);
    out.Text("d");
    out.Text(text);
    return out.Data();
}

Bytes UploadPayload(const Bytes& image, size_t offset, size_t length) {
    Cbor::Writer out;
    // Only the first chunk carries "len", so the map head must announce 3 pairs there and 2
    // elsewhere.
    out.Map(offset == 0 ? 3 : 2);
    out.Text("data");
    out.ByteString(image.data() + offset, length);
    out.Text("off");
    out.Unsigned(offset);
    if (offset == 0) {
        out.Text("len");
        out.Unsigned(image.size());
    }
    return out.Data();
}

uint64_t Rc(const Item& answer) {
    const Item* rc = answer.Find("rc");
    // An answer without "rc" counts as 0.
    return rc != nullptr ? rc->number : 0;
}

// Uploads through raw requests of 200 bytes each.
void Upload(SmpClient& amp, const Bytes& image) {
    size_t offset = 0;
    // Each next offset comes from the answer's "off". The ASSERTs, being in a void helper, only
    // leave this helper, and the calling test keeps running.
    while (offset < image.size()) {
        const size_t length = std::min<size_t>(200, image.size() - offset);
        const Item answer = amp.Answer(Frame(2, 1, 1, UploadPayload(image, offset, length)));
        ASSERT_EQ(Rc(answer), 0u);
        ASSERT_NE(answer.Find("off"), nullptr);
        offset = answer.Find("off")->number;
    }
}

TEST(SimSmp, AnswersAsAnMcumgrDevice) {
    SmpClient amp;
    // Echo, written in two pieces; the answer keeps group, sequence and id.
    const Bytes echo = Frame(2, 0, 0, EchoPayload("hello"), 42);
    amp.client.ClearSignals();
    // The split after five bytes falls inside the 8-byte header, so the server has to hold a
    // partial header between writes.
    ASSERT_TRUE(amp.Write(kSmp, Bytes(echo.begin(), echo.begin() + 5), "command").ok);
    ASSERT_TRUE(amp.Write(kSmp, Bytes(echo.begin() + 5, echo.end()), "command").ok);
    ASSERT_TRUE(amp.client.WaitFor([&] { return amp.Joined().size() >= 8; }));
    const Bytes answer = amp.Joined();
    // The answer uses operation 3 for a request of operation 2. Its length fits in byte 3 because
    // the answer is under 256 bytes, and it repeats group 0, sequence 42 and id 0.
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 8),
              (Bytes{3, 0, 0, static_cast<uint8_t>(answer.size() - 8), 0, 0, 42, 0}));
    EXPECT_TRUE(Cbor::Decode(answer.data() + 8, answer.size() - 8)->Find("r")->IsText("hello"));

    // The image list: slot 0 from the factory.
    const Item state = amp.Answer(Frame(0, 1, 0, {0xA0}));
    const Item* images = state.Find("images");
    ASSERT_NE(images, nullptr);
    ASSERT_EQ(images->children.size(), 1u);
    const Item& slot0 = images->children[0];
    EXPECT_EQ(slot0.Find("slot")->number, 0u);
    EXPECT_TRUE(slot0.Find("version")->IsText("2.4.1"));
    EXPECT_EQ(slot0.Find("hash")->content.size(), 32u);
    EXPECT_EQ(slot0.Find("active")->kind, Item::Kind::True);
    EXPECT_EQ(slot0.Find("confirmed")->kind, Item::Kind::True);
    EXPECT_EQ(slot0.Find("pending")->kind, Item::Kind::False);

    // Requests the device does not take are refused with rc 1.
    EXPECT_EQ(Rc(amp.Answer(Frame(2, 9, 0, {0xA0}))), 1u) << "unknown group";
    EXPECT_EQ(Rc(amp.Answer(Frame(2, 0, 0, {0x81, 0x00}))), 1u) << "not a map";
    EXPECT_EQ(Rc(amp.Answer(Frame(2, 0, 0, {0xA1, 0x61}))), 1u) << "malformed";
    EXPECT_EQ(Rc(amp.Answer(Frame(2, 0, 0, {0xA1, 0x61, 'd', 0x01}))), 1u) << "d not text";

    // With two images the list takes two notifications of at most 244 bytes.
    Upload(amp, FirmwareImage(1500, 2, 5, 0));
    const std::vector<Bytes> parts = amp.Exchange(Frame(0, 1, 0, {0xA0}));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].size(), 244u);
    const Item two = amp.Answer(Frame(0, 1, 0, {0xA0}));
    ASSERT_EQ(two.Find("images")->children.size(), 2u);
    EXPECT_TRUE(two.Find("images")->children[1].Find("version")->IsText("2.5.0"));
    // The "smp:" counter is keyed by serial and counts requests. By this point there have been
    // well over 8, so this is only a lower bound.
    EXPECT_GE(amp.sim.Counters()["smp:" + std::string(kSerial)], 8u);
}

TEST(SimSmp, ResetDropsTheLinkAndTheAmplifierBootsThePendingImage) {
    // The 200 ms boot delay keeps the amplifier away from the bus for a while after the reset.
    SmpClient amp({"--set", "boot-delay-ms=200"});
    const Bytes image = FirmwareImage(800, 3, 0, 0);
    Upload(amp, image);
    const Item listed = amp.Answer(Frame(0, 1, 0, {0xA0}));
    const Bytes hash = listed.Find("images")->children.at(1).Find("hash")->content;
    // {"hash": ..., "confirm": false} marks the uploaded image as pending for the next boot, and
    // the answer carries the updated image list.
    Cbor::Writer test;
    test.Map(2);
    test.Text("hash");
    test.ByteString(hash.data(), hash.size());
    test.Text("confirm");
    test.Bool(false);
    const Item tested = amp.Answer(Frame(2, 1, 0, test.Data()));
    EXPECT_EQ(tested.Find("images")->children.at(1).Find("pending")->kind, Item::Kind::True);

    // The reset is answered, then the link drops as a remote disconnect.
    EXPECT_EQ(Rc(amp.Answer(Frame(2, 0, 5, {0xA0}))), 0u);
    ASSERT_TRUE(amp.client.WaitFor(
        [&] { return amp.client.GetBool(amp.path, kDevice, "Connected") == false; }));
    EXPECT_TRUE(amp.Connect().ok) << "Connect waits until the amplifier advertises again";
    ASSERT_TRUE(amp.WaitResolved());
    const Item booted = amp.Answer(Frame(0, 1, 0, {0xA0}));
    const Item& running = booted.Find("images")->children.at(0);
    EXPECT_TRUE(running.Find("version")->IsText("3.0.0"));
    // After the reset the uploaded image runs from slot 0 with the same hash, still unconfirmed.
    EXPECT_EQ(running.Find("hash")->content, hash);
    EXPECT_EQ(running.Find("confirmed")->kind, Item::Kind::False);
    EXPECT_EQ(amp.sim.Counters()["smp-resets:" + std::string(kSerial)], 1u);
}

TEST(SimSmp, ScriptedFaults) {
    SmpClient amp;
    const Bytes echo = Frame(2, 0, 0, EchoPayload("abc"));
    // The answer size is 8 header bytes, 1 for the map head, 2 for the key "r", 1 for the text
    // head and 3 for "abc": 15.
    const size_t answerSize = 8 + 1 + 2 + 1 + 3;

    amp.sim.SmpFault(kSerial, {{"action", "silent"}});
    // A silent amplifier sends nothing, so Exchange waits its full 500 ms and returns an empty
    // list.
    EXPECT_TRUE(amp.Exchange(echo).empty());

    amp.sim.SmpFault(kSerial, {{"action", "truncate"}, {"length", "2"}});
    EXPECT_EQ(amp.Joined().size(), 0u);
    amp.Exchange(echo);
    // The answer is cut to 2 payload bytes, and its header's length field says 2 as well.
    EXPECT_EQ(amp.Joined(), (Bytes{3, 0, 0, 2, 0, 0, 1, 0, 0xA1, 0x61}));

    amp.sim.SmpFault(kSerial, {{"action", "cut"}, {"length", "10"}});
    // "cut" keeps the first 10 bytes of the answer while the header still states the full length,
    // so the wait runs to its limit.
    amp.Exchange(echo);
    EXPECT_EQ(amp.Joined().size(), 10u);

    // "bytes" is hex: "00ff" makes the amplifier answer with exactly 0x00 0xFF.
    amp.sim.SmpFault(kSerial, {{"action", "garbage"}, {"bytes", "00ff"}});
    amp.Exchange(echo);
    EXPECT_EQ(amp.Joined(), (Bytes{0x00, 0xFF}));

    // The rc fault applies to group 0 for two requests. The third answer is the normal echo again,
    // of answerSize bytes.
    amp.sim.SmpFault(kSerial, {{"action", "rc"}, {"rc", "5"}, {"group", "0"}, {"count", "2"}});
    EXPECT_EQ(Rc(amp.Answer(echo)), 5u);
    EXPECT_EQ(Rc(amp.Answer(echo)), 5u);
    EXPECT_EQ(amp.Answer(echo).Find("r")->content.size(), 3u) << "count used up";
    EXPECT_EQ(amp.Joined().size(), answerSize);

    // Faults of another command leave this one alone; clearing drops them.
    amp.sim.SmpFault(kSerial, {{"action", "silent"}, {"group", "1"}, {"count", "0"}});
    EXPECT_EQ(amp.Answer(echo).Find("r")->content.size(), 3u);
    EXPECT_TRUE(amp.Exchange(Frame(0, 1, 0, {0xA0})).empty());
    amp.sim.ClearSmpFaults(kSerial);
    EXPECT_FALSE(amp.Exchange(Frame(0, 1, 0, {0xA0})).empty());

    // Upload faults from a chunk on.
    const Bytes image = FirmwareImage(600, 1, 0, 0);
    // The stall starts at chunk 1. Chunk 0 still moves the offset to 200, the next two sends of
    // chunk 1 are answered with 200 unchanged, and the third moves it to 400.
    amp.sim.SmpFault(kSerial, {{"action", "stall"}, {"chunk", "1"}, {"count", "2"}});
    EXPECT_EQ(amp.Answer(Frame(2, 1, 1, UploadPayload(image, 0, 200))).Find("off")->number, 200u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(amp.Answer(Frame(2, 1, 1, UploadPayload(image, 200, 200))).Find("off")->number,
                  200u);
    }
    EXPECT_EQ(amp.Answer(Frame(2, 1, 1, UploadPayload(image, 200, 200))).Find("off")->number, 400u);

    // Each of these is refused: an unknown action, no action at all, an unknown key, garbage
    // without bytes, a stall on group 0 and a negative rc.
    for (const Simulator::Config& bad :
         {Simulator::Config{{"action", "explode"}}, Simulator::Config{{"group", "1"}},
          Simulator::Config{{"action", "rc"}, {"colour", "red"}},
          Simulator::Config{{"action", "garbage"}},
          Simulator::Config{{"action", "stall"}, {"group", "0"}},
          Simulator::Config{{"action", "rc"}, {"rc", "-1"}}}) {
        EXPECT_THROW(amp.sim.SmpFault(kSerial, bad), std::runtime_error);
    }
    // An unknown serial is refused too.
    EXPECT_THROW(amp.sim.SmpFault("XX-0000.00.00", {{"action", "silent"}}), std::runtime_error);
}

}  // namespace
}  // namespace QeltTest
