// Firmware image management end to end against the simulator's management
// server: a whole update (list, upload, test, reset, the amplifier comes back
// on its own running the new image unconfirmed, confirm), the SMP exchange
// itself (a response split over notifications, answers that never come or
// come cut short), every command's failure messages from scripted faults,
// and an amplifier without the SMP characteristic.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DeviceTestSupport.h"
#include "FirmwareImage.h"
#include "Simulator.h"
#include "api/HandleManager.h"
#include "qeltble.h"
#include "smp/SmpFrame.h"

using namespace QeltDeviceTest;
using QeltTest::Simulator;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Appended after the SMP return code in every upload failure message, so each expected upload
// message below ends with it.
constexpr const char* kUploadLegend =
    " (MCUboot: 1=EINVAL, 2=ENOENT, 5=EIO, 8=ENOMEM, 22=BAD_FORMAT, 28=ENOSPC)";
// The text of the runtime_error that SendSmpCommand throws at its deadline, and the last-error
// text after an upload or a reset that times out.
constexpr const char* kTimedOut = "SMP command timed out waiting for response";

// One-shot SHA-256 through OpenSSL's EVP_Digest, which writes 32 bytes and sets length; tests
// compare it with the hash that ListImages reports for a slot.
Bytes Sha256(const Bytes& data) {
    Bytes digest(32);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr),
              1);
    return digest;
}

// Connection states reported to the application, in order.
class States {
public:
    // Built on the heap and never deleted, like Streams in the streaming test, so a callback that
    // arrives as the process exits still finds the object.
    static States& Get() {
        static States* instance = new States;  // outlives late callbacks
        return *instance;
    }
    // The handle is ignored: reports from every device that registers this callback go into one
    // list. The lock is needed because the library calls this from its own threads while the test
    // reads Seen.
    static void On(QELTBLE_HANDLE, uint32_t state) {
        std::lock_guard lock(Get().mutex_);
        Get().states_.push_back(state);
    }
    // Returns a copy taken under the lock, so callers compare it without holding the mutex.
    std::vector<uint32_t> Seen() {
        std::lock_guard lock(mutex_);
        return states_;
    }

private:
    std::mutex mutex_;
    std::vector<uint32_t> states_;
};

// A copy of one QELTBLE_IMAGE_INFORMATION record, with the 32-byte hash kept as a vector so it
// compares with Sha256 results.
struct Image {
    uint8_t slot;
    uint8_t flags;
    std::string version;
    Bytes hash;
};

// count goes in as the capacity of records (four) and comes back as the number filled; only that
// many records are copied.
std::vector<Image> List(QELTBLE_HANDLE handle) {
    QELTBLE_IMAGE_INFORMATION records[4];
    uint32_t count = 4;
    EXPECT_EQ(QELTBLE_ListImages(handle, records, &count), 0) << LastError();
    std::vector<Image> images;
    for (uint32_t i = 0; i < count; ++i) {
        images.push_back({records[i].slot, records[i].flags, records[i].version,
                          Bytes(records[i].hash, records[i].hash + 32)});
    }
    return images;
}

// A failed open is recorded with EXPECT, not ASSERT, so the test goes on with the handle still 0.
QELTBLE_HANDLE Open(const std::string& serial) {
    QELTBLE_HANDLE handle = 0;
    EXPECT_EQ(QELTBLE_OpenDevice(serial.c_str(), &handle), 0) << LastError();
    return handle;
}

// Every serial becomes a legacy amplifier, and the shared settings are repeated after each one, as
// AmplifierOptions does in the support header; SimOptions then adds the short simulator delays in
// front.
std::vector<std::string> AmplifiersWith(const std::vector<std::string>& serials,
                                        const std::vector<std::string>& settings = {}) {
    std::vector<std::string> options;
    for (const std::string& serial : serials) {
        // The shortest connection interval, as a firmware update would ask
        // for: every exchange switches the notifications on and off, two
        // CCCD writes of a round trip each.
        options.insert(options.end(),
                       {"--amplifier", serial + ":legacy", "--set", "connection-interval-ms=7.5"});
        for (const std::string& setting : settings) {
            options.insert(options.end(), {"--set", setting});
        }
    }
    return SimOptions(options);
}

// Offsets reported by RecordProgress in call order; each test that checks it clears it first.
std::vector<uint32_t> g_progress;

// Progress callback matching QELTBLE_UploadImage's signature; the user pointer is unused, and a
// zero total is recorded as a failure.
void RecordProgress(QELTBLE_HANDLE, uint32_t offset, uint32_t total, void*) {
    EXPECT_GT(total, 0u);
    g_progress.push_back(offset);
}

}  // namespace

// The whole update cycle, in the order an update needs: list, upload, test, reset, wait for the
// reconnection, confirm, erase.
TEST(Images, FirmwareUpdateCycle) {
    UseShortTimings();
    const std::string serial = kLegacySerial;
    // The 300 ms boot delay makes the reboot after the reset take a while, so the device must wait
    // and reconnect on its own.
    Simulator sim(AmplifiersWith({serial}, {"boot-delay-ms=300"}));
    const CloseAllAtEnd closeAll;
    const QELTBLE_HANDLE handle = Open(serial);
    // Registered before the reset so that both the loss and the return of the connection are
    // recorded.
    ASSERT_EQ(QELTBLE_RegisterConnectionStateCallback(handle, States::On), 0);

    // A fresh amplifier has one image in slot 0, running and confirmed.
    const std::vector<Image> factory = List(handle);
    ASSERT_EQ(factory.size(), 1u);
    EXPECT_EQ(factory[0].slot, 0);
    EXPECT_EQ(factory[0].version, "2.4.1");
    EXPECT_EQ(factory[0].flags, QELTBLE_IMAGE_FLAG_ACTIVE | QELTBLE_IMAGE_FLAG_CONFIRMED);

    // A 100 KiB image; the listing after the upload reports it as version 2.5.0.
    const Bytes image = QeltTest::FirmwareImage(100 * 1024, 2, 5, 0);
    const Bytes hash = Sha256(image);
    g_progress.clear();
    ASSERT_EQ(QELTBLE_UploadImage(handle, image.data(), static_cast<uint32_t>(image.size()),
                                  nullptr, RecordProgress, nullptr),
              0)
        << LastError();
    // 156 bytes, then 216 at a time.
    ASSERT_EQ(g_progress.size(), 1 + (image.size() - 156 + 215) / 216);
    // For 102400 bytes the count asserted above is 1 + (102244 + 215) / 216 = 1 + 474 = 475
    // reports, starting at 156 and ending at the full size.
    EXPECT_EQ(g_progress.front(), 156u);
    EXPECT_EQ(g_progress.back(), image.size());
    EXPECT_TRUE(std::is_sorted(g_progress.begin(), g_progress.end()));

    // The upload lands in slot 1 with no flag set: not active, not pending, not confirmed.
    std::vector<Image> images = List(handle);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[1].slot, 1);
    EXPECT_EQ(images[1].version, "2.5.0");
    EXPECT_EQ(images[1].hash, hash);
    EXPECT_EQ(images[1].flags, 0);

    // TestImage picks the image by its hash and marks it pending for the next boot.
    ASSERT_EQ(QELTBLE_TestImage(handle, hash.data()), 0) << LastError();
    EXPECT_EQ(List(handle).at(1).flags, QELTBLE_IMAGE_FLAG_PENDING);

    // WaitFor allows its default 10 s; comparing the whole list means no extra disconnection or
    // reconnection may appear.
    ASSERT_EQ(QELTBLE_ResetDevice(handle), 0) << LastError();
    // The amplifier restarts and the device reconnects on its own.
    ASSERT_TRUE(WaitFor([] {
        return States::Get().Seen() ==
               std::vector<uint32_t>{QELTBLE_STATE_DISCONNECTED, QELTBLE_STATE_CONNECTED};
    })) << "states seen: "
        << States::Get().Seen().size();

    // After the reboot the slots have swapped: slot 0 runs the new image, slot 1 keeps the factory
    // one.
    images = List(handle);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].slot, 0);
    EXPECT_EQ(images[0].version, "2.5.0");
    EXPECT_EQ(images[0].hash, hash);
    EXPECT_EQ(images[0].flags, QELTBLE_IMAGE_FLAG_ACTIVE) << "running, not confirmed";
    EXPECT_EQ(images[1].version, "2.4.1");
    EXPECT_EQ(images[1].hash, factory[0].hash);
    EXPECT_EQ(images[1].flags, QELTBLE_IMAGE_FLAG_CONFIRMED) << "the image to fall back to";

    // Confirming makes the running image the one to keep; the old image loses its confirmed flag.
    ASSERT_EQ(QELTBLE_ConfirmImage(handle), 0) << LastError();
    images = List(handle);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].flags, QELTBLE_IMAGE_FLAG_ACTIVE | QELTBLE_IMAGE_FLAG_CONFIRMED);
    EXPECT_EQ(images[1].flags, 0);

    // The old image can go now.
    EXPECT_EQ(QELTBLE_EraseImage(handle), 0) << LastError();
    // After the erase only the running image is listed.
    EXPECT_EQ(List(handle).size(), 1u);
    // size goes in as the buffer's capacity; a working echo shows SMP still answers after the
    // erase.
    char echo[16];
    uint32_t size = sizeof echo;
    EXPECT_EQ(QELTBLE_Echo(handle, "still here", echo, &size), 0) << LastError();
    EXPECT_STREQ(echo, "still here");
    // Exactly one reset command reached the management server.
    EXPECT_EQ(sim.Counters()["smp-resets:" + serial], 1u);
}

TEST(Images, ExchangeReassemblesAndTimesOut) {
    UseShortTimings();
    const std::string serial = kLegacySerial;
    Simulator sim(AmplifiersWith({serial}));
    const CloseAllAtEnd closeAll;
    const QELTBLE_HANDLE handle = Open(serial);
    // The device object is fetched directly so that raw frames can be sent; SendSmpCommand returns
    // the whole response, header included, and throws at its deadline.
    Qelt::BLE::IDevice* device =
        Qelt::BLE::HandleManager::GetInstance().GetDeviceFromHandle(handle);

    // Two images listed take more than one notification of 244 bytes.
    const Bytes image = QeltTest::FirmwareImage(1000, 3, 0, 1);
    // A second image in slot 1 makes the listing long enough to need several notifications.
    ASSERT_EQ(QELTBLE_UploadImage(handle, image.data(), 1000, nullptr, nullptr, nullptr), 0)
        << LastError();
    // The 9 passed here is the sequence number that must come back at byte 6 of the response.
    const Bytes list = Qelt::BLE::BuildSmpFrame(0, 1, 9, 0, {0xA0});
    const Bytes response = device->SendSmpCommand(list.data(), list.size(), 2000);
    EXPECT_GT(response.size(), 244u);
    // The full length is the 8-byte header plus the big-endian length in bytes 2 and 3; a length
    // field of 1 and 44 (300) means 308 bytes.
    EXPECT_EQ(response.size(), 8u + ((response[2] << 8) | response[3]));
    EXPECT_EQ(response[6], 9) << "the sequence number comes back";

    // No answer, or only part of one: the exchange ends at its deadline.
    const Bytes echo = Qelt::BLE::BuildSmpFrame(2, 0, 1, 0, {0xA1, 0x61, 'd', 0x61, 'x'});
    // Three faults, each injected before one exchange: no answer at all, an answer cut to 3 bytes,
    // and one cut to 10 bytes.
    for (const Simulator::Config& fault :
         {Simulator::Config{{"action", "silent"}},
          Simulator::Config{{"action", "cut"}, {"length", "3"}},
          Simulator::Config{{"action", "cut"}, {"length", "10"}}}) {
        // Labels the trace, for example "cut10" or "silent".
        SCOPED_TRACE(fault.at("action") + (fault.count("length") ? fault.at("length") : ""));
        sim.SmpFault(serial, fault);
        // With a 300 ms deadline, the elapsed time checked below must reach it, so none of the
        // partial answers is taken as complete.
        const auto start = Clock::now();
        try {
            device->SendSmpCommand(echo.data(), echo.size(), 300);
            // ADD_FAILURE instead of an assertion, so that the remaining faults still run.
            ADD_FAILURE() << "no complete answer, yet the exchange succeeded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kTimedOut);
        }
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    }
    // A part that arrived for an exchange that timed out is not taken for
    // the next answer.
    const Bytes answer = device->SendSmpCommand(echo.data(), echo.size(), 2000);
    // Compares the body after the 8-byte header with the expected echo answer, so pieces left over
    // from the cut answers are not mixed into it.
    EXPECT_EQ(Bytes(answer.begin() + 8, answer.end()), (Bytes{0xA1, 0x61, 'r', 0x61, 'x'}));
}

// Each case gets an amplifier of its own, so a fault injected for one command cannot reach the
// next case.
TEST(Images, FailuresOfEachCommand) {
    UseShortTimings();
    struct Case {
        const char* serial;
        // An empty config means no fault is injected.
        Simulator::Config fault;  // empty: none
        std::function<int32_t(QELTBLE_HANDLE)> run;
        int32_t code;
        std::string message;
    };
    // A 400-byte image; in failure messages the offset is 156/400 after the first chunk and 0/400
    // before it.
    const Bytes image = QeltTest::FirmwareImage(400, 1, 0, 0);
    const uint32_t imageSize = static_cast<uint32_t>(image.size());
    // A hash that no slot holds, so TestImage fails with no fault injected.
    const Bytes unknownHash(32, 0x42);
    auto echo = [](QELTBLE_HANDLE h) {
        char text[16];
        uint32_t size = sizeof text;
        return QELTBLE_Echo(h, "hello", text, &size);
    };
    // Room for two records, enough for a listing that succeeds.
    auto list = [](QELTBLE_HANDLE h) {
        QELTBLE_IMAGE_INFORMATION images[2];
        uint32_t count = 2;
        return QELTBLE_ListImages(h, images, &count);
    };
    // Captures image by reference; it outlives every call made through this lambda, including the
    // one after the loop.
    auto upload = [&image, imageSize](QELTBLE_HANDLE h) {
        return QELTBLE_UploadImage(h, image.data(), imageSize, nullptr, nullptr, nullptr);
    };
    // The upload gives up after 16 exchanges in a row without the offset moving, and says so at
    // the offset where it stopped.
    const std::string stalled = "the device did not advance the offset in 16 consecutive exchanges";
    const std::vector<Case> cases = {
        {"AB-0009.00.01",
         {{"action", "truncate"}, {"length", "0"}, {"group", "0"}},
         echo,
         -1,
         "Invalid echo response format."},
        {"AB-0009.00.02",
         {{"action", "garbage"}, {"bytes", "0300000300000000a16178"}},
         echo,
         -1,
         "Echo response missing 'r' field."},
        {"AB-0009.00.03",
         {{"action", "garbage"}, {"bytes", "030000010000000082"}},
         echo,
         -1,
         "Invalid echo response format."},
        {"AB-0009.00.04",
         {{"action", "truncate"}, {"length", "0"}},
         list,
         -1,
         "Invalid image state response."},
        {"AB-0009.00.05",
         {{"action", "garbage"}, {"bytes", "01000002000100008000"}},
         list,
         -1,
         "Invalid CBOR: expected map."},
        {"AB-0009.00.06",
         {{"action", "rc"}, {"rc", "5"}},
         [](QELTBLE_HANDLE h) { return QELTBLE_EraseImage(h); },
         -1,
         "Erase image failed."},
        {"AB-0009.00.07",
         {{"action", "truncate"}, {"length", "0"}},
         [](QELTBLE_HANDLE h) { return QELTBLE_EraseImage(h); },
         -1,
         "Erase image failed."},
        {"AB-0009.00.08",
         {},
         [&unknownHash](QELTBLE_HANDLE h) { return QELTBLE_TestImage(h, unknownHash.data()); },
         -1,
         "Test image failed."},
        {"AB-0009.00.09",
         {{"action", "rc"}, {"rc", "1"}},
         [](QELTBLE_HANDLE h) { return QELTBLE_ConfirmImage(h); },
         -1,
         "Confirm image failed."},
        {"AB-0009.00.10",
         {{"action", "rc"}, {"rc", "8"}, {"chunk", "1"}},
         upload,
         -1,
         "Upload failed at offset 156/400: SMP rc=8" + std::string(kUploadLegend)},
        {"AB-0009.00.11",
         {{"action", "stall"}, {"chunk", "1"}, {"count", "0"}},
         upload,
         -1,
         "Upload stalled at offset 156/400: " + stalled},
        {"AB-0009.00.12",
         {{"action", "stall"}, {"count", "0"}},
         upload,
         -1,
         "Upload stalled at offset 0/400: " + stalled},
        // The device sends the upload back one chunk: it still ends.
        {"AB-0009.00.13",
         {{"action", "offset"}, {"offset", "156"}, {"chunk", "2"}},
         [](QELTBLE_HANDLE h) {
             // The device sends the offset back to 156 at the third chunk: progress goes 156, 372
             // (156 + 216), back to 156, then on to 372, 588, 804 and 1000 (804 + 196).
             const Bytes longer = QeltTest::FirmwareImage(1000, 1, 0, 0);
             g_progress.clear();
             const int32_t result =
                 QELTBLE_UploadImage(h, longer.data(), 1000, nullptr, RecordProgress, nullptr);
             EXPECT_EQ(g_progress, (std::vector<uint32_t>{156, 372, 156, 372, 588, 804, 1000}));
             const std::vector<Image> images = List(h);
             EXPECT_EQ(images.size(), 2u);
             // Despite the repeated chunk, slot 1 holds exactly the uploaded bytes.
             EXPECT_EQ(images.back().hash, Sha256(longer));
             return result;
         },
         0,
         ""},
        // At the MTU of 247 a write command carries 244 bytes: an echo frame
        // of 13 + 231 bytes is the longest that goes.
        {"AB-0009.00.16",
         {},
         [](QELTBLE_HANDLE h) {
             // With the 13-byte frame this makes 244 bytes, the most a write command carries at an
             // MTU of 247.
             const std::string message(231, 'm');
             char text[256];
             uint32_t size = sizeof text;
             const int32_t result = QELTBLE_Echo(h, message.c_str(), text, &size);
             // text decays to a char pointer and compares as a string against message.
             EXPECT_EQ(text, message);
             return result;
         },
         0,
         ""},
        {"AB-0009.00.17",
         {},
         [](QELTBLE_HANDLE h) {
             // One byte more, 245 in all, no longer fits one write, and the write fails with code
             // 3.
             const std::string message(232, 'm');
             char text[256];
             uint32_t size = sizeof text;
             return QELTBLE_Echo(h, message.c_str(), text, &size);
         },
         3,
         "Failed to write characteristic value: Failed to initiate write"},
        // An offset beyond the size ends the upload as if it were complete.
        {"AB-0009.00.15", {{"action", "offset"}, {"offset", "5000"}}, upload, 0, ""},
        {"AB-0009.00.14",
         {},
         [](QELTBLE_HANDLE h) {
             // Bytes that do not form an image; the device refuses them at the first chunk with rc
             // 22.
             const Bytes notAnImage(300, 0x11);
             return QELTBLE_UploadImage(h, notAnImage.data(), 300, nullptr, nullptr, nullptr);
         },
         -1,
         "Upload failed at offset 0/300: SMP rc=22" + std::string(kUploadLegend)},
    };
    // One serial per case plus a spare for the slot-size check after the loop.
    std::vector<std::string> serials;
    for (const Case& c : cases) {
        serials.push_back(c.serial);
    }
    serials.push_back("AB-0009.00.99");
    // One simulator holds every amplifier at once.
    Simulator sim(AmplifiersWith(serials));
    const CloseAllAtEnd closeAll;
    // Cases run in the listed order, each on a newly opened handle.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.serial) + ": " + c.message);
        const QELTBLE_HANDLE handle = Open(c.serial);
        // The fault is set after the open, just before the command under test.
        if (!c.fault.empty()) {
            sim.SmpFault(c.serial, c.fault);
        }
        EXPECT_EQ(c.run(handle), c.code);
        // Only failures are checked for their message; a success defines none.
        if (c.code != 0) {
            EXPECT_EQ(LastError(), c.message);
        }
    }
    // An image larger than the slot is refused at its first chunk.
    sim.ConfigureAmplifier("AB-0009.00.99", {{"image-slot-size", "256"}});
    const QELTBLE_HANDLE handle = Open("AB-0009.00.99");
    EXPECT_EQ(upload(handle), -1);
    EXPECT_EQ(LastError(), "Upload failed at offset 0/400: SMP rc=28" + std::string(kUploadLegend));
}

// The library marks every upload with the same (all zero) image hash, so an
// amplifier that resumes an upload cut short takes a new upload for the old
// one; erasing slot 1 ends the old upload.
TEST(Images, AfterAFailedUploadEraseBeforeUploadingAnotherImage) {
    // The image-hash rule in the comment above is shown in two rounds: a failed upload followed
    // straight away by another, then the same with an erase in between.
    UseShortTimings();
    const std::string serial = kLegacySerial;
    Simulator sim(AmplifiersWith({serial}));
    const CloseAllAtEnd closeAll;
    const QELTBLE_HANDLE handle = Open(serial);
    // Two different images of the same size.
    const Bytes first = QeltTest::FirmwareImage(2000, 1, 1, 0, 1);
    const Bytes second = QeltTest::FirmwareImage(2000, 2, 2, 0, 2);
    auto upload = [handle](const Bytes& image) {
        return QELTBLE_UploadImage(handle, image.data(), static_cast<uint32_t>(image.size()),
                                   nullptr, nullptr, nullptr);
    };

    // The injected rc 5 at chunk 3 makes the first upload fail partway.
    sim.SmpFault(serial, {{"action", "rc"}, {"rc", "5"}, {"chunk", "3"}});
    EXPECT_EQ(upload(first), -1);
    // Resumed where the first stopped: slot 1 holds a mix of both.
    EXPECT_EQ(upload(second), 0);
    // The listed hash matches neither image, so slot 1 is a mix of both.
    std::vector<Image> images = List(handle);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_NE(images[1].hash, Sha256(second));
    EXPECT_NE(images[1].hash, Sha256(first));

    // The same failure again, but this time the erase discards the partial upload before the next
    // one.
    sim.SmpFault(serial, {{"action", "rc"}, {"rc", "5"}, {"chunk", "3"}});
    EXPECT_EQ(upload(first), -1);
    EXPECT_EQ(QELTBLE_EraseImage(handle), 0) << LastError();
    EXPECT_EQ(upload(second), 0);
    images = List(handle);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[1].hash, Sha256(second));
}

namespace {

// -99 means no callback has started the echo, -98 that one has claimed it, any other value is the
// echo's result code.
std::atomic<int> g_callbackEcho{-99};
std::mutex g_callbackErrorMutex;
std::string g_callbackError;

// Runs on the device's worker thread for every frame; the compare-exchange lets only the first
// call make the echo, and later frames return at once.
void EchoFromCallback(QELTBLE_HANDLE handle, const float*, uint32_t) {
    int expected = -99;
    if (!g_callbackEcho.compare_exchange_strong(expected, -98)) {
        return;
    }
    char text[8];
    uint32_t size = sizeof text;
    const int code = QELTBLE_Echo(handle, "x", text, &size);
    {
        std::lock_guard lock(g_callbackErrorMutex);
        // Read straight after the echo, before this thread calls anything else in the library.
        g_callbackError = QELTBLE_GetLastErrorText();
    }
    // The code is stored after the text, so once the test sees a code of at least 0 the text is
    // already in place; the wait therefore needs the failure code to be non-negative.
    g_callbackEcho = code;
}

}  // namespace

// Exchanges of several threads take turns, each getting its own answer; one
// tried from the device's own bus worker fails instead of waiting for itself.
TEST(Images, ExchangesOfSeveralThreadsTakeTurns) {
    // Three threads make 20 echoes each on one handle, each with a message of its own.
    UseShortTimings();
    const std::string serial = kLegacySerial;
    Simulator sim(AmplifiersWith({serial}));
    const CloseAllAtEnd closeAll;
    const QELTBLE_HANDLE handle = Open(serial);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([handle, t, &mismatches] {
            for (int i = 0; i < 20; ++i) {
                const std::string message =
                    "thread " + std::to_string(t) + " #" + std::to_string(i);
                // The longest message, "thread 2 #19", has 12 characters and fits.
                char text[32];
                uint32_t size = sizeof text;
                // A failed call and a wrong answer both count as a mismatch.
                if (QELTBLE_Echo(handle, message.c_str(), text, &size) != 0 || message != text) {
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);

    // Registering the data callback starts the stream; the first frame runs the echo on the worker
    // thread.
    ASSERT_EQ(QELTBLE_RegisterDataAvailableCallback(handle, &EchoFromCallback), 0);
    ASSERT_TRUE(WaitFor([] { return g_callbackEcho >= 0; }));
    EXPECT_EQ(g_callbackEcho.load(), QELTBLE_ERROR_COMMUNICATION);
    // The lock guards the text written by the callback.
    std::lock_guard lock(g_callbackErrorMutex);
    EXPECT_THAT(g_callbackError, testing::HasSubstr("from its own worker thread"));
}

// At the smallest ATT MTU (23) a notification carries 20 bytes and so does a
// write command: answers arrive in many pieces and are put together, but an
// upload chunk does not fit one write and BlueZ refuses it.
TEST(Images, AtTheSmallestMtu) {
    UseShortTimings();
    const std::string serial = kLegacySerial;
    // Samples of one channel and the counter, so that they fit a notification.
    Simulator sim(AmplifiersWith({serial}, {"mtu=23", "channels=2", "frames-per-notification=1"}));
    const CloseAllAtEnd closeAll;
    const QELTBLE_HANDLE handle = Open(serial);
    // Even the listing of one image needs several notifications at this MTU.
    const std::vector<Image> images = List(handle);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].version, "2.4.1");
    char text[16];
    uint32_t size = sizeof text;
    EXPECT_EQ(QELTBLE_Echo(handle, "short", text, &size), 0) << LastError();
    EXPECT_STREQ(text, "short");
    const Bytes image = QeltTest::FirmwareImage(400, 1, 0, 0);
    // The first chunk does not fit a 20-byte write, so BlueZ refuses it and the upload fails with
    // a communication error.
    EXPECT_EQ(QELTBLE_UploadImage(handle, image.data(), 400, nullptr, nullptr, nullptr),
              QELTBLE_ERROR_COMMUNICATION);
    EXPECT_EQ(LastError(), "Failed to write characteristic value: Failed to initiate write");
}

TEST(Images, AnUploadWhoseAnswerNeverComesTimesOut) {
    UseShortTimings();
    const std::string serial = kLegacySerial;
    Simulator sim(AmplifiersWith({serial}));
    const CloseAllAtEnd closeAll;
    const QELTBLE_HANDLE handle = Open(serial);
    // Only the first chunk is answered; the next one gets no answer.
    sim.SmpFault(serial, {{"action", "silent"}, {"chunk", "1"}});
    const Bytes image = QeltTest::FirmwareImage(400, 1, 0, 0);
    g_progress.clear();
    const auto start = Clock::now();
    EXPECT_EQ(QELTBLE_UploadImage(handle, image.data(), 400, nullptr, RecordProgress, nullptr), -1);
    // At least 2000 ms: ShortTimings sets no SMP deadline, so the exchange waits its own limit.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(LastError(), kTimedOut);
    // Progress shows only the first chunk acknowledged.
    EXPECT_EQ(g_progress, std::vector<uint32_t>{156});
}

TEST(Images, AResetThatNeverAnswersTimesOutAndTheAmplifierComesBack) {
    UseShortTimings();
    const std::string serial = kLegacySerial;
    Simulator sim(AmplifiersWith({serial}, {"boot-delay-ms=200"}));
    const CloseAllAtEnd closeAll;
    const QELTBLE_HANDLE handle = Open(serial);
    ASSERT_EQ(QELTBLE_RegisterConnectionStateCallback(handle, States::On), 0);
    // The fault names a group and a command, so only the reset goes unanswered; the amplifier
    // still reboots.
    sim.SmpFault(serial, {{"action", "silent"}, {"group", "0"}, {"command", "5"}});
    const auto start = Clock::now();
    EXPECT_EQ(QELTBLE_ResetDevice(handle), -1);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(LastError(), kTimedOut);
    // The failed reset does not stop the device from noticing the reboot and reconnecting by
    // itself.
    ASSERT_TRUE(WaitFor([] {
        return States::Get().Seen() ==
               std::vector<uint32_t>{QELTBLE_STATE_DISCONNECTED, QELTBLE_STATE_CONNECTED};
    }));
    // The listing works again after the reconnection, showing the factory image alone.
    EXPECT_EQ(List(handle).size(), 1u);
}

TEST(Images, WithoutTheSmpCharacteristicNothingIsWritten) {
    UseShortTimings();
    const std::string serial = kLegacySerial;
    // The simulator leaves out the SMP characteristic, so every image command fails.
    Simulator sim(
        AmplifiersWith({serial}, {"missing-characteristics=da2e7828-fbce-4e01-ae9e-261174997c48"}));
    const CloseAllAtEnd closeAll;
    const QELTBLE_HANDLE handle = Open(serial);
    // Counts taken after the open, so only calls made by the commands below can change them.
    const uint64_t writes = sim.CallCount("WriteValue");
    const uint64_t subscriptions = sim.CallCount("StartNotify");
    const Bytes image = QeltTest::FirmwareImage(100, 1, 0, 0);
    const Bytes hash(32, 0);
    char text[8];
    uint32_t size = sizeof text;
    QELTBLE_IMAGE_INFORMATION images[1];
    uint32_t count = 1;
    // The seven calls run in order while the array is initialised; the last error checked
    // afterwards is therefore ConfirmImage's.
    const struct {
        const char* name;
        int32_t result;
    } calls[] = {
        {"Echo", QELTBLE_Echo(handle, "x", text, &size)},
        {"ResetDevice", QELTBLE_ResetDevice(handle)},
        {"ListImages", QELTBLE_ListImages(handle, images, &count)},
        {"EraseImage", QELTBLE_EraseImage(handle)},
        {"UploadImage", QELTBLE_UploadImage(handle, image.data(), 100, nullptr, nullptr, nullptr)},
        {"TestImage", QELTBLE_TestImage(handle, hash.data())},
        {"ConfirmImage", QELTBLE_ConfirmImage(handle)},
    };
    for (const auto& call : calls) {
        EXPECT_EQ(call.result, QELTBLE_ERROR_COMMUNICATION) << call.name;
    }
    EXPECT_EQ(LastError(), "Could not find characteristic 'DA2E7828-FBCE-4E01-AE9E-261174997C48'.");
    // The failed listing reports zero records.
    EXPECT_EQ(count, 0u);
    // No write and no subscription was attempted for any of the seven commands.
    EXPECT_EQ(sim.CallCount("WriteValue"), writes);
    EXPECT_EQ(sim.CallCount("StartNotify"), subscriptions);
}
