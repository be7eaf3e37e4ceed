/*
 * main.cpp - serverd, the image server's supervisor without a display: it
 * runs the installation's server as the console does (the same controller,
 * restart, crash notices, log and status file), with the [service] keys of
 * etc/tw.conf for the console's startup options, and ends on SIGTERM with
 * the server stopped.
 *
 * Exit codes: 0 ended on request; 1 another console or supervisor holds
 * the server; 2 bad arguments; 10 the installation was not found or others
 * could change it; 11 globals; 12 configuration or database.
 */
#include "RAdev.h"
#include "database.h"
#include "product.h"
#include "supervisor.h"
#include "twplatform.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

enum ExitCode { ExitHeldElsewhere = 1, ExitUsage = 2, ExitEnvironment = 10, ExitGlobals = 11, ExitConfigOrDatabase = 12 };

void usage(FILE *to)
{
    std::fprintf(to, "Usage: serverd [--install DIR] | --help | --version\n"
                     "Runs the image server of the installation (the parent of the folder that holds this\n"
                     "program, or DIR) without a display, restarts it after a crash as [service] in\n"
                     "etc/tw.conf says, and stops it on SIGTERM. Controlled with twadmin start|stop|restart.\n"
                     "Exit codes: 0 ended on request; 1 another console or supervisor runs the server;\n"
                     "2 bad arguments; 10 installation not found or unsafe; 11 out of memory;\n"
                     "12 configuration or database.\n");
}

/* The installation: DIR, or the parent of the program's own folder. */
std::string installationOf(const char *given)
{
    if (given)
        return given;
    char dir[PATH_MAX];
    return TWProgramInstallation(dir, sizeof dir) == 0 ? dir : "";
}

/* The supervisor's own lines reach the journal (its standard error) as
 * well as the log; the server's output stays in the log. */
int toStandardError(void *, const char *source, const char *context, const char *text)
{
    if (std::strcmp(source ? source : "", "external task") != 0)
        std::fprintf(stderr, "%s: %s\n", context ? context : "", text ? text : "");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    TWPlatformIgnoreBrokenPipes();
    const char *install = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help")) {
            usage(stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "--version")) {
            std::printf("serverd %s (build %s)\n", kProductVersion, kBuildNumber);
            return 0;
        }
        if (!std::strcmp(argv[i], "--install") && i + 1 < argc) {
            install = argv[++i];
            continue;
        }
        std::fprintf(stderr, "serverd: unknown argument '%s'\n", argv[i]);
        usage(stderr);
        return ExitUsage;
    }

    const std::string dir = installationOf(install);
    if (dir.empty() || chdir(dir.c_str()) != 0 || access("bin", X_OK) != 0) {
        std::fprintf(stderr, "serverd: cannot enter the installation %s\n", dir.c_str());
        return ExitEnvironment;
    }
    char report[4096];
    if (TWCheckInstallationAccess(".", report, sizeof report) != 0) {
        std::fprintf(stderr, "Refusing to run from %s: other users could change its programs or files.\n%s",
                     dir.c_str(), report);
        return ExitEnvironment;
    }
    TW_InitSubSystems(0);

    QCoreApplication app(argc, argv);
    ServerGlobals *globals = TWInitGlobals();
    if (!globals) {
        std::fprintf(stderr, "serverd: could not allocate the server globals\n");
        return ExitGlobals;
    }
    const char config[] = "etc/tw.conf";
    int journal = -1;
    switch (startUp(globals, config, [&journal] { journal = LogErrorAddClient(toStandardError, nullptr); })) {
    case StartUpFailure::None:
        break;
    case StartUpFailure::ConfigurationNotCreated:
        std::fprintf(stderr, "serverd: could not create %s/%s\n", dir.c_str(), config);
        return ExitConfigOrDatabase;
    case StartUpFailure::Database:
        std::fprintf(stderr, "serverd: could not initialise the database\n");
        return ExitConfigOrDatabase;
    }

    /* Caught before the server can start; handled in the loop. */
    const int endFd = TWPlatformCatchEndRequests();
    Supervisor supervisor(globals);
    if (!supervisor.begin()) {
        LogErrorRemoveClient(journal);
        TWMailShutdown();
        return ExitHeldElsewhere;
    }
    std::unique_ptr<QSocketNotifier> ending;
    if (endFd >= 0) {
        ending = std::make_unique<QSocketNotifier>(endFd, QSocketNotifier::Read);
        QObject::connect(ending.get(), &QSocketNotifier::activated, &app, [&] {
            ending->setEnabled(false);   /* once: the end is under way */
            TWLogMessage("", "Server supervisor", TW_LOG_INFO, 1, 1,
                         "Asked to end (signal %d): stopping the image server", TWPlatformTakeEndRequests(endFd));
            QCoreApplication::exit(0);
        });
    } else {
        TWLogMessage("", "Server supervisor", TW_LOG_ERROR, 1, 1,
                     "Termination signals cannot be caught: SIGTERM ends the supervisor without stopping the server");
    }
    app.exec();
    supervisor.end();
    LogErrorRemoveClient(journal);
    TWMailShutdown();   /* a notice handed over last goes into the spool */
    TWLogFlush();
    return 0;
}
