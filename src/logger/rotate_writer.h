// The log file writer: appends lines and rotates the file by size.
//
// Before each write, when the open file is larger than SINGLE_LOG_SIZE, the
// file becomes "<path>_1", older copies shift by one and "<path>_16" is
// dropped; a fresh file is opened. Failures go to the stderr file, never to a
// logger. Thread-safe: one lock serialises writes, rotation and reopening.
#pragma once

#include <mutex>
#include <string>

#include "logger/logger.h"

namespace orvxia::logger {

inline constexpr long long SINGLE_LOG_SIZE = 1048576;
inline constexpr int KEEP_LOG_NUM = 16;

class RotateLogWriter final : public Output {
 public:
  explicit RotateLogWriter(std::string path) : path_(std::move(path)) {}
  ~RotateLogWriter() override;
  RotateLogWriter(const RotateLogWriter&) = delete;
  RotateLogWriter& operator=(const RotateLogWriter&) = delete;

  Error Write(std::string_view line) override;
  const std::string& path() const { return path_; }

 private:
  Error OpenLocked();

  std::mutex lock_;
  const std::string path_;
  int fd_ = -1;  // guarded by lock_
};

}  // namespace orvxia::logger
