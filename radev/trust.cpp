/*
 * trust.cpp - which files of an installation shared by a team the
 * programs may write, or read as configuration, and which paths a setting
 * may name.
 *
 * Configuration and secrets are the admin's: written by root or the
 * installation's owner alone. Data (log/ db/ lock/) is the team's: a file
 * there of a member of the folder's group is the team's own; a file of
 * anyone outside the group is not. A setting names a file directly in one
 * of the installation's own folders, so that no setting makes a program
 * write, or read as a secret, a file elsewhere.
 */
#include "RAdev.h"
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void tell(char *why, size_t whySize, const std::string &text)
{
    if (why && whySize)
        std::snprintf(why, whySize, "%s", text.c_str());
}

std::string octal(mode_t mode)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", unsigned(mode & 07777));
    return buf;
}

std::string folderOf(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    if (!slash)
        return ".";
    if (slash == path)
        return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

const char *const kDataFolders[] = {"log", "db", "lock"};

} // namespace

std::string twRefusalOf(const struct stat &st, const struct stat &folder, TWFileRole role)
{
    if (!S_ISREG(st.st_mode))
        return "is not a regular file";
    const uid_t me = geteuid();
    if (role == TW_FILE_CONFIG) {
        if (st.st_uid != 0 && st.st_uid != folder.st_uid)
            return "belongs to " + twUserName(st.st_uid) + ", not to the installation's administrator";
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            return std::string("is writable by ") + (st.st_mode & S_IWOTH ? "others" : "its group") + " (mode " +
                   octal(st.st_mode) + "); only the administrator may write configuration";
        if (folder.st_mode & (S_IWGRP | S_IWOTH))
            return "lies in a folder that others than the administrator may write";
        return "";
    }
    if (st.st_nlink != 1)
        return "has more than one name";
    if (st.st_mode & S_IWOTH)
        return "is writable by others (mode " + octal(st.st_mode) + ")";
    if (st.st_uid == me || st.st_uid == 0 || st.st_uid == folder.st_uid)
        return "";
    if (st.st_gid == folder.st_gid && TWIsGroupMember(st.st_uid, folder.st_gid))
        return "";
    return "belongs to " + twUserName(st.st_uid) + ", who is not a member of the installation's group";
}

std::string twUserName(uid_t uid)
{
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

std::string twGroupName(gid_t gid)
{
    struct group gr, *found = nullptr;
    std::vector<char> buf(16384);
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found)
        return found->gr_name;
    return "gid " + std::to_string(gid);
}

int TWIsGroupMember(uid_t uid, gid_t gid)
{
    struct passwd pw, *user = nullptr;
    char pwBuf[4096];
    if (getpwuid_r(uid, &pw, pwBuf, sizeof pwBuf, &user) != 0 || !user)
        return 0;
    if (user->pw_gid == gid)
        return 1;
    struct group gr, *found = nullptr;
    std::vector<char> buf(65536);
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || !found)
        return 0;
    for (char **member = found->gr_mem; member && *member; ++member)
        if (std::strcmp(*member, user->pw_name) == 0)
            return 1;
    return 0;
}

long TWInstallationGroup(void)
{
    struct stat st;
    if (stat("lock", &st) != 0 || !S_ISDIR(st.st_mode) || !(st.st_mode & S_IWGRP))
        return -1;
    return static_cast<long>(st.st_gid);
}

int TWCheckOpenFile(int fd, const char *path, TWFileRole role, char *why, size_t whySize)
{
    tell(why, whySize, "");
    struct stat st, folder;
    const std::string dir = folderOf(path ? path : "");
    if (fstat(fd, &st) != 0 || stat(dir.c_str(), &folder) != 0) {
        tell(why, whySize, std::string(path ? path : "") + ": cannot be examined: " + std::strerror(errno));
        return -1;
    }
    const std::string refusal = twRefusalOf(st, folder, role);
    if (refusal.empty())
        return 0;
    tell(why, whySize, std::string(path) + " " + refusal + "; not used");
    errno = EPERM;
    return -1;
}

int TWOpenTrustedFile(const char *path, int flags, int mode, TWFileRole role, char *why, size_t whySize)
{
    tell(why, whySize, "");
    if (!path || !*path) {
        tell(why, whySize, "no file named");
        errno = EINVAL;
        return -1;
    }
    /* Created exclusively, so that a file made here is known to be the
     * caller's own and gets mode whatever the umask; truncated only once
     * it passed the checks. */
    const int base = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    if (flags & O_CREAT) {
        fd = open(path, base | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            fchmod(fd, static_cast<mode_t>(mode));
        } else if (errno != EEXIST || (flags & O_EXCL)) {
            tell(why, whySize, std::string(path) + ": " + std::strerror(errno));
            return -1;
        }
    }
    if (fd < 0)
        fd = open(path, base);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP)
            tell(why, whySize, std::string(path) + " is a symbolic link, which is not followed; not used");
        else if (error == ENXIO)  /* a FIFO that nobody reads, or a device */
            tell(why, whySize, std::string(path) + " is not a regular file; not used");
        else
            tell(why, whySize, std::string(path) + ": " + std::strerror(error));
        errno = error == ENXIO ? EPERM : error;
        return -1;
    }
    if (TWCheckOpenFile(fd, path, role, why, whySize) != 0) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    /* A regular file never blocks; the descriptor is handed on as an
     * ordinary blocking one. */
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if ((flags & O_TRUNC) && ftruncate(fd, 0) != 0) {
        const int error = errno;
        tell(why, whySize, std::string(path) + ": " + std::strerror(error));
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int TWCheckSettingPath(const char *value, TWFileRole role, char *why, size_t whySize)
{
    tell(why, whySize, "");
    if (!value || !*value)
        return 0;
    std::string rel = value;
    if (rel[0] == '/') {
        char cwd[TW_PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) {
            tell(why, whySize, "the installation folder cannot be read");
            return -1;
        }
        std::string top = cwd;
        if (top.back() != '/')
            top += '/';
        if (rel.compare(0, top.size(), top) != 0) {
            tell(why, whySize, rel + " lies outside the installation " + cwd);
            return -1;
        }
        rel.erase(0, top.size());
    }
    while (rel.compare(0, 2, "./") == 0)
        rel.erase(0, 2);
    const size_t slash = rel.find('/');
    const std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    bool folderAllowed = false;
    if (role == TW_FILE_CONFIG)
        folderAllowed = folder == "etc";
    else
        for (const char *data : kDataFolders)
            folderAllowed = folderAllowed || folder == data;
    const char *where = role == TW_FILE_CONFIG ? "etc/" : "log/, db/ or lock/";
    if (!folderAllowed || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        tell(why, whySize, std::string(value) + " is not a file directly in the installation's " + where);
        return -1;
    }
    struct stat st;
    if (lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        tell(why, whySize, std::string(value) + ": the installation's " + folder + " is not a folder");
        return -1;
    }
    return 0;
}
