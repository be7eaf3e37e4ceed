/*
 * scratch_dir.h - a fresh directory under /tmp for one test, removed with
 * all it holds when the object goes.
 */
#ifndef SCRATCH_DIR_H
#define SCRATCH_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <string>

class ScratchDir {
public:
    /* /tmp/<prefix>XXXXXX; path() is empty when it could not be made. */
    explicit ScratchDir(const char *prefix)
    {
        std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
        if (mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

#endif
