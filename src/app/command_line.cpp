/*
 * Turns argv into a CommandLine by scanning the options from left to right. Options set fields as
 * they appear, so a later action option replaces an earlier one. --ctl ends the scan and takes
 * every remaining word. An unknown option, or --config without a path, stops the scan at once with
 * Error and a message. usageText returns the --help text as a single literal.
 */
#include "app/command_line.h"

CommandLine parseCommandLine(int argc, char** argv) {
    CommandLine result;
    // argv[0] is the program name and is skipped.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--headless") {
            result.headless = true;
        } else if (arg == "--config" || arg.rfind("--config=", 0) == 0) {
            // "--config PATH" or "--config=PATH"; an empty path would quietly mean "search for
            // the file", which is not what was asked.
            std::string path;
            if (arg != "--config") {
                // 9 is the length of "--config=". So "--config=/etc/a.ini" gives "/etc/a.ini", and
                // "--config=" gives an empty path that fails below.
                path = arg.substr(9);
            } else if (i + 1 < argc) {
                // Takes the next word as the path whatever it looks like, so "--config --check"
                // reads "--check" as the file name.
                path = argv[++i];
            }
            if (path.empty()) {
                result.action = CommandLine::Error;
                result.error = "option --config needs a file path";
                return result;
            }
            result.configPath = path;
        } else if (arg == "--help" || arg == "-h") {
            // Help, Version and Check overwrite the action without stopping the scan, so "--check
            // --version" ends as Version.
            result.action = CommandLine::Help;
        } else if (arg == "--version") {
            result.action = CommandLine::Version;
        } else if (arg == "--check") {
            result.action = CommandLine::Check;
        } else if (arg == "--ctl") {
            // Everything after the path is the command, its own options (--json) included.
            if (i + 2 >= argc) {
                result.action = CommandLine::Error;
                result.error = "option --ctl needs a socket path and a command (try --help)";
                return result;
            }
            result.action = CommandLine::Control;
            result.controlPath = argv[i + 1];
            // Options seen before --ctl, such as --headless or --config, stay set in the result.
            result.controlCommand.assign(argv + i + 2, argv + argc);
            return result;
        } else {
            result.action = CommandLine::Error;
            result.error = "unknown option '" + arg + "' (try --help)";
            return result;
        }
    }
    return result;
}

std::string usageText() {
    // The exit codes listed here match what runCheck and runControlClient return: 0 or 1 for the
    // check, and 0, 1 or 2 for --ctl.
    return "Usage: vornel [--headless] [--config PATH]\n"
           "       vornel --check [--config PATH]\n"
           "       vornel --ctl SOCKET COMMAND [ARGUMENTS]\n"
           "\n"
           "Vornel puts TLS in front of, or behind, TCP services, and proxies FTP over TLS.\n"
           "\n"
           "Options:\n"
           "  --headless     run without window or tray; the log goes to standard output\n"
           "  --config PATH  use the settings file PATH, which must be readable\n"
           "  --check        read the settings file and the certificate, print every\n"
           "                 problem found and exit, without listening\n"
           "  --ctl SOCKET COMMAND\n"
           "                 send COMMAND to the control socket of a running Vornel\n"
           "                 (controlsocket= in [main]) and print the reply\n"
           "  --version      print the version and exit\n"
           "  --help         print this text and exit\n"
           "\n"
           "Settings file (brenx.ini), the first of:\n"
           "  1. the file named by --config;\n"
           "  2. brenx.ini beside the executable, when that file exists;\n"
           "  3. $XDG_CONFIG_HOME/vornel/brenx.ini, or ~/.config/vornel/brenx.ini when\n"
           "     XDG_CONFIG_HOME is not set; the first save creates it with its folder.\n"
           "\n"
           "Control commands (--ctl):\n"
           "  list [--json]    open connections: number, service, client, remote, bytes\n"
           "                   from and to the client, seconds\n"
           "  stats [--json]   uptime; per service: connections open and served, bytes\n"
           "  cut N            end connection N (its number in list)\n"
           "  pause, resume    hold new connections, or accept them again\n"
           "  stop, start      stop the listeners and every connection, or start again\n"
           "  reload           read the settings file again, as SIGHUP\n"
           "\n"
           "Signals:\n"
           "  SIGINT, SIGTERM  stop every connection and listener in order, then exit\n"
           "  SIGHUP           (headless) read the settings file again and apply a changed\n"
           "                   service list; open connections keep running\n"
           "\n"
           "Exit codes:\n"
           "  0  a normal end; for --check, the settings can run\n"
           "  1  --check found a problem; headless: the --config file cannot be read, or\n"
           "     not one enabled service could be listened on at start-up\n"
           "  2  a wrong command line\n"
           "  For --ctl: 0 the command succeeded, 1 it failed, 2 the control socket cannot\n"
           "  be reached.\n";
}
