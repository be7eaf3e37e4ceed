/*
 * service.cpp - `twadmin start|stop|restart`: the server of the supervisor
 * without a display (serverd), through its control socket in lock/.
 *
 * The socket lets in root and the installation's group alone; the answer
 * comes once the command is carried out (a stop may wait for the server's
 * 30 s). The exit codes follow systemctl: 0 done, 1 failed, 3 not running,
 * 4 no supervisor.
 */
#include "commands.h"
#include "controlprotocol.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

enum { kExitNotRunning = 3, kExitNoSupervisor = 4 };

/* Longer than the supervisor's wait for a server that ignores its stop. */
constexpr int kAnswerWaitMs = 90000;
constexpr size_t kLongestAnswer = 4096;

std::string lockGroup()
{
    struct stat st;
    if (stat("lock", &st) != 0)
        return "of the installation";
    const struct group *g = getgrgid(st.st_gid);
    return g ? g->gr_name : "gid " + std::to_string(st.st_gid);
}

/* The one answer line, or "" when the connection ended or timed out. */
std::string answerOf(int fd)
{
    std::string line;
    char c;
    while (line.size() < kLongestAnswer) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, kAnswerWaitMs) <= 0)
            return "";
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0)
            return "";
        if (c == '\n')
            return line;
        line += c;
    }
    return line;
}

int command(ControlCommand which, const TwArgs &args)
{
    const char *word = controlCommandWord(which);
    if (!args.empty())
        return twUsageError("%s takes no arguments (try twadmin %s --help)", word, word);
    const char *dir = twInstallationDir().c_str();
    if (chdir(dir) != 0)
        return twFailure("cannot enter installation %s: %s", dir, strerror(errno));

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kControlSocketPath, sizeof kControlSocketPath);
    if (fd < 0)
        return twFailure("socket: %s", strerror(errno));
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        if (error == EACCES || error == EPERM)
            return twFailure("Permission denied: only members of the group %s may administer %s", lockGroup().c_str(),
                             dir);
        if (error == ENOENT || error == ECONNREFUSED) {
            std::fprintf(stderr, "twadmin: no supervisor runs the server of %s (serverd)\n", dir);
            return kExitNoSupervisor;
        }
        return twFailure("%s/%s: %s", dir, kControlSocketPath, strerror(error));
    }
    const std::string request = std::string(word) + "\n";
    const bool sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    const std::string answer = answerOf(fd);   /* a refusal is answered before the end */
    close(fd);
    const size_t space = answer.find(' ');
    const std::string verdict = answer.substr(0, space), text = space == std::string::npos ? "" : answer.substr(space + 1);
    if (verdict == controlOutcomeWord(ControlOutcome::Done)) {
        std::printf("%s: %s\n", word, text.c_str());
        return TW_EXIT_OK;
    }
    if (verdict == controlOutcomeWord(ControlOutcome::NotRunning)) {
        std::fprintf(stderr, "twadmin: %s: %s\n", word, text.c_str());
        return kExitNotRunning;
    }
    if (answer == "error not permitted")
        return twFailure("Permission denied: only members of the group %s may administer %s", lockGroup().c_str(), dir);
    if (verdict == controlOutcomeWord(ControlOutcome::Failed) || verdict == "error")
        return twFailure("%s: %s", word, text.c_str());
    return twFailure("%s: %s", word,
                     !sent ? "the supervisor ended the connection" : "no answer from the supervisor");
}

int runStart(const TwArgs &args) { return command(ControlCommand::Start, args); }
int runStop(const TwArgs &args) { return command(ControlCommand::Stop, args); }
int runRestart(const TwArgs &args) { return command(ControlCommand::Restart, args); }

const TwRegistration startCommand{
    {"start", "", "", "start the server of the supervisor (serverd): exit 0 once it runs, 1 failed, 4 no supervisor", runStart}};
const TwRegistration stopCommand{
    {"stop", "", "", "stop the server of the supervisor: exit 0 once it has stopped, 3 none ran", runStop}};
const TwRegistration restartCommand{
    {"restart", "", "", "restart the server of the supervisor: exit 0 once the new one runs", runRestart}};

} // namespace
