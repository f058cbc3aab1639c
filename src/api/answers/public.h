#pragma once
// Answers of the routes that need no sign-in (src/api/public).
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/answers/common.h"
#include "base/fields.h"
#include "wire/json.h"

namespace vostrel::api::answers {

// GET /v1/public/config
struct LiveIngestPorts {
  std::optional<int> rtmp_port{};  // null when that ingest is off
  std::optional<int> srt_port{};
  VOSTREL_FIELDS(rtmp_port, srt_port)
};
struct PublicConfig {
  bool email_verification_required = false;
  LiveIngestPorts live_ingest{};
  bool signup_enabled = false;
  VOSTREL_FIELDS(email_verification_required, live_ingest, signup_enabled)
};

// POST /v1/auth/signup (201)
struct SignupDone {
  std::string email{};
  std::string tenant_slug{};
  VOSTREL_FIELDS(email, tenant_slug)
};

// GET /v1/public/plans: a catalogue plan without its archived or public flags.
struct PublicPlanView {
  std::string name{};
  std::string label{};
  int64_t transcode_seconds = 0;
  int64_t egress_bytes = 0;
  int64_t storage_bytes = 0;
  int64_t price_cents = 0;
  int32_t sort_order = 0;
  std::string over_cap_mode{};
  int64_t throttle_bytes_per_sec = 0;
  int32_t store_expiry_days = 0;
  bool hotlink_allowed = false;
  int64_t max_file_size = 0;
  bool grab_allowed = false;
  std::string kind{};
  VOSTREL_FIELDS(name, label, transcode_seconds, egress_bytes, storage_bytes, price_cents, sort_order, over_cap_mode,
                 throttle_bytes_per_sec, store_expiry_days, hotlink_allowed, max_file_size, grab_allowed, kind)
};
struct PublicPlans {
  std::vector<PublicPlanView> plans{};
  VOSTREL_FIELDS(plans)
};

// POST /v1/auth/login: the refresh token is left out when none was issued.
struct LoginTokens {
  std::string access_token{};
  wire::OmitEmpty<std::string> refresh_token{};
  std::string token_type{};  // "Bearer"
  VOSTREL_FIELDS(access_token, refresh_token, token_type)
};
// POST /v1/auth/refresh: the rotated pair.
struct RefreshedTokens {
  std::string access_token{};
  std::string refresh_token{};
  std::string token_type{};  // "Bearer"
  VOSTREL_FIELDS(access_token, refresh_token, token_type)
};

// A shared file's download gate: the proof-of-work puzzle, and the token
// a solved one earns.
struct DownloadChallenge {
  std::string nonce{};
  int64_t difficulty = 0;
  VOSTREL_FIELDS(nonce, difficulty)
};
struct ChallengeToken {
  std::string ct{};
  VOSTREL_FIELDS(ct)
};

// The e-mail links (verify, forgot and reset password) answer with Status.
using PublicAnswers =
    std::tuple<PublicConfig, SignupDone, PublicPlans, LoginTokens, RefreshedTokens, DownloadChallenge, ChallengeToken>;

}  // namespace vostrel::api::answers
