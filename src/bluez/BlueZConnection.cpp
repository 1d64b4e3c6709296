/*
 * Runs one sd-bus system connection on its own worker thread and lets other threads run closures
 * against it, each caller blocking until its closure has run. Execute puts a shared Task on queue_
 * under mutex_, wakes the worker through an eventfd and waits on completed_ until the task is
 * marked done. The worker's Loop drains the queue, lets sd-bus process messages and polls both the
 * bus fd and the eventfd. When the bus fails, lost_ is set and queued tasks fail with an
 * exception. The destructor stops and joins the worker, fails what is left and waits until no
 * caller is inside Execute before closing the fd and the bus.
 */
#include "bluez/BlueZConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/ApiException.h"
#include "bluez/PollTimeout.h"
#include "qeltble.h"

namespace Qelt::BLE::BlueZUtil {

namespace {

// The connection whose worker runs on this thread, if any.
thread_local const BlueZConnection* workerOfThisThread = nullptr;

// Microseconds on the monotonic clock, the clock of sd_bus_get_timeout's deadline; nanoseconds are
// truncated, so 2 s and 1'500'999 ns give 2'001'500.
uint64_t MonotonicNowUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// Runs a task's closure; returns what it threw.
std::exception_ptr Run(const BlueZConnection::Work& work, sd_bus* bus) {
    // Catching everything keeps an exception from leaving the worker thread, where it would end
    // the process; it is handed back to the caller instead.
    try {
        work(bus);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The deadline is absolute, so PollTimeoutMs turns it and the current time into poll's timeout; a
// failed query is treated as no deadline.
int NextPollTimeoutMs(sd_bus* bus) {
    uint64_t deadline = kNoDeadline;
    if (sd_bus_get_timeout(bus, &deadline) < 0) {
        deadline = kNoDeadline;
    }
    return PollTimeoutMs(deadline, MonotonicNowUs());
}

}  // namespace

BlueZConnection::BlueZConnection() {
    // A null bus is treated as a failure even if the call reported success.
    if (sd_bus_open_system(&bus_) < 0 || bus_ == nullptr) {
        bus_ = nullptr;
        throw ApiException(kBusOpenFailedMessage, QELTBLE_ERROR_BLUETOOTH_UNAVAILABLE);
    }
    wakeupFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeupFd_ < 0) {
        // A throwing constructor runs no destructor, so the bus is released here by hand.
        bus_ = sd_bus_flush_close_unref(bus_);
        throw ApiException(kWakeupFdFailedMessage, QELTBLE_ERROR_BLUETOOTH_UNAVAILABLE);
    }
    // Set before the thread starts so that Loop does not stop at its first check.
    running_ = true;
    try {
        worker_ = std::thread(&BlueZConnection::Loop, this);
    } catch (...) {
        // If the thread cannot be created, everything acquired so far is undone before the
        // exception goes on.
        running_ = false;
        close(wakeupFd_);
        bus_ = sd_bus_flush_close_unref(bus_);
        throw;
    }
}

BlueZConnection::~BlueZConnection() {
    // Clearing running_ and then waking the worker makes poll return, so Loop sees the flag after
    // its next drain.
    running_ = false;
    Wake();
    if (worker_.joinable()) {
        worker_.join();
    }
    // Only tasks appended after the worker had already exited are left.
    FailQueue(kShutDownMessage);
    {
        std::unique_lock lock(mutex_);
        // Callers still inside Execute use mutex_ and the condition variables, so the members must
        // outlive them.
        callersLeft_.wait(lock, [&] { return callers_ == 0; });
    }
    if (wakeupFd_ >= 0) {
        close(wakeupFd_);
    }
    if (bus_ != nullptr) {
        sd_bus_flush_close_unref(bus_);
    }
}

void BlueZConnection::Execute(const Work& work) {
    // On the worker itself the call would wait for a task that only this thread could run.
    if (workerOfThisThread == this) {
        throw ApiException(kExecuteOnWorkerMessage, QELTBLE_ERROR_COMMUNICATION);
    }
    // Checked once without the lock to fail early; the checks below repeat it under the lock.
    if (!running_ || lost_) {
        throw ApiException(kNotRunningMessage, QELTBLE_ERROR_COMMUNICATION);
    }
    auto task = std::make_shared<Task>();
    task->work = work;
    std::unique_lock lock(mutex_);
    // Checked under the lock so that nothing is appended after the worker
    // (or the destructor) has failed the queue.
    if (lost_) {
        throw ApiException(kLostMessage, QELTBLE_ERROR_COMMUNICATION);
    }
    if (!running_) {
        throw ApiException(kNotRunningMessage, QELTBLE_ERROR_COMMUNICATION);
    }
    queue_.push_back(task);
    // Counts threads waiting in Execute so the destructor knows when all have left.
    ++callers_;
    lock.unlock();
    Wake();
    lock.lock();
    // The task is marked done under mutex_ by DrainQueue or FailQueue, both of which notify
    // completed_.
    completed_.wait(lock, [&] { return task->done; });
    if (--callers_ == 0) {
        callersLeft_.notify_all();  // under the lock: the destructor may be waiting
    }
    lock.unlock();
    // Rethrown on the caller's thread after the lock is released.
    if (task->error) {
        std::rethrow_exception(task->error);
    }
}

void BlueZConnection::Loop() {
    workerOfThisThread = this;
    while (true) {
        DrainQueue();
        if (!running_) {
            break;
        }
        // Positive when a message was handled, 0 when nothing was pending, negative when the
        // connection failed.
        const int processed = sd_bus_process(bus_, nullptr);
        if (processed < 0) {
            lost_ = true;
            break;
        }
        if (processed > 0) {
            continue;  // more may be pending: no sleep
        }
        // Sleeps only when sd-bus had nothing to do; false means the bus fd or poll failed for
        // good.
        if (!WaitForEvents()) {
            lost_ = true;
            break;
        }
    }
    // A normal stop leaves leftovers to the destructor; a lost bus fails them here.
    if (lost_) {
        FailQueue(kLostMessage);
    }
    workerOfThisThread = nullptr;
}

// Tasks run in FIFO order with the lock dropped, so other callers can append while a slow task
// runs.
void BlueZConnection::DrainQueue() {
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) {
        TaskPtr task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        std::exception_ptr error = Run(task->work, bus_);
        lock.lock();
        task->error = std::move(error);
        task->done = true;
        // The caller now holds the only reference, so the task, its closure
        // and its exception are destroyed on the caller's thread.
        task.reset();
        completed_.notify_all();
    }
}

bool BlueZConnection::WaitForEvents() {
    // sd-bus says which events it wants on its fd; the eventfd is always watched for input.
    const int busFd = sd_bus_get_fd(bus_);
    const int busEvents = sd_bus_get_events(bus_);
    if (busFd < 0 || busEvents < 0) {
        return false;
    }
    pollfd fds[2] = {{busFd, static_cast<short>(busEvents), 0}, {wakeupFd_, POLLIN, 0}};
    const int ready = poll(fds, 2, NextPollTimeoutMs(bus_));
    if (ready < 0) {
        // An interrupted poll is not a failure; the loop simply goes round again.
        return errno == EINTR;
    }
    // Reading resets the eventfd counter so the next poll can block again; three Wake writes leave
    // a count of 3 and one read clears them all.
    if ((fds[1].revents & POLLIN) != 0) {
        uint64_t counter = 0;
        const ssize_t ignored = read(wakeupFd_, &counter, sizeof counter);
        (void)ignored;
    }
    return true;
}

void BlueZConnection::FailQueue(const char* message) {
    std::lock_guard lock(mutex_);
    // An empty queue needs no notify.
    if (queue_.empty()) {
        return;
    }
    for (const TaskPtr& task : queue_) {
        task->error = std::make_exception_ptr(ApiException(message, QELTBLE_ERROR_COMMUNICATION));
        task->done = true;
    }
    queue_.clear();  // the callers hold the last references
    completed_.notify_all();
}

void BlueZConnection::Wake() {
    // Guards against a wake before the fd exists or after it failed.
    if (wakeupFd_ < 0) {
        return;
    }
    const uint64_t one = 1;
    const ssize_t ignored = write(wakeupFd_, &one, sizeof one);
    (void)ignored;
}

}  // namespace Qelt::BLE::BlueZUtil
