// The simulator's management server parts on their own: its CBOR decoder and
// writer, the gathering of SMP requests from writes, and the MCUboot
// two-slot model (upload, test, confirm, erase, boot). Whatever bytes a
// client writes must be handled safely (this runs under the sanitizers with
// the other simulator tests).
#include <gtest/gtest.h>

#include <random>

#include "../../../sim/ImageSlots.h"
#include "../../../sim/SmpCbor.h"
#include "../../../sim/SmpFrame.h"
#include "FirmwareImage.h"

namespace QeltSim {
namespace {

using SmpCbor::Item;

// Every frame built here carries sequence 7, which the assembler test reads back from the parsed
// header. The third field is passed as 0, yet the assembler still gets each whole payload back, so
// EncodeSmpFrame must write the length from the payload.
Bytes Frame(uint8_t operation, uint16_t group, uint8_t command, const Bytes& payload) {
    return EncodeSmpFrame({operation, 0, 0, group, 7, command}, payload);
}

TEST(SimSmpCbor, DecodesWellFormedItems) {
    // {"a": [1, -2, h'0102', "x", true, null], "b": {_ "c": 1.5}}
    const Bytes data = {0xA2, 0x61, 'a',  0x86, 0x01, 0x21, 0x42, 0x01, 0x02, 0x61, 'x',
                        0xF5, 0xF6, 0x61, 'b',  0xBF, 0x61, 'c',  0xF9, 0x3E, 0x00, 0xFF};
    // Byte by byte: 0xA2 opens a map of two pairs and 0x86 an array of six. 0x21 is major type 1
    // with argument 1, which means -1-1 = -2. 0x42 is a 2-byte string, 0xF5 is true and 0xF6 is
    // null. 0xBF opens an indefinite map that 0xFF closes, and 0xF9 0x3E 0x00 is the
    // half-precision float 1.5.
    const auto item = SmpCbor::Decode(data.data(), data.size());
    ASSERT_TRUE(item);
    ASSERT_EQ(item->kind, Item::Kind::Map);
    const Item* a = item->Find("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->children.size(), 6u);
    EXPECT_EQ(a->children[0].number, 1u);
    // Only the kind of -2 is checked, not how its magnitude is stored.
    EXPECT_EQ(a->children[1].kind, Item::Kind::Negative);
    EXPECT_EQ(a->children[2].content, (Bytes{1, 2}));
    EXPECT_TRUE(a->children[3].IsText("x"));
    EXPECT_EQ(a->children[4].kind, Item::Kind::True);
    EXPECT_EQ(a->children[5].kind, Item::Kind::Null);
    const Item* b = item->Find("b");
    ASSERT_NE(b, nullptr);
    // A float has no kind of its own: it comes back as Kind::Other.
    EXPECT_EQ(b->Find("c")->kind, Item::Kind::Other);
    // Find gives nullptr for an absent key rather than failing, which is why the tests compare
    // against nullptr before dereferencing.
    EXPECT_EQ(item->Find("z"), nullptr);

    // Indefinite strings join their chunks; a tag stands for its item;
    // an 8-byte integer is read whole.
    const Bytes chunks = {0x7F, 0x62, 'a', 'b', 0x61, 'c', 0xFF};
    // 0x7F opens an indefinite text string whose chunks are 0x62 "ab" and 0x61 "c", closed by
    // 0xFF, and the result is one text "abc".
    EXPECT_TRUE(SmpCbor::Decode(chunks.data(), chunks.size())->IsText("abc"));
    // 0xC2 is tag 2, and 0x18 0x2A is 42 with its value in one extra byte; Decode returns the
    // tagged integer itself.
    const Bytes tagged = {0xC2, 0x18, 0x2A};
    EXPECT_EQ(SmpCbor::Decode(tagged.data(), tagged.size())->number, 42u);
    // 0x1B is followed by eight big-endian bytes, and the leading 1 gives 2^56, so the top byte is
    // neither dropped nor read in the wrong order.
    const Bytes big = {0x1B, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(SmpCbor::Decode(big.data(), big.size())->number, uint64_t{1} << 56);
}

TEST(SimSmpCbor, RefusesMalformedData) {
    const std::vector<Bytes> cases = {
        {},
        {0xA1, 0x61, 'a'},                                       // value missing
        {0x62, 'a'},                                             // text cut short
        {0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},                    // length beyond the data
        {0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // count beyond the data
        {0xBF, 0x61, 'a'},                                       // indefinite map without break
        {0xFF},                                                  // break alone
        {0x1C},                                                  // reserved additional information
        {0x3F},                                                  // indefinite integer
        {0x7F, 0x41, 0x00, 0xFF},                                // byte chunk in a text string
        {0x19, 0x01},                                            // argument cut short
    };
    // Each case must be refused: no partial item may come back from data that ends early, or that
    // claims more than it holds.
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_FALSE(SmpCbor::Decode(cases[i].data(), cases[i].size())) << "case " << i;
    }
    // Nesting beyond the limit, definite and indefinite.
    Bytes deep(SmpCbor::kMaxDepth + 2, 0x81);
    deep.push_back(0x00);
    EXPECT_FALSE(SmpCbor::Decode(deep.data(), deep.size()));
    Bytes shallow(SmpCbor::kMaxDepth, 0x9F);
    shallow.push_back(0x00);
    shallow.insert(shallow.end(), SmpCbor::kMaxDepth, 0xFF);
    EXPECT_TRUE(SmpCbor::Decode(shallow.data(), shallow.size()));
    // More items than the limit.
    Bytes many = {0x9A, 0x00, 0x01, 0x00, 0x00};
    many.insert(many.end(), 0x10000, 0x00);
    EXPECT_FALSE(SmpCbor::Decode(many.data(), many.size()));
}

TEST(SimSmpCbor, DecodesWhateverItIsGivenSafely) {
    // The fixed seed 7 makes every run draw the same 20000 inputs of 0 to 39 bytes, so a failure
    // can be reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
        Bytes data(random() % 40);
        for (uint8_t& b : data) {
            // Mostly heads, so that containers and strings are common.
            b = static_cast<uint8_t>(random() % 3 == 0 ? random() : 0x80 + random() % 0x80);
        }
        // The result is ignored on purpose: only a crash or a sanitizer report fails this test.
        SmpCbor::Decode(data.data(), data.size());
    }
}

TEST(SimSmpCbor, WriterUsesShortestForms) {
    SmpCbor::Writer out;
    // Map(2) writes only the head 0xA2. The writer does not check what follows, as the eight items
    // after it show.
    out.Map(2);
    // 23 still fits in the head (0x17), while 24 needs one extra byte (0x18 0x18). 0x1234 takes
    // 0x19 with two bytes and 0x12345678 takes 0x1A with four. 2^32 needs 0x1B with eight bytes:
    // 0,0,0,1,0,0,0,0.
    out.Unsigned(23);
    out.Unsigned(24);
    out.Unsigned(0x1234);
    out.Unsigned(0x12345678);
    out.Unsigned(uint64_t{1} << 32);
    // "ok" becomes 0x62 'o' 'k', the two bytes become 0x42 9 8, and false becomes 0xF4.
    out.Text("ok");
    const uint8_t two[] = {9, 8};
    out.ByteString(two, 2);
    out.Bool(false);
    EXPECT_EQ(out.Data(), (Bytes{0xA2, 0x17, 0x18, 0x18, 0x19, 0x12, 0x34, 0x1A, 0x12, 0x34,
                                 0x56, 0x78, 0x1B, 0,    0,    0,    1,    0,    0,    0,
                                 0,    0x62, 'o',  'k',  0x42, 9,    8,    0xF4}));
}

TEST(SimSmpFrame, RequestsAreGatheredFromAnyWrites) {
    const Bytes one = Frame(kSmpWrite, 0, 0, {0xA1, 0x61, 'd', 0x61, 'x'});
    const Bytes two = Frame(kSmpRead, 1, 0, {0xA0});
    SmpRequestAssembler assembler;
    size_t requests = 0;
    // Fed one byte at a time, the assembler must keep partial headers and payloads between calls
    // and release the request exactly once.
    for (uint8_t b : one) {
        requests += assembler.Add({b}).size();
    }
    EXPECT_EQ(requests, 1u);
    Bytes both = one;
    both.insert(both.end(), two.begin(), two.end());
    // Two frames in one write come out as two requests, in order.
    const auto gathered = assembler.Add(both);
    ASSERT_EQ(gathered.size(), 2u);
    EXPECT_EQ(gathered[1].header.group, 1);
    EXPECT_EQ(gathered[1].header.sequence, 7);
    EXPECT_EQ(gathered[1].payload, (Bytes{0xA0}));
    // A frame longer than the server's buffer is dropped with what was
    // buffered; the next one is taken again.
    EXPECT_TRUE(assembler.Add({0x02, 0x00, 0xFF, 0xFF, 0, 0, 0, 0}).empty());
    EXPECT_EQ(assembler.Buffered(), 0u);
    EXPECT_EQ(assembler.Add(two).size(), 1u);
}

class SimImageSlots : public ::testing::Test {
protected:
    // Every test starts with slot 0 holding a "1.0.0" image that is active and confirmed, and with
    // slot 1 empty.
    SimImageSlots() : slots_(*MakeImage("1.0.0", 4096, 1)) {}

    // Uploads `image` in chunks of 200 bytes; returns the last rc.
    int32_t Upload(const Bytes& image, uint64_t slotSize = 1 << 20) {
        uint64_t offset = 0;
        while (offset < image.size()) {
            ImageSlots::UploadChunk chunk;
            chunk.offset = offset;
            const size_t length = std::min<size_t>(200, image.size() - offset);
            chunk.data = Bytes(image.begin() + offset, image.begin() + offset + length);
            // Only the first chunk carries the total length and a 32-byte sha; later chunks send
            // offset and data alone.
            if (offset == 0) {
                chunk.length = image.size();
                chunk.sha = Bytes(32, 0);
            }
            uint64_t next = 0;
            const int32_t rc = slots_.Upload(chunk, slotSize, next);
            if (rc != kImageOk) {
                return rc;
            }
            offset = next;
        }
        return kImageOk;
    }

    // Builds a string such as "2.0.7 active confirmed", with the flags in a fixed order. An index
    // past the last slot gives "none".
    std::string Flags(size_t index) {
        const auto states = slots_.States();
        if (index >= states.size()) {
            return "none";
        }
        const auto& s = states[index];
        return s.image->version + (s.active ? " active" : "") + (s.confirmed ? " confirmed" : "") +
               (s.pending ? " pending" : "") + (s.permanent ? " permanent" : "");
    }

    Bytes HashOf(size_t index) {
        // at() throws when the slot does not exist, so a missing slot ends the test instead of
        // reading past the list.
        const auto& hash = slots_.States().at(index).image->hash;
        return Bytes(hash.begin(), hash.end());
    }

    ImageSlots slots_;
};

TEST_F(SimImageSlots, UploadTestBootConfirm) {
    const Bytes image = QeltTest::FirmwareImage(1000, 2, 0, 7);
    EXPECT_EQ(Flags(0), "1.0.0 active confirmed");
    ASSERT_EQ(Upload(image), kImageOk);
    EXPECT_EQ(Flags(1), "2.0.7");
    // The stored hash is the SHA-256 of the whole uploaded image, not the sha the upload
    // announced.
    const auto sha = Sha256(image);
    EXPECT_EQ(HashOf(1), Bytes(sha.begin(), sha.end()));

    // An unknown 32-byte hash gives NoEntry. The running image's hash and a 20-byte hash are both
    // refused as Invalid instead.
    EXPECT_EQ(slots_.Test(Bytes(32, 0x99)), kImageNoEntry);
    EXPECT_EQ(slots_.Test(HashOf(0)), kImageInvalid) << "the running image";
    EXPECT_EQ(slots_.Test(Bytes(20, 0)), kImageInvalid);
    EXPECT_EQ(slots_.Test(HashOf(1)), kImageOk);
    EXPECT_EQ(Flags(1), "2.0.7 pending");
    // A pending image cannot be erased, and with slot 1 taken a second upload finds no free slot.
    EXPECT_EQ(slots_.Erase(1), kImageInvalid) << "pending";
    EXPECT_EQ(Upload(image), kImageNoFreeSlot);

    // Boot swaps the pending image into slot 0 as active but unconfirmed. The old image keeps its
    // confirmed flag in slot 1 as the image to fall back to.
    slots_.Boot();
    EXPECT_EQ(Flags(0), "2.0.7 active");
    EXPECT_EQ(Flags(1), "1.0.0 confirmed");
    EXPECT_EQ(slots_.Erase(1), kImageInvalid) << "the image to fall back to";
    // Without a hash, Confirm acts on the running image, and the fallback image loses its
    // confirmed flag, which makes it erasable.
    EXPECT_EQ(slots_.Confirm(std::nullopt), kImageOk);
    EXPECT_EQ(Flags(0), "2.0.7 active confirmed");
    EXPECT_EQ(Flags(1), "1.0.0");
    slots_.Boot();
    EXPECT_EQ(Flags(0), "2.0.7 active confirmed") << "nothing pending: no swap";
    // The running slot 0 can never be erased. Slot 1 can, once it is neither pending nor the
    // fallback.
    EXPECT_EQ(slots_.Erase(0), kImageInvalid);
    EXPECT_EQ(slots_.Erase(1), kImageOk);
    EXPECT_EQ(Flags(1), "none");
}

TEST_F(SimImageSlots, AnUnconfirmedImageIsRevertedAndPermanentOnesStay) {
    ASSERT_EQ(Upload(QeltTest::FirmwareImage(600, 3, 1, 0)), kImageOk);
    ASSERT_EQ(slots_.Test(HashOf(1)), kImageOk);
    // The first Boot runs 3.1.0 without confirming it. The second Boot reverts to the confirmed
    // 1.0.0 and leaves 3.1.0 in slot 1 with no flags.
    slots_.Boot();
    EXPECT_EQ(Flags(0), "3.1.0 active");
    slots_.Boot();
    EXPECT_EQ(Flags(0), "1.0.0 active confirmed");
    EXPECT_EQ(Flags(1), "3.1.0");

    // Confirming the hash of a non-running image marks it both pending and permanent, and the next
    // Boot runs it already confirmed.
    ASSERT_EQ(slots_.Confirm(HashOf(1)), kImageOk);
    EXPECT_EQ(Flags(1), "3.1.0 pending permanent");
    slots_.Boot();
    EXPECT_EQ(Flags(0), "3.1.0 active confirmed");
    EXPECT_EQ(slots_.Confirm(Bytes(32, 1)), kImageNoEntry);
}

TEST_F(SimImageSlots, UploadsAreCheckedAndSteered) {
    const Bytes image = QeltTest::FirmwareImage(1000, 2, 0, 0);
    // A slot of 999 bytes is one byte short of the 1000-byte image. Below that, 300 bytes of 0x11
    // and a 20-byte prefix both fail the image format check.
    EXPECT_EQ(Upload(image, 999), kImageNoSpace);
    EXPECT_EQ(Upload(Bytes(300, 0x11)), kImageBadFormat);
    EXPECT_EQ(Upload(Bytes(image.begin(), image.begin() + 20)), kImageBadFormat);

    uint64_t next = 0;
    ImageSlots::UploadChunk first;
    first.offset = 0;
    first.data = Bytes(image.begin(), image.begin() + 100);
    // The first chunk must announce the total length.
    EXPECT_EQ(slots_.Upload(first, 1 << 20, next), kImageInvalid) << "no length";
    first.length = image.size();
    first.sha = Bytes(32, 5);
    ASSERT_EQ(slots_.Upload(first, 1 << 20, next), kImageOk);
    // next is offset plus data length: 0 + 100.
    EXPECT_EQ(next, 100u);
    // Not where the device stands: dropped, and told where to go on.
    ImageSlots::UploadChunk elsewhere;
    elsewhere.offset = 300;
    elsewhere.data = Bytes(50, 0);
    // A chunk at the wrong offset is not an error. It is ignored, and next repeats 100 so the
    // client resumes from there.
    ASSERT_EQ(slots_.Upload(elsewhere, 1 << 20, next), kImageOk);
    EXPECT_EQ(next, 100u);
    // More than the announced size.
    ImageSlots::UploadChunk overrun;
    overrun.offset = 100;
    overrun.data = Bytes(901, 0);
    // 100 + 901 = 1001 bytes, one past the 1000 announced, so the chunk is refused.
    EXPECT_EQ(slots_.Upload(overrun, 1 << 20, next), kImageInvalid);
    // The same image hash at offset 0 resumes where the upload stands.
    ASSERT_EQ(slots_.Upload(first, 1 << 20, next), kImageOk);
    EXPECT_EQ(next, 100u);
    // Another hash starts over.
    first.sha = Bytes(32, 6);
    // A different sha restarts the upload from 0 and writes these 100 bytes again, so next is
    // again 100.
    ASSERT_EQ(slots_.Upload(first, 1 << 20, next), kImageOk);
    EXPECT_EQ(next, 100u);
    EXPECT_EQ(slots_.UploadOffset(), 100u);
    // A boot forgets the upload; slot 1 stays empty.
    slots_.Boot();
    EXPECT_EQ(slots_.UploadOffset(), 0u);
    EXPECT_EQ(Flags(1), "none");
    ImageSlots::UploadChunk missingOffset;
    // A chunk with none of its fields set is refused.
    EXPECT_EQ(slots_.Upload(missingOffset, 1 << 20, next), kImageInvalid);
}

TEST(SimImageVersion, ParsesAndFormats) {
    EXPECT_TRUE(ParseImageVersion("1.2.3"));
    // This is the largest version accepted: one byte each for major and minor, 16 bits for the
    // revision, 32 bits for the build. 256 and 65536 fail for going one past.
    EXPECT_TRUE(ParseImageVersion("255.255.65535.4294967295"));
    for (const char* bad : {"", "1", "1.2", "1.2.3.4.5", "256.0.0", "1.2.65536", "a.b.c", "1..3",
                            "1.2.-3", "1.2.3."}) {
        EXPECT_FALSE(ParseImageVersion(bad)) << bad;
    }
    EXPECT_EQ(MakeImage("1.2.3.4", 100, 1)->version, "1.2.3.4");
    EXPECT_EQ(MakeImage("1.2.3.0", 100, 1)->version, "1.2.3");
    // A size below the header still yields an image of exactly kImageHeaderSize bytes.
    EXPECT_EQ(MakeImage("9.8.7", 10, 1)->data.size(), kImageHeaderSize);
}

}  // namespace
}  // namespace QeltSim
