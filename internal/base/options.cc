/*
 * Turns command-line flags into a map from option name to value. Each option starts with the value
 * given in opts, and a matching flag overwrites it. Help exits with 0, an unknown flag or a
 * missing argument with 2, so a return means that parsing succeeded.
 */
#include "internal/base/options.h"

#include <cstdlib>
#include <iostream>

namespace trevik::base {
namespace {

void usage(const std::string& program, const std::vector<Option>& opts) {
  std::cerr << "Usage of " << program << ":\n";
  for (const Option& o : opts) {
    std::cerr << "  -" << o.Name << " string\n    \t" << o.Help << " (default \"" << o.Value
              << "\")\n";
  }
}

}  // namespace

std::map<std::string, std::string> ParseOptions(const std::string& program, int argc, char** argv,
                                                std::vector<Option> opts) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    // The first argument that is no flag, a lone dash included, ends parsing; what follows is not
    // looked at.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    // Splits at the first equals sign: -a=b=c sets a to "b=c".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      usage(program, opts);
      std::exit(0);
    }
    Option* o = nullptr;
    for (Option& x : opts) {
      if (name == x.Name) o = &x;
    }
    if (o == nullptr) {
      std::cerr << "flag provided but not defined: -" << name << "\n";
      usage(program, opts);
      std::exit(2);
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        std::cerr << "flag needs an argument: -" << name << "\n";
        usage(program, opts);
        std::exit(2);
      }
      value = argv[++i];
    }
    // A repeated flag overwrites, so the last one wins.
    o->Value = value;
  }
  std::map<std::string, std::string> out;
  for (const Option& o : opts) out[o.Name] = o.Value;
  return out;
}

}  // namespace trevik::base
