// The user key, server key and keys query that the tests share. Neither key
// turns up in any text by chance, so a test may hold that the program never
// prints them; the server key has every unreserved punctuation byte, so that
// a fault in the query encoding or in the masking of keys shows in every
// test that sends it.
#pragma once

#include <string>

namespace haldrin::test {

inline constexpr const char* kUserKey = "AbCd1234";
inline constexpr const char* kServerKey = "Zx9-_.~q";
// The keys call's target as the server receives it, and as error lines show
// it.
inline const std::string kKeysTarget =
    "/api/Sync/keys?serverKey=Zx9-_.~q&userKey=AbCd1234";
inline const std::string kRedactedKeysPath =
    "/api/Sync/keys?serverKey=***&userKey=***";

} // namespace haldrin::test
