/*
 * twapp.h - the settings store and file information of the utility
 * library (Qt based).
 */
#ifndef TWAPP_H
#define TWAPP_H

#include <QSettings>
#include <QVariant>
#include <memory>
#include <string>

/* Settings kept in an INI file per name under the user's configuration
 * location (QStandardPaths::GenericConfigLocation). A missing, unreadable
 * or corrupt file reads as empty; nothing here throws or crashes on it. */
class TWRegistry {
public:
    TWRegistry();
    ~TWRegistry();

    /* The settings name for an installation: base joined to a short stable
     * hash of the canonical directory, so two installations never share
     * settings and the same directory always gives the same name. */
    static std::string getregname(std::string &dir, std::string &base);

    /* Loads the settings stored under name; false when there are none or
     * they cannot be read (the object is then empty). */
    bool open(std::string &name);
    /* Makes the values persistent under name (written to a temporary file
     * and renamed, mode 0600); false on failure. */
    bool save(std::string &name);
    /* Drops values that no key of the program uses any more: everything
     * not put or read since open(), except a window's geometry, which a
     * run that never opened that window must not forget. */
    void purge();

    bool getbool(std::string &section, std::string &key, bool defaultValue);
    void putbool(std::string &section, std::string &key, bool value);
    QVariant getvalue(const std::string &section, const std::string &key,
                      const QVariant &defaultValue = QVariant());
    void putvalue(const std::string &section, const std::string &key, const QVariant &value);

    /* Full path of the file for a settings name. */
    static QString fileForName(const std::string &name);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

class TWFileInfo {
public:
    explicit TWFileInfo(const char *path);
    ~TWFileInfo();

    /* Directory part of path ("" when there is none). */
    static std::string dirnameFromPath(const std::string &path);

    bool exists;
};

#endif
