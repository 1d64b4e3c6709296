/*
 * Calls one argument-less method on a BlueZ object and discards the reply, turning a failure into
 * an ApiException unless told to ignore it.
 */
#include "bluez/CallNoArg.h"

#include "base/ApiException.h"
#include "bluez/BlueZNames.h"
#include "bluez/BusResources.h"

namespace Qelt::BLE::BlueZUtil {

void CallNoArg(sd_bus* bus, const std::string& path, const std::string& interface,
               const std::string& method, uint64_t timeoutUs, int errorCode, bool ignoreErrors) {
    BusError error;
    sd_bus_message* rawCall = nullptr;
    int result = sd_bus_message_new_method_call(bus, &rawCall, kBlueZService, path.c_str(),
                                                interface.c_str(), method.c_str());
    MessagePtr call(rawCall);
    // The call is sent only if the message could be built; result then holds the step that failed.
    if (result >= 0) {
        sd_bus_message* rawReply = nullptr;
        result = sd_bus_call(bus, call.get(), timeoutUs, error.Get(), &rawReply);
        // The reply is not needed and is released at the end of this block.
        MessagePtr reply(rawReply);
    }
    // With ignoreErrors every failure is swallowed, including a message that could not be built.
    if (result < 0 && !ignoreErrors) {
        throw ApiException(method + " failed" + error.Detail(result), errorCode);
    }
}

}  // namespace Qelt::BLE::BlueZUtil
