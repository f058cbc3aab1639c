/*
 * Takes the details of an account action and returns without recording them or touching the
 * request or server.
 */
#include "httpserver/acct.h"

namespace vostrel::httpserver::acct {

void audit(const Server& s, Request& r, const Uuid& tenant, std::string_view action, std::string_view target,
           std::optional<wire::Json> metadata) {
  (void)s, (void)r, (void)tenant, (void)action, (void)target, (void)metadata;
}

}  // namespace vostrel::httpserver::acct
