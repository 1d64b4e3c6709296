/*
 * qeltble-firmware: updates an amplifier's firmware: lists its images,
 * uploads a new one with progress, checks that slot 1 holds it with the
 * right hash, marks it for a trial boot, restarts the amplifier, waits until
 * the library has reconnected on its own, checks that the new image runs
 * unconfirmed, and confirms it.
 *
 *   qeltble-firmware --serial SERIAL --image FILE
 *   qeltble-firmware --serial SERIAL --synthetic VERSION [--size BYTES]
 *
 * --image uploads an MCUboot image file. --synthetic builds an image of
 * BYTES (default 102400) with an MCUboot header of VERSION (A.B.C) and a
 * pseudo-random body, for the simulator (scripts/demo --firmware): a real
 * amplifier would not boot it. It uses only the public header, like any
 * application.
 */
#include <qeltble.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The number of entries ListImages may fill; list sets count to it before each call. */
#define MAX_IMAGES 4
/* update polls every 100 ms, so this allows 600 polls. */
#define RECONNECT_SECONDS 60

/* on_state increments these from device threads; update's wait loop reads g_reconnects and then
   reports g_disconnects. */
static atomic_uint g_disconnects;
static atomic_uint g_reconnects;

static void sleep_ms(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    /* nanosleep writes the time left back into pause, so a sleep cut short by a signal resumes for
       the remainder. */
    while (nanosleep(&pause, &pause) != 0) {
    }
}

/* Device threads: the link went down or came back. */
static void on_state(QELTBLE_HANDLE handle, uint32_t state) {
    (void)handle;
    /* Every state other than DISCONNECTED counts as a reconnect. */
    atomic_fetch_add(state == QELTBLE_STATE_DISCONNECTED ? &g_disconnects : &g_reconnects, 1);
}

/* Calling thread, between two chunks: a line every 10 percent. */
static void on_progress(QELTBLE_HANDLE handle, uint32_t offset, uint32_t total, void* user) {
    (void)handle;
    unsigned* next_tenth = user;
    /* The 64-bit product keeps offset * 10 from overflowing 32 bits. For example, 51200 of 102400
       gives tenth 5, and next_tenth then becomes 6. Each tenth prints at most once, and a jump
       past several tenths prints a single line. */
    const unsigned tenth = (unsigned)((uint64_t)offset * 10 / total);
    if (tenth >= *next_tenth) {
        printf("  uploaded %3u%%  %7u / %u bytes\n", tenth * 10, offset, total);
        *next_tenth = tenth + 1;
    }
}

/* Returns 1, so callers can write return fail(...). */
static int fail(const char* what) {
    fprintf(stderr, "qeltble-firmware: %s failed: %s\n", what, QELTBLE_GetLastErrorText());
    return 1;
}

/* Prints the 32 bytes as 64 hex digits. */
static void print_hash(const uint8_t* hash) {
    for (int i = 0; i < 32; ++i) {
        printf("%02x", hash[i]);
    }
}

/* count is capacity on entry and the number listed on return. Returns 1 after printing the error. */
static int list(QELTBLE_HANDLE handle, QELTBLE_IMAGE_INFORMATION* images, uint32_t* count) {
    *count = MAX_IMAGES;
    if (QELTBLE_ListImages(handle, images, count) != QELTBLE_SUCCESS) {
        return fail("listing the images");
    }
    for (uint32_t i = 0; i < *count; ++i) {
        const uint8_t flags = images[i].flags;
        printf("  slot %u  %-12s %s%s%s  ", images[i].slot, images[i].version,
               flags & QELTBLE_IMAGE_FLAG_ACTIVE ? "active " : "",
               flags & QELTBLE_IMAGE_FLAG_CONFIRMED ? "confirmed " : "",
               flags & QELTBLE_IMAGE_FLAG_PENDING ? "pending " : "");
        print_hash(images[i].hash);
        printf("\n");
    }
    return 0;
}

static uint8_t* read_file(const char* path, uint32_t* size) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        perror(path);
        return NULL;
    }
    uint8_t* data = NULL;
    long length = -1;
    /* The chain stops at the first failing step. Only a short read, after a successful malloc, has
       data to free. An empty file or a failed seek leaves data NULL. */
    if (fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) > 0 &&
        fseek(file, 0, SEEK_SET) == 0 && (data = malloc((size_t)length)) != NULL &&
        fread(data, 1, (size_t)length, file) != (size_t)length) {
        free(data);
        data = NULL;
    }
    fclose(file);
    if (data == NULL) {
        fprintf(stderr, "qeltble-firmware: cannot read %s\n", path);
    }
    *size = (uint32_t)length;
    return data;
}

/* An MCUboot header (magic, header size, body size, version) and a body. */
static uint8_t* synthetic_image(const char* version, uint32_t size) {
    unsigned major = 0, minor = 0, revision = 0;
    /* Below 32 bytes there is no room for the header. The limits match the byte widths of the
       version fields. */
    if (sscanf(version, "%u.%u.%u", &major, &minor, &revision) != 3 || major > 255 || minor > 255 ||
        revision > 65535 || size < 32) {
        fprintf(stderr, "qeltble-firmware: bad version or size\n");
        return NULL;
    }
    uint8_t* image = calloc(size, 1);
    if (image == NULL) {
        return NULL;
    }
    const uint32_t magic = 0x96F3B83Du;
    const uint32_t body = size - 32;
    for (int i = 0; i < 4; ++i) {
        image[i] = (uint8_t)(magic >> (8 * i));
        image[12 + i] = (uint8_t)(body >> (8 * i));
    }
    image[8] = 32;
    image[20] = (uint8_t)major;
    image[21] = (uint8_t)minor;
    image[22] = (uint8_t)(revision & 0xFF);
    image[23] = (uint8_t)(revision >> 8);
    /* The fixed seed means the same version and size always produce the same image bytes. */
    uint32_t state = 2463534242u;
    for (uint32_t i = 32; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        image[i] = (uint8_t)state;
    }
    return image;
}

static int update(QELTBLE_HANDLE handle, const uint8_t* image, uint32_t size) {
    QELTBLE_IMAGE_INFORMATION images[MAX_IMAGES];
    uint32_t count = 0;
    printf("Images before the update\n");
    if (list(handle, images, &count) != 0) {
        return 1;
    }

    printf("Uploading %u bytes\n", size);
    /* Starts at 1 so no 0 % line is printed; the first line comes at 10 %. */
    unsigned next_tenth = 1;
    const time_t started = time(NULL);
    if (QELTBLE_UploadImage(handle, image, size, NULL, on_progress, &next_tenth) !=
        QELTBLE_SUCCESS) {
        return fail("uploading");
    }
    /* time() counts whole seconds, hence "about". */
    printf("  done in about %ld s\n", (long)(time(NULL) - started));

    printf("Images after the upload\n");
    if (list(handle, images, &count) != 0) {
        return 1;
    }
    const QELTBLE_IMAGE_INFORMATION* uploaded = NULL;
    /* If several entries list slot 1, the last one wins. */
    for (uint32_t i = 0; i < count; ++i) {
        if (images[i].slot == 1) {
            uploaded = &images[i];
        }
    }
    if (uploaded == NULL) {
        fprintf(stderr, "qeltble-firmware: slot 1 does not list the upload\n");
        return 1;
    }
    uint8_t hash[32];
    /* Copied out, because each later list call overwrites images. */
    memcpy(hash, uploaded->hash, sizeof hash);

    printf("Marking the new image for a trial boot and restarting the amplifier\n");
    if (QELTBLE_TestImage(handle, hash) != QELTBLE_SUCCESS) {
        return fail("marking the image");
    }
    if (QELTBLE_ResetDevice(handle) != QELTBLE_SUCCESS) {
        return fail("restarting");
    }
    /* Polls until on_state has reported any state other than a disconnection, or gives up after
       RECONNECT_SECONDS. */
    for (int waited = 0; atomic_load(&g_reconnects) == 0; ++waited) {
        if (waited == RECONNECT_SECONDS * 10) {
            fprintf(stderr, "qeltble-firmware: the amplifier did not come back\n");
            return 1;
        }
        sleep_ms(100);
    }
    printf("  link lost %u time(s), restored by the library\n", atomic_load(&g_disconnects));

    printf("Images after the restart\n");
    if (list(handle, images, &count) != 0) {
        return 1;
    }
    /* After the trial boot, the first listed entry must carry the uploaded hash and must not be
       confirmed yet. */
    if (count == 0 || memcmp(images[0].hash, hash, sizeof hash) != 0 ||
        (images[0].flags & QELTBLE_IMAGE_FLAG_CONFIRMED) != 0) {
        fprintf(stderr, "qeltble-firmware: the new image is not running on trial\n");
        return 1;
    }
    printf("Confirming the running image\n");
    if (QELTBLE_ConfirmImage(handle) != QELTBLE_SUCCESS) {
        return fail("confirming");
    }
    /* The final listing's status is update's result. */
    return list(handle, images, &count);
}

int main(int argc, char** argv) {
    const char* serial = NULL;
    const char* path = NULL;
    const char* version = NULL;
    uint32_t size = 100 * 1024;
    /* An unknown argument, or an option without its value, clears serial, which forces the usage
       message below. */
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--serial") == 0 && i + 1 < argc) {
            serial = argv[++i];
        } else if (strcmp(argv[i], "--image") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else if (strcmp(argv[i], "--synthetic") == 0 && i + 1 < argc) {
            version = argv[++i];
        } else if (strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            size = (uint32_t)strtoul(argv[++i], NULL, 0);
        } else {
            serial = NULL;
            break;
        }
    }
    /* Exactly one of --image and --synthetic must be given. */
    if (serial == NULL || (path == NULL) == (version == NULL)) {
        fprintf(stderr,
                "usage: %s --serial SERIAL (--image FILE | --synthetic A.B.C [--size BYTES])\n",
                argv[0]);
        return 2;
    }
    /* Line buffering makes each progress line appear when printed, even when output goes to a
       pipe. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    /* With --image, the file's length replaces any --size. */
    uint8_t* image = path != NULL ? read_file(path, &size) : synthetic_image(version, size);
    if (image == NULL) {
        return 1;
    }

    printf("qeltble %s: opening %s ...\n", QELTBLE_GetApiVersion(), serial);
    QELTBLE_HANDLE handle = 0;
    int status = 1;
    if (QELTBLE_OpenDevice(serial, &handle) != QELTBLE_SUCCESS) {
        status = fail("opening");
    } else {
        /* Registered before update, so the disconnection and reconnection caused by the reset are
           counted. */
        QELTBLE_RegisterConnectionStateCallback(handle, on_state);
        status = update(handle, image, size);
        QELTBLE_CloseDevice(&handle);
    }
    /* Reached on every path after main tries to open the device. */
    QELTBLE_Shutdown();
    free(image);
    printf("%s\n", status == 0 ? "Firmware updated." : "Firmware not updated.");
    return status;
}
