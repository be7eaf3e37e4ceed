/*
 * installation.cpp - the installation's folders: their modes, whether
 * another local user could change what runs from them, and which
 * installation the running program belongs to.
 *
 * The console may run as root and starts bin/kxserver.exe; a folder that
 * others can write lets them replace that program, or plant links where
 * the log, lock and database are opened. The check refuses what sshd's
 * StrictModes refuses: items owned by another user, program folders,
 * executables, etc/ and its configuration that anyone but their owner can
 * write, and data folders that others (beyond the owner's group) can
 * write. The configuration is the administrator's: a member of the group
 * who could write it could point the console's files anywhere.
 */
#include "RAdev.h"
#include "internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Kind { ProgramFolder, ConfigFolder, DataFolder, ServerExecutable, ConfigFile };

struct Item {
    const char *path;  /* relative to the installation; "" is the installation */
    Kind kind;
};

constexpr Item kItems[] = {
    {"", Kind::ProgramFolder},        {"bin", Kind::ProgramFolder},
    {"lib", Kind::ProgramFolder},     {"lib/images", Kind::ProgramFolder},
    {"etc", Kind::ConfigFolder},      {"lock", Kind::DataFolder},
    {"log", Kind::DataFolder},        {"db", Kind::DataFolder},
    {"bin/kxserver.exe", Kind::ServerExecutable}, {"bin/kxslave.exe", Kind::ServerExecutable},
    {"etc/tw.conf", Kind::ConfigFile}, {"etc/kxsim.conf", Kind::ConfigFile},
};

constexpr mode_t kProgramFolderMode = 0755;
constexpr mode_t kDataFolderMode = 0750;

std::string join(const char *dir, const char *sub)
{
    std::string path = dir;
    if (*sub)
        path += std::string(path.empty() || path.back() == '/' ? "" : "/") + sub;
    return path;
}

/* mkdir with the mode exactly (the umask may take bits away); an existing
 * folder is left alone. */
bool makeFolder(const std::string &path, mode_t mode)
{
    if (mkdir(path.c_str(), mode) == 0)
        return chmod(path.c_str(), mode) == 0;
    return errno == EEXIST;
}

/* The reason item is unsafe, or "" when it is safe or missing. */
std::string unsafeBecause(const std::string &path, Kind kind)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return "";
        return path + ": cannot be examined: " + strerror(errno);
    }
    /* Something else than a file is the reader's to report: the defaults
     * are used then. */
    if (kind == Kind::ConfigFile && S_ISREG(st.st_mode)) {
        struct stat folder;
        const std::string refusal =
            stat(path.substr(0, path.rfind('/')).c_str(), &folder) == 0 ? twRefusalOf(st, folder, TW_FILE_CONFIG) : "";
        return refusal.empty() ? "" : path + ": " + refusal;
    }
    if (kind == Kind::ConfigFile)
        return "";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    uid_t me = geteuid();
    if (st.st_uid != 0 && st.st_uid != me)
        return path + ": owned by " + twUserName(st.st_uid) + "; it must belong to root" +
               (me != 0 ? " or to " + twUserName(me) : "");
    if (kind == Kind::DataFolder) {
        if (st.st_mode & S_IWOTH)
            return path + ": writable by others (mode " + mode + "); only its owner and group may write it";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        return path + ": writable by " + (st.st_mode & S_IWOTH ? "others" : "its group") + " (mode " + mode +
               "); only its owner may write it";
    }
    return "";
}

} // namespace

int TWCreateInstallationFolders(const char *dir)
{
    if (!dir || !*dir) {
        errno = EINVAL;
        return -1;
    }
    std::string top = dir;
    for (size_t slash = top.find('/', 1); slash != std::string::npos; slash = top.find('/', slash + 1))
        if (!makeFolder(top.substr(0, slash), kProgramFolderMode))
            return -1;
    for (const Item &item : kItems) {
        if (item.kind == Kind::ServerExecutable || item.kind == Kind::ConfigFile)
            continue;
        std::string path = join(dir, item.path);
        if (!makeFolder(path, item.kind == Kind::ProgramFolder ? kProgramFolderMode : kDataFolderMode))
            return -1;
    }
    return 0;
}

int TWCheckInstallationAccess(const char *dir, char *report, size_t size)
{
    std::string lines;
    for (const Item &item : kItems) {
        std::string why = unsafeBecause(join(dir ? dir : ".", item.path), item.kind);
        if (!why.empty())
            lines += why + "\n";
    }
    if (report && size > 0)
        std::snprintf(report, size, "%s", lines.c_str());
    return lines.empty() ? 0 : -1;
}

int TWProgramInstallation(char *out, size_t size)
{
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0 || !out || size == 0)
        return -1;
    exe[n] = '\0';
    std::string path(exe);
    for (int up = 0; up < 2; ++up) {   /* DIR/bin/program: DIR/bin, then DIR */
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return -1;
        path.erase(slash ? slash : 1);
    }
    if (path.size() >= size)
        return -1;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return 0;
}
