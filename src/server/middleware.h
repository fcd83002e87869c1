// The middleware every request passes, outermost first: RequestLogger,
// Recoverer, SecurityHeaders, then the sign-in check of the handler.
//
// All are stateless and run on many connection threads at once.
#pragma once

#include "handler/http.h"

namespace framestash::server {

// Logs "request" with method, path (decoded, without the query), status (0
// when the handler wrote nothing), bytes (body bytes written) and
// duration_ms, after the inner handlers return.
handler::HandlerFunc RequestLogger(handler::HandlerFunc next);

// Turns an exception escaping an inner handler into a 500 with an empty body
// (unless the request asked for "Connection: Upgrade"), after writing the
// failure and the stack to standard error. AbortResponse passes untouched.
handler::HandlerFunc Recoverer(handler::HandlerFunc next);

enum class Transport { kPlain, kHTTPS };

// Sets the fixed security headers on every answer before `next` runs, and
// Strict-Transport-Security when the public address is https.
handler::HandlerFunc SecurityHeaders(handler::HandlerFunc next, Transport transport);

}  // namespace framestash::server
