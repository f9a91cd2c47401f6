/*
 * Feeds the parser argument lists built in memory, with two declared options whose names overlap.
 * Successful parses check both values, so one option spilling into the other shows; those that end
 * the process run as death tests in a child process.
 */
#include "internal/base/options.h"

#include <gtest/gtest.h>

namespace trevik::base {
namespace {

std::map<std::string, std::string> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  // The pointers refer into `args`, so they are collected only after the insert, which may move
  // the strings.
  for (auto& a : args) argv.push_back(a.data());
  return ParseOptions("prog", static_cast<int>(argv.size()), argv.data(),
                      {{"socket", "/run/x.sock", "Unix socket path"},
                       {"logs-socket", "/run/logs.sock", "logs socket"}});
}

TEST(Options, EverySpellingAndTheDefaults) {
  struct Case {
    std::vector<std::string> args;
    std::string socket, logs;
  } cases[] = {
      {{}, "/run/x.sock", "/run/logs.sock"},
      {{"-socket", "/a"}, "/a", "/run/logs.sock"},
      {{"-socket=/a", "--logs-socket", "/b"}, "/a", "/b"},
      {{"--logs-socket=", "-socket", "-dash-value"}, "-dash-value", ""},
      {{"-socket", "/a", "rest", "-socket", "/ignored"}, "/a", "/run/logs.sock"},
      {{"--", "-socket", "/ignored"}, "/run/x.sock", "/run/logs.sock"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    EXPECT_EQ(got["socket"], c.socket);
    EXPECT_EQ(got["logs-socket"], c.logs);
  }
}

TEST(Options, MistakesEndTheProgramWithStatus2) {
  // A name that merely starts with a known one must be refused, not matched by prefix.
  EXPECT_EXIT(parse({"-sockets", "/a"}), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -sockets");
  EXPECT_EXIT(parse({"-socket"}), ::testing::ExitedWithCode(2), "flag needs an argument: -socket");
  EXPECT_EXIT(parse({"-h"}), ::testing::ExitedWithCode(0),
              "Unix socket path \\(default \"/run/x.sock\"\\)");
}

}  // namespace
}  // namespace trevik::base
