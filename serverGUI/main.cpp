/*
 * main.cpp - the console's entry: find and enter the installation, read its
 * configuration, set up the database and open the window.
 *
 * Failures before the application object exists are reported on the
 * standard streams, later ones in a critical box; each ends the process
 * with its exit code (10 environment, or an installation that other users
 * could change; 11 globals; 12 configuration or database).
 */
#include "database.h"
#include "endrequests.h"
#include "servermanager.h"
#include "twplatform.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThreadPool>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <unistd.h>
#include <vector>

namespace {

enum ExitCode { ExitEnvironment = 10, ExitGlobals = 11, ExitConfigOrDatabase = 12 };

/* snprintf into a path buffer; false when the result does not fit. */
template <typename... Args>
bool formatPath(char (&buf)[TW_PATH_MAX], const char *format, Args... args)
{
    int n = std::snprintf(buf, sizeof buf, format, args...);
    return n >= 0 && static_cast<size_t>(n) < sizeof buf;
}

/* The console may run as root and starts the installation's programs: it
 * refuses an installation that another user could change, before it has
 * written anything there. */
bool installationIsSafe(const char *dir)
{
    char report[4096];
    if (TWCheckInstallationAccess(dir, report, sizeof report) == 0)
        return true;
    std::printf("Refusing to run from %s: other users could change its programs or files.\n%s", dir, report);
    return false;
}

/* Run in the installation folder. An installation shared by a group
 * closes its data folders to others.
 * Without this check a user outside the group would only learn, from a
 * box, that the configuration "could not be created". A folder that is
 * missing or read-only is not refused here: the start-up copes with it. */
bool dataFoldersEnterable(const char *installDir)
{
    for (const char *folder : {"etc", "db", "log", "lock"}) {
        char path[TW_PATH_MAX];
        if (!formatPath(path, "%s/%s", installDir, folder) || access(folder, X_OK) == 0 || errno != EACCES)
            continue;
        struct stat st;
        const struct group *owners = TW_stat(path, &st) == 0 ? getgrgid(st.st_gid) : nullptr;
        std::fprintf(stderr, "Cannot enter the installation folder %s: Permission denied\n", path);
        if (owners)
            std::fprintf(stderr, "Only members of the group %s may run the console of this installation;\n"
                                 "an administrator adds one with: adduser NAME %s\n",
                         owners->gr_name, owners->gr_name);
        return false;
    }
    return true;
}

int setupEnvironment(int argc, char **argv)
{
    if (TWPlatformStartSockets() != 0) {
        std::printf("Windows sockets initialisation failed\n");
        std::exit(ExitEnvironment);
    }

    const char *programPath = argc > 0 && argv[0] ? argv[0] : "";
    char programDir[TW_PATH_MAX] = "";
    char installDir[TW_PATH_MAX];
    char probe[TW_PATH_MAX];
    if (std::strlen(programPath) >= TW_PATH_MAX || GetDirNameFromPath(programPath, programDir) != 0 ||
        !formatPath(installDir, programDir[0] ? "%s/.." : "../", programDir) ||
        !formatPath(probe, "%s/bin", installDir)) {
        std::printf("Program path too long: the installation directory must fit in %d characters\n",
                    TW_PATH_MAX - 1);
        return -1;
    }

    struct stat st;
    if (TW_stat(probe, &st) != 0) {
        std::printf("Failed to find installation directory\n");
        return -1;
    }
    if (TWPlatformSetCurrentDir(installDir) != 0) {
        std::printf("Failed to change to installation directory %s\n", installDir);
        return -1;
    }
    char dir[TW_PATH_MAX];   /* the installation, as the checks name it */
    if (TWPlatformGetCurrentDir(dir, sizeof dir) != 0)
        std::strcpy(dir, ".");
    if (!installationIsSafe(dir) || !dataFoldersEnterable(dir))
        return -1;
    TW_InitSubSystems(0);
    return 0;
}

/* The settings name comes from the directory of argv[0], read after the
 * change of directory. A relative argv[0] is made absolute first (against
 * the directory the program was started from, which is also where a path
 * without a directory part is taken to live), so that starting it from any
 * folder selects the same settings. */
std::string absoluteProgramPath(const char *programPath)
{
    if (!programPath || programPath[0] == '/')
        return programPath ? programPath : "";
    char cwd[TW_PATH_MAX];
    if (TWPlatformGetCurrentDir(cwd, sizeof cwd) != 0)
        return programPath;
    return std::string(cwd) + "/" + programPath;
}

/* On Linux Qt aborts inside the QApplication constructor when no display
 * can be opened. The fatal message passes through this handler first, so
 * the process ends with our line and exit code instead of a core dump. */
QtMessageHandler previousHandler = nullptr;

void applicationCreationHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtFatalMsg) {
        std::fputs("Panic:: Could not create main qApp\n", stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(ExitEnvironment);
    }
    if (previousHandler)
        previousHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

QApplication *createApplication(int &argc, char **argv)
{
    previousHandler = qInstallMessageHandler(applicationCreationHandler);
    auto *app = new QApplication(argc, argv);
    qInstallMessageHandler(previousHandler);
    return app;
}

[[noreturn]] void failWithBox(const char *text, int code)
{
    QMessageBox::critical(nullptr, QStringLiteral("ServerManager"), QObject::tr(text), QMessageBox::Ok,
                          QMessageBox::NoButton);
    std::exit(code);
}

} // namespace

int main(int argc, char **argv)
{
    /* A closed standard stream gives a failed write, not the end. */
    TWPlatformIgnoreBrokenPipes();
    std::string programPath = absoluteProgramPath(argc > 0 ? argv[0] : nullptr);
    if (setupEnvironment(argc, argv) != 0)
        return ExitEnvironment;

    std::vector<char *> args(argv, argv + argc);
    args.push_back(nullptr);
    if (argc > 0)
        args[0] = programPath.data();
    char **argvAbsolute = args.data();

    QApplication *app = createApplication(argc, argvAbsolute);
    if (!app) {
        std::fputs("Panic:: Could not create main qApp\n", stderr);
        std::exit(ExitEnvironment);
    }
    QObject::connect(app, &QGuiApplication::lastWindowClosed, app, &QCoreApplication::quit);
    /* Qt splits every fill of more than 96 spans over its global pool, with
     * up to one thread per core, each with a stack and a malloc arena of
     * its own. The window is small: one helper thread paints it as fast. */
    QThreadPool::globalInstance()->setMaxThreadCount(1);

    ServerGlobals *globals = TWInitGlobals();
    if (!globals)
        failWithBox("Could not initialise the server globals structure.\nMaybe you are running low on memory",
                    ExitGlobals);

    char configPath[TW_PATH_MAX];
    char cwd[TW_PATH_MAX];
    if (TWPlatformGetCurrentDir(cwd, sizeof cwd) != 0 || !formatPath(configPath, "%s/etc/tw.conf", cwd))
        std::strcpy(configPath, "./etc/tw.conf");

    struct stat st;
    if (TW_stat(configPath, &st) != 0 && TWCreateDefaultConfigFile(configPath) != 0)
        failWithBox("Could not create default configuration file.\nEither the installation is damaged\n"
                    "or I do not have permission to write to disk",
                    ExitConfigOrDatabase);

    TWReadConfiguration(&globals->config, configPath);
    TWCheckAndUpdateConfig(&globals->config);
    TW_InitSubSystems2();

    if (InitialiseDatabase(globals) < 0)
        failWithBox("Could not initialise the database.\nMaybe I do not have permission to write to disk,\n"
                    "or the database file is damaged",
                    ExitConfigOrDatabase);

    SystemSettings *settings = nullptr;
    TWGetSystemSettings(&settings);
    if (settings)
        TWPacketFreeItem(settings, TW_PACKET_SYSTEM_SETTINGS);

    /* Caught from here on, before the window can start the server, and
     * handled once the loop runs. Until here a signal ends the program at
     * once: no server runs and no settings are open yet. */
    endEventLoopOnEndRequest();
    QPointer<ServerManager> window = new ServerManager(argc, argvAbsolute, globals);
    endWindowWhenExitIsCalled(window);
    window->setVisible(true);
    app->exec();

    /* An end request leaves the loop with the window open: it goes now, as
     * after Quit's "&Yes". Closed, it is gone already. */
    delete window;
    /* A notice handed over just before the end goes into the spool now;
     * the next console or twadmin delivers it. */
    TWMailShutdown();
    delete app;
    return 0;
}
