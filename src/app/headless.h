#pragma once

#include <string>

// Headless mode: the same start-up as the desktop program without window or tray. Log lines
// go to standard output, message-box texts to standard error; SIGINT and SIGTERM run the
// orderly shutdown, SIGHUP reloads the settings file. Returns the process exit code: 1 when
// the settings file is `required` (named by --config) and cannot be read, or when not one
// enabled service could be listened on at start-up; 0 otherwise.
int runHeadless(const std::string& iniPath, bool required = false);
