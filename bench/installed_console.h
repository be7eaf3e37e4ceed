/*
 * installed_console.h - what a benchmark that runs the console's window in
 * an installation does first, as the console's start-up would: enter the
 * installation, start the library, read the configuration and make the
 * database ready. Header only: each benchmark is one program.
 */
#ifndef INSTALLED_CONSOLE_H
#define INSTALLED_CONSOLE_H

#include "RAdev.h"
#include "database.h"
#include "twplatform.h"

#include <cstdio>
#include <string>

class InstalledConsole {
public:
    /* Enters dir; ok() tells whether that worked. The window names its
     * settings after the program path, as installed. */
    InstalledConsole(const char *tool, const char *dir) : tool(tool), programPath(std::string(dir) + "/bin/servermanager")
    {
        argv[0] = programPath.data();
        entered = TWPlatformSetCurrentDir(dir) == 0;
        if (!entered)
            std::fprintf(stderr, "%s: cannot enter %s\n", tool, dir);
        else
            TW_InitSubSystems(0);
    }
    bool ok() const { return entered; }

    /* For the application object and the window. */
    int argc = 1;
    char *argv[2] = {nullptr, nullptr};

    /* Once the application object exists: the configuration read and the
     * database ready; null (said on standard error) when that fails. */
    ServerGlobals *prepare()
    {
        ServerGlobals *globals = TWInitGlobals();
        if (!globals)
            return nullptr;
        TWReadConfiguration(&globals->config, "etc/tw.conf");
        TWCheckAndUpdateConfig(&globals->config);
        TW_InitSubSystems2();
        if (InitialiseDatabase(globals) < 0) {
            std::fprintf(stderr, "%s: database set-up failed\n", tool);
            return nullptr;
        }
        return globals;
    }

private:
    const char *tool;
    std::string programPath;
    bool entered = false;
};

#endif
