/*
 * init.cpp - twadmin init: lays out an installation, or completes one.
 * Running it again changes nothing that is there. The folders it makes
 * get their modes whatever the umask.
 */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "commands.h"

namespace {

int runInit(const TwArgs &args)
{
    if (!args.empty())
        return twUsageError("init: unexpected argument '%s'", args[0].c_str());
    const std::string &dir = twInstallationDir();
    if (TWCreateInstallationFolders(dir.c_str()) != 0)
        return twFailure("cannot create the folders of %s: %s", dir.c_str(), strerror(errno));
    /* The console refuses such an installation; say so now, before a file
     * is written into it. */
    char report[4096];
    if (TWCheckInstallationAccess(dir.c_str(), report, sizeof report) != 0) {
        size_t end = strlen(report);
        if (end > 0 && report[end - 1] == '\n')
            report[end - 1] = '\0'; /* twFailure ends the line */
        return twFailure("other users could change %s:\n%s", dir.c_str(), report);
    }
    std::string conf = dir + "/etc/tw.conf";
    struct stat st;
    if (stat(conf.c_str(), &st) != 0 && TWCreateDefaultConfigFile(conf.c_str()) != 0)
        return twFailure("cannot write %s: %s", conf.c_str(), twLibraryError("write failed").c_str());
    int code = twOpenInstallation();
    if (code == TW_EXIT_OK)
        printf("Installation ready in %s\n", dir.c_str());
    return code;
}

const TwRegistration initCommand{
    {"init", "", "", "lay out the installation (bin etc lib/images lock log db, etc/tw.conf, database)", runInit}};

} // namespace
