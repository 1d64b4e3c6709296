/*
 * Checks BusError::Detail, which builds the tail of a failure text from an sd-bus error object and
 * the result of an sd-bus step.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bluez/BusResources.h"

using Qelt::BLE::BlueZUtil::BusError;

// The cause at the end of every failure text built from a sd-bus step: the
// peer's message, else the errno of a step that failed locally, else ".".
TEST(BusError, DetailKeepsTheCauseOfEveryFailure) {
    enum class Filled { Not, WithMessage, NameOnly, FromErrno };
    struct Case {
        const char* what;
        Filled filled;
        int result;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"error reply with a message", Filled::WithMessage, -EIO, ": le-connection-abort-by-local"},
        {"error reply without a message", Filled::NameOnly, -EIO, "."},
        {"local failure filled in by sd-bus", Filled::FromErrno, -ETIMEDOUT,
         ": Connection timed out"},
        {"message could not be built", Filled::Not, -ENOMEM, ": Cannot allocate memory"},
        {"message could not be sent", Filled::Not, -ENOTCONN,
         ": Transport endpoint is not connected"},
        {"no failure at all", Filled::Not, 0, "."},
    };
    for (const Case& c : cases) {
        BusError error;
        // Fills the error as sd-bus would: a reply with a name and a message, a reply with only a
        // name, or a local failure turned into an errno error. Not leaves it unset.
        switch (c.filled) {
            case Filled::WithMessage:
                sd_bus_error_set(error.Get(), "org.bluez.Error.Failed",
                                 "le-connection-abort-by-local");
                break;
            case Filled::NameOnly:
                sd_bus_error_set(error.Get(), "org.bluez.Error.Failed", nullptr);
                break;
            case Filled::FromErrno:
                sd_bus_error_set_errno(error.Get(), -c.result);
                break;
            case Filled::Not:
                break;
        }
        // A name without a message gives "." even with -EIO, so the errno text is used only when
        // the error is unset and the result is negative.
        EXPECT_EQ(error.Detail(c.result), c.detail) << c.what;
    }
}
