// qeltble fw against the simulator's firmware management server: echo, an
// upload with progress lines, the image list, a test boot confirmed once the
// new image runs, and the library's refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "ToolFixture.h"

using namespace QeltToolTest;
using ::testing::HasSubstr;

namespace {

// An image the amplifier accepts: MCUboot's header (magic, version 1.2.3 at
// byte 20) and `size` bytes in all.
void WriteImage(const std::string& path, std::size_t size) {
    std::string image(size, '\0');
    for (std::size_t i = 32; i < size; ++i) {
        image[i] = static_cast<char>(i * 7 + 3);
    }
    const unsigned char header[] = {0x3d, 0xb8, 0xf3, 0x96};
    std::copy(std::begin(header), std::end(header), image.begin());
    image[20] = 1;  // major
    image[21] = 2;  // minor
    image[22] = 3;  // revision, 16 bits little-endian
    std::ofstream(path, std::ios::binary) << image;
}

// The image's SHA-256 as 64 hex digits, which is how the amplifier lists it.
std::string Sha256(const std::string& path) {
    const ToolResult sum = [&] {
        QeltTest::ChildProcess child;
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        child.Start({"sha256sum", path}, out[1]);
        close(out[1]);
        ToolResult result;
        char buffer[256];
        for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) {
            result.out.append(buffer, static_cast<std::size_t>(got));
        }
        close(out[0]);
        child.Wait(10s);
        return result;
    }();
    return sum.out.substr(0, 64);
}

class FirmwareTest : public ToolSimTest {
protected:
    void SetUp() override {
        ToolSimTest::SetUp();
        const ToolResult echo = RunTool({"fw", kNusSerial, "echo", "hello amplifier"});
        EXPECT_EQ(echo.status, 0) << echo.err;
        EXPECT_EQ(echo.out, "hello amplifier\n");
        image_ = File("image.bin");
        WriteImage(image_, 3000);
        hash_ = Sha256(image_);
    }

    std::string image_;
    std::string hash_;
};

TEST_F(FirmwareTest, UploadShowsProgressLinesAndTheImageIsListed) {
    const ToolResult upload = RunTool({"fw", kNusSerial, "upload", image_});
    EXPECT_EQ(upload.status, 0) << upload.err;
    // Not on a terminal: a plain line at every tenth of the image.
    EXPECT_GE(MatchingLines(upload.out, std::regex(R"(upload: \d+% \(\d+ of 3000 bytes\))")), 8)
        << upload.out;
    EXPECT_THAT(upload.out, HasSubstr("upload: 100% (3000 of 3000 bytes)\nUploaded 3000 bytes\n"));

    const ToolResult list = RunTool({"fw", kNusSerial, "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_THAT(list.out, HasSubstr("Slot  Version           Flags                     Hash\n"));
    EXPECT_TRUE(std::regex_search(
        list.out, std::regex("\n   0  2\\.4\\.1 +active confirmed +[0-9a-f]{64}\n")))
        << list.out;
    EXPECT_THAT(list.out,
                HasSubstr("\n   1  1.2.3             -                         " + hash_ + "\n"));
}

TEST_F(FirmwareTest, UploadWithConfirmRunsAndConfirmsTheNewImage) {
    const ToolResult upload = RunTool({"fw", kNusSerial, "upload", image_, "--confirm"});
    EXPECT_EQ(upload.status, 0) << upload.err;
    EXPECT_THAT(upload.out, HasSubstr("Image " + hash_ + " will run on the next boot (test)\n"));
    EXPECT_THAT(upload.out, HasSubstr("Reset; waiting for the amplifier to restart ...\n"));
    EXPECT_THAT(upload.out, HasSubstr("The new image runs and is confirmed\n"));
    const ToolResult list = RunTool({"fw", kNusSerial, "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_THAT(list.out,
                HasSubstr("\n   0  1.2.3             active confirmed          " + hash_ + "\n"));
}

TEST_F(FirmwareTest, SingleActionsAndTheLibrarysRefusals) {
    EXPECT_EQ(RunTool({"fw", kNusSerial, "upload", image_, "--test"}).status, 0);
    const ToolResult list = RunTool({"fw", kNusSerial, "list"});
    EXPECT_THAT(list.out,
                HasSubstr("\n   1  1.2.3             pending                   " + hash_ + "\n"));
    // A pending image cannot be erased; an unknown hash cannot be tested.
    const ToolResult erase = RunTool({"fw", kNusSerial, "erase"});
    EXPECT_EQ(erase.status, 1);
    EXPECT_EQ(erase.err, "qeltble: erasing the image slot failed: Erase image failed.\n");
    const ToolResult test = RunTool({"fw", kNusSerial, "test", std::string(64, 'a')});
    EXPECT_EQ(test.status, 1);
    EXPECT_EQ(test.err, "qeltble: marking the image for a test boot failed: Test image failed.\n");
    const ToolResult confirm = RunTool({"fw", kNusSerial, "confirm"});
    EXPECT_EQ(confirm.status, 0) << confirm.err;
    EXPECT_EQ(confirm.out, "The running image is confirmed\n");
    const ToolResult reset = RunTool({"fw", kNusSerial, "reset"});
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(reset.out, "The amplifier is resetting\n");
}

}  // namespace
