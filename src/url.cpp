#include "url.h"

#include <curl/curl.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "text.h"

namespace haldrin {
namespace {

// Owner of a parsed uriparser URI.
class ParsedUri {
public:
  ParsedUri() = default;
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
  ~ParsedUri() {
    if (owned_)
      uriFreeUriMembersA(&uri_);
  }

  // Parses `text`, which must outlive this object. Returns the offset of
  // the first offending byte on failure.
  std::optional<std::size_t> parse(std::string_view text) {
    const char* errorPos = nullptr;
    const int rc = uriParseSingleUriExA(&uri_, text.data(),
                                        text.data() + text.size(), &errorPos);
    if (rc != URI_SUCCESS)
      return errorPos != nullptr
                 ? static_cast<std::size_t>(errorPos - text.data())
                 : 0;
    owned_ = true;
    return std::nullopt;
  }

  // Marks the URI as filled in by uriparser (to be freed with it).
  UriUriA* fill() {
    owned_ = true;
    return &uri_;
  }

  const UriUriA& get() const { return uri_; }

private:
  UriUriA uri_{};
  bool owned_ = false;
};

// Whether a part is present at all: "x-base:" has a scheme, "//h" none.
bool hasRange(const UriTextRangeA& range) { return range.first != nullptr; }

// The text may carry a password or keys, so it is shown redacted; it may
// come from a server (a Location header) and be of any length, so it is cut.
Error parseError(std::string_view text, std::size_t offset) {
  return Error("parse \"" + shownURL(text) + "\": invalid URL at offset " +
               std::to_string(offset));
}

Result<std::string> toString(const UriUriA& parsed) {
  // uriparser writes an IPv6 host in its full eight-group form; the text as
  // given is kept instead, written the way it writes an IPvFuture host.
  UriUriA uri = parsed;
  if (uri.hostData.ip6 != nullptr) {
    uri.hostData.ip6 = nullptr;
    uri.hostData.ipFuture = uri.hostText;
  }
  int required = 0;
  if (uriToStringCharsRequiredA(&uri, &required) != URI_SUCCESS)
    return fail("cannot format URL");
  std::string out(static_cast<std::size_t>(required) + 1, '\0');
  int written = 0;
  if (uriToStringA(out.data(), &uri, required + 1, &written) != URI_SUCCESS)
    return fail("cannot format URL");
  out.resize(static_cast<std::size_t>(std::max(written - 1, 0)));
  return out;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
         c == '~';
}

void appendFormEncoded(std::string& out, std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kUpperHexDigits[c >> 4];
      out += kUpperHexDigits[c & 0x0F];
    }
  }
}

// A range [begin, end) of bytes of a text.
struct Span {
  std::size_t begin;
  std::size_t end;
  bool operator<(const Span& other) const { return begin < other.begin; }
};

// The scheme `url` starts with, as written: a letter, then letters,
// digits, '+', '-' or '.', up to a ':'. Empty when it starts with none.
std::string_view writtenScheme(std::string_view url) {
  const auto isAlpha = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  if (url.empty() || !isAlpha(url[0]))
    return {};
  std::size_t i = 1;
  while (i < url.size() &&
         (isAlpha(url[i]) || (url[i] >= '0' && url[i] <= '9') ||
          url[i] == '+' || url[i] == '-' || url[i] == '.'))
    ++i;
  return i < url.size() && url[i] == ':' ? url.substr(0, i)
                                         : std::string_view{};
}

// The length of "<scheme>://" at the start of `url`; 0 when it does not
// start with a scheme and "://".
std::size_t schemeAndSlashes(std::string_view url) {
  const std::string_view scheme = writtenScheme(url);
  if (scheme.empty() || !url.substr(scheme.size()).starts_with("://"))
    return 0;
  return scheme.size() + 3;
}

// Sets `out` to a part of libcurl's reading of a URL; false when it has
// none.
bool urlPart(CURLU* url, CURLUPart part, unsigned flags, std::string& out) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr)
    return false;
  out = text;
  curl_free(text);
  return true;
}

// The ranges of `url` that redactURL hides (url.h says which), unsorted and
// possibly overlapping.
std::vector<Span> secretSpans(std::string_view url) {
  std::vector<Span> spans;
  const std::size_t start = schemeAndSlashes(url);
  const std::size_t at = url.rfind('@');
  if (at != std::string_view::npos && at >= start) {
    const std::size_t colon = url.find(':', start);
    if (colon < at)
      spans.push_back({colon + 1, at});
  }
  for (const std::string_view name : {"serverKey=", "userKey="})
    for (std::size_t pos = url.find(name); pos != std::string_view::npos;
         pos = url.find(name, pos + 1))
      if (pos == 0 || url[pos - 1] == '?' || url[pos - 1] == '&') {
        const std::size_t value = pos + name.size();
        spans.push_back(
            {value, std::min(url.find_first_of("&#", value), url.size())});
      }
  return spans;
}

// `spans` sorted, with overlapping and touching ones joined.
std::vector<Span> mergedSpans(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end());
  std::vector<Span> out;
  for (const Span& span : spans) {
    if (!out.empty() && span.begin <= out.back().end)
      out.back().end = std::max(out.back().end, span.end);
    else
      out.push_back(span);
  }
  return out;
}

// `text` with each of the (joined) spans replaced by "***"; an empty span
// becomes "***" too, so that an empty secret shows the same as any other.
std::string withMasked(std::string_view text, std::vector<Span> spans) {
  std::string out;
  std::size_t cursor = 0;
  for (const Span& span : mergedSpans(std::move(spans))) {
    out.append(text.substr(cursor, span.begin - cursor));
    out += "***";
    cursor = span.end;
  }
  out.append(text.substr(cursor));
  return out;
}

} // namespace

std::string redactURL(std::string_view url) {
  return withMasked(url, secretSpans(url));
}

std::string shownURL(std::string_view url) { return excerpt(redactURL(url)); }

std::string redactURLIn(std::string_view text, std::string_view url) {
  const std::vector<Span> secrets = mergedSpans(secretSpans(url));
  if (secrets.empty())
    return std::string(text);
  std::vector<Span> hidden;
  // Where the URL appears, whole or cut short by the end of the text, the
  // bytes that stand where its secrets stand. It is found by the text before
  // its first secret, which is never empty: a password follows a colon, a
  // key value an equals sign.
  const std::string_view lead = url.substr(0, secrets.front().begin);
  bool found = false;
  for (std::size_t at = lead.empty() ? std::string_view::npos : text.find(lead);
       at != std::string_view::npos; at = text.find(lead, at + 1)) {
    found = true;
    std::size_t same = lead.size();
    while (same < url.size() && at + same < text.size() &&
           text[at + same] == url[same])
      ++same;
    for (const Span& secret : secrets)
      if (secret.begin < same)
        hidden.push_back({at + secret.begin, at + std::min(secret.end, same)});
  }
  // A message that quotes a secret without its URL.
  if (!found)
    for (const Span& secret : secrets) {
      const std::string_view value =
          url.substr(secret.begin, secret.end - secret.begin);
      if (value.empty())
        continue;
      for (std::size_t at = text.find(value); at != std::string_view::npos;
           at = text.find(value, at + 1))
        hidden.push_back({at, at + value.size()});
    }
  if (hidden.empty())
    return std::string(text);
  return withMasked(text, std::move(hidden));
}

Result<std::string> resolveReference(std::string_view base,
                                     std::string_view ref) {
  ParsedUri parsedBase;
  if (auto offset = parsedBase.parse(base))
    return fail(parseError(base, *offset));
  ParsedUri parsedRef;
  if (auto offset = parsedRef.parse(ref))
    return fail(parseError(ref, *offset));
  if (hasRange(parsedRef.get().scheme)) {
    // An absolute reference stands on its own (dot segments removed).
    ParsedUri resolved;
    if (uriAddBaseUriExA(resolved.fill(), &parsedRef.get(), &parsedRef.get(),
                         URI_RESOLVE_STRICTLY) != URI_SUCCESS)
      return fail("cannot resolve \"" + shownURL(ref) + "\"");
    return toString(resolved.get());
  }
  // uriparser resolves only against absolute bases; a relative base gets a
  // stand-in scheme that is taken off the result again.
  const bool relativeBase = !hasRange(parsedBase.get().scheme);
  static constexpr std::string_view kStandIn = "x-base:";
  std::string absoluteBase;
  ParsedUri standIn;
  const UriUriA* baseUri = &parsedBase.get();
  if (relativeBase) {
    absoluteBase = std::string(kStandIn) + std::string(base);
    if (auto offset = standIn.parse(absoluteBase))
      return fail(parseError(base, *offset));
    baseUri = &standIn.get();
  }
  ParsedUri resolved;
  if (uriAddBaseUriExA(resolved.fill(), &parsedRef.get(), baseUri,
                       URI_RESOLVE_STRICTLY) != URI_SUCCESS)
    return fail("cannot resolve \"" + shownURL(ref) + "\" against \"" +
                shownURL(base) + "\"");
  TRY_ASSIGN(std::string text, toString(resolved.get()));
  if (relativeBase)
    text.erase(0, kStandIn.size());
  return text;
}

Result<std::string> joinURL(std::string_view base, std::string_view path) {
  return resolveReference(base, path);
}

void RequestURL::Free::operator()(Curl_URL* url) const {
  curl_url_cleanup(url);
}

Result<RequestURL> checkRequestURL(std::string_view url) {
  RequestURL out;
  // Read with the flags of libcurl's own transfer but for the guessing of a
  // scheme. libcurl reads a text only up to a NUL byte: a text with one is
  // no URL it can read, or it would call what the text does not say.
  CURLUcode rc = CURLUE_MALFORMED_INPUT;
  out.handle_.reset(curl_url());
  if (!out.handle_)
    rc = CURLUE_OUT_OF_MEMORY;
  else if (url.find('\0') == std::string_view::npos)
    rc = curl_url_set(out.handle_.get(), CURLUPART_URL,
                      std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  // libcurl's scheme is judged; errors show it as written. The two are the
  // same but for case whenever libcurl reads the URL at all, and a scheme
  // libcurl read where none is written would be refused.
  const std::string_view written = writtenScheme(url);
  if (rc != CURLUE_OK ||
      !urlPart(out.handle_.get(), CURLUPART_SCHEME, 0, out.scheme_))
    out.scheme_ = lowerAscii(written);
  if ((out.scheme_ != "http" && out.scheme_ != "https") ||
      out.scheme_ != lowerAscii(written))
    return fail("unsupported protocol scheme \"" + excerpt(written) + "\"");

  // Where the scheme is followed by one slash or three, libcurl makes a
  // host of the start of the path; a host is only what is written after
  // exactly two.
  const std::string_view rest = url.substr(written.size() + 1);
  if (!rest.starts_with("//") || rest.substr(2).starts_with('/'))
    return fail("no host in request URL");
  if (rc == CURLUE_NO_HOST)
    return fail("no host in request URL");
  if (rc != CURLUE_OK) {
    // What libcurl's transfer makes of a URL it cannot read: its code and
    // no message of its own.
    out.handle_.reset();
    out.unreadable_ = Error(curl_easy_strerror(
        rc == CURLUE_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_URL_MALFORMAT));
    return out;
  }
  if (!urlPart(out.handle_.get(), CURLUPART_HOST, 0, out.host_) ||
      out.host_.empty())
    return fail("no host in request URL");
  std::string port;
  if (urlPart(out.handle_.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, port)) {
    const long number = std::strtol(port.c_str(), nullptr, 10);
    if (number > 0 && number <= 65535)
      out.port_ = static_cast<std::uint16_t>(number);
  }
  return out;
}

std::string encodeKeysQuery(std::string_view userKey,
                            std::string_view serverKey) {
  std::string out = "serverKey=";
  appendFormEncoded(out, serverKey);
  out += "&userKey=";
  appendFormEncoded(out, userKey);
  return out;
}

} // namespace haldrin
