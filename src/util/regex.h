#pragma once
// PCRE2 regular expressions in UTF and UCP mode, compiled once, with match limits.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engram {

class Regex {
 public:
  // Throws std::invalid_argument when the pattern does not compile.
  explicit Regex(std::string_view pattern, bool ignore_case = false, bool multiline = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  struct Match {
    std::size_t begin = 0, end = 0;                  // byte offsets of the whole match
    std::vector<std::optional<std::string>> groups;  // group 0 is the whole match
    std::string Group(std::size_t i) const {
      return i < groups.size() && groups[i] ? *groups[i] : std::string();
    }
  };

  bool IsMatch(std::string_view subject) const;
  std::optional<Match> Find(std::string_view subject, std::size_t start = 0) const;
  std::vector<Match> FindAll(std::string_view subject) const;
  // Replaces every match; $1..$9 in the replacement name groups.
  std::string ReplaceAll(std::string_view subject, std::string_view replacement) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace engram
