// Connections that move between loops while clients keep talking: every answer reaches the
// connection that asked, whether it was sent on the loop or from another thread, and a server
// stopped while moves are under way closes every connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "internal/protocol/async_server.h"
#include "internal/protocol/client.h"

namespace trevik::protocol {
namespace {

// Answers every other request from a thread of its own, the rest on the connection's loop.
class EchoService {
 public:
  EchoService() : worker_([this] { work(); }) {}
  ~EchoService() {
    {
      absl::MutexLock lock(&mu_);
      done_ = true;
    }
    worker_.join();
  }

  AsyncHandler Handler() {
    return [this](base::Context, Request req, Reply reply) {
      Response resp = Success(req.ID, req.Params);
      if (req.Params.value("n", 0.0) < 0 || static_cast<int64_t>(req.Params["n"]) % 2 == 0) {
        reply.Send(std::move(resp));
        return;
      }
      absl::MutexLock lock(&mu_);
      queue_.emplace_back(std::move(reply), std::move(resp));
    };
  }

 private:
  void work() {
    for (;;) {
      std::deque<std::pair<Reply, Response>> batch;
      {
        absl::MutexLock lock(&mu_);
        mu_.Await(absl::Condition(
            +[](EchoService* s)
                 ABSL_EXCLUSIVE_LOCKS_REQUIRED(s->mu_) { return s->done_ || !s->queue_.empty(); },
            this));
        if (queue_.empty() && done_) return;
        batch.swap(queue_);
      }
      for (auto& [reply, resp] : batch) reply.Send(std::move(resp));
    }
  }

  absl::Mutex mu_;
  std::deque<std::pair<Reply, Response>> queue_ ABSL_GUARDED_BY(mu_);
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  std::thread worker_;
};

std::string socketPath(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string("trevik-moves-") + name + "-" + std::to_string(::getpid()) + ".sock"))
      .string();
}

// Every round of the balancer moves half of the active connections of each loop to the next.
std::vector<LoopMove> rotate(const std::vector<LoopLoad>& loads) {
  std::vector<LoopMove> moves;
  const int n = static_cast<int>(loads.size());
  for (int i = 0; i < n; ++i) {
    if (loads[static_cast<size_t>(i)].Active) moves.push_back({i, (i + 1) % n});
  }
  return moves;
}

// A balancer that moves connections all the time.
AsyncServerOptions restless() {
  AsyncServerOptions opts;
  opts.BalanceEvery = absl::Milliseconds(1);
  opts.PlanMoves = rotate;
  opts.StopGrace = absl::Seconds(10);
  return opts;
}

TEST(AsyncServerMoves, AnswersFollowConnectionsFromLoopToLoop) {
  EchoService echo;
  LoopSet loops(4);
  const std::string path = socketPath("answers");
  AsyncServer server(path, echo.Handler(), loops, restless());
  ASSERT_TRUE(server.Start().ok());

  // Clients keep asking until a good number of moves has happened (bounded, so a machine
  // that never gets there fails instead of hanging).
  constexpr int kClients = 12;
  constexpr uint64_t kWantMoves = 3000;
  std::atomic<int> wrong{0}, failed{0};
  std::atomic<int64_t> answered{0};
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(path);
      if (!client.Connect().ok()) {
        ++failed;
        return;
      }
      for (int i = 0; server.moves() < kWantMoves && std::chrono::steady_clock::now() < giveUp;
           ++i) {
        Request req;
        req.ID = std::to_string(c) + "-" + std::to_string(i);
        req.Action = "echo";
        req.Params = Json{{"n", c * 1000000 + i}, {"who", c}};
        auto resp = client.Call(base::Context::WithTimeout(absl::Seconds(30)), req);
        if (!resp.ok()) {
          ++failed;
          continue;
        }
        ++answered;
        if (resp->ID != req.ID || !resp->Result || (*resp->Result)["who"] != c ||
            (*resp->Result)["n"] != c * 1000000 + i) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : clients) t.join();

  EXPECT_GE(server.moves(), kWantMoves) << "answered " << answered.load();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(server.Stop());
}

// Stopped while clients are mid-exchange and connections are on their way between loops:
// every connection is closed (the clients see the end of the stream) and Stop returns.
TEST(AsyncServerMoves, StopClosesConnectionsOnTheirWay) {
  EchoService echo;
  LoopSet loops(3);
  const std::string path = socketPath("stop");
  AsyncServer server(path, echo.Handler(), loops, restless());
  ASSERT_TRUE(server.Start().ok());

  std::atomic<bool> stopped{false};
  std::atomic<int> ended{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      Client client(path);
      ASSERT_TRUE(client.Connect().ok());
      for (int i = 0;; ++i) {
        Request req;
        req.ID = std::to_string(i);
        req.Action = "echo";
        req.Params = Json{{"n", i}, {"who", c}};
        auto resp = client.Call(base::Context::WithTimeout(absl::Seconds(30)), req);
        // Once the server has stopped, a call fails: the connection was closed.
        if (!resp.ok() && stopped.load()) break;
      }
      ++ended;
    });
  }
  for (int i = 0; i < 6000 && server.moves() < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(server.moves(), 500u);
  stopped = true;
  server.Stop();
  for (auto& t : clients) t.join();
  EXPECT_EQ(ended.load(), 8);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace trevik::protocol
