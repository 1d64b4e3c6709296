// SMP frames: the request header, the reading of "rc" and "off", and the
// reassembly of a response from the notifications it arrives in.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "SmpTestSupport.h"
#include "smp/SmpFrame.h"
#include "smp/SmpResponseAssembler.h"

using namespace Qelt::BLE;
using namespace QeltSmpTest;

// BuildSmpFrame takes op, group, sequence and command, and writes an 8-byte header before the
// payload. The header holds the op byte, a zero byte, then the payload length and the group as
// big-endian 16-bit values, then sequence and command. Here length 1 is 00 01 and group 1 is 00
// 01.
TEST(SmpFrame, BuildsTheHeaderBeforeThePayload) {
    EXPECT_EQ(BuildSmpFrame(2, 1, 7, 5, {0xA0}),
              (Bytes{0x02, 0x00, 0x00, 0x01, 0x00, 0x01, 0x07, 0x05, 0xA0}));
    const Bytes payload(300, 0x55);
    // A 300-byte payload shows the byte order: 300 is 0x012C and the header carries 01 2C, while
    // group 0x1234 becomes 12 34, for 308 bytes in all.
    const Bytes frame = BuildSmpFrame(0, 0x1234, 0xFF, 0x42, payload);
    ASSERT_EQ(frame.size(), 308u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8),
              (Bytes{0x00, 0x00, 0x01, 0x2C, 0x12, 0x34, 0xFF, 0x42}));
    // 65536 payload bytes do not fit the 16-bit length field, whose largest value is 65535, so
    // building the frame throws std::length_error.
    EXPECT_THROW(BuildSmpFrame(2, 1, 0, 0, Bytes(0x10000, 0)), std::length_error);
}

TEST(SmpFrame, ReadsRcAndOffset) {
    struct Case {
        const char* name;
        Bytes response;
        int32_t rc;
        uint32_t offset;  // preset 77
    };
    // This request-shaped header announces a 5-byte payload, which the with helper puts before
    // hand-written payload bytes; the rc cases supply exactly 5.
    const Bytes header = {0x03, 0x00, 0x00, 0x05, 0x00, 0x01, 0x07, 0x05};
    auto with = [&header](Bytes payload) {
        // Sized up front: g++ 12 at -O3 misreads an insert after a copy.
        Bytes frame(header.size() + payload.size());
        std::copy(header.begin(), header.end(), frame.begin());
        std::copy(payload.begin(), payload.end(), frame.begin() + header.size());
        return frame;
    };
    // parseSmpResponse returns rc, and 0 when the map has no usable rc. It returns -1 when nothing
    // follows the 8-byte header or the payload is not a map. A text value counts by its length
    // argument, so "rc" as "abc" gives 3, and "off" as a 4-byte string gives offset 4 while its
    // bytes are still skipped.
    const Case cases[] = {
        {"rc 8", with({0xA1, 0x62, 'r', 'c', 0x08}), 8, 77},
        {"rc 0", with({0xA1, 0x62, 'r', 'c', 0x00}), 0, 77},
        {"no rc", Response(Cbor().Map(1).Text("x").Unsigned(3)), 0, 77},
        {"empty map", Response({0xA0}), 0, 77},
        {"off 256", Response(Cbor().Map(1).Text("off").Raw({0x19, 0x01, 0x00})), 0, 256},
        {"off and rc", Response(Cbor().Map(2).Text("off").Unsigned(400).Text("rc").Unsigned(0)), 0,
         400},
        {"last rc wins", Response(Cbor().Map(2).Text("rc").Unsigned(3).Text("rc").Unsigned(5)), 5,
         77},
        {"rc cut off", Response(Cbor().Map(1).Text("rc")), 0, 77},
        {"rc of two bytes cut", Response(Cbor().Map(1).Text("rc").Raw({0x19, 0x01})), 0, 77},
        {"rc as text length", Response(Cbor().Map(1).Text("rc").Text("abc")), 3, 77},
        // The string's bytes would read as "rc": 4 if only its head were
        // consumed.
        {"off as text is skipped whole",
         Response(Cbor().Map(2).Text("off").Text("\x62rc\x04").Text("x").Unsigned(1)), 0, 4},
        {"indefinite map", Response(Cbor().Raw({0xBF}).Text("rc").Unsigned(2).Raw({0xFF})), 2, 77},
        {"value skipped",
         Response(Cbor().Map(2).Text("x").Array(2).Unsigned(1).Unsigned(2).Text("rc").Unsigned(9)),
         9, 77},
        {"exactly the header", header, -1, 77},
        {"shorter than the header", Bytes{0x03, 0x00}, -1, 77},
        {"empty", Bytes{}, -1, 77},
        {"payload is an array", with({0x81, 0x00}), -1, 77},
        {"payload is an integer", with({0x00}), -1, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 77 is a marker: cases expecting it show the parser leaves the offset untouched when no
        // "off" value is taken.
        uint32_t offset = 77;
        EXPECT_EQ(parseSmpResponse(c.response, &offset), c.rc);
        EXPECT_EQ(offset, c.offset);
    }
    // Without an offset pointer "off" is skipped like any other key.
    EXPECT_EQ(parseSmpResponse(
                  Response(Cbor().Map(2).Text("off").Unsigned(9).Text("rc").Unsigned(4)), nullptr),
              4);
    // When "off" is skipped, its text value is still skipped whole, so the embedded bytes never
    // read as "rc" and the result is 0.
    EXPECT_EQ(
        parseSmpResponse(
            Response(Cbor().Map(2).Text("off").Text("\x62rc\x04").Text("x").Unsigned(1)), nullptr),
        0);
}

// A response is complete once the 8 header bytes plus the length announced in bytes 2 and 3 have
// arrived. Here that is 8 + 5 = 13 bytes, so fed byte by byte it completes at index 12.
TEST(SmpResponseAssembler, CompletesOnTheAnnouncedLength) {
    struct Case {
        const char* name;
        std::vector<Bytes> notifications;
        size_t completingNotification;  // index; SIZE_MAX: never
        Bytes response;
    };
    // first holds the header and three payload bytes, and second holds the last two, so neither
    // alone reaches 13.
    const Bytes first = {0x03, 0x00, 0x00, 0x05, 0x00, 0x01, 0x07, 0x05, 0xA1, 0x62, 0x72};
    const Bytes second = {0x63, 0x00};
    Bytes whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    // withExtra checks that bytes beyond the announced length in the completing notification are
    // kept, not trimmed.
    Bytes withExtra = whole;
    withExtra.push_back(0xEE);
    const Case cases[] = {
        {"two notifications", {first, second}, 1, whole},
        {"one notification", {whole}, 0, whole},
        {"first shorter than 4 bytes",
         {Bytes(whole.begin(), whole.begin() + 3), Bytes(whole.begin() + 3, whole.end())},
         1,
         whole},
        {"byte by byte",
         [&whole] {
             std::vector<Bytes> bytes;
             for (uint8_t b : whole) {
                 bytes.push_back({b});
             }
             return bytes;
         }(),
         12, whole},
        {"extra bytes in the completing notification stay", {withExtra}, 0, withExtra},
        {"a later notification is not part of it", {whole, {0xEE, 0xEE}}, 0, whole},
        {"empty notifications", {{}, first, {}, second}, 3, whole},
        {"header only, length 0", {{0x03, 0, 0, 0, 0, 1, 0, 0}}, 0, {0x03, 0, 0, 0, 0, 1, 0, 0}},
        {"never complete", {first}, SIZE_MAX, {}},
        {"length field only", {{0x03, 0x00, 0xFF, 0xFF}}, SIZE_MAX, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmpResponseAssembler assembler;
        assembler.Begin();
        // SIZE_MAX means never completed, the same marker the cases use.
        size_t completed = SIZE_MAX;
        for (size_t i = 0; i < c.notifications.size(); ++i) {
            if (assembler.Add(c.notifications[i].data(), c.notifications[i].size())) {
                // Add must report true for one notification only; later ones are not added to the
                // response.
                EXPECT_EQ(completed, SIZE_MAX) << "completes once";
                completed = i;
            }
        }
        EXPECT_EQ(completed, c.completingNotification);
        // Take hands over the collected bytes, empty if never completed, and ends the exchange, so
        // Complete is false afterwards.
        EXPECT_EQ(assembler.Complete(), completed != SIZE_MAX);
        EXPECT_EQ(assembler.Take(), c.response);
        EXPECT_FALSE(assembler.Complete());
    }
}

// ExpectedLength stays 0 until the first four bytes, which include the length field, have arrived;
// then it is the length plus 8, here 0x0102 + 8 = 266.
TEST(SmpResponseAssembler, LengthIsFixedByTheFirstFourBytes) {
    SmpResponseAssembler assembler;
    assembler.Begin();
    const uint8_t head[] = {0x03, 0x00, 0x01};
    assembler.Add(head, sizeof head);
    EXPECT_EQ(assembler.ExpectedLength(), 0u);
    const uint8_t more[] = {0x02};
    assembler.Add(more, sizeof more);
    EXPECT_EQ(assembler.ExpectedLength(), 0x0102u + 8u);
    // The largest response a header can announce.
    assembler.Begin();
    // Begin above reset the earlier partial header; length 0xFFFF gives 65535 + 8 = 65543 bytes.
    const uint8_t largest[] = {0x03, 0x00, 0xFF, 0xFF};
    assembler.Add(largest, sizeof largest);
    EXPECT_EQ(assembler.ExpectedLength(), 65543u);
}

// Add only collects between Begin and Take, and returns false outside that span.
TEST(SmpResponseAssembler, CollectsOnlyWithinAnExchange) {
    SmpResponseAssembler assembler;
    const Bytes response = RcResponse(0);
    EXPECT_FALSE(assembler.Add(response.data(), response.size())) << "before Begin";
    assembler.Begin();
    EXPECT_TRUE(assembler.Add(response.data(), response.size()));
    EXPECT_EQ(assembler.Take(), response);
    EXPECT_FALSE(assembler.Add(response.data(), response.size())) << "after Take";
    EXPECT_TRUE(assembler.Take().empty());
    // A new exchange forgets what an unfinished one collected.
    assembler.Begin();
    // Five bytes fall short of the 8-byte header, which leaves the exchange unfinished for the
    // next Begin to discard.
    assembler.Add(response.data(), 5);
    assembler.Begin();
    EXPECT_TRUE(assembler.Add(response.data(), response.size()));
    EXPECT_EQ(assembler.Take(), response);
}
