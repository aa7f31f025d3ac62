// Test helpers: a temporary ORVXIA_ROOT for the process, temp folders, and
// small file utilities.
#pragma once

#include <string>

namespace orvxia::testing {

// Creates (once per process) a temporary root and exports it as
// ORVXIA_ROOT. Call before the first use of any host path function.
const std::string& SandboxRoot();

// A fresh temporary folder under /tmp (removed by RemoveTree).
std::string MakeTempDir(const std::string& prefix = "orvxia-test");
void RemoveTree(const std::string& path);

std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& content);
unsigned FileMode(const std::string& path);

// Runs a shell command line and returns its standard output; *status (when
// given) gets the exit status, or -1.
std::string Capture(const std::string& cmd, int* status = nullptr);

// A TCP port on 127.0.0.1 where nothing listens (one the system just handed
// out and took back).
std::string ClosedPort();

}  // namespace orvxia::testing
