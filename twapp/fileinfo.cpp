/*
 * fileinfo.cpp - TWFileInfo: whether a file exists, and the directory part
 * of a path.
 */
#include "twapp.h"

#include <sys/stat.h>

TWFileInfo::TWFileInfo(const char *path) : exists(false)
{
    struct stat st;
    exists = path && ::stat(path, &st) == 0;
}

TWFileInfo::~TWFileInfo() = default;

std::string TWFileInfo::dirnameFromPath(const std::string &path)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}
