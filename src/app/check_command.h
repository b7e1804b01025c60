#pragma once

#include <cstdio>
#include <string>

// `vornel --check`: reads the settings file at `iniPath` and the certificate it names, writes
// every problem found to `out`, one line each, and returns the exit code: 0 when the settings
// can run (at least one enabled service that can listen, nothing Vornel would ignore or
// misread), 1 otherwise. Never listens and never writes the file. Lines starting with
// "Note: " point at something that works but may not be meant; they do not fail the check.
int runCheck(const std::string& iniPath, std::FILE* out);
