// Runs the independent Python counterpart (tests/fixtures/crypto/
// crosscheck.py, on Debian's /usr/bin/python3 with `cryptography`) from a
// test and hands back its standard output.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace orvxia::testing {

struct PythonRun {
  int status = -1;
  std::string out;
  bool ok() const { return status == 0; }
};

// Arguments are base64, hex or plain words; they are single-quoted for the
// shell. `input` goes to the script's standard input.
inline PythonRun RunCrossCheck(const std::vector<std::string>& args, const std::string& input = "") {
  static const std::string dir = MakeTempDir("orvxia-crosscheck");
  const std::string inputPath = dir + "/stdin";
  {
    std::ofstream in(inputPath, std::ios::binary | std::ios::trunc);
    in << input;
  }
  std::string cmd = "/usr/bin/python3 " ORVXIA_SOURCE_DIR "/tests/fixtures/crypto/crosscheck.py";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " < '" + inputPath + "'";
  PythonRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return run;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
  const int rc = ::pclose(p);
  run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run;
}

}  // namespace orvxia::testing
