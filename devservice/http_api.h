// The dev service's HTTP interface: the two calls the client makes and the
// admin calls that stand in for the real service's management portal.
#pragma once

#include "key_store.h"

#include <httplib.h>

namespace haldrin::devservice {

// Installs every route on `server`. `store` must outlive the server.
//
// Client calls:
//   POST /api/Sync/servers  JSON {"userKey","serverKey","name"}
//       200 (empty body); 400 or 415 with a short text.
//   GET  /api/Sync/keys?serverKey=..&userKey=..
//       200 with a JSON array of strings; 400 without both fields; 403 with
//       a short text for an unknown or not yet authorized server.
// Admin calls:
//   POST /admin/accounts/{userKey}/keys    one key per line; adds them
//   POST /admin/accounts/{userKey}/keys/revoke
//                                          one key per line; removes them
//   PUT  /admin/accounts/{userKey}/keys    JSON array of strings; replaces
//   POST /admin/servers/{serverKey}/authorize
//   GET  /admin/state                      JSON dump of the store
// Anything else answers 404 "not found".
void installRoutes(httplib::Server& server, KeyStore& store);

} // namespace haldrin::devservice
