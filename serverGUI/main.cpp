/*
 * main.cpp - the console's entry: read its options, find and enter the
 * installation, read its configuration, set up the database and open the
 * window.
 *
 * Failures before the application object exists are reported on the
 * standard streams, later ones in a critical box; each ends the process
 * with its exit code (2 an unknown option; 10 environment, or an
 * installation that other users could change; 11 globals; 12
 * configuration or database). A user outside the installation's group is
 * told in a box as well, since a start from the desktop's menu shows no
 * standard error.
 */
#include "database.h"
#include "endrequests.h"
#include "product.h"
#include "servermanager.h"
#include "twpacket.h"
#include "twplatform.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

enum ExitCode { ExitUsage = 2, ExitEnvironment = 10, ExitGlobals = 11, ExitConfigOrDatabase = 12 };

/* The menu entry and icon the package installs; the window names the
 * entry so that the desktop ties the two together. */
const char kDesktopEntry[] = "com.corvane.console";
const char kFallbackIcon[] = "lib/images/logo-corvane.png";

/* The options Qt 6 takes from the command line (QGuiApplication,
 * QApplication, the xcb platform), each with one dash or two: those whose
 * value is the next word, those without one, those Qt also takes as
 * -option=value. The console has only --help and --version beside them. */
constexpr const char *kQtOptionsWithValue[] = {"platform",
                                               "platformpluginpath",
                                               "platformtheme",
                                               "plugin",
                                               "qwindowgeometry",
                                               "qwindowicon",
                                               "qwindowtitle",
                                               "session",
                                               "style",
                                               "stylesheet",
                                               "qmljsdebugger",
                                               "display",
                                               "geometry",
                                               "title",
                                               "icon",
                                               "name",
                                               "visual"};
constexpr const char *kQtFlags[] = {"reverse", "widgetcount", "testability", "dograb", "nograb"};
constexpr const char *kQtValueInline[] = {"style=", "stylesheet=", "qmljsdebugger="};

template <size_t N> bool isOneOf(const char *name, const char *const (&names)[N], bool prefix = false)
{
    return std::any_of(std::begin(names), std::end(names), [name, prefix](const char *n) {
        return prefix ? std::strncmp(name, n, std::strlen(n)) == 0 : std::strcmp(name, n) == 0;
    });
}

void printUsage()
{
    std::printf("Usage: servermanager [--help | --version] [QT-OPTION...]\n"
                "The operator console of the image server: starts, stops and watches the server of\n"
                "the installation it belongs to, the parent of the folder that holds this program,\n"
                "from whatever folder it is started.\n\n"
                "  --help      show this text and exit\n"
                "  --version   show the version and exit\n\n"
                "Qt's options are taken as well, for example -platform NAME, -display HOST:N,\n"
                "-style NAME, -qwindowgeometry WxH+X+Y.\n\n"
                "Exit codes: 0 the window was closed; 2 an unknown option; 10 the installation could\n"
                "not be prepared (not found, others could change it, a folder this user may not\n"
                "enter, no display); 11 out of memory; 12 the configuration or the database could\n"
                "not be opened.\n");
}

/* --help and --version are answered, and an option that neither the
 * console nor Qt takes is refused, before anything looks at the
 * installation or the display. Words that are no option are left to Qt
 * and the window, as always. */
void handleOptions(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (!arg || arg[0] != '-')
            continue;
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            printUsage();
            std::exit(0);
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::printf("servermanager %s (build %s)\n", kProductVersion, kBuildNumber);
            std::exit(0);
        }
        const char *name = arg + (arg[1] == '-' ? 2 : 1);
        if (isOneOf(name, kQtOptionsWithValue)) {
            ++i;
            continue;
        }
        if (isOneOf(name, kQtFlags) || isOneOf(name, kQtValueInline, true))
            continue;
        std::fprintf(stderr, "servermanager: unknown option '%s' (try servermanager --help)\n", arg);
        std::exit(ExitUsage);
    }
}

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

/* What stands after "Cannot enter the installation folder ..." for a
 * folder (st) closed to this user: the group whose members may enter it,
 * or, for a folder that no group of operators shares (root's group, the
 * owner's own, a group the mode keeps out), its owner, group and mode.
 * A group that may enter keeps out only a user outside it, since the
 * system applies the group's bits to its members. */
std::string whoMayEnter(const char *path, const struct stat &st)
{
    const struct passwd *ownerEntry = getpwuid(st.st_uid);
    const std::string owner = ownerEntry ? ownerEntry->pw_name : "uid " + std::to_string(st.st_uid);
    const bool ownersOwnGroup = ownerEntry && ownerEntry->pw_gid == st.st_gid;
    const struct group *groupEntry = getgrgid(st.st_gid);
    if (!groupEntry)
        return "";
    const std::string group = groupEntry->gr_name;
    const bool noMembers = !groupEntry->gr_mem || !groupEntry->gr_mem[0];
    if (st.st_gid == 0 || !(st.st_mode & S_IXGRP) || st.st_uid == geteuid() || (ownersOwnGroup && noMembers)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string(path) + " belongs to " + owner + ":" + group + " (mode " + mode +
               "): the installation is not shared with a group of operators.\n"
               "An administrator shares it by giving its folders etc, db, log and lock to their group.\n";
    }
    std::string text = "Only members of the group " + group + " may run the console of this installation;\n";
    text += "an administrator adds one with: adduser NAME " + group + "\n";
    /* Listed, yet kept out: added after this login. */
    if (TWIsGroupMember(geteuid(), st.st_gid))
        text += "You were added to it after you logged in: it counts from your next login.\n";
    return text;
}

/* Run in the installation folder. An installation shared by a group
 * closes its data folders to others.
 * Without this check a user outside the group would only learn, from a
 * box, that the configuration "could not be created". A folder that is
 * missing or read-only is not refused here: the start-up copes with it.
 * The refusal's text goes to refusal. */
bool dataFoldersEnterable(const char *installDir, std::string &refusal)
{
    for (const char *folder : {"etc", "db", "log", "lock"}) {
        char path[TW_PATH_MAX];
        if (!formatPath(path, "%s/%s", installDir, folder) || access(folder, X_OK) == 0 || errno != EACCES)
            continue;
        struct stat st;
        refusal = std::string("Cannot enter the installation folder ") + path + ": Permission denied\n";
        if (TW_stat(path, &st) == 0)
            refusal += whoMayEnter(path, st);
        return false;
    }
    return true;
}

int setupEnvironment(int argc, char **argv, std::string &refusal)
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
    /* A user outside the group learns that first: the safety check could
     * not examine the configuration in the closed etc/ either. */
    if (!dataFoldersEnterable(dir, refusal) || !installationIsSafe(dir))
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
 * the process ends with our line and exit code instead of a core dump.
 * Quiet, it passes nothing on and ends without the line: the caller has
 * said what matters already. */
QtMessageHandler previousHandler = nullptr;
bool quietCreation = false;

void applicationCreationHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtFatalMsg) {
        if (!quietCreation)
            std::fputs("Panic:: Could not create main qApp\n", stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(ExitEnvironment);
    }
    if (quietCreation)
        return;
    if (previousHandler)
        previousHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

QApplication *createApplication(int &argc, char **argv)
{
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopEntry));
    previousHandler = qInstallMessageHandler(applicationCreationHandler);
    auto *app = new QApplication(argc, argv);
    qInstallMessageHandler(previousHandler);
    return app;
}

/* The installed icon, else the logo of the installation (the refusal,
 * which runs before the installation is known to be safe, reads no file
 * of it). */
void setWindowIcon(bool fromInstallation)
{
    QIcon fallback;
    if (fromInstallation)
        fallback = QIcon(QString::fromLatin1(kFallbackIcon));
    QApplication::setWindowIcon(QIcon::fromTheme(QString::fromLatin1(kDesktopEntry), fallback));
}

/* A user who may not enter the installation's folders reads why on
 * standard error and, where a display shows it, in a box; the process ends
 * with 10 before it writes anything, here or in the user's settings. */
[[noreturn]] void refuseUser(int &argc, char **argv, const std::string &refusal)
{
    std::fputs(refusal.c_str(), stderr);
    std::fflush(stderr);
    quietCreation = true;
    QApplication *app = createApplication(argc, argv);
    setWindowIcon(false);
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
        QMessageBox::critical(nullptr, QStringLiteral("ServerManager"), QString::fromLocal8Bit(refusal).trimmed());
    delete app;
    std::exit(ExitEnvironment);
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
    handleOptions(argc, argv);
    std::string programPath = absoluteProgramPath(argc > 0 ? argv[0] : nullptr);
    std::string refusal;
    if (setupEnvironment(argc, argv, refusal) != 0) {
        if (!refusal.empty())
            refuseUser(argc, argv, refusal);
        return ExitEnvironment;
    }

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
    setWindowIcon(true);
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

    switch (startUp(globals, configPath)) {
    case StartUpFailure::None:
        break;
    case StartUpFailure::ConfigurationNotCreated:
        failWithBox("Could not create default configuration file.\nEither the installation is damaged\n"
                    "or I do not have permission to write to disk",
                    ExitConfigOrDatabase);
    case StartUpFailure::Database:
        failWithBox("Could not initialise the database.\nMaybe I do not have permission to write to disk,\n"
                    "or the database file is damaged",
                    ExitConfigOrDatabase);
    }

    TWGetSystemSettings(TWPacketItem<SystemSettings>().out());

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
