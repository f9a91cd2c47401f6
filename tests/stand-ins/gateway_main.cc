// The gateway control socket stand-in as a program, for the local runner: answers every
// command with -answer (a line feed is added) and prints what it received.
#include <iostream>

#include "internal/base/files.h"
#include "internal/base/options.h"
#include "tests/stand-ins/gateway_standin.h"

int main(int argc, char** argv) {
  auto opt =
      trevik::base::ParseOptions("trevik-gateway-standin", argc, argv,
                                 {{"socket", "/tmp/trevctl.sock", "Unix socket path"},
                                  {"answer", "ok", "Answer line sent back to every command"}});
  const sigset_t set = trevik::base::BlockStopSignals();
  trevik::testing::GatewayStandIn::Behaviour b;
  b.Parts = {opt["answer"] + "\n"};
  b.OnCommand = [](const std::string& cmd) {
    std::cout << "[trevctl] received: " << cmd << std::flush;
  };
  trevik::testing::GatewayStandIn gateway(opt["socket"], b);
  std::cout << "[trevctl] listening on " << opt["socket"] << std::endl;
  trevik::base::WaitForStopSignal(set);
  return 0;
}
