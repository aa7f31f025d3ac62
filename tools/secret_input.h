// Reading a secret (a bind password, a connect key) without it ever being
// part of a command line: from the terminal without echo, from standard
// input, or from a file.
#pragma once

#include <string>

#include "base/error.h"

namespace orvxia::tools {

// Shows `prompt` on the controlling terminal and reads one line with echo
// switched off (restored also when the program is interrupted).
Result<std::string> PromptSecret(const std::string& prompt);

// All of standard input, without trailing line ends.
Result<std::string> ReadSecretFromStdin();

// The whole file, without surrounding white space.
Result<std::string> ReadSecretFromFile(const std::string& path);

}  // namespace orvxia::tools
