// File and process helpers used by every module.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvxia::utils {

// Creates the directory and missing parents, then forces `mode` on it.
// Errors: "mkdir failed: %v", "setFilePermForCredProvider failed: %v".
Error Mkdir(const std::string& path, mode_t mode);

// Replaces the file's whole content. The bytes go to a temporary file in the
// same folder, which is flushed to disk, given `mode` and renamed over the
// target, so a crash never leaves a truncated or half-written file behind.
// Errors: "Failed to open file '%v' (%w)", "chmod failed: %v",
// "Failed to write file '%v' (%w)", the flush error, "Failed to rename file
// '%v' (%w)".
Error WriteFile(const std::string& path, std::string_view content, mode_t mode);

// Reads the whole file.
Result<std::string> ReadFile(const std::string& path);

// Removes one file of the data folder; a missing file is success.
Error DeleteDataFolderFile(std::string_view name);

// Runs "/bin/sh -c <cmd>", returns its standard output split at "\n".
// The child inherits no descriptor but its standard ones.
Result<std::vector<std::string>> ExecuteCMD(const std::string& cmd);

// Runs argv[0] with these arguments, without a shell (no word splitting,
// no quoting), and returns its standard output split at "\n". The child
// inherits no descriptor but its standard ones; its standard error is
// discarded. Errors: "fork/exec <path>: ...", "exit status N", "signal: ...".
Result<std::vector<std::string>> RunProgram(const std::vector<std::string>& argv);

// Spawn actions every child of the agent gets: whatever descriptor the
// agent holds above standard error (sockets made without close-on-exec by
// libraries, the cloud connection, the store) is closed in the child.
void CloseInheritedDescriptors(posix_spawn_file_actions_t* actions);

// Removes the leftovers of interrupted WriteFile calls ("<name>.tmp-XXXXXX")
// in `folder`; returns how many went.
Result<int> RemoveLeftoverTempFiles(const std::string& folder);
// The temporary name WriteFile uses for `path`, as a glob pattern.
std::string TempFilePattern(const std::string& path);

bool IsDirExist(const std::string& path);
bool IsFileExist(const std::string& path);

// Removes a path and everything below it; a missing path is success.
Error RemoveAll(const std::string& path);

inline long long MaxInt(long long a, long long b) { return a > b ? a : b; }

// "<op> <path>: <strerror(errno)>", the one place errno becomes an error.
Error ErrnoError(std::string_view op, std::string_view path, int err);

}  // namespace orvxia::utils
