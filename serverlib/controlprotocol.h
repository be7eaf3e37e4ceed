/*
 * controlprotocol.h - what the supervisor's control socket and its peers
 * in this project (the console, twadmin) agree on: the socket's place, the
 * commands and the words of their answers (docs/operations.md, "The
 * control socket"). Header-only, without Qt.
 */
#ifndef CONTROLPROTOCOL_H
#define CONTROLPROTOCOL_H

/* Relative to the installation. */
inline constexpr char kControlSocketPath[] = "lock/servermanager.sock";

enum class ControlCommand { Start, Stop, Restart };
/* How a command ended. */
enum class ControlOutcome { Done, Failed, NotRunning };

inline const char *controlCommandWord(ControlCommand command)
{
    static const char *const words[] = {"start", "stop", "restart"};
    return words[static_cast<int>(command)];
}

inline const char *controlOutcomeWord(ControlOutcome outcome)
{
    static const char *const words[] = {"done", "failed", "not-running"};
    return words[static_cast<int>(outcome)];
}

#endif
