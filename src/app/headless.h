#pragma once

#include <string>

// Headless mode: the same start-up as the desktop program without window or tray. Log lines
// go to standard output, message-box texts to standard error; SIGINT and SIGTERM run the
// orderly shutdown. Returns the process exit code.
int runHeadless(const std::string& iniPath);
