#pragma once
// A migrated database, a private CA and one running storage node shared by
// the routing and node health tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "mtls/mtls.h"
#include "storage/agent.h"
#include "support/testdb.h"
#include "testproc/testproc.h"

namespace vostrel::routingtest {

inline void WriteFile(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

struct Certs {
  std::string dir;
  mtls::PemPair ca, client;
};

// The CA, the node's server certificate and a client certificate in a fresh folder.
inline Certs MakeCerts() {
  char t[] = "/tmp/vostrel-routing-XXXXXX";
  Certs c;
  c.dir = mkdtemp(t);
  c.ca = *mtls::GenerateCA();
  auto srv = *mtls::IssueServerCert(c.ca.cert, c.ca.key, {"127.0.0.1"});
  c.client = *mtls::IssueClientCert(c.ca.cert, c.ca.key, "routing-test");
  WriteFile(c.dir + "/ca.pem", c.ca.cert);
  WriteFile(c.dir + "/server.pem", srv.cert);
  WriteFile(c.dir + "/server.key", srv.key);
  return c;
}

// vostrel-store on a free loopback port, its data under dir/<name>-data.
struct StoreNode {
  testproc::Process proc;
  int port = 0;
  std::string data;
  bool Start(const Certs& c, const std::string& name) {
    port = testproc::FreePort();
    data = c.dir + "/" + name + "-data";
    proc = testproc::Process::Start({testproc::BinPath("vostrel-store")},
                                    {{"VOSTREL_STORE_ADDR", "127.0.0.1:" + std::to_string(port)},
                                     {"VOSTREL_STORE_ROOT", data},
                                     {"VOSTREL_STORE_CERT", c.dir + "/server.pem"},
                                     {"VOSTREL_STORE_KEY", c.dir + "/server.key"},
                                     {"VOSTREL_STORE_CA", c.dir + "/ca.pem"},
                                     {"VOSTREL_LOG_FORMAT", "text"}},
                                    c.dir + "/" + name + ".log");
    return proc.WaitPort(port);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port); }
};

}  // namespace vostrel::routingtest
