#pragma once

#include <cstdio>
#include <string>
#include <vector>

// `vornel --ctl PATH COMMAND [ARGS]`: sends the command as one line to the control socket at
// `path` and prints the reply: its data lines and the text after "OK" on `out`, the text
// after "ERR" on `err`. Returns the exit code: 0 for OK, 1 for ERR or a reply that never
// came whole, 2 when the socket cannot be reached (or the command cannot be sent as a line).
int runControlClient(const std::string& path, const std::vector<std::string>& command,
                     std::FILE* out, std::FILE* err);
