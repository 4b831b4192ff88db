/*
 * Turns HTTP requests into calls on one shared KeyStore and its results into text or JSON answers.
 * installRoutes binds each path to a small lambda that holds the store by reference and passes the
 * request to a handler. A handler that takes input checks it first and answers at once on a
 * problem, so a request refused by those checks changes nothing in the store. Client answers go
 * out as compact JSON, admin ones indented. The error and exception handlers supply a text where
 * no handler wrote one.
 */
#include "http_api.h"

#include <cctype>
#include <cstdio>
#include <string_view>

namespace haldrin::devservice {
namespace {

using nlohmann::json;

// Dumps without throwing: a key added through the admin interface may hold
// bytes that are not UTF-8, and those become U+FFFD.
template <typename Json> std::string dumpJson(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Returns void, so a handler can send its refusal and leave in one statement: return
// answerText(...).
void answerText(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// The client's answers are compact, as the real service writes them; admin
// answers are meant for people and end with a newline.
enum class Layout { Compact, Readable };

template <typename Json>
void answerJson(httplib::Response& res, const Json& value, Layout layout) {
  res.status = 200;
  // An indent of -1 puts the whole value on one line, as in ["a","b"]; an indent of 2 gives each
  // element a line of its own.
  res.set_content(layout == Layout::Compact ? dumpJson(value, -1)
                                            : dumpJson(value, 2) + "\n",
                  "application/json; charset=utf-8");
}

// The result is a view into the caller's characters, so it must not outlive them.
std::string_view trimAscii(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(space);
  // Empty or all-blank input ends here; going on would call substr with npos as its start, which
  // throws.
  if (first == std::string_view::npos)
    return {};
  // For " ab\r" the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

bool isJsonContentType(const httplib::Request& req) {
  // Kept in a named string because the trimmed type below is a view into it. "application/json;
  // charset=utf-8" is cut at index 16, which leaves the bare type; with no semicolon, find gives
  // npos and the whole header is taken.
  const std::string header = req.get_header_value("Content-Type");
  const std::string_view type =
      trimAscii(std::string_view(header).substr(0, header.find(';')));
  constexpr std::string_view want = "application/json";
  // Equal lengths are settled first, so the loop can index both strings by one counter. A missing
  // header gives an empty type and fails here.
  if (type.size() != want.size())
    return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The cast matters because tolower is undefined for negative char values. Only the header's
    // side is lowered, so the wanted text must stay in lower case.
    if (std::tolower(static_cast<unsigned char>(type[i])) != want[i])
      return false;
  }
  return true;
}

// The string member `name` of `object`, or nothing when it is absent or not
// a string. Null counts as absent.
std::optional<std::string> stringMember(const json& object,
                                        const std::string& name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

void registerServer(KeyStore& store, const httplib::Request& req,
                    httplib::Response& res) {
  if (!isJsonContentType(req))
    return answerText(res, 415, "content type must be application/json");
  // With exceptions off, bad JSON comes back as a discarded value, which is answered with 400; a
  // thrown parse error would end up in the exception handler as 500.
  const json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded())
    return answerText(res, 400, "malformed JSON body");
  if (!body.is_object())
    return answerText(res, 400, "body must be a JSON object");

  const auto userKey = stringMember(body, "userKey");
  const auto serverKey = stringMember(body, "serverKey");
  if (!userKey || !serverKey)
    return answerText(res, 400, "userKey and serverKey must be strings");
  // The pairs hold pointers, so neither key is copied. They are checked in this order, and only
  // the first problem is reported.
  for (const auto& [field, key] :
       {std::pair{"userKey", &*userKey}, std::pair{"serverKey", &*serverKey}}) {
    if (auto problem = keyProblem(field, *key))
      return answerText(res, 400, *problem);
  }
  std::string name;
  // An absent or null name is accepted and stored as an empty string. stringMember would not do
  // here, as it gives the same result for a missing name and for a number, which must be refused.
  if (auto it = body.find("name"); it != body.end() && !it->is_null()) {
    if (!it->is_string())
      return answerText(res, 400, "name must be a string");
    name = it->get<std::string>();
  }

  store.registerServer(*userKey, *serverKey, name);
  res.status = 200;
}

void fetchKeys(const KeyStore& store, const httplib::Request& req,
               httplib::Response& res) {
  // Only presence is tested; an empty or badly formed value goes on to the store's lookup.
  if (!req.has_param("serverKey") || !req.has_param("userKey"))
    return answerText(res, 400, "serverKey and userKey are required");
  auto keys = store.keysForServer(req.get_param_value("userKey"),
                                  req.get_param_value("serverKey"));
  if (!keys)
    return answerText(res, 403, refusalText(keys.error()));
  answerJson(res, json(*keys), Layout::Compact);
}

// The admin body for adding keys: one key per line, each trimmed, blank
// lines skipped, so that a pasted .pub file or a heredoc works as is.
std::vector<std::string> keyLines(std::string_view body) {
  std::vector<std::string> keys;
  while (!body.empty()) {
    const auto end = body.find('\n');
    // The line is cut at the line feed, and trimming then removes the carriage return of a CRLF
    // ending. "a\r\n\n b" gives "a", a skipped blank and "b".
    const auto line = trimAscii(body.substr(0, end));
    if (!line.empty())
      keys.emplace_back(line);
    // The last line has no line feed. Without this break, end + 1 would wrap to 0, nothing would
    // be removed and the loop would never end.
    if (end == std::string_view::npos)
      break;
    body.remove_prefix(end + 1);
  }
  return keys;
}

// The admin calls that add or revoke the keys of the body for the account
// of the path: `change` is KeyStore::addKeys or KeyStore::removeKeys.
using KeyChange = std::vector<std::string> (KeyStore::*)(
    const std::string&, const std::vector<std::string>&);

void changeKeys(KeyStore& store, KeyChange change, const httplib::Request& req,
                httplib::Response& res) {
  const std::string userKey = req.matches[1];
  if (auto problem = keyProblem("userKey", userKey))
    return answerText(res, 400, *problem);
  // The answer is the account's whole list after the change, not just the keys that changed. An
  // empty body is accepted: addKeys then still creates the account, while removeKeys does not.
  answerJson(res, json((store.*change)(userKey, keyLines(req.body))),
             Layout::Readable);
}

void replaceKeys(KeyStore& store, const httplib::Request& req,
                 httplib::Response& res) {
  const std::string userKey = req.matches[1];
  if (auto problem = keyProblem("userKey", userKey))
    return answerText(res, 400, *problem);
  const json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_array())
    return answerText(res, 400, "body must be a JSON array of strings");
  std::vector<std::string> keys;
  // All elements are collected before the store is called, so one that is not a string leaves the
  // account's old list whole.
  for (const auto& key : body) {
    if (!key.is_string())
      return answerText(res, 400, "body must be a JSON array of strings");
    keys.push_back(key.get<std::string>());
  }
  answerJson(res, json(store.replaceKeys(userKey, std::move(keys))),
             Layout::Readable);
}

void authorize(KeyStore& store, const httplib::Request& req,
               httplib::Response& res) {
  // The key is not checked with keyProblem: this call only looks it up and creates nothing, so a
  // malformed one is simply not found.
  if (!store.authorize(req.matches[1]))
    return answerText(res, 404, "unknown server");
  answerText(res, 200, "authorized");
}

} // namespace

void installRoutes(httplib::Server& server, KeyStore& store) {
  server.Post("/api/Sync/servers",
              [&store](const httplib::Request& req, httplib::Response& res) {
                registerServer(store, req, res);
              });
  server.Get("/api/Sync/keys",
             [&store](const httplib::Request& req, httplib::Response& res) {
               fetchKeys(store, req, res);
             });
  // The group matches one path segment and becomes matches[1] in the handlers. The pattern must
  // match the whole path, so it does not also take the revoke path below.
  server.Post("/admin/accounts/([^/]+)/keys",
              [&store](const httplib::Request& req, httplib::Response& res) {
                changeKeys(store, &KeyStore::addKeys, req, res);
              });
  server.Post("/admin/accounts/([^/]+)/keys/revoke",
              [&store](const httplib::Request& req, httplib::Response& res) {
                changeKeys(store, &KeyStore::removeKeys, req, res);
              });
  server.Put("/admin/accounts/([^/]+)/keys",
             [&store](const httplib::Request& req, httplib::Response& res) {
               replaceKeys(store, req, res);
             });
  server.Post("/admin/servers/([^/]+)/authorize",
              [&store](const httplib::Request& req, httplib::Response& res) {
                authorize(store, req, res);
              });
  server.Get("/admin/state",
             [&store](const httplib::Request&, httplib::Response& res) {
               answerJson(res, store.snapshot(), Layout::Readable);
             });

  // Routed answers keep their own text; only empty error answers (no route,
  // wrong method) get one.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty())
      answerText(res, res.status,
                 res.status == 404 ? "not found" : "bad request");
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        // The exception's own message is not sent. Setting a body here also keeps the error
        // handler from putting in its text.
        answerText(res, 500, "internal error");
      });
  // One line per request on standard error; stdout carries only the URL.
  server.set_logger([](const httplib::Request& req,
                       const httplib::Response& res) {
    // The path excludes the query string, so the two keys of a keys request stay out of the log;
    // account and server keys in admin paths do appear.
    std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(),
                 res.status);
  });
}

} // namespace haldrin::devservice
