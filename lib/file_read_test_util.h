// Test helper: a whole file's bytes, read with stdio so that it does not
// depend on the code under test.
#pragma once

#include <cstdio>
#include <string>

namespace vvtest {

// "" when the file cannot be opened.
inline std::string slurp(const std::string& path) {
  std::string out;
  FILE* fp = fopen(path.c_str(), "rb");
  if (fp == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
  fclose(fp);
  return out;
}

}  // namespace vvtest
