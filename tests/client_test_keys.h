// The keys, key query and deadline that the client-side tests share: a
// server key with every unreserved punctuation byte, so that a fault in the
// query encoding or in the masking of keys shows in every test that sends
// it.
#pragma once

#include <chrono>
#include <string>

#include "deadline.h"

namespace haldrin::test {

inline constexpr const char* kUserKey = "AbCd1234";
inline constexpr const char* kServerKey = "Zx9-_.~q";
// The keys call's target as the server receives it, and as error lines show
// it.
inline const std::string kKeysTarget =
    "/api/Sync/keys?serverKey=Zx9-_.~q&userKey=AbCd1234";
inline const std::string kRedactedKeysPath =
    "/api/Sync/keys?serverKey=***&userKey=***";

// A run deadline as the program sets it.
inline Deadline soon() { return Deadline::after(std::chrono::seconds(10)); }

} // namespace haldrin::test
