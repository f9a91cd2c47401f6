// A stand-in for an outside service of the platform (the logs or the mail service): listens on
// a Unix socket, answers every request with success and prints one line per request.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/options.h"
#include "internal/protocol/async_server.h"
#include "internal/protocol/loop.h"

int main(int argc, char** argv) {
  auto opt = trevik::base::ParseOptions("trevik-standin", argc, argv,
                                        {{"socket", "/tmp/trevik-standin.sock", "Unix socket path"},
                                         {"name", "logs", "Name printed before each request"}});
  trevik::base::InitLogging();
  const sigset_t set = trevik::base::BlockStopSignals();
  const std::string name = opt["name"];
  // One loop: the lines come out one at a time, each answer right after its line.
  trevik::protocol::LoopSet loops(1);
  trevik::protocol::AsyncServer server(
      opt["socket"],
      [&](trevik::base::Context, trevik::protocol::Request r, trevik::protocol::Reply reply) {
        std::string params;
        trevik::protocol::AppendJson(params, r.Params);
        std::cout << "[" << name << "] " << r.Action << " " << params << std::endl;
        reply.Send(trevik::protocol::Success(r.ID, trevik::protocol::Json{{"status", "ok"}}));
      },
      loops);
  if (auto s = server.Start(); !s.ok()) {
    TLOG("[{}] start: {}", name, s.message());
    return 1;
  }
  trevik::base::WaitForStopSignal(set);
  server.Stop();
  return 0;
}
