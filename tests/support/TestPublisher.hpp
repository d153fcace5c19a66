#pragma once

#include <string>
#include <string_view>

#include "feed/Release.hpp"

namespace ovra::test {

// The committed test key pair (never used outside tests).
const std::string& testPrivateKey();
const std::string& testPublicKey();

// A branch configuration trusting the test key: "macos", the modern plug-in, host "updates.ovra.test".
Configuration testConfiguration();

// A release that passes every rule of `testConfiguration()`.
Release testRelease();

// The feed document for the exact `payload` bytes, signed with the test key.
std::string signedFeed(std::string_view payload);
std::string signedFeed(const Release& release);

}  // namespace ovra::test
