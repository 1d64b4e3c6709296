// The bus worker against a private dbus-daemon: ordering of tasks, exceptions
// crossing threads, destruction, a dying bus, interrupted polls, and calls
// that would make the worker wait for itself.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PrivateBus.h"
#include "base/ApiException.h"
#include "bluez/BlueZConnection.h"

using Qelt::BLE::ApiException;
using Qelt::BLE::BlueZUtil::BlueZConnection;
using namespace std::chrono_literals;
namespace BlueZUtil = Qelt::BLE::BlueZUtil;

namespace {

// A task that does nothing, used where only the outcome of Execute matters.
void Noop(sd_bus*) {}

// The outcome of one Execute as a text: "ok" or "<code>: <message>".
std::string Outcome(BlueZConnection& connection, const BlueZConnection::Work& work) {
    // ApiException is caught before std::exception so its code shows in the text. Anything thrown
    // that is not a std::exception, such as an int, leaves through the caller.
    try {
        connection.Execute(work);
        return "ok";
    } catch (const ApiException& e) {
        return std::to_string(e.code) + ": " + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// The text Outcome gives for an ApiException with code 3 and this message.
std::string Code3(const char* message) {
    return std::string("3: ") + message;
}

// Something the worker does not answer until the bus goes away: a method
// call to its own connection, which cannot reply while it waits.
void CallThatNeverReturns(sd_bus* bus) {
    // The return values of these calls are not checked; only the exception thrown at the end is
    // judged.
    const char* self = nullptr;
    sd_bus_get_unique_name(bus, &self);
    sd_bus_message* call = nullptr;
    sd_bus_message_new_method_call(bus, &call, self, "/", "org.qelt.Test", "Never");
    sd_bus_error error{nullptr, nullptr, 0};
    // The timeout is in microseconds, so 120 seconds: longer than the test's 10-second waits. Only
    // the bus being killed ends the call, and the result is then negative.
    const int result = sd_bus_call(bus, call, 120'000'000, &error, nullptr);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    // Thrown as std::runtime_error, so Outcome reports it as "other: call ended: " followed by the
    // result.
    throw std::runtime_error("call ended: " + std::to_string(result));
}

// Installs a signal handler without SA_RESTART for the test's lifetime.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};
        // With sa_flags left at zero, a signal that arrives during a blocking poll makes the poll
        // fail with EINTR instead of resuming.
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        // The previous action is saved so the destructor can restore it.
        sigaction(SIGUSR1, &action, &previous_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};

}  // namespace

TEST(BlueZConnection, OpeningWithoutAReachableBusFails) {
    // The third argument 1 overwrites any existing value. Pointing the system bus at a path that
    // cannot exist makes the constructor throw.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qeltble/bus", 1);
    try {
        BlueZConnection connection;
        FAIL() << "opened a bus that does not exist";
    } catch (const ApiException& e) {
        // Code 2, distinct from the code 3 the refusal tests below expect.
        EXPECT_EQ(e.code, 2);
        EXPECT_STREQ(e.what(), "Could not connect to the system D-Bus (is bluetoothd running?).");
    }
}

TEST(BlueZConnection, TasksRunInSubmissionOrderAndEachCallerWaitsForItsOwn) {
    QeltTest::PrivateBus bus;
    BlueZConnection connection;

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> blockerRunning;
    // The blocker holds the worker until release is set, so every task submitted after it has to
    // queue.
    std::thread blocker([&] {
        connection.Execute([&](sd_bus*) {
            blockerRunning.set_value();
            released.wait();
        });
    });
    // Waits until the blocker is really running, so no caller's task can run ahead of it.
    blockerRunning.get_future().wait();

    constexpr int kCallers = 6;
    std::mutex orderMutex;
    std::vector<int> runOrder;
    std::atomic<int> returned{0};
    std::vector<std::string> problems(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            bool ran = false;
            connection.Execute([&, i](sd_bus* b) {
                EXPECT_NE(b, nullptr);
                if (i == 0) {
                    // The first task sleeps so a worker that started the next task early, or ran
                    // tasks side by side, would leave a different runOrder.
                    std::this_thread::sleep_for(100ms);  // later callers must keep waiting
                }
                std::lock_guard lock(orderMutex);
                runOrder.push_back(i);
                ran = true;
            });
            // ran is set only inside the task, so a caller whose Execute returned before its task
            // ran sees false.
            if (!ran) {
                problems[i] = "returned before its own task ran";
            }
            ++returned;
        });
        // The gap fixes the order in which callers reach Execute, and runOrder is compared against
        // that order.
        std::this_thread::sleep_for(30ms);  // appended in this order
    }
    // All six callers are stuck behind the blocker at this point, so none may have returned yet.
    EXPECT_EQ(returned, 0) << "a caller returned while the worker was busy";
    release.set_value();
    blocker.join();
    for (auto& caller : callers) {
        caller.join();
    }
    // Task 0 must have finished, despite its 100 ms sleep, before task 1 ran, and so on down the
    // queue.
    EXPECT_EQ(runOrder, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    for (const std::string& problem : problems) {
        EXPECT_EQ(problem, "");
    }
}

TEST(BlueZConnection, TaskExceptionReachesTheCallerUnchanged) {
    QeltTest::PrivateBus bus;
    BlueZConnection connection;

    // Holds the address of the object the task threw, so the catch can prove Execute rethrows that
    // very object and not a copy.
    const void* thrown = nullptr;
    try {
        connection.Execute([&](sd_bus*) {
            try {
                throw ApiException("ReadValue failed: Not connected", 3);
            } catch (const ApiException& e) {
                thrown = &e;
                throw;
            }
        });
        FAIL() << "no exception";
    } catch (const ApiException& e) {
        EXPECT_EQ(&e, thrown) << "not the very object the task threw";
        EXPECT_EQ(e.code, 3);
        EXPECT_STREQ(e.what(), "ReadValue failed: Not connected");
    }
    // A standard exception and a value that is not an exception (an int) must also reach the
    // caller with their own type.
    EXPECT_THROW(connection.Execute([](sd_bus*) { throw std::out_of_range("range"); }),
                 std::out_of_range);
    try {
        connection.Execute([](sd_bus*) { throw 17; });
        FAIL() << "no exception";
    } catch (int value) {
        EXPECT_EQ(value, 17);
    }
    // Still usable, and the bus is the real one.
    std::string name;
    // After three throwing tasks the worker must still run tasks, and b must be a live connection
    // that has a unique name.
    connection.Execute([&](sd_bus* b) {
        const char* unique = nullptr;
        ASSERT_GE(sd_bus_get_unique_name(b, &unique), 0);
        name = unique;
    });
    // rfind with position 0 returns 0 only when the name starts with ':'.
    EXPECT_EQ(name.rfind(":", 0), 0u);
}

TEST(BlueZConnection, DestructionWakesASleepingWorkerAndRunsWhatWasQueued) {
    QeltTest::PrivateBus bus;
    // Idle workers sleep in poll for up to a second; destruction must not
    // wait for that.
    const auto start = std::chrono::steady_clock::now();
    // Five connections each live about 50 ms after an idle Noop. Finishing under 3 s shows
    // destruction does not wait out a poll of up to a second (five such waits would be 5 s).
    for (int i = 0; i < 5; ++i) {
        BlueZConnection connection;
        connection.Execute(Noop);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    // Tasks queued before destruction began are run, not failed.
    auto connection = std::make_unique<BlueZConnection>();
    // The pointer is taken before reset, so the queued callers never read the unique_ptr while the
    // destroyer thread is resetting it.
    BlueZConnection* raw = connection.get();  // callers must not read the owner being reset
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> blockerRunning;
    std::vector<std::future<std::string>> queued;
    queued.push_back(std::async(std::launch::async, [&] {
        return Outcome(*raw, [&](sd_bus*) {
            blockerRunning.set_value();
            released.wait();
        });
    }));
    blockerRunning.get_future().wait();
    for (int i = 0; i < 3; ++i) {
        queued.push_back(std::async(std::launch::async, [&] { return Outcome(*raw, Noop); }));
    }
    // Gives the three Noop callers time to queue behind the blocker before destruction starts.
    std::this_thread::sleep_for(100ms);
    std::thread destroyer([&] { connection.reset(); });
    // The destroyer is already running when the blocker is released, so the destructor must drain
    // the three queued Noops, and each must report "ok".
    std::this_thread::sleep_for(100ms);
    release.set_value();
    destroyer.join();
    for (auto& outcome : queued) {
        EXPECT_EQ(outcome.get(), "ok");
    }
}

TEST(BlueZConnection, DyingBusFailsWaitersAndEveryLaterCallWithoutHanging) {
    QeltTest::PrivateBus bus;
    BlueZConnection connection;

    // The worker is stuck in a call that only the bus's death ends; callers
    // queue behind it, and others keep submitting until they are refused.
    auto stuck =
        std::async(std::launch::async, [&] { return Outcome(connection, CallThatNeverReturns); });
    // Lets the worker enter the never-returning call before any other task is submitted.
    std::this_thread::sleep_for(100ms);
    std::vector<std::future<std::string>> queued;
    for (int i = 0; i < 3; ++i) {
        // These queue behind the stuck call. When the bus dies, each may have run or been refused,
        // so any of three outcomes is accepted below.
        queued.push_back(std::async(std::launch::async, [&] { return Outcome(connection, Noop); }));
    }
    std::vector<std::future<std::string>> hammering;
    for (int i = 0; i < 3; ++i) {
        hammering.push_back(std::async(std::launch::async, [&] {
            // Each of these keeps submitting until Execute refuses it, so its result can only be a
            // refusal, never "ok".
            while (true) {
                const std::string outcome = Outcome(connection, Noop);
                if (outcome != "ok") {
                    return outcome;
                }
            }
        }));
    }
    std::this_thread::sleep_for(100ms);
    // Killing the bus is the only thing that ends the stuck call.
    bus.Kill();

    ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready) << "the worker hangs";
    // The stuck task must end with sd_bus_call's negative result, passed out as its exception
    // text.
    EXPECT_EQ(stuck.get().rfind("other: call ended: -", 0), 0u);
    const std::vector<std::string> refusals = {Code3(BlueZUtil::kLostMessage),
                                               Code3(BlueZUtil::kNotRunningMessage)};
    for (auto& outcome : queued) {
        ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "a waiter hangs";
        const std::string text = outcome.get();
        EXPECT_TRUE(text == "ok" || text == refusals[0] || text == refusals[1]) << text;
    }
    for (auto& outcome : hammering) {
        ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "a caller hangs";
        const std::string text = outcome.get();
        EXPECT_TRUE(text == refusals[0] || text == refusals[1]) << text;
    }
    EXPECT_TRUE(connection.IsLost());
    // Once the loss has been seen, every later call gets the not-running refusal, and never the
    // lost one.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Outcome(connection, Noop), refusals[1]);
    }
}

TEST(BlueZConnection, InterruptedPollIsNotAFailure) {
    QeltTest::PrivateBus bus;
    InterruptingSignal signal;
    BlueZConnection connection;
    pthread_t worker{};
    // The first task records the worker's thread so the signals can be aimed at it.
    connection.Execute([&](sd_bus*) { worker = pthread_self(); });
    // Forty signals, 5 ms apart, hit the worker while it idles in poll. Each interruption must be
    // counted neither as a lost connection nor as a reason to stop running tasks.
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(5ms);
        ASSERT_EQ(pthread_kill(worker, SIGUSR1), 0);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(connection.IsLost());
    EXPECT_EQ(Outcome(connection, Noop), "ok");
}

TEST(BlueZConnection, ExecuteFromItsOwnWorkerThrowsInsteadOfWaitingForItself) {
    QeltTest::PrivateBus bus;
    BlueZConnection connection;
    const std::string refused = Code3(BlueZUtil::kExecuteOnWorkerMessage);

    // From inside a task.
    std::string inner;
    // A task calling Execute on its own connection would wait for the very worker it occupies, so
    // the call must throw at once.
    connection.Execute([&](sd_bus*) { inner = Outcome(connection, Noop); });
    EXPECT_EQ(inner, refused);

    // From inside a signal handler: the worker emits a signal to itself.
    struct Context {
        BlueZConnection* connection;
        std::promise<std::string> outcome;
    } context{&connection, {}};
    auto handled = context.outcome.get_future();
    sd_bus_slot* slot = nullptr;
    // The worker dispatches the signal, so the handler's Execute is another call made from the
    // worker thread and must be refused too.
    connection.Execute([&](sd_bus* b) {
        ASSERT_GE(sd_bus_match_signal(
                      b, &slot, nullptr, "/org/qelt/test", "org.qelt.Test", "Ping",
                      [](sd_bus_message*, void* data, sd_bus_error*) {
                          auto* c = static_cast<Context*>(data);
                          c->outcome.set_value(Outcome(*c->connection, Noop));
                          return 0;
                      },
                      &context),
                  0);
        ASSERT_GE(sd_bus_emit_signal(b, "/org/qelt/test", "org.qelt.Test", "Ping", ""), 0);
    });
    ASSERT_EQ(handled.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(handled.get(), refused);
    // The slot is released on the worker, removing the match before context goes out of scope. The
    // final Noop shows the connection still works after both refusals.
    connection.Execute([&](sd_bus*) { sd_bus_slot_unref(slot); });
    EXPECT_EQ(Outcome(connection, Noop), "ok");
}
