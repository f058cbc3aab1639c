/*
 * Keeps the progress of a phased move to another host in a small key=value text file, so that a
 * later run can go on where an earlier one stopped. LoadState reads the file through ParseState,
 * and SaveState writes what RenderState produces, so a key added to one of those two must be added
 * to the other. NextPhase and MayRun only read the State: the first picks the phase to run, the
 * second refuses phases that must not be repeated.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "cli/move.h"
#include "release/updater.h"
#include "wire/text.h"

namespace vostrel::cli::hostmove {

bool State::Done(const std::string& phase) const { return std::find(done.begin(), done.end(), phase) != done.end(); }

bool KnownPhase(const std::string& phase) { return std::find(kPhases.begin(), kPhases.end(), phase) != kPhases.end(); }

std::string RenderState(const State& s) {
  std::string done;
  // The comma goes before each name but the first, so two finished phases "a" and "b" give "a,b"
  // and none gives an empty value. ParseState splits on the same comma, so phase names must not
  // contain one.
  for (const auto& d : s.done) done += (done.empty() ? "" : ",") + d;
  std::ostringstream o;
  o << "# vostrel-cli migrate-brain phase state\n"
    << "target=" << s.target << "\n"
    << "target_ssh=" << s.target_ssh << "\n"
    << "mode=" << s.mode << "\n"
    << "domain=" << s.domain << "\n"
    << "done=" << done << "\n"
    << "current=" << s.current << "\n"
    << "source_address=" << s.source_address << "\n"
    << "zone_id=" << s.zone_id << "\n"
    << "record_id=" << s.record_id << "\n"
    << "edge_domain=" << s.edge_domain << "\n"
    << "edge_source_address=" << s.edge_source_address << "\n"
    << "edge_zone_id=" << s.edge_zone_id << "\n"
    << "edge_record_id=" << s.edge_record_id << "\n"
    << "edge_flip=" << (s.edge_flip ? "true" : "false") << "\n"
    << "repl_hba_file=" << s.repl_hba_file << "\n"
    << "repl_hba_line=" << s.repl_hba_line << "\n"
    << "repl_listen_set=" << (s.repl_listen_set ? "true" : "false") << "\n"
    << "repl_listen_auto=" << (s.repl_listen_auto ? "true" : "false") << "\n"
    << "repl_listen_before=" << s.repl_listen_before << "\n"
    << "rolled_back=" << (s.rolled_back ? "true" : "false") << "\n"
    << "maintenance_on_ms=" << s.maintenance_on_ms << "\n"
    << "maintenance_off_ms=" << s.maintenance_off_ms << "\n";
  return o.str();
}

Result<State> ParseState(const std::string& text) {
  State s;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  // An empty value leaves the field at its default and counts as valid. The whole value must be
  // used up: "12x" converts to 12 but uses 2 of 3 characters, so it is refused. Text that is no
  // number, or one too large for long long, makes stoll throw and is refused as well.
  auto number = [](const std::string& v, long long& out) {
    if (v.empty()) return true;
    try {
      size_t used = 0;
      out = std::stoll(v, &used);
      return used == v.size();
    } catch (...) {
      return false;
    }
  };
  while (std::getline(in, line)) {
    ++n;
    std::string t(TrimSpace(line));
    if (t.empty() || t[0] == '#') continue;
    // Only the first '=' splits the line, so a value may hold further ones: "k=a=b" gives key "k"
    // and value "a=b".
    auto eq = t.find('=');
    if (eq == std::string::npos) return Fail("state line " + std::to_string(n) + ": no '='");
    std::string k = t.substr(0, eq), v = t.substr(eq + 1);
    bool ok = true;
    // A key that matches no branch is skipped without an error. The boolean keys take exactly
    // "true" as true and any other text as false; only the number keys and the phase names can
    // make a line fail.
    if (k == "target") s.target = v;
    else if (k == "target_ssh") s.target_ssh = v;
    else if (k == "mode") s.mode = v;
    else if (k == "domain") s.domain = v;
    else if (k == "current") s.current = v;
    else if (k == "source_address") s.source_address = v;
    else if (k == "zone_id") s.zone_id = v;
    else if (k == "record_id") s.record_id = v;
    else if (k == "edge_domain") s.edge_domain = v;
    else if (k == "edge_source_address") s.edge_source_address = v;
    else if (k == "edge_zone_id") s.edge_zone_id = v;
    else if (k == "edge_record_id") s.edge_record_id = v;
    else if (k == "edge_flip") s.edge_flip = v == "true";
    else if (k == "repl_hba_file") s.repl_hba_file = v;
    else if (k == "repl_hba_line") s.repl_hba_line = v;
    else if (k == "repl_listen_set") s.repl_listen_set = v == "true";
    else if (k == "repl_listen_auto") s.repl_listen_auto = v == "true";
    else if (k == "repl_listen_before") s.repl_listen_before = v;
    else if (k == "rolled_back") s.rolled_back = v == "true";
    else if (k == "maintenance_on_ms") ok = number(v, s.maintenance_on_ms);
    else if (k == "maintenance_off_ms") ok = number(v, s.maintenance_off_ms);
    else if (k == "done") {
      std::istringstream parts(v);
      std::string p;
      // Index in kPhases that the next name must match. A list that skips a phase, names one twice
      // or has an empty item between commas fails at the first mismatch. With nothing after
      // "done=" the loop does not run and no phase counts as done.
      size_t at = 0;
      while (std::getline(parts, p, ',')) {
        // Done phases form a prefix of the phase list; anything else was not written by us.
        if (at >= kPhases.size() || kPhases[at] != p)
          return Fail("state line " + std::to_string(n) + ": phase " + wire::Quote(p) + " out of order");
        s.done.push_back(p);
        ++at;
      }
    }
    if (!ok) return Fail("state line " + std::to_string(n) + ": bad number " + wire::Quote(v));
  }
  // Checked after the loop because an empty value is legal here: it means that no phase was under
  // way when the state was saved.
  if (!s.current.empty() && !KnownPhase(s.current)) return Fail("state: unknown phase " + wire::Quote(s.current));
  return s;
}

Result<State> LoadState(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    // A missing file is a move that has not begun, so the caller gets a default State. Other open
    // errors must fail: taking an unreadable file for a new move would run finished phases again.
    if (errno == ENOENT) return State{};
    return Fail("read state " + path + ": " + std::strerror(errno));
  }
  std::stringstream ss;
  ss << f.rdbuf();
  auto s = ParseState(ss.str());
  if (!s) return Wrap(s.error(), "state file " + path);
  return s;
}

Status SaveState(const std::string& path, const State& s) {
  // Creates the last directory level only, and not for a bare file name or a file directly under
  // "/". The result of mkdir is ignored because the directory usually exists already; if it could
  // not be made, the write below fails and reports it.
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    ::mkdir(dir.c_str(), 0700);
  }
  auto w = release::WriteFileAtomic(path, RenderState(s), 0600);
  if (!w) return Wrap(w.error(), "write state " + path);
  return Ok();
}

// An interrupted phase comes first: while current is set it is returned again, before the done
// list is looked at. Otherwise the first phase of kPhases not yet done is next, and an empty
// string means that all are done. An empty target in the state marks a new move, which accepts
// whatever the caller passes.
Result<std::string> NextPhase(const State& s, const std::string& target, const std::string& target_ssh,
                              const std::string& mode, const std::string& domain) {
  if (s.rolled_back) return Fail("this move was rolled back; remove the state file to start a new move");
  // The ssh destination is where every remote command goes: a move never
  // goes on against another host than the one it began with.
  if (!s.target.empty() && (s.target != target || s.target_ssh != target_ssh || s.mode != mode || s.domain != domain))
    return Fail("the state file belongs to a move to " + s.target + " (ssh " + s.target_ssh + ", mode " + s.mode +
                ", domain " + s.domain + "); finish or roll back that move, or remove the file");
  if (!s.current.empty()) return s.current;
  for (const auto& p : kPhases)
    if (!s.Done(p)) return p;
  return std::string();
}

Status MayRun(const State& s, const std::string& phase) {
  // A cutover that has merely started already blocks seeding, since the target may be taking
  // writes by then. This test comes before the general one below so that the operator sees this
  // reason and not just "already done".
  if (phase == "seed" && (s.Done("cutover") || s.current == "cutover" || s.Done("dns")))
    return Fail("the cutover has begun; seeding again would overwrite what the target took since");
  if (phase == "dns" && s.Done("dns")) return Fail("DNS already flipped to the target; not flipping twice");
  // verify may be repeated after it is done. A phase that is current but not yet done passes too,
  // which lets an interrupted one be run again. The order of phases is not checked here; that is
  // NextPhase's part.
  if (s.Done(phase) && phase != "verify") return Fail("phase " + phase + " is already done");
  return Ok();
}

}  // namespace vostrel::cli::hostmove
