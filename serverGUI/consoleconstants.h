/*
 * consoleconstants.h - the values that several units of the console must
 * agree on: the server's program names, the meaning of the progress
 * steps, the log source of the server's own lines and the crash line.
 */
#ifndef CONSOLECONSTANTS_H
#define CONSOLECONSTANTS_H

/* The image server's programs, relative to the installation. */
inline constexpr char kServerProgram[] = "bin/kxserver.exe";
inline constexpr char kClusterNodeProgram[] = "bin/kxslave.exe";

/* Held by the one console or supervisor that controls the installation's
 * server, for its whole life. */
inline constexpr char kConsoleLockPath[] = "lock/servermanager.lock";

/* The initialisation bar runs from 0 to this value, which means complete. */
inline constexpr int kInitComplete = 11;
/* The progress step at which the uptime starts again. */
inline constexpr int kUptimeRestartStep = 10;

/* The log source of every line the server writes; the log client shows no
 * message of this source to the operator. */
inline constexpr char kServerOutputSource[] = "external task";

/* The console's log line on a crash; the log window's "Last crash" looks
 * for it. */
inline constexpr char kUnexpectedShutdownText[] = "Unexpected image server shutdown";

#endif
