#pragma once
// The control-plane move: its phases in order, the phase-state file that lets
// an interrupted move resume, and the executor run on the source host.
//
// Invariant: a phase is written as done only after it succeeded, and the phase
// being worked on is written before it changes anything, so a move cut off at
// any point resumes at that phase. Two phases are never repeated: the seed once
// the cutover has begun (it would overwrite writes the target took), and the
// DNS flip once it is done (a second flip would record the target as the
// address to roll back to).
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace vostrel::cli::hostmove {

// The executor's phases; "dns" is the flip at the end of the printed cutover.
inline const std::vector<std::string> kPhases = {"preflight", "provision", "seed", "cutover", "dns", "verify"};

struct State {
  std::string target, target_ssh, mode, domain;
  std::vector<std::string> done;  // completed phases, in order
  std::string current;            // the phase begun and not finished; "" none
  std::string source_address;     // the DNS record's content before the flip
  std::string zone_id, record_id;
  // The edge's record, flipped with the API's when it names this host too
  // (the direct-mode edge of the installation); edge_flip says it was.
  std::string edge_domain, edge_source_address, edge_zone_id, edge_record_id;
  bool edge_flip = false;
  // What a replicate move added on the source, so it can be taken away:
  // the hba line when it was appended, and the listen address before it was
  // widened (repl_listen_set: it was; repl_listen_auto: the old value stood
  // in postgresql.auto.conf, so it is set back rather than reset).
  std::string repl_hba_file, repl_hba_line, repl_listen_before;
  bool repl_listen_set = false, repl_listen_auto = false;
  bool rolled_back = false;
  long long maintenance_on_ms = 0, maintenance_off_ms = 0;  // wall clock, ms since the epoch

  bool Done(const std::string& phase) const;
};

// A missing file is a fresh move (empty state); a damaged one is an error.
Result<State> LoadState(const std::string& path);
// Written whole beside the file and renamed over it, mode 0600.
Status SaveState(const std::string& path, const State& s);
std::string RenderState(const State& s);
Result<State> ParseState(const std::string& text);

// The phase a run continues with ("" when the move is complete). Fails when
// the state belongs to another move (target, ssh destination, mode or domain
// differ) or the move was rolled back.
Result<std::string> NextPhase(const State& s, const std::string& target, const std::string& target_ssh,
                              const std::string& mode, const std::string& domain);
// Refuses a phase whose repetition would harm (see the invariant above).
Status MayRun(const State& s, const std::string& phase);
bool KnownPhase(const std::string& phase);

// The newest playable asset as "id tenant slug" ("-" without a public
// slug), read by the verify phase; one with a slug comes first, since its
// link can be asked of the public API.
inline constexpr const char* kReadyAssetSQL =
    "SELECT a.id || ' ' || a.tenant_id || ' ' || coalesce(nullif(a.slug, ''), '-') FROM assets a "
    "JOIN stream_videos v ON v.asset_id = a.id WHERE v.status = 'ready' AND a.enabled "
    "ORDER BY (a.slug <> '') DESC, a.created_at DESC LIMIT 1;";

struct Options {
  std::string target, target_ssh, mode, domain, edge_domain, release_base;
  std::string cf_token, state_file, env_file, pubkey, install_args, until;
  bool dry_run = false;
};

// The move itself; returns the exit code (0 done, 1 failed or stopped for the operator).
int Run(const Options& o, std::ostream& out, std::ostream& err);
int Rollback(const Options& o, std::ostream& out, std::ostream& err);
// Stops and disables the source's services after the operator typed the domain.
int Decommission(const Options& o, std::ostream& out, std::ostream& err);

}  // namespace vostrel::cli::hostmove
