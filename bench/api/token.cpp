// Prints an access token for a tenant user, as the API's sign-in issues it.
//   bench_api_token JWT_SECRET USER_ID TENANT_ID ROLE
#include <cstdio>

#include "auth/auth.h"

using namespace vostrel;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_api_token JWT_SECRET USER_ID TENANT_ID ROLE\n");
    return 2;
  }
  auto user = Uuid::Parse(argv[2]), tenant = Uuid::Parse(argv[3]);
  if (!user || !tenant) {
    std::fprintf(stderr, "bench_api_token: ids must be UUIDs\n");
    return 2;
  }
  auth::JWTIssuer jwt(argv[1], std::chrono::hours(2));
  auto tok = jwt.Issue(*user, *tenant, argv[4]);
  if (!tok) {
    std::fprintf(stderr, "bench_api_token: %s\n", tok.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", tok->c_str());
  return 0;
}
