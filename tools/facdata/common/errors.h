// What the tool's operations throw, and the exit status each stands for.
#pragma once

#include <string>

namespace facdata {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

// A refusal or a failure of an operation: exit status 1.
struct Failure {
    std::string message;
};

// A token that did not sign: its session may be gone with its connection (a shared
// token's server restarted), and a key opened anew may sign again.
struct TokenSignFailed : Failure {};

// Arguments that make no sense: exit status 2.
struct UsageError {
    std::string message;
};

// The system's reason for the last failed call, as strerror gives it.
std::string SystemReason();

}  // namespace facdata
