/*
 * A temporary installation made the current directory, as the start-up
 * sequence leaves it: folders, logo, default configuration, the server
 * library started and the database holding the product identity. Windows
 * made here do not start the server on launch.
 */
#ifndef CONSOLE_INSTALLATION_H
#define CONSOLE_INSTALLATION_H

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <string>
#include <unistd.h>

#include "database.h"
#include "servermanager.h"

class ConsoleInstallation {
public:
    /* False when any step fails; the test should then stop. */
    bool enter()
    {
        if (!dir.isValid())
            return false;
        QDir root(dir.path());
        if (TWCreateInstallationFolders(QFile::encodeName(dir.path()).constData()) != 0)
            return false;
        if (!QFile::copy(TW_SOURCE_DIR "/images/logo-corvane.png", root.filePath("lib/images/logo-corvane.png")))
            return false;
        programPath = QFile::encodeName(root.filePath("bin/servermanager"));
        startDir = QDir::currentPath();
        if (!QDir::setCurrent(dir.path()))
            return false;
        ServerGlobals *globals = TWInitGlobals();
        if (!globals || TW_InitSubSystems(0) != 0)
            return false;
        return startUp(globals, "etc/tw.conf") == StartUpFailure::None && storeNoAutostart();
    }

    void leave()
    {
        QFile::remove(TWRegistry::fileForName(settingsName()));
        QDir::setCurrent(startDir);
    }

    ServerManager *makeWindow()
    {
        char *argv[] = {programPath.data(), nullptr};
        return new ServerManager(1, argv, TWInitGlobals());
    }

    QString path() const { return dir.path(); }

private:
    std::string settingsName() const
    {
        std::string bin = QDir(dir.path()).filePath("bin").toStdString(), base = "kxserver_manager";
        return TWRegistry::getregname(bin, base);
    }

    bool storeNoAutostart()
    {
        TWRegistry registry;
        std::string name = settingsName(), section = "ServerManager", key = "Autostart";
        registry.open(name);
        registry.putbool(section, key, false);
        return registry.save(name);
    }

    QTemporaryDir dir;
    QString startDir;
    QByteArray programPath;
};

#ifdef TW_MAKE_INSTALLATION
/* The installation that make_installation.sh lays out from the build
 * tree, with the simulator as the image server, made the current
 * directory with the library and the database started as the start-up
 * sequence leaves them. An empty result, or what failed. */
inline QString enterSimulatorInstallation(const QString &path)
{
    QProcess make;
    make.start("bash", {TW_MAKE_INSTALLATION, TW_BUILD_DIR, path});
    if (!make.waitForFinished(120000) || make.exitCode() != 0)
        return "make_installation.sh: " + QString::fromLocal8Bit(make.readAllStandardError());
    if (!QFile::exists(path + "/bin/kxserver.exe") || ::chdir(QFile::encodeName(path).constData()) != 0)
        return "no simulator in " + path;
    ServerGlobals *globals = TWInitGlobals();
    if (!globals || TWReadConfiguration(&globals->config, "etc/tw.conf") != 0)
        return "cannot read etc/tw.conf";
    TWCheckAndUpdateConfig(&globals->config);
    if (TW_InitSubSystems(0) != 0 || TW_InitSubSystems2() != 0 || InitialiseDatabase(globals) != 0)
        return "cannot start the library or the database";
    return QString();
}
#endif

#endif
