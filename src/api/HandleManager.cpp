/*
 * Keeps the process-wide map from handle to owned device under one mutex. Opening looks for a
 * listed device with the same serial; otherwise the creator builds a device outside the lock and
 * AddDevice numbers it. Lookups throw ApiException for anything not listed. Closing takes entries
 * out of the map under the lock, then Dispose prepares each device outside it and either destroys
 * or abandons it. RefuseOwnThread blocks closing from a device's own thread.
 */
#include "api/HandleManager.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "api/BLEFactory.h"
#include "base/ApiException.h"
#include "log/QeltLogger.h"

namespace Qelt::BLE {

namespace {

constexpr const char* kAbandonOneFormat =
    "handle %u: Bluetooth transport unresponsive; leaking the device object instead of "
    "destroying it. Restart the host process to reclaim it.";
constexpr const char* kAbandonAllFormat =
    "handle %u: Bluetooth transport unresponsive; leaking the device object instead of "
    "destroying it.";

}  // namespace

HandleManager& HandleManager::GetInstance() {
    // The creator hands each device a callback that looks its handle up in this same table when
    // the device asks, so it resolves only once AddDevice has listed the device; before that it
    // throws "Device not found."
    static HandleManager manager([](const std::string& serial) {
        return std::unique_ptr<IDevice>(BLEFactory::GetInstance().CreateDevice(
            serial, nullptr,
            [](const IDevice& device) { return GetInstance().GetHandleFromDevice(&device); }));
    });
    return manager;
}

HandleManager::HandleManager(DeviceCreator createDevice) : createDevice_(std::move(createDevice)) {}

HandleManager::~HandleManager() {
    // Releasing instead of resetting leaves each device alive; the map then frees only its nodes.
    for (auto& entry : handles_) {
        (void)entry.second.release();
    }
}

QELTBLE_HANDLE HandleManager::CreateHandle(const char* serialNumber) {
    {
        std::lock_guard lock(mutex_);
        for (const auto& [handle, device] : handles_) {
            // Matches on the serial the device reports; strnlen bounds the read because a serial
            // that fills the whole array has no terminating NUL.
            const QELTBLE_DEVICE_INFORMATION info = device->GetDeviceInfo();
            const std::string_view listed(info.serialNumber,
                                          strnlen(info.serialNumber, sizeof info.serialNumber));
            if (listed == serialNumber) {
                return handle;
            }
        }
    }

    // The device is created without the lock: opening takes seconds.
    return AddDevice(createDevice_(serialNumber));
}

QELTBLE_HANDLE HandleManager::AddDevice(std::unique_ptr<IDevice> device) {
    try {
        std::lock_guard lock(mutex_);
        // lastHandle_ is bumped only after the emplace succeeded, so a failed insertion uses up no
        // handle number.
        const QELTBLE_HANDLE handle = lastHandle_ + 1;
        handles_.emplace(handle, std::move(device));
        lastHandle_ = handle;
        return handle;
    } catch (...) {
        // The device was never listed: it is prepared for deletion, then destroyed when `device`
        // leaves scope, or abandoned when it says it cannot be.
        if (device) {
            device->PrepareForDelete();
            if (!device->CanDelete()) {
                (void)device.release();
            }
        }
        throw;
    }
}

IDevice* HandleManager::GetDeviceFromHandle(QELTBLE_HANDLE handle) {
    std::lock_guard lock(mutex_);
    const auto entry = handles_.find(handle);
    if (entry == handles_.end()) {
        throw ApiException("Invalid device handle.", QELTBLE_ERROR_INVALID_HANDLE);
    }
    return entry->second.get();
}

QELTBLE_HANDLE HandleManager::GetHandleFromDevice(const IDevice* device) {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, listed] : handles_) {
        if (listed.get() == device) {
            return handle;
        }
    }
    throw ApiException("Device not found.", QELTBLE_ERROR_INVALID_HANDLE);
}

void HandleManager::RefuseOwnThread(const IDevice& device) {
    if (device.RunsOnCurrentThread()) {
        throw ApiException(kCloseFromOwnCallbackMessage, QELTBLE_ERROR_GENERAL);
    }
}

void HandleManager::CheckClosableHere(QELTBLE_HANDLE handle) {
    std::lock_guard lock(mutex_);
    const auto entry = handles_.find(handle);
    if (entry != handles_.end()) {
        RefuseOwnThread(*entry->second);
    }
}

void HandleManager::DestroyHandle(QELTBLE_HANDLE handle) {
    std::unique_ptr<IDevice> device;
    {
        std::lock_guard lock(mutex_);
        // The entry is removed under the lock, so lookups of this handle fail from here on, while
        // the possibly slow teardown runs without the lock.
        const auto entry = handles_.find(handle);
        if (entry == handles_.end()) {
            throw ApiException("Invalid device handle.", QELTBLE_ERROR_INVALID_HANDLE);
        }
        RefuseOwnThread(*entry->second);
        device = std::move(entry->second);
        handles_.erase(entry);
    }
    Dispose(handle, std::move(device), kAbandonOneFormat);
}

void HandleManager::CloseAll() {
    Table closing;
    {
        std::lock_guard lock(mutex_);
        // Every device is checked before any is removed, so a refusal leaves all handles open; the
        // swap then empties the table in one step.
        for (const auto& entry : handles_) {
            RefuseOwnThread(*entry.second);
        }
        closing.swap(handles_);
    }
    for (auto& [handle, device] : closing) {
        Dispose(handle, std::move(device), kAbandonAllFormat);
    }
}

void HandleManager::Dispose(QELTBLE_HANDLE handle, std::unique_ptr<IDevice> device,
                            const char* logFormat) {
    // PrepareForDelete comes first so that CanDelete can tell whether destruction would block;
    // when it would not, reset destroys the device on the calling thread.
    device->PrepareForDelete();
    if (!device->CanDelete()) {
        QeltLogger::Instance().Log("ERROR", logFormat, static_cast<unsigned>(handle));
        (void)device.release();
        return;
    }
    device.reset();
}

}  // namespace Qelt::BLE
