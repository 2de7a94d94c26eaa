// Test helper: bytes written as hex digits, spaces and '|' free to group them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vvtest {

inline std::vector<uint8_t> hex(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != '|') digits += c;
  }
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace vvtest
