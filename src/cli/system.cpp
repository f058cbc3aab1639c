/*
 * Implements service control twice: one manager only records the calls, the other edits unit files
 * and runs systemctl and journalctl as child processes. NewHostSystem picks between them by
 * platform and environment, so commands need not know which they hold. In the systemd manager, the
 * calls that change service state go through ctl, which turns a non-zero exit into an error with
 * the first line of stderr.
 */
#include "cli/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/context.h"
#include "ops/host.h"
#include "proc/proc.h"
#include "release/updater.h"

namespace vostrel::cli {

vostrel::Status NoopSystem::EnableNow(const std::string& unit) {
  record("enable-now", unit);
  return Ok();
}
// The unit text is dropped; only the unit's name is recorded.
vostrel::Status NoopSystem::InstallUnit(const std::string& unit, const std::string&) {
  record("install-unit", unit);
  return Ok();
}
vostrel::Status NoopSystem::Logs(const std::string& service, int, std::string& text) {
  record("logs", service);
  // The placeholder comes with success, so a caller can print it like real log text.
  text = "(service logs are Linux-only)";
  return Ok();
}
vostrel::Status NoopSystem::RemoveUnit(const std::string& unit) {
  record("remove-unit", unit);
  return Ok();
}
vostrel::Status NoopSystem::Restart(const std::string& service) {
  record("restart", service);
  return Ok();
}
vostrel::Status NoopSystem::Start(const std::string& service) {
  record("start", service);
  return Ok();
}
vostrel::Status NoopSystem::Status(const std::string& service, std::string& state) {
  record("status", service);
  state = "unknown (service control is Linux-only)";
  return Ok();
}
vostrel::Status NoopSystem::Stop(const std::string& service) {
  record("stop", service);
  return Ok();
}

namespace {

// Without a newline, find returns npos and substr keeps the whole string. "active\r\n" becomes
// "active", and empty input stays empty.
std::string FirstLine(const std::string& s) {
  auto t = s.substr(0, s.find('\n'));
  while (!t.empty() && (t.back() == '\r' || t.back() == ' ')) t.pop_back();
  return t;
}

class SystemdSystem : public SystemManager {
 public:
  explicit SystemdSystem(SystemdOptions o) : o_(std::move(o)) {
    // The host's unit directory is only a default; a caller that sets unit_dir keeps its own.
    if (o_.unit_dir.empty()) o_.unit_dir = ops::HostPath(ops::kUnitDir);
  }

  vostrel::Status EnableNow(const std::string& unit) override { return ctl({"enable", "--now", unit}); }

  vostrel::Status InstallUnit(const std::string& unit, const std::string& text) override {
    // systemd works from the unit definitions it has loaded, so the file must be in place before
    // the reload. A failed write returns early and skips it. Nothing is enabled or started here.
    VOSTREL_TRY(release::WriteFileAtomic(UnitPath(unit), text, 0644));
    return ctl({"daemon-reload"});
  }

  vostrel::Status Logs(const std::string& service, int lines, std::string& text) override {
    auto r = proc::Run(Context::Background(),
                       {o_.journalctl, "-u", service, "-n", std::to_string(lines), "--no-pager", "-o", "short-iso"});
    if (!r) return Fail(r.error());
    // The text is set before the exit code is examined, so the caller also gets what journalctl
    // printed on a failed run. If the process could not be run at all, text is left as it was.
    text = r->out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (r->code != 0) return Fail(failure("journalctl", *r));
    return Ok();
  }

  vostrel::Status RemoveUnit(const std::string& unit) override {
    // The unit is disabled while its file still exists, since systemctl needs it to do so. The
    // result is held back so that a failure does not prevent the file's removal and the reload; it
    // is returned last, unless one of those fails first.
    auto stop = ctl({"disable", "--now", unit});
    if (::unlink(UnitPath(unit).c_str()) != 0 && errno != ENOENT)
      return Fail("remove " + UnitPath(unit) + ": " + std::strerror(errno));
    VOSTREL_TRY(ctl({"daemon-reload"}));
    return stop;
  }

  vostrel::Status Restart(const std::string& service) override { return ctl({"restart", service}); }
  vostrel::Status Start(const std::string& service) override { return ctl({"start", service}); }
  vostrel::Status Stop(const std::string& service) override { return ctl({"stop", service}); }

  vostrel::Status Status(const std::string& service, std::string& state) override {
    // is-active exits non-zero for every state but "active"; the text is the answer.
    auto r = proc::Run(Context::Background(), {o_.systemctl, "is-active", service});
    if (!r) return Fail(r.error());
    // A stopped service exits with 3 and prints "inactive", which is returned as a success. Only
    // empty output is treated as a failure.
    state = FirstLine(r->out);
    if (state.empty()) {
      state = "unknown";
      return Fail(failure("systemctl is-active", *r));
    }
    return Ok();
  }

 private:
  std::string UnitPath(const std::string& unit) const {
    std::string name = unit.ends_with(".service") ? unit : unit + ".service";
    return o_.unit_dir + "/" + name;
  }
  // Builds texts such as "systemctl restart: exit status 5: Unit x not found."; the last part is
  // left out when stderr is empty.
  static std::string failure(const std::string& what, const proc::Exit& e) {
    std::string msg = what + ": exit status " + std::to_string(e.code);
    std::string detail = FirstLine(e.err);
    if (!detail.empty()) msg += ": " + detail;
    return msg;
  }
  vostrel::Status ctl(std::vector<std::string> args) {
    // With the program put in front, {"restart", "x"} becomes {"systemctl", "restart", "x"}, which
    // is why the error text below takes the verb from args[1].
    args.insert(args.begin(), o_.systemctl);
    auto r = proc::Run(Context::Background(), args);
    if (!r) return Fail(r.error());
    if (r->code != 0) return Fail(failure("systemctl " + args[1], *r));
    return Ok();
  }
  SystemdOptions o_;
};

}  // namespace

std::unique_ptr<SystemManager> NewSystemdSystem(SystemdOptions o) { return std::make_unique<SystemdSystem>(o); }

bool HostHasServiceControl() {
#ifdef __linux__
  const char* m = std::getenv("VOSTREL_SERVICE_MANAGER");
  // Only the exact value "none" turns control off; an unset or empty variable leaves it on. The
  // null test must come first, as a std::string cannot be built from a null pointer.
  return !(m && std::string(m) == "none");
#else
  return false;
#endif
}

std::unique_ptr<SystemManager> NewHostSystem() {
  if (HostHasServiceControl()) return NewSystemdSystem();
  return std::make_unique<NoopSystem>();
}

}  // namespace vostrel::cli
