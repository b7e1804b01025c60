/*
 * Chooses what the process does from its parsed command line. Help, version, a command-line error
 * (exit code 2) and the control client end the process before any socket setup. A run or a check
 * first prepares the process for sockets and locates the settings file. A run then uses the
 * desktop when a usable display is found, and headless mode otherwise.
 */
#include <cstdio>

#include "app/check_command.h"
#include "app/command_line.h"
#include "app/control_client.h"
#include "app/headless.h"
#include "config/settings_location.h"
#include "net/socket_ops.h"
#ifdef VORNEL_HAVE_UI
#include "ui/desktop.h"
#include "ui/display_probe.h"
#endif

int main(int argc, char** argv) {
    CommandLine cmd = parseCommandLine(argc, argv);
    switch (cmd.action) {
        case CommandLine::Help:
            std::fputs(usageText().c_str(), stdout);
            return 0;
        case CommandLine::Version:
            std::puts("Vornel v1.17");
            return 0;
        case CommandLine::Error:
            std::fprintf(stderr, "vornel: %s\n", cmd.error.c_str());
            return 2;
        case CommandLine::Control:
            return runControlClient(cmd.controlPath, cmd.controlCommand, stdout, stderr);
        case CommandLine::Run:
        case CommandLine::Check:
            break;
    }
    // Both a check and a run stop here with exit code 1 when socket preparation fails.
    if (!prepareProcessForSockets()) {
        std::fputs("\"Windows sockets initialization failed.\"\n", stderr);
        return 1;
    }
    const std::string iniPath = locateSettings(cmd.configPath).path;
    if (cmd.action == CommandLine::Check) return runCheck(iniPath, stdout);
#ifdef VORNEL_HAVE_UI
    // An unusable display never fails the run: the reason, or a plain note when no display is
    // named, goes to standard error, and headless mode follows.
    if (!cmd.headless) {
        DisplayProbe display;
        if (display.usable()) return runDesktop(argc, argv, iniPath, display);
        if (display.unusableName().empty()) {
            std::fputs("vornel: no display available, running headless\n", stderr);
        } else {
            std::fprintf(stderr, "vornel: cannot open display \"%s\", running headless\n",
                         display.unusableName().c_str());
        }
    }
#else
    if (!cmd.headless) std::fputs("vornel: built without the desktop, running headless\n", stderr);
#endif
    // The settings file counts as required only when a config path was given, so an unreadable
    // default location does not by itself give exit code 1.
    return runHeadless(iniPath, !cmd.configPath.empty());
}
