#pragma once

// Python's own readers as oracles: a script run over a list of inputs, one verdict a line.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qm::testing {

// Runs a Python script on a file holding `inputs` as a JSON list; one line of output per
// input.
inline std::vector<std::string> python_lines(const std::string& name, const std::string& script,
                                             const nlohmann::json& inputs) {
  const std::string dir = ::testing::TempDir();
  const std::string in_path = dir + "/" + name + ".json";
  std::ofstream(in_path) << inputs.dump();
  const std::string script_path = dir + "/" + name + ".py";
  std::ofstream(script_path) << script;
  std::vector<std::string> lines;
  FILE* p = popen(("python3 " + script_path + " " + in_path).c_str(), "r");
  if (p == nullptr) return lines;
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  if (pclose(p) != 0) return lines;
  for (std::size_t pos = 0; pos < out.size();) {
    auto nl = out.find('\n', pos);
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// Bytes as lower-case hex, the way a script hands text back without caring for encodings.
inline std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace qm::testing
