#include "url.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <optional>
#include <utility>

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

// The text of one part of a parsed URI; empty when the part is absent.
std::string_view rangeText(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr)
    return {};
  return {range.first,
          static_cast<std::size_t>(range.afterLast - range.first)};
}

// Whether a part is present at all: "x-base:" has a scheme, "//h" none.
bool hasRange(const UriTextRangeA& range) { return range.first != nullptr; }

// The text may carry a password or keys, so it is shown redacted.
Error parseError(std::string_view text, std::size_t offset) {
  return Error("parse \"" + redactURL(text) + "\": invalid URL at offset " +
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

} // namespace

std::string redactURL(std::string_view url) {
  std::string out(url);
  // user:password@ in the authority.
  const std::size_t schemeEnd = out.find("://");
  if (schemeEnd != std::string::npos) {
    const std::size_t start = schemeEnd + 3;
    const std::size_t end = std::min(out.find_first_of("/?#", start),
                                     out.size());
    const std::size_t at = out.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      const std::size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at)
        out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // serverKey=... and userKey=... in the query.
  const std::size_t query = out.find('?');
  if (query == std::string::npos)
    return out;
  const std::size_t fragment = std::min(out.find('#', query), out.size());
  std::string rebuilt = out.substr(0, query + 1);
  std::string_view fields =
      std::string_view(out).substr(query + 1, fragment - query - 1);
  bool first = true;
  while (true) {
    const std::size_t amp = fields.find('&');
    const std::string_view field = fields.substr(0, amp);
    if (!first)
      rebuilt += '&';
    first = false;
    const std::size_t eq = field.find('=');
    const std::string_view name = field.substr(0, eq);
    if (eq != std::string_view::npos &&
        (name == "serverKey" || name == "userKey")) {
      rebuilt += name;
      rebuilt += "=***";
    } else {
      rebuilt += field;
    }
    if (amp == std::string_view::npos)
      break;
    fields.remove_prefix(amp + 1);
  }
  rebuilt += out.substr(fragment);
  return rebuilt;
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
      return fail("cannot resolve \"" + redactURL(ref) + "\"");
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
    return fail("cannot resolve \"" + redactURL(ref) + "\" against \"" +
                redactURL(base) + "\"");
  TRY_ASSIGN(std::string text, toString(resolved.get()));
  if (relativeBase)
    text.erase(0, kStandIn.size());
  return text;
}

Result<std::string> joinURL(std::string_view base, std::string_view path) {
  return resolveReference(base, path);
}

Result<std::string> checkRequestURL(std::string_view url) {
  ParsedUri uri;
  if (auto offset = uri.parse(url))
    return fail(parseError(url, *offset));
  const std::string_view scheme = rangeText(uri.get().scheme);
  std::string lower = lowerAscii(scheme);
  if (lower != "http" && lower != "https")
    return fail("unsupported protocol scheme \"" + std::string(scheme) + "\"");
  if (rangeText(uri.get().hostText).empty())
    return fail("no host in request URL");
  return lower;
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
