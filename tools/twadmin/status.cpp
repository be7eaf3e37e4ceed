/*
 * status.cpp - `twadmin status [--json]`: what the console publishes about
 * itself and its server, read from its status file.
 *
 * Read-only: it reads etc/tw.conf (when this user may) for the file's
 * name and the file itself, and opens nothing else, not even the
 * database, so any user who may read log/ can run it and nothing changes.
 * The exit codes follow `systemctl is-active`.
 */
#include "commands.h"
#include "twstatus.h"
#include "validate.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <signal.h>
#include <unistd.h>

namespace {

enum {
    kExitRunning = 0,    /* the server runs under a console */
    kExitStopped = 3,    /* the console runs, the server does not (or is being restarted) */
    kExitNoStatus = 4,   /* no usable status: missing, stale, damaged or not trusted */
    kExitForeign = 5     /* the console runs, the server was started by another program */
};

/* The console rewrites its file every second; a file this old belongs to
 * a console that no longer ticks, even if its process is still there. */
const int64_t kStaleAfterSeconds = 30;

const char kConsoleName[] = "servermanager";

std::string uptime(int64_t seconds)
{
    char text[64];
    TWFormatUptime(seconds, "day", "days", text, sizeof text);
    return text;
}

std::string jsonString(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

/* The status file named by etc/tw.conf, or the default when this user may
 * not read the configuration (its absence is reported by the read). */
std::string statusFilePath()
{
    ServerGlobals *globals = TWInitGlobals();
    if (!globals)
        return "";
    if (access("etc/tw.conf", R_OK) == 0)
        TWReadConfiguration(&globals->config, "etc/tw.conf");
    char why[TW_TEXT_MAX];
    if (TWCheckSettingPath(globals->config.statusFile, TW_FILE_DATA, why, sizeof why) != 0)
        fprintf(stderr, "twadmin: [status] file: %s; reading the default\n", why);
    TWCheckAndUpdateConfig(&globals->config);
    return globals->config.statusFile;
}

/* Whether the file was written on this boot, so that its boot clock
 * can be compared with ours. */
bool sameBoot(const TWConsoleStatus &s)
{
    return s.bootId[0] && s.writtenBootMs > 0 && strcmp(s.bootId, TWBootId()) == 0;
}

/* How old the figures are (s). On the same boot by the boot clock, which
 * no setting of the wall clock moves; otherwise by the file's time, and
 * then a file "from the future" counts as old: the wall clock was set
 * back, and nothing says the console still writes. */
int64_t statusAge(const TWConsoleStatus &s, const struct stat &st, int64_t now)
{
    if (sameBoot(s))
        return std::max<int64_t>(0, (TWBootClockMs() - s.writtenBootMs) / 1000);
    const int64_t age = now - static_cast<int64_t>(st.st_mtime);
    return age < 0 ? INT32_MAX : age;
}

/* The uptime now: the file's, plus the time since it was written (on the
 * same boot; otherwise the file's alone). */
int64_t uptimeNow(const TWConsoleStatus &s)
{
    if (!s.serverUp)
        return 0;
    return s.serverUptime + (sameBoot(s) ? std::max<int64_t>(0, (TWBootClockMs() - s.writtenBootMs) / 1000) : 0);
}

/* Why the console that wrote the file is no longer there, or "" when it
 * is. A pid now used by another program counts as gone. */
std::string consoleGone(const TWConsoleStatus &s, const struct stat &st, int64_t now)
{
    pid_t pid = static_cast<pid_t>(s.consolePid);
    if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH))
        return "the console (pid " + std::to_string(s.consolePid) + ") is no longer running";
    char path[64], comm[32] = "";
    snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    if (FILE *f = fopen(path, "r")) {
        if (fgets(comm, sizeof comm, f))
            comm[strcspn(comm, "\n")] = 0;
        fclose(f);
        if (strcmp(comm, kConsoleName) != 0)
            return "the console (pid " + std::to_string(s.consolePid) + ") is no longer running; that pid is now " +
                   comm;
    }
    int64_t age = statusAge(s, st, now);
    if (age > kStaleAfterSeconds)
        return "the console (pid " + std::to_string(s.consolePid) + ") has not written its status for " +
               std::to_string(age) + " s";
    return "";
}

struct Verdict {
    int code;
    const char *word;   /* "running", "restarting", "stopped", "foreign", "stale", "unknown" */
    std::string reason; /* for stale and unknown */
};

Verdict judge(const TWConsoleStatus &s, const struct stat &st, int64_t now)
{
    std::string gone = consoleGone(s, st, now);
    if (!gone.empty())
        return {kExitNoStatus, "stale", gone};
    if (s.controllerState == 4)
        return {kExitForeign, "foreign", ""};
    if (s.serverUp)
        return {kExitRunning, "running", ""};
    /* As systemctl is-active says "activating": not up, on its way. */
    if (s.restartPending || s.controllerState == 2)
        return {kExitStopped, "restarting", ""};
    return {kExitStopped, "stopped", ""};
}

std::string plural(int64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void printHuman(const TWConsoleStatus &s, const struct stat &st, const Verdict &v, const std::string &path,
                int64_t now)
{
    if (v.code == kExitNoStatus)
        printf("Status:   STALE: %s; the figures below are from %s (%s ago)\n", v.reason.c_str(),
               twLocalTime(st.st_mtime).c_str(), uptime(statusAge(s, st, now)).c_str());
    printf("Console:  pid %lld, started %s, state %s\n", static_cast<long long>(s.consolePid),
           twLocalTime(s.consoleStartTime).c_str(), TWControllerStateName(static_cast<int>(s.controllerState)));
    std::string how = s.program[0] ? std::string(s.program) + (s.safeMode ? ", safe mode" : "") : "";
    if (v.code == kExitForeign)
        printf("Server:   started by another program; the console leaves it alone\n");
    else if (s.serverUp && v.code == kExitNoStatus)
        printf("Server:   was running since %s when the file was written (%s)\n", twLocalTime(s.serverSince).c_str(),
               how.c_str());
    else if (s.serverUp)
        printf("Server:   running since %s, up %s (%s)\n", twLocalTime(s.serverSince).c_str(),
               uptime(uptimeNow(s)).c_str(), how.c_str());
    else
        printf("Server:   not running%s\n",
               s.program[0] ? (" since " + twLocalTime(s.serverSince) + " (last started: " + how + ")").c_str() : "");
    if (s.serverUp) {
        std::string init = s.initProgress >= 11 ? "complete" : "step " + std::to_string(s.initProgress) + " of 11";
        printf("          initialisation %s", init.c_str());
        if (s.speedKnown)
            printf(", speed %g", s.speed);
        printf("\n");
    }
    printf("Starts:   %s (%s), %s, %s\n", plural(s.starts, "start", "starts").c_str(),
           plural(s.automaticRestarts, "automatic restart", "automatic restarts").c_str(),
           plural(s.requestedStops, "requested stop", "requested stops").c_str(),
           plural(s.unexpectedExits, "unexpected exit", "unexpected exits").c_str());
    if (s.crashLoop)
        printf("Crashes:  in a crash loop, %s within the notice window; notices go out as digests\n",
               plural(s.recentUnexpectedExits, "unexpected exit", "unexpected exits").c_str());
    if (s.lastUnexpectedExitTime > 0) {
        std::string how = s.lastUnexpectedExitSignal ? "killed by signal " + std::to_string(s.lastUnexpectedExitSignal)
                                                     : "exit status " + std::to_string(s.lastUnexpectedExitCode);
        printf("Crash:    last at %s, %s\n", twLocalTime(s.lastUnexpectedExitTime).c_str(), how.c_str());
    } else {
        printf("Crash:    none since the console started\n");
    }
    printf("Output:   %s, %s logged\n", plural(s.outputLines, "line", "lines").c_str(),
           plural(s.outputBytes, "byte", "bytes").c_str());
    std::string spool = !s.spoolKnown       ? "not read yet"
                        : s.spoolDepth == 0 ? "empty"
                                            : plural(s.spoolDepth, "message", "messages") + " waiting, the oldest for " +
                                                  uptime(s.spoolOldestAge);
    printf("Mail:     %s spooled, %lld delivered, %lld dropped; spool %s%s\n",
           plural(s.mailSpooled, "crash notice", "crash notices").c_str(), static_cast<long long>(s.mailDelivered),
           static_cast<long long>(s.mailDropped), spool.c_str(),
           s.mailHeld ? ("; " + std::to_string(s.mailHeld) + " held in memory, the spool cannot take them").c_str()
                      : "");
    printf("File:     %s, written %s\n", path.c_str(), twLocalTime(st.st_mtime).c_str());
}

void printJson(const TWConsoleStatus &s, const struct stat &st, const Verdict &v, const std::string &path,
               int64_t now)
{
    auto num = [](int64_t n) { return std::to_string(n); };
    std::string out = "{";
    auto add = [&](const char *key, const std::string &value) {
        if (out.size() > 1)
            out += ",";
        out += "\n  " + jsonString(key) + ": " + value;
    };
    add("status", jsonString(v.word));
    if (!v.reason.empty())
        add("reason", jsonString(v.reason));
    add("status_file", jsonString(path));
    add("status_written", num(st.st_mtime));
    add("console_pid", num(s.consolePid));
    add("console_start_time", num(s.consoleStartTime));
    add("controller_state", jsonString(TWControllerStateName(static_cast<int>(s.controllerState))));
    add("server_up", s.serverUp ? "true" : "false");
    add("program", s.program[0] ? jsonString(s.program) : "null");
    add("cluster_node", s.clusterNode ? "true" : "false");
    add("safe_mode", s.safeMode ? "true" : "false");
    add("server_since", num(s.serverSince));
    add("uptime_seconds", num(uptimeNow(s)));
    add("uptime", jsonString(uptime(uptimeNow(s))));
    add("init_progress", num(s.initProgress));
    char speed[32];
    snprintf(speed, sizeof speed, "%.17g", s.speed);
    add("speed", s.speedKnown && std::isfinite(s.speed) ? speed : "null");
    add("starts", num(s.starts));
    add("requested_stops", num(s.requestedStops));
    add("unexpected_exits", num(s.unexpectedExits));
    add("automatic_restarts", num(s.automaticRestarts));
    add("last_unexpected_exit",
        s.lastUnexpectedExitTime > 0
            ? "{\"time\": " + num(s.lastUnexpectedExitTime) + ", \"code\": " + num(s.lastUnexpectedExitCode) +
                  ", \"signal\": " + num(s.lastUnexpectedExitSignal) + "}"
            : "null");
    add("crash_loop", s.crashLoop ? "true" : "false");
    add("recent_unexpected_exits", num(s.recentUnexpectedExits));
    add("output_lines", num(s.outputLines));
    add("output_bytes", num(s.outputBytes));
    add("mail_spooled", num(s.mailSpooled));
    add("mail_delivered", num(s.mailDelivered));
    add("mail_dropped", num(s.mailDropped));
    add("mail_held", num(s.mailHeld));
    add("spool_depth", s.spoolKnown ? num(s.spoolDepth) : "null");
    add("spool_oldest_age_seconds", s.spoolKnown ? num(s.spoolOldestAge) : "null");
    printf("%s\n}\n", out.c_str());
}

/* No usable status: one clear line (stderr for a person, a JSON object
 * for a script) and the code. */
int noStatus(bool json, const std::string &path, const std::string &reason)
{
    if (json)
        printf("{\n  \"status\": \"unknown\",\n  \"reason\": %s,\n  \"status_file\": %s\n}\n",
               jsonString(reason).c_str(), jsonString(path).c_str());
    else
        fprintf(stderr, "twadmin: status: %s\n", reason.c_str());
    return kExitNoStatus;
}

int runStatus(const TwArgs &args)
{
    bool json = false;
    for (const std::string &a : args) {
        if (a == "--json")
            json = true;
        else
            return twUsageError("status: unexpected argument '%s'", a.c_str());
    }
    const char *dir = twInstallationDir().c_str();
    if (chdir(dir) != 0)
        return noStatus(json, "", std::string("cannot enter installation ") + dir + ": " + strerror(errno));
    std::string path = statusFilePath();
    if (path.empty())
        return noStatus(json, path, "the console writes no status file ([status] file is empty in etc/tw.conf)");

    TWConsoleStatus status;
    struct stat st;
    char why[TW_PATH_MAX + 256] = "";
    int rc = TWStatusRead(path.c_str(), &status, &st, why, sizeof why);
    if (rc == TW_STATUS_MISSING)
        return noStatus(json, path, "no status file " + path + " (the console has not run here, or not since it "
                                    "was set up)");
    if (rc != TW_STATUS_READ_OK)
        return noStatus(json, path, why);

    const int64_t now = static_cast<int64_t>(time(nullptr));
    Verdict v = judge(status, st, now);
    if (json)
        printJson(status, st, v, path, now);
    else
        printHuman(status, st, v, path, now);
    return v.code;
}

const TwRegistration statusCommand{
    {"status", "", "[--json]",
     "whether the console and the server run, since when, crashes, mail spool; exit 0 the server runs "
     "under a console, 3 it does not, 4 no usable status (none, stale, damaged or untrusted), 5 it was "
     "started by another program",
     runStatus}};

} // namespace
