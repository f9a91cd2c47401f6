// Fuzz target: the output of "incus list --format json" as a managed server prints it (or as a
// compromised one might), and the quoting of container names for the remote shell.
//   - Parsing never crashes, whatever the nesting; a refusal says why.
//   - A parsed container keeps Incus's fields: state lower-cased, addresses only those of
//     global scope, one entry per input element; its JSON form (what the console stores and
//     shows) is well-formed and reads back to the same fields.
//   - Every name, quoted with ShellQuote, reads back as exactly one word equal to the name
//     under the POSIX shell's quoting rules: no name can add a command.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "fuzz/check.h"
#include "internal/infra/incus.h"

namespace {

using trevik::fuzz::Check;

// The words a POSIX shell reads from `s` using only its quoting (no expansions): nullopt when
// `s` holds anything outside quotes but ordinary characters or separating blanks, or has an
// unterminated quote, or a character the shell would treat specially.
std::optional<std::vector<std::string>> shellWords(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\'') {
      const size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(s.substr(i + 1, end - i - 1));
      i = end;
      inWord = true;
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      word += s[++i];
      inWord = true;
    } else if (c == ' ') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else if (absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ||
               c == '.') {
      word += c;
      inWord = true;
    } else {
      return std::nullopt;  // an operator, an expansion or a line break outside quotes
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

void checkQuoting(const std::string& name) {
  const std::string quoted = trevik::infra::ShellQuote(name);
  auto words = shellWords("incus start " + quoted);
  Check(words.has_value() && words->size() == 3 && (*words)[2] == name,
        "a quoted name is one word equal to the name", quoted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkQuoting(std::string(text.substr(0, 256)));

  auto list = trevik::infra::ParseIncusList(absl::string_view(text.data(), text.size()));
  if (!list.ok()) {
    Check(!list.status().message().empty(), "a refusal says why");
    return 0;
  }
  // The input parsed, so it is JSON: null or an array with one container per element.
  const nlohmann::json doc = nlohmann::json::parse(text);
  Check(doc.is_null() ? list->empty() : doc.is_array() && doc.size() == list->size(),
        "one container per element");
  for (size_t i = 0; i < list->size(); ++i) {
    const trevik::infra::IncusContainer& c = (*list)[i];
    Check(c.State == absl::AsciiStrToLower(c.State), "the state is lower-case", c.State);
    const nlohmann::json& item = doc[i];
    size_t global = 0;
    if (item.is_object() && item.contains("state") && item["state"].is_object() &&
        item["state"].contains("network") && item["state"]["network"].is_object()) {
      for (const auto& [iface, info] : item["state"]["network"].items()) {
        if (!info.is_object() || !info.contains("addresses") || !info["addresses"].is_array()) {
          continue;
        }
        for (const auto& a : info["addresses"]) {
          if (a.is_object() && a.value("scope", nlohmann::json()) == "global" &&
              (a.value("family", nlohmann::json()) == "inet" ||
               a.value("family", nlohmann::json()) == "inet6")) {
            ++global;
          }
        }
      }
    }
    Check(c.IPv4.size() + c.IPv6.size() == global, "only global addresses are kept");

    const std::string dumped = trevik::infra::ToJson(c).dump();
    const nlohmann::json back = nlohmann::json::parse(dumped);
    Check(back["name"] == c.Name && back["state"] == c.State && back["ipv4"] == c.IPv4 &&
              back["ipv6"] == c.IPv6 && back["type"] == c.Type &&
              back["snapshots"] == c.Snapshots && back["location"] == c.Location &&
              back["created_at"] == c.CreatedAt,
          "the JSON form reads back", dumped);
    checkQuoting(c.Name);
  }
  return 0;
}
