// Assertion that an operation throws ApiException with a given message and
// code, for EXPECT_TRUE / ASSERT_TRUE.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <string>

#include "base/ApiException.h"

namespace Qelt::BLE::Testing {

// Runs operation once and passes only if it throws ApiException whose what() text equals message
// and whose code equals code; the failure text names whatever was thrown instead.
template <typename Operation>
::testing::AssertionResult ThrowsApiError(Operation&& operation, const std::string& message,
                                          int32_t code) {
    try {
        operation();
    } catch (const ApiException& e) {
        if (e.what() == message && e.code == code) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "threw \"" << e.what() << "\" (" << e.code << "), expected \"" << message
               << "\" (" << code << ")";
    } catch (const std::exception& e) {
        // Other std::exception types fail with their text, and a normal return fails below;
        // anything outside these two catch clauses propagates out of the assertion.
        return ::testing::AssertionFailure() << "threw a non-API exception: " << e.what();
    }
    return ::testing::AssertionFailure() << "did not throw \"" << message << "\"";
}

}  // namespace Qelt::BLE::Testing
