/*
 * Runs one blocking libcurl transfer and gathers its result in an HttpAnswer. The write callback
 * appends to the answer's body while data arrives, so a transfer that fails midway can leave a
 * partial body beside the error. The status is read only after success and otherwise stays 0.
 */
#include "http_request.h"

#include <curl/curl.h>
#include <memory>

namespace haldrin::test {

namespace {

// libcurl aborts the transfer if the returned count differs from the size it passed.
size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

} // namespace

HttpAnswer httpRequest(const std::string& method, const std::string& url,
                       const std::string& body, const std::string& contentType,
                       const std::string& caFile) {
  HttpAnswer answer;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                           curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      nullptr, curl_slist_free_all);
  if (!curl) {
    answer.error = "curl_easy_init failed";
    return answer;
  }
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  if (!caFile.empty())
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  if (method != "GET") {
    // libcurl keeps only the pointer, which holds because body outlives the transfer. The explicit
    // size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    // libcurl adds a form content type to a POST unless told otherwise.
    const std::string header = contentType.empty()
                                   ? "Content-Type:"
                                   : "Content-Type: " + contentType;
    headers.reset(curl_slist_append(nullptr, header.c_str()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  }
  const CURLcode rc = curl_easy_perform(h);
  // An HTTP error such as 404 still counts as CURLE_OK, so it reaches the caller through status,
  // not error.
  if (rc != CURLE_OK) {
    answer.error = curl_easy_strerror(rc);
    return answer;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

} // namespace haldrin::test
