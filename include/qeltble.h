/*
 * qeltble.h - access to wireless EEG amplifiers over Bluetooth Low Energy.
 *
 * libqeltble talks to the amplifiers through the BlueZ daemon on the system
 * D-Bus. It scans for amplifiers (they advertise their serial number as their
 * Bluetooth name), opens one by serial number, reads its device information
 * and channel configuration, streams its samples as frames of floats, watches
 * the connection and reconnects on its own, exchanges framed commands with
 * amplifiers of the NUS generation and manages their firmware images.
 *
 * Conventions that hold for every function below:
 *
 *  - Nothing needs to be initialised. Process-wide objects are created on
 *    first use. Every function may be called from any thread, also
 *    concurrently.
 *  - Functions returning int32_t return 0 on success or one of the
 *    QELTBLE_ERROR_* codes. On failure the calling thread's last-error text
 *    (QELTBLE_GetLastErrorText) holds a message; a success never clears it.
 *    Where a function documents a result "without error text", that result
 *    leaves the text unchanged.
 *  - No function lets an exception or a signal escape into the caller.
 *  - Buffers handed to callbacks belong to the library and are valid only
 *    during the call; copy what you keep.
 *  - Callbacks run on library threads (each registration says which). A
 *    callback may call other functions of this library, but it cannot close
 *    or shut down the object whose thread is running it, since that would
 *    wait for the calling thread itself: QELTBLE_Shutdown from any library
 *    callback, and QELTBLE_CloseDevice of a device from one of that device's
 *    callbacks, fail at once with QELTBLE_ERROR_GENERAL and change nothing.
 *    Closing another device from a callback works.
 *  - All multi-byte fields of the records are in host byte order
 *    (little-endian); the records have the sizes checked at the end of this
 *    file.
 */
#ifndef QELTBLE_H
#define QELTBLE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QELTBLE_API __attribute__((visibility("default")))
#else
#define QELTBLE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Handles, limits and codes                                                */
/* ------------------------------------------------------------------------ */

/* Identifies one open device. Handles are issued 1, 2, 3, ... and never
 * reused within a process; 0 names no device. */
typedef uint64_t QELTBLE_HANDLE;

/* Size of each text field of QELTBLE_DEVICE_INFORMATION, NUL included. */
#define QELTBLE_STRING_LENGTH_MAX 255
/* Size of one name slot passed to the device-discovered callback, NUL
 * included. */
#define QELTBLE_DEVICENAME_LENGTH_MAX 15
/* Number of entries of QELTBLE_DEVICE_INFORMATION.channelTypes. */
#define QELTBLE_NUMBER_OF_CHANNELS_MAX 64

/* Result codes. */
#define QELTBLE_SUCCESS 0
#define QELTBLE_ERROR_GENERAL (-1)            /* file, protocol rejection, time-out */
#define QELTBLE_ERROR_INVALID_HANDLE 1        /* handle not open, or null handle pointer */
#define QELTBLE_ERROR_BLUETOOTH_UNAVAILABLE 2 /* system bus, adapter, subscriptions */
#define QELTBLE_ERROR_COMMUNICATION 3         /* connection, GATT, malformed data */
#define QELTBLE_ERROR_INVALID_ARGUMENT 4
#define QELTBLE_ERROR_PAYLOAD_LAYOUT (-2) /* a sample payload does not fit the layout */

/* Protocol generations for QELTBLE_SetDefaultGeneration. */
#define QELTBLE_GENERATION_DETECT 0 /* from the services the amplifier exposes */
#define QELTBLE_GENERATION_NUS 1    /* Nordic UART Service generation */
#define QELTBLE_GENERATION_LEGACY 2 /* data service with configuration characteristics */

/* Connection states passed to the connection-state callback. */
#define QELTBLE_STATE_CONNECTED 0    /* the amplifier is connected again */
#define QELTBLE_STATE_DISCONNECTED 1 /* the link to the amplifier was lost */

/* Log levels for QELTBLE_Log. */
#define QELTBLE_LOG_DEBUG 0
#define QELTBLE_LOG_INFO 1
#define QELTBLE_LOG_WARN 2
#define QELTBLE_LOG_ERROR 3

/* Channel type codes the library itself gives meaning to. */
#define QELTBLE_CHANNEL_TYPE_BATTERY 4  /* battery column appended to every frame */
#define QELTBLE_CHANNEL_TYPE_COUNTER 5  /* sample counter channel */
#define QELTBLE_CHANNEL_TYPE_VALIDITY 9 /* validity column appended to every frame */

/* Bits of QELTBLE_IMAGE_INFORMATION.flags. */
#define QELTBLE_IMAGE_FLAG_CONFIRMED 0x01
#define QELTBLE_IMAGE_FLAG_PENDING 0x02
#define QELTBLE_IMAGE_FLAG_ACTIVE 0x04

/* ------------------------------------------------------------------------ */
/* Records                                                                  */
/* ------------------------------------------------------------------------ */

/* Device information of an open amplifier (1344 bytes). Every text field
 * holds at most 254 characters and is NUL-terminated. */
typedef struct QELTBLE_DEVICE_INFORMATION {
    char modelNumber[QELTBLE_STRING_LENGTH_MAX];      /* GATT 0x2A24 */
    char serialNumber[QELTBLE_STRING_LENGTH_MAX];     /* GATT 0x2A25, the advertised name */
    char firmwareRevision[QELTBLE_STRING_LENGTH_MAX]; /* GATT 0x2A26 */
    char hardwareRevision[QELTBLE_STRING_LENGTH_MAX]; /* GATT 0x2A27 */
    char manufacturerName[QELTBLE_STRING_LENGTH_MAX]; /* GATT 0x2A29 */
    /* Type code of each delivered column: the amplifier's channels in
     * channelId order, then QELTBLE_CHANNEL_TYPE_BATTERY and
     * QELTBLE_CHANNEL_TYPE_VALIDITY; unused entries are 0. */
    uint8_t channelTypes[QELTBLE_NUMBER_OF_CHANNELS_MAX];
    uint16_t numberOfAcquiredChannels; /* values per delivered frame */
    uint16_t samplingRate;             /* samples per second per channel */
} QELTBLE_DEVICE_INFORMATION;

/* Amplifier configuration (16 bytes), as a legacy amplifier sends it. */
typedef struct QELTBLE_AMPLIFIER_CONFIGURATION {
    uint16_t samplingRate;       /* Hz */
    uint16_t channelCount;       /* equals channelConfigCount */
    float auxValue;              /* carried, not interpreted */
    uint16_t payloadSize;        /* exact length of every sample notification */
    uint16_t channelConfigCount; /* channel records, 1 to 62 */
    uint16_t payloadConfigCount; /* samples per notification, at least 1 */
    uint16_t filterConfigCount;  /* filter records, may be 0 */
} QELTBLE_AMPLIFIER_CONFIGURATION;

/* One channel (8 bytes). */
typedef struct QELTBLE_CHANNEL_CONFIGURATION {
    uint16_t channelId;    /* 1-based */
    uint8_t channelType;   /* type code; QELTBLE_CHANNEL_TYPE_COUNTER marks a counter */
    uint8_t channelNumber; /* carried */
    float scale;           /* factor applied to the raw samples (legacy generation) */
} QELTBLE_CHANNEL_CONFIGURATION;

/* One sample slot of a notification (4 bytes). */
typedef struct QELTBLE_PAYLOADCHANNEL_CONFIGURATION {
    uint16_t channelId;   /* channel whose sample occupies the slot */
    uint16_t sampleIndex; /* frame of the notification the sample belongs to */
} QELTBLE_PAYLOADCHANNEL_CONFIGURATION;

/* One filter (16 bytes); its data is carried, not interpreted. */
typedef struct QELTBLE_FILTERCHANNEL_CONFIGURATION {
    uint16_t channelId;
    uint8_t filterData[14];
} QELTBLE_FILTERCHANNEL_CONFIGURATION;

/* One firmware image slot (72 bytes). */
typedef struct QELTBLE_IMAGE_INFORMATION {
    uint8_t slot;        /* slot number reported by the amplifier */
    uint8_t flags;       /* QELTBLE_IMAGE_FLAG_* */
    char version[32];    /* at most 31 characters, NUL-terminated */
    uint8_t hash[32];    /* all zero unless the amplifier reported a 32-byte hash */
    uint8_t reserved[6]; /* always 0 */
} QELTBLE_IMAGE_INFORMATION;

/* ------------------------------------------------------------------------ */
/* Callbacks (a null pointer unregisters)                                   */
/* ------------------------------------------------------------------------ */

/* The whole list of discovered amplifiers, in order of discovery: `count`
 * slots of QELTBLE_DEVICENAME_LENGTH_MAX bytes, each a NUL-terminated name of
 * at most 14 characters. Runs on the scanner's callback thread. */
typedef void (*QELTBLE_DEVICE_DISCOVERED_CALLBACK)(
    const char (*deviceNames)[QELTBLE_DEVICENAME_LENGTH_MAX], uint32_t count);

/* The number of discovered amplifiers, called before the discovered
 * callback with the same list. Runs on the scanner's callback thread. */
typedef void (*QELTBLE_DEVICE_LIST_CHANGED_CALLBACK)(uint32_t count);

/* One sample frame of `valueCount` floats: the channels in channelId order,
 * the battery level in percent, then 1.0 for a received frame or 0.0 for a
 * frame synthesised to fill a gap. Runs on the device's bus thread.
 * A counter channel (QELTBLE_CHANNEL_TYPE_COUNTER) carries the frame's
 * sample number, counted from 1; being a float, it cannot tell neighbouring
 * frames apart beyond 2^24. Gaps are found on the exact count: after 1 to
 * samplingRate missing frames, that many synthesised frames (copies of the
 * last frame received, numbered on) come first. A counter that repeats,
 * jumps further, or goes backwards (the amplifier's counter wrapping at the
 * end of its range, or restarting) fills nothing, and counting goes on from
 * the new value. */
typedef void (*QELTBLE_DATA_AVAILABLE_CALLBACK)(QELTBLE_HANDLE handle, const float* values,
                                                uint32_t valueCount);

/* `frameCount` frames of `valuesPerFrame` floats each, laid end to end. Runs
 * on the device's bus thread. */
typedef void (*QELTBLE_DATA_AVAILABLE_BATCHED_CALLBACK)(QELTBLE_HANDLE handle, const float* values,
                                                        uint32_t frameCount,
                                                        uint32_t valuesPerFrame);

/* QELTBLE_STATE_DISCONNECTED when the link was lost (on the device's bus
 * thread), QELTBLE_STATE_CONNECTED when a reconnection succeeded (on the
 * device's reconnect thread). The first open reports nothing. A loss is
 * reported once, however BlueZ shows it: the amplifier disconnecting, its
 * device object removed (an adapter unplugged), or BlueZ itself going away
 * (bluetoothd stopped or restarted); the device reconnects once BlueZ and
 * the amplifier are back. */
typedef void (*QELTBLE_CONNECTION_STATE_CALLBACK)(QELTBLE_HANDLE handle, uint32_t state);

/* Progress of QELTBLE_UploadImage after each answered chunk: `offset` is
 * where the amplifier asked the upload to go on (normally the bytes accepted
 * so far; lower when it asks for data again), out of `total`. Runs on the
 * thread that called QELTBLE_UploadImage, between two chunks. */
typedef void (*QELTBLE_UPLOAD_PROGRESS_CALLBACK)(QELTBLE_HANDLE handle, uint32_t offset,
                                                 uint32_t total, void* userData);

/* ------------------------------------------------------------------------ */
/* Library-wide functions (they cannot fail)                                */
/* ------------------------------------------------------------------------ */

/* The library's API version, "1.24.2.0". A static string. */
QELTBLE_API const char* QELTBLE_GetApiVersion(void);

/* The calling thread's last-error text: empty on a new thread, replaced by
 * the thread's next failure, at most 255 characters. The pointer stays valid
 * for the life of the thread. */
QELTBLE_API const char* QELTBLE_GetLastErrorText(void);

/* Selects the protocol generation assumed for devices opened afterwards
 * (QELTBLE_GENERATION_*; 0 at load). Devices already open keep theirs.
 * Returns 0, or QELTBLE_ERROR_INVALID_ARGUMENT without error text for a value
 * above 2, which leaves the setting unchanged. */
QELTBLE_API int32_t QELTBLE_SetDefaultGeneration(uint32_t generation);

/* The current default protocol generation. */
QELTBLE_API uint32_t QELTBLE_GetDefaultGeneration(void);

/* ------------------------------------------------------------------------ */
/* Log file                                                                 */
/* ------------------------------------------------------------------------ */

/* Sends the log to `path`, opened for appending; missing directories are
 * created. If a log file is open, it gets a note naming the new path and is
 * closed. Without this call the first logged line creates
 * $HOME/.local/share/qelt/qelt-ble/qeltble_<date>_<time>.log.
 * Returns -1 ("QELTBLE_SetLogFile: path is null/empty") for a null or empty
 * path, -1 ("QELTBLE_SetLogFile: could not open log file") when the file
 * cannot be opened; the log then stays closed until the next call. */
QELTBLE_API int32_t QELTBLE_SetLogFile(const char* path);

/* Copies the current log path into `buffer` (at most size-1 characters and a
 * NUL); empty before the first line is logged or after a failed open.
 * Returns -1 ("QELTBLE_GetLogFile: invalid buffer") for a null buffer or a
 * size of 0. */
QELTBLE_API int32_t QELTBLE_GetLogFile(char* buffer, uint32_t size);

/* Writes one line to the log: time stamp, level (QELTBLE_LOG_*), the source
 * location when `file` is neither null nor empty, and `message` (null counts
 * as empty). Never fails and never touches the error text. */
QELTBLE_API void QELTBLE_Log(int32_t level, const char* file, int32_t line, const char* function,
                             const char* message);

/* ------------------------------------------------------------------------ */
/* Scanning                                                                 */
/* ------------------------------------------------------------------------ */
/* The first scanning call connects to the system bus and chooses the first
 * Bluetooth adapter. Its failures are reported with code 2 and one of
 * "Could not connect to the system D-Bus (is bluetoothd running?).",
 * "Could not create the D-Bus event-loop wakeup descriptor.",
 * "Could not enumerate BlueZ objects: <detail>", "No Bluetooth adapter
 * available.", "Bluetooth adapter not enabled.", "Could not subscribe to
 * BlueZ device notifications." or "Could not subscribe to BlueZ device
 * property changes."; the next call tries again. Once the bus connection is
 * lost, calls fail with code 3, "D-Bus connection is not running." or
 * "D-Bus connection lost.". */

/* Starts discovery of Bluetooth LE devices unless it is already running.
 * Devices BlueZ already knows are reported at once; the discovered callbacks
 * receive the whole list after every successful start and after every new
 * amplifier. Returns 0, or 2 "Bluetooth adapter is not powered on.". After
 * QELTBLE_Shutdown it returns 0 and does nothing. Opening a device stops
 * discovery. Discovery that is running when BlueZ goes away (bluetoothd
 * restarted) starts again once BlueZ is back with a powered adapter. */
QELTBLE_API int32_t QELTBLE_StartScanning(void);

/* Stops discovery if it is running. The list of discovered amplifiers is
 * kept. Returns 0 or a code as above. */
QELTBLE_API int32_t QELTBLE_StopScanning(void);

/* The number of amplifiers discovered in this process. On failure returns 0
 * and sets the error text. */
QELTBLE_API uint32_t QELTBLE_GetDiscoveredDeviceCount(void);

/* Copies the name of discovered amplifier `index` (0-based, in order of
 * discovery) into `buffer`: at most size-1 characters and a NUL. Returns 0,
 * or QELTBLE_ERROR_INVALID_ARGUMENT without error text for a null buffer, a
 * size of 0 or an index beyond the list (the buffer is then untouched). */
QELTBLE_API int32_t QELTBLE_GetDiscoveredDeviceName(uint32_t index, char* buffer, uint32_t size);

/* Registers the callback that receives the whole discovered list. Only names
 * shaped like an amplifier serial number (XX-XXXX.XX.XX) are listed. */
QELTBLE_API int32_t
QELTBLE_RegisterDeviceDiscoveredCallback(QELTBLE_DEVICE_DISCOVERED_CALLBACK callback);

/* Registers the callback that receives the number of discovered amplifiers. */
QELTBLE_API int32_t
QELTBLE_RegisterDeviceListChangedCallback(QELTBLE_DEVICE_LIST_CHANGED_CALLBACK callback);

/* ------------------------------------------------------------------------ */
/* Devices                                                                  */
/* ------------------------------------------------------------------------ */

/* Opens the amplifier that advertises `serialNumber`: searches for it for up
 * to 10 s, connects, discovers its services, chooses its protocol generation,
 * reads its device information and configuration. Up to three attempts are
 * made, so a missing amplifier fails after about 31 s. Opening a serial
 * number that is already open returns the existing handle at once.
 * On success writes the handle to `*handle`, which is untouched on failure.
 * Returns -1 "Handle must not be null." for a null `handle`, -1 "Device name
 * must not be null." for a null `serialNumber`, 3 "Could not find device with
 * the specified serial number.", 2 or 3 for bus and link failures, 3 for
 * missing characteristics or incomplete configuration. */
QELTBLE_API int32_t QELTBLE_OpenDevice(const char* serialNumber, QELTBLE_HANDLE* handle);

/* Closes the device `*handle` names and writes 0 to `*handle`, on success and
 * failure alike. Stops streaming, ends reconnection (a reconnection that is
 * searching ends within about 1.3 s) and disconnects. Returns 1 "Handle must
 * not be null" for a null pointer, 1 "Invalid device handle." for a handle
 * that is not open. Called from one of the same device's callbacks (data,
 * batched or connection state), whose thread closing would have to wait for,
 * it returns -1 "A device cannot be closed from one of its own callbacks."
 * at once and leaves the device open and `*handle` unchanged. Close a handle
 * only once no other thread of the application is still inside a call on
 * it: such a call would go on with a destroyed device. */
QELTBLE_API int32_t QELTBLE_CloseDevice(QELTBLE_HANDLE* handle);

/* Copies the device's information record (1344 bytes) to `info`, which must
 * be valid. Returns 1 "Invalid device handle.". While the device reconnects,
 * the last values are returned. */
QELTBLE_API int32_t QELTBLE_GetDeviceInformation(QELTBLE_HANDLE handle,
                                                 QELTBLE_DEVICE_INFORMATION* info);

/* Query and fill in one call. `*channelCount` holds the capacity of
 * `channels` on entry and the device's number of channels on return. With a
 * null `channels` only the number is written. Returns 4 "channelCount must
 * not be null", 1 "Invalid device handle.", or 4 "channels buffer too small
 * for the reported channel count" (the needed count is already written). The
 * records are copied in channelId order. */
QELTBLE_API int32_t QELTBLE_GetChannelConfiguration(QELTBLE_HANDLE handle,
                                                    QELTBLE_CHANNEL_CONFIGURATION* channels,
                                                    uint32_t* channelCount);

/* Replaces, on the host side only, the sample layout of a NUS-generation
 * amplifier, so that the notifications that follow are decoded in the new
 * shape: channelCount channels, framesPerNotification frames per
 * notification, bytesPerSample (3 or 4) bytes per sample, most significant
 * byte first unless littleEndian, at samplingRate Hz. Nothing is sent to the
 * amplifier: switch it to the same layout with QELTBLE_SendFrame first. Each
 * notification then carries framesPerNotification frames of channelCount
 * samples (frame after frame, channels in ascending order), and each
 * delivered frame holds channelCount raw counts, the battery level and the
 * validity flag. The channel configuration (channelCount channels of type 1,
 * scale 1.0) and the device information (sampling rate, values per frame,
 * channel types) follow the new layout. On a legacy-generation amplifier the
 * layout is replaced too, with its fixed 3-byte big-endian samples.
 * It may be called while streaming: the change takes effect between two
 * notifications. Called from the device's own data callback, it takes effect
 * once the notification being delivered is done, and the frames of that
 * notification keep the old shape. A batch whose frames have the old width is
 * delivered on its own, short, before the first frame of a new width.
 * After a lost link is recovered the host's layout is the default again (one
 * channel, one frame; the sample width and byte order last set stay): set it
 * again when QELTBLE_STATE_CONNECTED is reported.
 * Returns 0; -1 without error text when the layout is refused, which changes
 * nothing: a count of 0, a width other than 3 or 4, more frames per
 * notification than the device's frame ring holds (64 for NUS-generation
 * amplifiers), or while the device is reconnecting; 1 "Invalid device
 * handle.". */
QELTBLE_API int32_t QELTBLE_SetActiveLayout(QELTBLE_HANDLE handle, uint8_t channelCount,
                                            uint16_t framesPerNotification, uint8_t bytesPerSample,
                                            bool littleEndian, uint16_t samplingRate);

/* Registers the per-frame data callback. A non-null callback starts the
 * sample stream and replaces a batched callback; null stops the stream.
 * Returns 1 "Invalid device handle." or the subscription's failure (code 3);
 * the callback then stays registered. The callback runs on the device's bus
 * thread with the device's state lock held. From there, registering any of
 * the same device's callbacks returns -1 "A device's callbacks cannot be
 * registered from one of its own data callbacks.", closing the device -1 as
 * QELTBLE_CloseDevice says, and calls that talk to the device (such as
 * QELTBLE_SendFrame) fail with code 3; none of them waits.
 * QELTBLE_SetActiveLayout of the same device is allowed. Changing another
 * device's layout from here waits for that device's state lock, so two data
 * callbacks must not change each other's devices' layouts. */
QELTBLE_API int32_t QELTBLE_RegisterDataAvailableCallback(QELTBLE_HANDLE handle,
                                                          QELTBLE_DATA_AVAILABLE_CALLBACK callback);

/* Frames per batched callback, 1 to 64 (4 when the device is opened); takes
 * effect with the next frame. Returns 4 "Frames per callback must be between
 * 1 and 64." or 1 "Invalid device handle.". */
QELTBLE_API int32_t QELTBLE_SetFramesPerCallback(QELTBLE_HANDLE handle, uint32_t frames);

/* Registers the batched data callback; as QELTBLE_RegisterDataAvailableCallback
 * but frames are collected and delivered QELTBLE_SetFramesPerCallback at a
 * time. A batch that is not full when the stream stops is not delivered. */
QELTBLE_API int32_t QELTBLE_RegisterDataAvailableBatchedCallback(
    QELTBLE_HANDLE handle, QELTBLE_DATA_AVAILABLE_BATCHED_CALLBACK callback);

/* Registers the connection-state callback (QELTBLE_STATE_*). After a lost
 * link the library reopens the amplifier on its own, with pauses growing from
 * 500 ms to 5 s, and resumes streaming. Returns 1 "Invalid device handle.",
 * or -1 from one of the same device's data callbacks (see
 * QELTBLE_RegisterDataAvailableCallback). */
QELTBLE_API int32_t QELTBLE_RegisterConnectionStateCallback(
    QELTBLE_HANDLE handle, QELTBLE_CONNECTION_STATE_CALLBACK callback);

/* One request/response exchange on the command channel of a NUS-generation
 * amplifier. Frames `command` and `payloadLength` bytes of `payload` (null
 * sends zeros) as a request (F0, length, command, payload, CRC-16), listens
 * on the amplifier's notify characteristic, lets stale traffic die down
 * (notifications that arrive before the request is written are discarded; the
 * write waits for 60 ms without any, and for at most about 600 ms), writes
 * the request without response, and collects the response frame: an answer
 * split over several notifications is gathered until the length its first
 * bytes announce has arrived, for at most `timeoutMs` ms after the write.
 * Stores the response's status byte in `*status` (if not null) and copies at
 * most `*responseLength` bytes of its payload to `response`, writing the
 * number copied to `*responseLength`. With a null `response` and a non-null
 * `responseLength` the full payload length is written instead; with a null
 * `responseLength` no payload is delivered. A non-zero status is not a
 * failure. Bytes that arrive after an exchange never reach the next one.
 * The request is written in one piece, so it must fit one write of the link
 * (MTU - 3 bytes: 244 at the usual MTU of 247, 20 at the smallest).
 * Exchanges on one device run one after the other.
 * Returns 4 "SendFrame: payload too large" (over 512 bytes; nothing is sent),
 * 3 "SendFrame: malformed response frame" (nothing, or not exactly one valid
 * response frame, within the time-out: also a time-out of 0, a wrong start
 * byte, a bad length or checksum, trailing bytes, a lost part of a split
 * answer), 3 "Could not find characteristic
 * '6E400003-B5A3-F393-E0A9-E50E24DCCA9E'." for an amplifier without the
 * command channel (legacy generation), 3 "Failed to write characteristic
 * value: ..." when the write is refused, 3 for other link failures, 1
 * "Invalid device handle.". */
QELTBLE_API int32_t QELTBLE_SendFrame(QELTBLE_HANDLE handle, uint8_t command,
                                      const uint8_t* payload, uint16_t payloadLength,
                                      uint8_t* status, uint8_t* response, uint16_t* responseLength,
                                      uint32_t timeoutMs);

/* Closes every open handle, then shuts scanning down for the rest of the
 * process: scanning cannot start again and opening a device fails after its
 * search. Returns 0. Called from a library callback it closes nothing and
 * returns -1 at once: "The scanner cannot be shut down from one of its own
 * callbacks." from a scanner callback, "A device cannot be closed from one of
 * its own callbacks." from a device's callback. */
QELTBLE_API int32_t QELTBLE_Shutdown(void);

/* ------------------------------------------------------------------------ */
/* Firmware images (over the SMP service)                                   */
/* ------------------------------------------------------------------------ */
/* The amplifier keeps its firmware as an MCUboot device does, in two slots:
 * slot 0 holds the running image, slot 1 an uploaded one. An update is:
 * QELTBLE_UploadImage, QELTBLE_ListImages (slot 1 shows the new image and its
 * hash), QELTBLE_TestImage with that hash, QELTBLE_ResetDevice; the amplifier
 * restarts, the link drops and the library reconnects on its own (the
 * connection-state callback reports both); the new image then runs from
 * slot 0 unconfirmed, and QELTBLE_ConfirmImage keeps it. Without the
 * confirmation the next restart goes back to the previous image.
 *
 * Each function checks the handle first (1 "Invalid device handle."), then
 * its arguments (code 4), then exchanges requests with the amplifier over the
 * SMP characteristic: each request is one write command, its response is
 * collected from the characteristic's notifications (a response longer than
 * one notification is reassembled). Every exchange waits for its response at
 * most a fixed time: 5 s for echo, list, test and confirm, 2 s for reset and
 * for each upload chunk, 30 s for erase. A time-out returns -1 "SMP command
 * timed out waiting for response"; a link failure returns 3, for example
 * "Could not find characteristic 'DA2E7828-FBCE-4E01-AE9E-261174997C48'."
 * for an amplifier without the SMP characteristic (nothing is written then),
 * or "Failed to write characteristic value: <detail>". Nothing is retried.
 * Requests carry a sequence number per function, counted in the whole
 * process. The exchanges of several threads with one device take turns, each
 * getting its own response, but the commands themselves would interleave
 * (an erase in the middle of an upload): run firmware commands on one device
 * one after the other. All of them block the calling thread until they end;
 * called from a callback on the device's bus thread they return 3 at once. */

/* Echoes `message` (at most 255 bytes, NUL-terminated) and copies the answer
 * into `response`: at most *responseSize-1 bytes and a NUL; the number of
 * bytes copied (without the NUL) is written to `*responseSize`. Returns 4
 * "Message must not be null.", 4 "Response buffer and size must not be
 * null.", 4 "Response buffer size must be non-zero.", 4 "Message too long
 * for echo.", -1 "Invalid echo response format." (no response map), -1
 * "Echo response missing 'r' field.". An answer whose "r" is not a text
 * gives an empty text. At the usual ATT MTU of 247 a write carries at most
 * 244 bytes, so messages longer than 231 bytes are refused by BlueZ (code 3,
 * "Failed to write characteristic value: Failed to initiate write"). */
QELTBLE_API int32_t QELTBLE_Echo(QELTBLE_HANDLE handle, const char* message, char* response,
                                 uint32_t* responseSize);

/* Asks the amplifier to restart; returns 0 as soon as it answered (with any
 * answer). The amplifier then drops the link and is away while it boots (a
 * pending image is swapped in meanwhile); the library reconnects on its own
 * as after any lost link. An amplifier that restarts without answering makes
 * this return -1 with the time-out message after 2 s. */
QELTBLE_API int32_t QELTBLE_ResetDevice(QELTBLE_HANDLE handle);

/* Lists the image slots. `*imageCount` holds the capacity of `images` on
 * entry; on return the number of records filled, in the amplifier's order
 * (0 when the exchange or its answer failed; an invalid handle or argument
 * leaves it alone). At most the capacity is filled; further images are not
 * read. Each record is zeroed, then filled: slot, version (cut to 31
 * characters), hash (only a 32-byte one; otherwise all zero) and the
 * QELTBLE_IMAGE_FLAG_* bits the amplifier reports as true. An answer
 * without images (for example only an "rc") lists none and returns 0.
 * Returns 4 "Images array and count must not be null.", -1 "Invalid image
 * state response." (nothing after the header), -1 "Invalid CBOR: expected
 * map.". */
QELTBLE_API int32_t QELTBLE_ListImages(QELTBLE_HANDLE handle, QELTBLE_IMAGE_INFORMATION* images,
                                       uint32_t* imageCount);

/* Erases slot 1. Returns -1 "Erase image failed." when the amplifier refuses
 * (a non-zero rc, for example while slot 1 is pending or holds the image a
 * restart would fall back to) or answers without a response map. */
QELTBLE_API int32_t QELTBLE_EraseImage(QELTBLE_HANDLE handle);

/* Uploads `size` bytes of `data` into slot 1, in chunks: 156 bytes first
 * (with the image size), then 216 at a time, so that every request fits one
 * write of 244 bytes (ATT MTU 247). The amplifier answers each chunk with the
 * offset it expects next, and the upload goes on from there: an offset below
 * the one sent makes the library send that data again; an offset at or
 * beyond `size` ends the upload with 0. After each answered chunk `progress`
 * (may be null) is called on this thread with the handle, the offset reached,
 * `size` and `userData`; closing the device there ends the upload with 1
 * "Invalid device handle.". `reserved` is not read. Returns 4 "Image data and
 * size must be valid." (null data or size 0); -1 "Upload failed at offset
 * <offset>/<size>: SMP rc=<rc> (MCUboot: 1=EINVAL, 2=ENOENT, 5=EIO, 8=ENOMEM,
 * 22=BAD_FORMAT, 28=ENOSPC)" when the amplifier refuses the chunk at
 * <offset> (rc -1: an answer without a response map); -1 "Upload stalled at
 * offset <offset>/<size>: the device did not advance the offset in 16
 * consecutive exchanges" when 16 answers in a row did not go beyond the
 * furthest offset the amplifier had reached (an amplifier that resends from
 * an earlier offset repeats a chunk or two, so 16 leaves room for going back
 * 15 chunks, about 3 KiB, while one that never moves on is given up quickly
 * instead of holding the caller forever); a time-out or link failure of any
 * chunk as above. The amplifier keeps what it received. Calling this again
 * starts at offset 0, but an amplifier that resumes uploads cut short goes on
 * where the failed one stopped, since every upload carries the same (all
 * zero) image hash: after a failure, upload the same image again, or call
 * QELTBLE_EraseImage first to upload another. */
QELTBLE_API int32_t QELTBLE_UploadImage(QELTBLE_HANDLE handle, const uint8_t* data, uint32_t size,
                                        void* reserved, QELTBLE_UPLOAD_PROGRESS_CALLBACK progress,
                                        void* userData);

/* Marks the image with the 32-byte `hash` (as QELTBLE_ListImages reports it)
 * to be booted once, on trial, at the next restart. Returns 4 "Image hash
 * must not be null.", -1 "Test image failed." when the amplifier refuses
 * (for example an unknown hash). */
QELTBLE_API int32_t QELTBLE_TestImage(QELTBLE_HANDLE handle, const uint8_t* hash);

/* Confirms the running image, so that the amplifier keeps it. Returns -1
 * "Confirm image failed." when the amplifier refuses. */
QELTBLE_API int32_t QELTBLE_ConfirmImage(QELTBLE_HANDLE handle);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ------------------------------------------------------------------------ */
/* Layout checks                                                            */
/* ------------------------------------------------------------------------ */
#ifdef __cplusplus
#define QELTBLE_STATIC_ASSERT static_assert
#else
#define QELTBLE_STATIC_ASSERT _Static_assert
#endif

QELTBLE_STATIC_ASSERT(sizeof(QELTBLE_DEVICE_INFORMATION) == 1344, "device information size");
QELTBLE_STATIC_ASSERT(offsetof(QELTBLE_DEVICE_INFORMATION, serialNumber) == 255, "serialNumber");
QELTBLE_STATIC_ASSERT(offsetof(QELTBLE_DEVICE_INFORMATION, firmwareRevision) == 510,
                      "firmwareRevision");
QELTBLE_STATIC_ASSERT(offsetof(QELTBLE_DEVICE_INFORMATION, hardwareRevision) == 765,
                      "hardwareRevision");
QELTBLE_STATIC_ASSERT(offsetof(QELTBLE_DEVICE_INFORMATION, manufacturerName) == 1020,
                      "manufacturerName");
QELTBLE_STATIC_ASSERT(offsetof(QELTBLE_DEVICE_INFORMATION, channelTypes) == 1275, "channelTypes");
QELTBLE_STATIC_ASSERT(offsetof(QELTBLE_DEVICE_INFORMATION, numberOfAcquiredChannels) == 1340,
                      "numberOfAcquiredChannels");
QELTBLE_STATIC_ASSERT(offsetof(QELTBLE_DEVICE_INFORMATION, samplingRate) == 1342, "samplingRate");
QELTBLE_STATIC_ASSERT(sizeof(QELTBLE_IMAGE_INFORMATION) == 72, "image information size");
QELTBLE_STATIC_ASSERT(offsetof(QELTBLE_IMAGE_INFORMATION, version) == 2, "version");
QELTBLE_STATIC_ASSERT(offsetof(QELTBLE_IMAGE_INFORMATION, hash) == 34, "hash");
QELTBLE_STATIC_ASSERT(offsetof(QELTBLE_IMAGE_INFORMATION, reserved) == 66, "reserved");
QELTBLE_STATIC_ASSERT(sizeof(QELTBLE_AMPLIFIER_CONFIGURATION) == 16,
                      "amplifier configuration size");
QELTBLE_STATIC_ASSERT(offsetof(QELTBLE_AMPLIFIER_CONFIGURATION, auxValue) == 4, "auxValue");
QELTBLE_STATIC_ASSERT(offsetof(QELTBLE_AMPLIFIER_CONFIGURATION, payloadSize) == 8, "payloadSize");
QELTBLE_STATIC_ASSERT(offsetof(QELTBLE_AMPLIFIER_CONFIGURATION, filterConfigCount) == 14,
                      "filterConfigCount");
QELTBLE_STATIC_ASSERT(sizeof(QELTBLE_CHANNEL_CONFIGURATION) == 8, "channel configuration size");
QELTBLE_STATIC_ASSERT(offsetof(QELTBLE_CHANNEL_CONFIGURATION, scale) == 4, "scale");
QELTBLE_STATIC_ASSERT(sizeof(QELTBLE_PAYLOADCHANNEL_CONFIGURATION) == 4, "payload channel size");
QELTBLE_STATIC_ASSERT(sizeof(QELTBLE_FILTERCHANNEL_CONFIGURATION) == 16, "filter channel size");

#undef QELTBLE_STATIC_ASSERT

#endif /* QELTBLE_H */
