// qeltble fw: firmware image management over the amplifier's SMP service:
// list the image slots, echo, upload an image (with a progress display),
// mark an image for a test boot, confirm the running image, erase, reset.
// Everything the command line says is checked, and an image file read,
// before the amplifier is opened.
#include <qeltble.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Commands.h"
#include "Device.h"
#include "Failure.h"
#include "Hex.h"
#include "Library.h"
#include "UploadProgress.h"

namespace QeltTool {

namespace {

// Size of an image hash in bytes; the test action takes it as 64 hex digits.
constexpr std::size_t kHashSize = 32;
// Capacity of the buffer ListImages hands the library; the list is trimmed to the count the
// library returns.
constexpr uint32_t kImageSlots = 8;
// Size of the buffer the echo answer is read into.
constexpr std::size_t kEchoCapacity = 256;
// How long an amplifier may take to go away after a reset, and to come back.
constexpr auto kRestartLimit = std::chrono::seconds(15);
// This limit starts once the restart has been seen, not at the reset.
constexpr auto kReturnLimit = std::chrono::seconds(60);

using Hash = std::array<uint8_t, kHashSize>;

// Everything parsed from the command line, so that Run opens the amplifier only after all of it
// has been checked; only the fields of the chosen action are filled.
struct Request {
    std::string action;
    std::string text;            // echo
    std::string imagePath;       // upload
    std::vector<uint8_t> image;  // upload
    bool test = false;           // upload --test
    bool confirm = false;        // upload --confirm
    Hash hash{};                 // test
};

std::vector<uint8_t> ReadImage(const std::string& path) {
    // Opened in binary mode so the image bytes are read unchanged.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Failure("cannot read image " + path + ": " + std::strerror(errno));
    }
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // bad() catches a read error; reaching the end of the file is expected and is not one.
    if (in.bad()) {
        throw Failure("cannot read image " + path + ": " + std::strerror(errno));
    }
    if (image.empty()) {
        throw Failure("image " + path + " is empty");
    }
    // The upload call takes the size as a uint32_t, so a larger image could not be passed.
    if (image.size() > UINT32_MAX) {
        throw Failure("image " + path + " is larger than 4 GiB");
    }
    return image;
}

Request ParseRequest(const Arguments& arguments) {
    Request request;
    request.action =
        arguments.Required(1, "ACTION (list, echo, upload, test, confirm, erase or reset)");
    const std::string& action = request.action;
    const bool upload = action == "upload";
    // These flags are rejected for the other actions instead of being ignored.
    if (!upload && (arguments.Flag("test") || arguments.Flag("confirm"))) {
        throw UsageError("--test and --confirm belong to 'fw SERIAL upload'");
    }
    if (action == "echo") {
        request.text = arguments.Required(2, "TEXT to echo");
        arguments.AllowAtMost(3);
    } else if (upload) {
        request.imagePath = arguments.Required(2, "IMAGE (the firmware image file)");
        arguments.AllowAtMost(3);
        request.test = arguments.Flag("test");
        request.confirm = arguments.Flag("confirm");
        // Read during parsing, so a missing or empty image fails before any amplifier is searched
        // for.
        request.image = ReadImage(request.imagePath);
    } else if (action == "test") {
        const auto bytes = ParseHex(arguments.Required(2, "HASH (64 hex digits)"), "HASH");
        // ParseHex may return any length; only exactly 32 bytes can name an image.
        if (bytes.size() != kHashSize) {
            throw UsageError("HASH must be 32 bytes (64 hex digits), not " +
                             std::to_string(bytes.size()));
        }
        std::copy(bytes.begin(), bytes.end(), request.hash.begin());
        arguments.AllowAtMost(3);
    } else if (action == "list" || action == "confirm" || action == "erase" || action == "reset") {
        // These actions take no argument beyond SERIAL and ACTION.
        arguments.AllowAtMost(2);
    } else {
        throw UsageError("unknown fw action '" + action +
                         "' (list, echo, upload, test, confirm, erase or reset)");
    }
    return request;
}

std::vector<QELTBLE_IMAGE_INFORMATION> ListImages(const Device& device) {
    std::vector<QELTBLE_IMAGE_INFORMATION> images(kImageSlots);
    // count goes in as the buffer's capacity and comes back as the number of images filled; the
    // vector is then cut to that count.
    uint32_t count = kImageSlots;
    Check(QELTBLE_ListImages(device.Handle(), images.data(), &count), "listing the images");
    images.resize(count);
    return images;
}

bool HasHash(const QELTBLE_IMAGE_INFORMATION& image) {
    // A hash of only zero bytes counts as no hash: it is printed as '-', and such an image is
    // never picked as the uploaded one.
    for (uint8_t byte : image.hash) {
        if (byte != 0) {
            return true;
        }
    }
    return false;
}

std::string FlagsText(uint8_t flags) {
    std::string text;
    const auto add = [&text](const char* word) {
        // Words are joined by single spaces: the active and confirmed flags give "active
        // confirmed", and no flags give "-".
        text += text.empty() ? word : std::string(" ") + word;
    };
    if (flags & QELTBLE_IMAGE_FLAG_ACTIVE) {
        add("active");
    }
    if (flags & QELTBLE_IMAGE_FLAG_CONFIRMED) {
        add("confirmed");
    }
    if (flags & QELTBLE_IMAGE_FLAG_PENDING) {
        add("pending");
    }
    return text.empty() ? "-" : text;
}

void PrintImages(const std::vector<QELTBLE_IMAGE_INFORMATION>& images) {
    std::printf("Slot  Version           Flags                     Hash\n");
    for (const auto& image : images) {
        // One byte larger than the version field and zeroed, so the copy is terminated even when
        // the field is full.
        char version[sizeof image.version + 1] = {};
        std::memcpy(version, image.version, sizeof image.version);
        std::printf("%4u  %-16s  %-24s  %s\n", image.slot, version[0] != '\0' ? version : "-",
                    FlagsText(image.flags).c_str(),
                    HasHash(image) ? FormatHex(image.hash, kHashSize).c_str() : "-");
    }
    // The header line is printed even when the amplifier lists no images.
    if (images.empty()) {
        std::printf("(no images)\n");
    }
}

// The uploaded image: the first listed image that is not running and has a
// hash. A Failure when the amplifier lists none.
Hash UploadedImageHash(const Device& device) {
    // The list is read again after the upload, so the new image's slot and hash are current.
    for (const auto& image : ListImages(device)) {
        if ((image.flags & QELTBLE_IMAGE_FLAG_ACTIVE) == 0 && HasHash(image)) {
            Hash hash;
            std::copy(std::begin(image.hash), std::end(image.hash), hash.begin());
            return hash;
        }
    }
    throw Failure("the amplifier lists no uploaded image to test");
}

// Connection changes reported by the library while waiting for a restart.
std::atomic<unsigned> g_losses{0};
// Atomic because the library calls OnConnectionState from its own thread while the main thread
// polls these counters.
std::atomic<unsigned> g_returns{0};

// Every state other than connected counts as a loss.
void OnConnectionState(QELTBLE_HANDLE, uint32_t state) {
    (state == QELTBLE_STATE_CONNECTED ? g_returns : g_losses).fetch_add(1);
}

bool WaitUntil(const std::atomic<unsigned>& counter, unsigned value,
               std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 50 ms until the counter reaches `value`; a counter that is already past it
    // returns true at once.
    while (counter.load() < value) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Resets the amplifier and waits until the library has reconnected to it.
void RestartAndWait(const Device& device) {
    Check(QELTBLE_RegisterConnectionStateCallback(device.Handle(), OnConnectionState),
          "watching the connection");
    // The baselines are read after registering and before the reset, so only changes that follow
    // this reset satisfy the waits below.
    const unsigned losses = g_losses.load();
    const unsigned returns = g_returns.load();
    Check(QELTBLE_ResetDevice(device.Handle()), "resetting the amplifier");
    std::printf("Reset; waiting for the amplifier to restart ...\n");
    // The link must first drop within 15 s and then come back within 60 s of that.
    if (!WaitUntil(g_losses, losses + 1, kRestartLimit)) {
        throw Failure("the amplifier did not restart after the reset");
    }
    if (!WaitUntil(g_returns, returns + 1, kReturnLimit)) {
        throw Failure("the amplifier did not come back after its restart");
    }
}

void Upload(const Device& device, const Request& request) {
    std::printf("Uploading %s (%zu bytes) ...\n", request.imagePath.c_str(), request.image.size());
    UploadProgress progress(request.image.size());
    // A captureless lambda converts to a plain function pointer; the progress object reaches it
    // through the user pointer passed below.
    const auto onProgress = [](QELTBLE_HANDLE, uint32_t offset, uint32_t, void* user) {
        static_cast<UploadProgress*>(user)->Update(offset);
    };
    const int32_t result = QELTBLE_UploadImage(device.Handle(), request.image.data(),
                                               static_cast<uint32_t>(request.image.size()), nullptr,
                                               onProgress, &progress);
    // Finished before Check, so the progress display ends even when the upload failed and the
    // Failure is printed after it.
    progress.Finish();
    Check(result, "uploading " + request.imagePath);
    std::printf("Uploaded %zu bytes\n", request.image.size());
    // --confirm implies --test: the image is marked for a test boot when either flag is given.
    if (!request.test && !request.confirm) {
        return;
    }
    const Hash hash = UploadedImageHash(device);
    Check(QELTBLE_TestImage(device.Handle(), hash.data()), "marking the image for a test boot");
    std::printf("Image %s will run on the next boot (test)\n",
                FormatHex(hash.data(), hash.size()).c_str());
    if (!request.confirm) {
        return;
    }
    // After the reset the amplifier is expected to boot the test image; it is confirmed only if
    // the active image carries the uploaded hash.
    RestartAndWait(device);
    for (const auto& image : ListImages(device)) {
        if ((image.flags & QELTBLE_IMAGE_FLAG_ACTIVE) != 0 &&
            std::equal(hash.begin(), hash.end(), std::begin(image.hash))) {
            Check(QELTBLE_ConfirmImage(device.Handle()), "confirming the image");
            std::printf("The new image runs and is confirmed\n");
            return;
        }
    }
    throw Failure("the amplifier restarted without running the new image; it was not confirmed");
}

int Run(const Arguments& arguments) {
    // The serial number is read first, but its shape is checked only after the rest of the command
    // line and any image file.
    const std::string& serial = arguments.Required(0, "SERIAL (the amplifier's serial number)");
    const Request request = ParseRequest(arguments);
    RequireSerialNumber(serial);

    // The session is declared before the device, so the device is destroyed, closing the
    // amplifier, before the session ends.
    LibrarySession session;
    Device device(serial);
    const std::string& action = request.action;
    if (action == "list") {
        PrintImages(ListImages(device));
    } else if (action == "echo") {
        char response[kEchoCapacity] = {};
        // size goes in as the buffer's capacity and comes back as the length of the answer, which
        // %.*s prints without needing a terminator.
        uint32_t size = sizeof response;
        Check(QELTBLE_Echo(device.Handle(), request.text.c_str(), response, &size), "echo");
        std::printf("%.*s\n", static_cast<int>(size), response);
    } else if (action == "upload") {
        Upload(device, request);
    } else if (action == "test") {
        Check(QELTBLE_TestImage(device.Handle(), request.hash.data()),
              "marking the image for a test boot");
        std::printf("Image %s will run on the next boot (test)\n",
                    FormatHex(request.hash.data(), request.hash.size()).c_str());
    } else if (action == "confirm") {
        Check(QELTBLE_ConfirmImage(device.Handle()), "confirming the running image");
        std::printf("The running image is confirmed\n");
    } else if (action == "erase") {
        Check(QELTBLE_EraseImage(device.Handle()), "erasing the image slot");
        std::printf("The secondary image slot is erased\n");
    } else if (action == "reset") {
        Check(QELTBLE_ResetDevice(device.Handle()), "resetting the amplifier");
        std::printf("The amplifier is resetting\n");
    }
    // 0 is kExitSuccess; failures leave through Failure or UsageError instead.
    return 0;
}

}  // namespace

const Command& FirmwareCommand() {
    // Built on the first call and kept for the program's life; it declares the test and confirm
    // flags that ParseRequest reads.
    static const Command command{
        "fw",
        "manage an amplifier's firmware images",
        "Usage: qeltble fw SERIAL list\n"
        "       qeltble fw SERIAL echo TEXT\n"
        "       qeltble fw SERIAL upload IMAGE [--test] [--confirm]\n"
        "       qeltble fw SERIAL test HASH\n"
        "       qeltble fw SERIAL confirm\n"
        "       qeltble fw SERIAL erase\n"
        "       qeltble fw SERIAL reset\n"
        "\n"
        "Manages the firmware of the amplifier with serial number SERIAL over its\n"
        "SMP service:\n"
        "\n"
        "  list          the image slots: slot, version, flags (active, confirmed,\n"
        "                pending) and hash\n"
        "  echo TEXT     sends TEXT (at most 255 bytes) and prints the answer; a\n"
        "                TEXT that begins with '-' goes after --\n"
        "  upload IMAGE  uploads the image file IMAGE; a progress bar with the\n"
        "                percentage, rate and time left on a terminal, a line at\n"
        "                every tenth otherwise\n"
        "    --test      then marks the uploaded image for a test boot\n"
        "    --confirm   then also resets the amplifier, waits until it is back and,\n"
        "                if it runs the new image, confirms it\n"
        "  test HASH     marks the image with the 32-byte HASH (64 hex digits) for a\n"
        "                test boot\n"
        "  confirm       confirms the running image\n"
        "  erase         erases the secondary image slot\n"
        "  reset         resets the amplifier\n",
        {{"test", false}, {"confirm", false}},
        Run};
    return command;
}

}  // namespace QeltTool
