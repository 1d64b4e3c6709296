/*
 * A stand-in for libqeltble with the functions the Python binding uses, for
 * the binding's own tests and its benchmark. It keeps what it is called with
 * and answers what the test asks for, and its stub_ functions play the
 * library's threads: they call the registered callbacks from a thread of
 * their own, as the library does, and wait for it.
 *
 * Built by the tests with the optional functions left out at will:
 *   -DSTUB_WITHOUT_CONNECTION_STATE   no QELTBLE_RegisterConnectionStateCallback
 *   -DSTUB_WITHOUT_SEND_FRAME         no QELTBLE_SendFrame
 *   -DSTUB_WITHOUT_SET_ACTIVE_LAYOUT  no QELTBLE_SetActiveLayout
 *   -DSTUB_WITHOUT_SHUTDOWN           no QELTBLE_Shutdown (a function the
 *                                     binding cannot do without)
 */
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qeltble.h"

#define STUB_API __attribute__((visibility("default")))

/* ---- What the test set up and what the binding called ------------------ */

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static __thread char g_error_text[256];

static QELTBLE_DEVICE_INFORMATION g_info;
static QELTBLE_HANDLE g_next_handle = 1;
static char g_last_serial[256];
static bool g_null_version;

/* A failure armed for the next call of one function. */
static char g_fail_function[64];
static int32_t g_fail_code;
static char g_fail_text[256];

static QELTBLE_DEVICE_DISCOVERED_CALLBACK g_discovered;
static QELTBLE_DATA_AVAILABLE_CALLBACK g_data;
static QELTBLE_CONNECTION_STATE_CALLBACK g_state;

/* Calls per function name, in a tiny table. */
#define STUB_MAX_FUNCTIONS 32
static struct {
    char name[64];
    uint32_t count;
} g_calls[STUB_MAX_FUNCTIONS];

/* The last command frame and the answer to give. */
static uint8_t g_last_command;
static uint8_t g_last_payload[1024];
static uint32_t g_last_payload_length;
static bool g_last_payload_null;
static uint32_t g_last_timeout;
static uint16_t g_last_capacity;
static uint8_t g_response_status;
static uint8_t g_response[512];
static uint16_t g_response_length;

/* The last layout. */
static uint32_t g_layout[5];

static void Count(const char* function) {
    pthread_mutex_lock(&g_lock);
    for (int i = 0; i < STUB_MAX_FUNCTIONS; ++i) {
        if (g_calls[i].name[0] == '\0') {
            strncpy(g_calls[i].name, function, sizeof g_calls[i].name - 1);
        }
        if (strcmp(g_calls[i].name, function) == 0) {
            ++g_calls[i].count;
            break;
        }
    }
    pthread_mutex_unlock(&g_lock);
}

/* Counts the call; returns the armed failure's code (and sets the error
 * text) when one was armed for this function, else 0. */
static int32_t Enter(const char* function) {
    Count(function);
    int32_t code = 0;
    pthread_mutex_lock(&g_lock);
    if (strcmp(g_fail_function, function) == 0) {
        code = g_fail_code;
        memcpy(g_error_text, g_fail_text, sizeof g_error_text);
        g_fail_function[0] = '\0';
    }
    pthread_mutex_unlock(&g_lock);
    return code;
}

static int32_t InvalidHandle(QELTBLE_HANDLE handle) {
    if (handle != 0 && handle < g_next_handle) {
        return 0;
    }
    strcpy(g_error_text, "Invalid device handle.");
    return QELTBLE_ERROR_INVALID_HANDLE;
}

/* ---- The library's functions ------------------------------------------- */

QELTBLE_API const char* QELTBLE_GetApiVersion(void) {
    return g_null_version ? NULL : "1.24.2.0";
}

QELTBLE_API const char* QELTBLE_GetLastErrorText(void) {
    return g_error_text;
}

QELTBLE_API int32_t QELTBLE_StartScanning(void) {
    return Enter("QELTBLE_StartScanning");
}

QELTBLE_API int32_t QELTBLE_StopScanning(void) {
    return Enter("QELTBLE_StopScanning");
}

QELTBLE_API int32_t
QELTBLE_RegisterDeviceDiscoveredCallback(QELTBLE_DEVICE_DISCOVERED_CALLBACK callback) {
    const int32_t code = Enter("QELTBLE_RegisterDeviceDiscoveredCallback");
    if (code == 0) {
        g_discovered = callback;
    }
    return code;
}

QELTBLE_API int32_t QELTBLE_OpenDevice(const char* serialNumber, QELTBLE_HANDLE* handle) {
    const int32_t code = Enter("QELTBLE_OpenDevice");
    if (code != 0) {
        return code;
    }
    strncpy(g_last_serial, serialNumber, sizeof g_last_serial - 1);
    *handle = g_next_handle++;
    return 0;
}

QELTBLE_API int32_t QELTBLE_CloseDevice(QELTBLE_HANDLE* handle) {
    const int32_t code = Enter("QELTBLE_CloseDevice");
    const int32_t invalid = InvalidHandle(*handle);
    *handle = 0;
    return code != 0 ? code : invalid;
}

QELTBLE_API int32_t QELTBLE_GetDeviceInformation(QELTBLE_HANDLE handle,
                                                 QELTBLE_DEVICE_INFORMATION* info) {
    int32_t code = Enter("QELTBLE_GetDeviceInformation");
    if (code == 0) {
        code = InvalidHandle(handle);
    }
    if (code == 0) {
        *info = g_info;
    }
    return code;
}

QELTBLE_API int32_t QELTBLE_RegisterDataAvailableCallback(
    QELTBLE_HANDLE handle, QELTBLE_DATA_AVAILABLE_CALLBACK callback) {
    int32_t code = Enter("QELTBLE_RegisterDataAvailableCallback");
    if (code == 0) {
        code = InvalidHandle(handle);
    }
    if (code == 0) {
        g_data = callback;
    }
    return code;
}

#ifndef STUB_WITHOUT_CONNECTION_STATE
QELTBLE_API int32_t QELTBLE_RegisterConnectionStateCallback(
    QELTBLE_HANDLE handle, QELTBLE_CONNECTION_STATE_CALLBACK callback) {
    int32_t code = Enter("QELTBLE_RegisterConnectionStateCallback");
    if (code == 0) {
        code = InvalidHandle(handle);
    }
    if (code == 0) {
        g_state = callback;
    }
    return code;
}
#endif

#ifndef STUB_WITHOUT_SEND_FRAME
QELTBLE_API int32_t QELTBLE_SendFrame(QELTBLE_HANDLE handle, uint8_t command,
                                      const uint8_t* payload, uint16_t payloadLength,
                                      uint8_t* status, uint8_t* response, uint16_t* responseLength,
                                      uint32_t timeoutMs) {
    int32_t code = Enter("QELTBLE_SendFrame");
    if (code == 0) {
        code = InvalidHandle(handle);
    }
    if (code != 0) {
        return code;
    }
    g_last_command = command;
    g_last_payload_null = payload == NULL;
    g_last_payload_length = payloadLength;
    if (payload != NULL && payloadLength <= sizeof g_last_payload) {
        memcpy(g_last_payload, payload, payloadLength);
    }
    g_last_timeout = timeoutMs;
    g_last_capacity = responseLength != NULL ? *responseLength : 0;
    if (payloadLength > 512) {
        strcpy(g_error_text, "SendFrame: payload too large");
        return QELTBLE_ERROR_INVALID_ARGUMENT;
    }
    if (status != NULL) {
        *status = g_response_status;
    }
    if (response != NULL && responseLength != NULL) {
        const uint16_t copied =
            g_response_length < *responseLength ? g_response_length : *responseLength;
        memcpy(response, g_response, copied);
        *responseLength = copied;
    } else if (responseLength != NULL) {
        *responseLength = g_response_length;
    }
    return 0;
}
#endif

#ifndef STUB_WITHOUT_SET_ACTIVE_LAYOUT
QELTBLE_API int32_t QELTBLE_SetActiveLayout(QELTBLE_HANDLE handle, uint8_t channelCount,
                                            uint16_t framesPerNotification, uint8_t bytesPerSample,
                                            bool littleEndian, uint16_t samplingRate) {
    int32_t code = Enter("QELTBLE_SetActiveLayout");
    if (code == 0) {
        code = InvalidHandle(handle);
    }
    if (code != 0) {
        return code;
    }
    g_layout[0] = channelCount;
    g_layout[1] = framesPerNotification;
    g_layout[2] = bytesPerSample;
    g_layout[3] = littleEndian;
    g_layout[4] = samplingRate;
    g_info.samplingRate = samplingRate;
    return 0;
}
#endif

#ifndef STUB_WITHOUT_SHUTDOWN
QELTBLE_API int32_t QELTBLE_Shutdown(void) {
    return Enter("QELTBLE_Shutdown");
}
#endif

/* ---- The test's side ------------------------------------------------------ */

/* Forgets the calls, the armed failure, the callbacks and the answers. */
STUB_API void stub_reset(void) {
    pthread_mutex_lock(&g_lock);
    memset(g_calls, 0, sizeof g_calls);
    g_fail_function[0] = '\0';
    pthread_mutex_unlock(&g_lock);
    memset(&g_info, 0, sizeof g_info);
    g_null_version = false;
    g_discovered = NULL;
    g_data = NULL;
    g_state = NULL;
    g_response_status = 0;
    g_response_length = 0;
    g_error_text[0] = '\0';
}

STUB_API QELTBLE_DEVICE_INFORMATION* stub_info(void) {
    return &g_info;
}

STUB_API void stub_set_null_version(bool null_version) {
    g_null_version = null_version;
}

STUB_API void stub_set_error_text(const char* text) {
    strncpy(g_error_text, text, sizeof g_error_text - 1);
}

STUB_API void stub_fail_next(const char* function, int32_t code, const char* text) {
    pthread_mutex_lock(&g_lock);
    strncpy(g_fail_function, function, sizeof g_fail_function - 1);
    g_fail_code = code;
    strncpy(g_fail_text, text, sizeof g_fail_text - 1);
    pthread_mutex_unlock(&g_lock);
}

STUB_API uint32_t stub_calls(const char* function) {
    uint32_t count = 0;
    pthread_mutex_lock(&g_lock);
    for (int i = 0; i < STUB_MAX_FUNCTIONS; ++i) {
        if (strcmp(g_calls[i].name, function) == 0) {
            count = g_calls[i].count;
        }
    }
    pthread_mutex_unlock(&g_lock);
    return count;
}

STUB_API const char* stub_last_serial(void) {
    return g_last_serial;
}

STUB_API bool stub_has_data_callback(void) {
    return g_data != NULL;
}

STUB_API bool stub_has_state_callback(void) {
    return g_state != NULL;
}

STUB_API bool stub_has_discovered_callback(void) {
    return g_discovered != NULL;
}

STUB_API void stub_set_response(uint8_t status, const uint8_t* payload, uint16_t length) {
    g_response_status = status;
    g_response_length = length;
    memcpy(g_response, payload, length);
}

/* The last command frame: its command, payload (copied into `payload`),
 * whether the payload pointer was null, the time-out and the capacity of the
 * response buffer the binding offered. Returns the payload length. */
STUB_API uint32_t stub_last_frame(uint8_t* command, uint8_t* payload, bool* payload_null,
                                  uint32_t* timeout, uint16_t* capacity) {
    *command = g_last_command;
    memcpy(payload, g_last_payload,
           g_last_payload_length <= sizeof g_last_payload ? g_last_payload_length
                                                          : sizeof g_last_payload);
    *payload_null = g_last_payload_null;
    *timeout = g_last_timeout;
    *capacity = g_last_capacity;
    return g_last_payload_length;
}

STUB_API const uint32_t* stub_last_layout(void) {
    return g_layout;
}

/* What one library thread delivers: names, frames or a state. */
struct Delivery {
    const char* slots;
    uint32_t slot_count;
    QELTBLE_HANDLE handle;
    const float* frames;
    uint32_t frame_count;
    uint32_t width;
    uint32_t state;
};

static void* DeliverNames(void* argument) {
    const struct Delivery* delivery = argument;
    QELTBLE_DEVICE_DISCOVERED_CALLBACK callback = g_discovered;
    if (callback != NULL) {
        /* The library hands out a copy that it frees after the call. */
        char(*slots)[QELTBLE_DEVICENAME_LENGTH_MAX] =
            calloc(delivery->slot_count + 1, QELTBLE_DEVICENAME_LENGTH_MAX);
        memcpy(slots, delivery->slots,
               (size_t)delivery->slot_count * QELTBLE_DEVICENAME_LENGTH_MAX);
        callback((const char(*)[QELTBLE_DEVICENAME_LENGTH_MAX])slots, delivery->slot_count);
        free(slots);
    }
    return NULL;
}

static void* DeliverFrames(void* argument) {
    const struct Delivery* delivery = argument;
    /* One scratch frame, overwritten for every frame, as the library does. */
    float* scratch = calloc(delivery->width + 1, sizeof(float));
    for (uint32_t f = 0; f < delivery->frame_count; ++f) {
        QELTBLE_DATA_AVAILABLE_CALLBACK callback = g_data;
        if (callback == NULL) {
            break;
        }
        memcpy(scratch, delivery->frames + (size_t)f * delivery->width,
               delivery->width * sizeof(float));
        callback(delivery->handle, scratch, delivery->width);
    }
    memset(scratch, 0xff, delivery->width * sizeof(float));
    free(scratch);
    return NULL;
}

/* The same frame `repeat` times, for the benchmark: the callback as it stands
 * when the thread starts. */
static void* RepeatFrame(void* argument) {
    const struct Delivery* delivery = argument;
    QELTBLE_DATA_AVAILABLE_CALLBACK callback = g_data;
    for (uint32_t f = 0; callback != NULL && f < delivery->frame_count; ++f) {
        callback(delivery->handle, delivery->frames, delivery->width);
    }
    return NULL;
}

static void* DeliverState(void* argument) {
    const struct Delivery* delivery = argument;
    QELTBLE_CONNECTION_STATE_CALLBACK callback = g_state;
    if (callback != NULL) {
        callback(delivery->handle, delivery->state);
    }
    return NULL;
}

static void OnThread(void* (*body)(void*), struct Delivery* delivery) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, body, delivery) == 0) {
        pthread_join(thread, NULL);
    }
}

/* `count` slots of 15 bytes each, laid end to end. */
STUB_API void stub_announce(const char* slots, uint32_t count) {
    struct Delivery delivery = {.slots = slots, .slot_count = count};
    OnThread(DeliverNames, &delivery);
}

/* `count` frames of `width` values each, laid end to end, one per call. */
STUB_API void stub_deliver(QELTBLE_HANDLE handle, const float* frames, uint32_t count,
                           uint32_t width) {
    struct Delivery delivery = {
        .handle = handle, .frames = frames, .frame_count = count, .width = width};
    OnThread(DeliverFrames, &delivery);
}

STUB_API void stub_repeat(QELTBLE_HANDLE handle, const float* frame, uint32_t count,
                          uint32_t width) {
    struct Delivery delivery = {
        .handle = handle, .frames = frame, .frame_count = count, .width = width};
    OnThread(RepeatFrame, &delivery);
}

STUB_API void stub_connection_state(QELTBLE_HANDLE handle, uint32_t state) {
    struct Delivery delivery = {.handle = handle, .state = state};
    OnThread(DeliverState, &delivery);
}
