// One plain HTTP request from a test to a server it started, with libcurl
// and no proxy, bounded to 10 seconds.
#pragma once

#include <string>

namespace haldrin::test {

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string error; // transport failure; empty when an answer came
};

// Sends `method` to `url`; any method but GET carries `body` with the given
// Content-Type (an empty type sends the header without a value, which
// removes it).
// `caFile`, when given, is the only trusted certificate authority.
HttpAnswer httpRequest(const std::string& method, const std::string& url,
                       const std::string& body = "",
                       const std::string& contentType = "text/plain",
                       const std::string& caFile = "");

} // namespace haldrin::test
