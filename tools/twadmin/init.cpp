/*
 * init.cpp - twadmin init: lays out an installation, or completes one.
 * Running it again changes nothing that is there.
 */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "commands.h"

namespace {

/* mkdir -p: creates path and the folders above it. */
bool makeFolders(const std::string &path)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

int runInit(const TwArgs &args)
{
    if (!args.empty())
        return twUsageError("init: unexpected argument '%s'", args[0].c_str());
    const std::string &dir = twInstallationDir();
    for (const char *sub : {"", "/bin", "/etc", "/lib/images", "/lock", "/log", "/db"}) {
        std::string path = dir + sub;
        if (!makeFolders(path))
            return twFailure("cannot create folder %s: %s", path.c_str(), strerror(errno));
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
