// Command-line options of the programs: text options spelled as on the platform's other
// tools (-name value, -name=value, --name value, --name=value), with names holding hyphens
// (-logs-socket), which Abseil flag identifiers cannot. -h / -help prints the help texts.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace trevik::base {

struct Option {
  std::string Name;
  std::string Value;  // the default, replaced by what the command line gives
  std::string Help;
};

// Parses argv against `opts`. An unknown option or one without its value prints the usage to
// standard error and exits with status 2; -h / -help prints it and exits with status 0. The
// first argument that is not an option (or "--") ends the options.
std::map<std::string, std::string> ParseOptions(const std::string& program, int argc, char** argv,
                                                std::vector<Option> opts);

}  // namespace trevik::base
