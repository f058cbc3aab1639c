/*
 * Turns the install command's flags into an install plan, prints it and, on Linux without
 * --dry-run, hands it to RunInstallPlan. Secrets are resolved first, then the edge name and the
 * TLS email get their defaults, because BuildPlan takes the edge name as input. The remaining
 * flags are copied onto the plan BuildPlan returns, so each must be set before PrintPlan reads it.
 * Flags that do not parse, a secret or key that cannot be resolved and a plan that cannot be built
 * end with code 2 before the plan is printed.
 */
#include "cli/cli.h"
#include "cli/common.h"
#include "cli/flags.h"
#include "cli/install.h"
#include "cli/update.h"

namespace vostrel::cli {

// Carries out a finished plan. CmdInstall reaches it only on Linux and without --dry-run, and its
// result is then the command's exit code.
int RunInstallPlan(const InstallPlan& p, SystemManager& sys, std::ostream& out, std::ostream& err);

int CmdInstall(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err) {
  FlagSet fs("install", err);
  auto db_url = fs.SecretString("db-url",
                                "PostgreSQL connection URL for the app role (apt mode: leave empty to use the "
                                "generated-password local URL)");
  auto admin_db_url = fs.SecretString("admin-db-url",
                                      "managed-mode admin/superuser DB URL; if set, the app URL is derived from it "
                                      "(else apt/local peer auth is used)");
  auto* redis_url = fs.String("redis-url", "redis://127.0.0.1:6379/0", "Redis connection URL");
  auto* domain = fs.String("domain", "",
                           "public API/UI domain, e.g. video.example.com (the edge subdomain defaults to "
                           "edge.<domain>)");
  auto* edge_domain = fs.String("edge-domain", "", "public edge/streaming subdomain (default: edge.<domain>)");
  auto* tls_email = fs.String("tls-email", "", "email for Let's Encrypt registration (default: --owner-email)");
  auto* no_tls = fs.Bool("no-tls", false, "configure nginx on :80 only; skip certbot/TLS");
  auto* skip_proxy = fs.Bool("skip-proxy", false, "skip nginx configuration and TLS provisioning entirely");
  auto* skip_firewall =
      fs.Bool("skip-firewall", false, "do not open ufw ports (80/443/1935/9000); manage the firewall yourself");
  auto* no_fw_enable = fs.Bool("no-firewall-enable", false,
                               "open ufw ports but do NOT enable a default-deny firewall (leave ufw as-is); SSH stays "
                               "allowed either way");
  auto* skip_harden =
      fs.Bool("skip-harden", false,
              "skip OS hardening (fail2ban SSH jail, sysctl network hardening, unattended security updates)");
  auto* net_tune =
      fs.Bool("net-tune", false,
              "apply BBR congestion control + fq qdisc (right-sized for 1-2.5 Gbps edges; 100Gbps tuning deliberately "
              "excluded)");
  auto* skip_packages = fs.Bool("skip-packages", false,
                                "skip OS package installation (postgresql, redis-server, ffmpeg, shaka packager)");
  auto* owner_email = fs.String("owner-email", "", "email for the bootstrap PLATFORM ADMIN (super-admin) account");
  auto owner_password =
      fs.SecretString("owner-password", "password for the bootstrap platform admin (generated if empty)");
  auto* dry_run = fs.Bool("dry-run", false, "render the plan without executing (works on any OS)");
  auto* bundle_url =
      fs.String("bundle-url", "",
                "full URL to the signed release .tar.gz (default: derived from --release-base + version + arch)");
  auto* release_base = fs.String("release-base", DefaultReleaseBase(),
                                 "release host the signed bundle is fetched from when --bundle-url is empty");
  auto* skip_bundle = fs.Bool("skip-bundle", false,
                              "skip downloading the signed bundle; use binaries already placed alongside the "
                              "installer / in the bin dir");
  auto* pubkey = fs.String("pubkey", "",
                           "release public key (base64 or PEM file) the bundle is checked against (default: built in)");
  auto* auto_check = fs.Bool("auto-update-check", true,
                             "run the background update checker so the admin panel shows an update badge + "
                             "one-click apply");
  auto* auto_update =
      fs.Bool("auto-update", false, "automatically apply new versions in the background (a forced update)");
  if (!fs.Parse(args)) return 2;
  std::string secrets[3];
  // The order here fixes what secrets[0..2] mean below: 0 and 1 go to BuildPlan as the app and
  // admin URLs, 2 becomes the owner password. Whatever is read from standard input is consumed in
  // this order too.
  const FlagSet::Secret* srcs[3] = {&db_url, &admin_db_url, &owner_password};
  for (int i = 0; i < 3; ++i) {
    auto v = ResolveSecret(*srcs[i], StdIn());
    if (!v) {
      err << "install: " << v.error().message() << "\n";
      return 2;
    }
    secrets[i] = *v;
  }

  std::string edge = *edge_domain;
  // An --edge-domain given by the operator is taken as it stands and brings no warning. Without a
  // domain there is nothing to derive from, and the edge stays empty.
  if (edge.empty() && !domain->empty()) {
    edge = "edge." + *domain;
    // The domain example.com gives edge.example.com, three labels, and passes. The domain
    // video.example.com gives edge.video.example.com, four labels, and brings the warning. It is
    // only advice: the install goes on with that name.
    if (LabelCount(edge) > 3) {
      std::string apex = ApexDomain(*domain);
      err << "\n"
          << "\u26a0  WARNING: the edge subdomain defaulted to \"" << edge << "\" (a second-level subdomain).\n"
          << "   If you front this with Cloudflare's FREE SSL, that name is NOT covered by the\n"
          << "   *." << apex << " Universal SSL wildcard, so video playback will fail with an SSL error.\n"
          << "   Recommended: re-run with a SINGLE-level edge, e.g.  --edge-domain edge." << apex << "\n"
          << "   (then add an 'edge' DNS record in Cloudflare, orange-cloud on, pointing at this server).\n"
          << "\n";
    }
  }
  // May still be empty, when neither email was given.
  std::string tls = tls_email->empty() ? *owner_email : *tls_email;
  auto plan = BuildPlan(secrets[0], secrets[1], *redis_url, *domain, *no_tls,
                        {.edge_domain = edge,
                         .release_base = *release_base,
                         .auto_update_check = *auto_check,
                         .auto_update = *auto_update});
  if (!plan) {
    err << "install: " << plan.error().message() << "\n";
    return 2;
  }
  InstallPlan& p = *plan;
  p.skip_packages = *skip_packages;
  p.edge_domain = edge;
  p.tls_email = tls;
  p.no_tls = *no_tls;
  p.skip_proxy = *skip_proxy;
  p.skip_firewall = *skip_firewall;
  p.no_firewall_enable = *no_fw_enable;
  p.skip_harden = *skip_harden;
  p.net_tune = *net_tune;
  p.skip_bundle = *skip_bundle;
  p.bundle_url = ResolveBundleUrl(*bundle_url, *release_base);
  // A key that cannot be loaded stops the install here. Going on with pub_key empty would check
  // the bundle against the built-in key instead of the one asked for.
  if (!pubkey->empty()) {
    auto k = LoadVerifyPubKey(*pubkey);
    if (!k) {
      err << "install: --pubkey: " << k.error().message() << "\n";
      return 2;
    }
    p.pub_key = *k;
  }
  p.owner_email = *owner_email;
  p.owner_password = secrets[2];
  p.owner_name = "Platform Admin";
  // A password is made up only when there is an account to create. It is the app_db_password of a
  // fresh secret set whose other values are dropped, so it differs from the database password held
  // in p.secrets. The flag records that the operator did not choose it.
  if (!p.owner_email.empty() && p.owner_password.empty()) {
    auto g = ops::GenerateSecrets();
    if (!g) {
      err << "install: generate platform admin password: " << g.error().message() << "\n";
      return 2;
    }
    p.owner_password = g->app_db_password;
    p.owner_password_generated = true;
  }
  if (!*dry_run && !HostIsLinux())
    err << "install is Linux-only (native systemd). Showing dry-run plan instead; run on a Linux host to install.\n";
  int rc = PrintPlan(out, err, p);
  // Where nothing is carried out, the result of printing is the exit code. This test must stay
  // ahead of RunInstallPlan, which is given no dry-run flag of its own.
  if (*dry_run || !HostIsLinux()) return rc;
  return RunInstallPlan(p, sys, out, err);
}

}  // namespace vostrel::cli
