/*
 * Gives the server's handlers short local names for the kit's reply and parameter functions, and
 * turns row counts into a not-found status they can test.
 */
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/server.h"
#include "logging/logging.h"

namespace vostrel::api {

std::string jsonString(std::string_view s) { return kit::JSONString(s); }
void writeRawJSON(ResponseWriter& w, int status, std::string_view json) { kit::WriteRawJSON(w, status, json); }
void writeError(ResponseWriter& w, int status, std::string_view message) { kit::WriteError(w, status, message); }
std::string clientIP(const Request& r) { return kit::ClientIP(r); }
Uuid actorID(const Request& r) { return kit::ActorID(r); }
int64_t atoiDefault(std::string_view s, int64_t def) { return kit::AtoiDefault(s, def); }
std::pair<int32_t, int32_t> listParams(const Request& r) { return kit::ListParams(r); }

// A statement that ran but matched nothing becomes kNotFound, so a handler can answer 404 for 0
// rows and 500 for a real failure; 1 row or more is Ok.
Status matchedRow(const Result<int64_t>& rows) {
  if (!rows) return Fail(rows.error());
  if (*rows == 0) return Fail(kNotFound.name, &kNotFound);
  return Ok();
}

bool notFound(const Status& st) { return !st && st.error().is(kNotFound); }

void Server::dashWarn(const std::string& section, const Error& err) const {
  logger_.Warn("platform dashboard: section omitted", {{"section", section}, {"err", err.message()}});
}

}  // namespace vostrel::api
