/*
 * registry.cpp - TWRegistry: the console's settings in one INI file per
 * settings name, under the user's configuration location.
 *
 * The file is read once by open() into memory and written once by save().
 * Writing goes to a temporary file beside the target, which is then renamed
 * over it, so a crash mid-write leaves the previous settings intact. A file
 * that cannot be parsed reads as empty, and a stored value that is not of
 * the expected form reads as the caller's default.
 */
#include "twapp.h"
#include "geometry.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

namespace {

QString settingsKey(const std::string &section, const std::string &key)
{
    return QString::fromStdString(section) + QLatin1Char('/') + QString::fromStdString(key);
}

/* A settings name becomes one file name: nothing that could leave the
 * settings folder. */
bool usableName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

/* Creates the missing folders of path, each 0700 whatever the umask: the
 * settings folder (and a configuration folder made for it) is the user's
 * alone. Folders that exist are left as they are. */
bool makePrivatePath(const QString &path)
{
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    QStringList missing;
    QString existing = clean;
    while (!QFileInfo::exists(existing)) {
        const QString parent = QFileInfo(existing).absolutePath();
        if (parent == existing)
            return false;
        missing.prepend(existing);
        existing = parent;
    }
    if (!QFileInfo(existing).isDir())
        return false;
    for (const QString &p : missing) {
        const QByteArray name = QFile::encodeName(p);
        if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        /* The umask may have taken bits away; never adds any. */
        if (::chmod(name.constData(), 0700) != 0)
            return false;
    }
    return QFileInfo(clean).isDir();
}

/* A window's geometry is read only when the window opens, and some
 * windows are not opened in every run. */
bool keptUnread(const QString &key)
{
    return key.endsWith(QLatin1Char('/') + QLatin1String(kTWGeometryKey));
}

} // namespace

struct TWRegistry::Impl {
    QHash<QString, QVariant> values;
    QSet<QString> touched;   /* keys read or written since open() */
};

TWRegistry::TWRegistry() : d(std::make_unique<Impl>()) {}

TWRegistry::~TWRegistry() = default;

std::string TWRegistry::getregname(std::string &dir, std::string &base)
{
    QFileInfo info(dir.empty() ? QStringLiteral(".") : QString::fromStdString(dir));
    QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty())   /* not there (yet): the cleaned absolute path */
        canonical = QDir::cleanPath(info.absoluteFilePath());
    QByteArray hash = QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha1).toHex();
    return base + "-" + hash.left(12).toStdString();
}

QString TWRegistry::fileForName(const std::string &name)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') +
           QString::fromStdString(name) + QStringLiteral(".conf");
}

bool TWRegistry::open(std::string &name)
{
    d->values.clear();
    d->touched.clear();
    if (!usableName(name))
        return false;
    QString path = fileForName(name);
    if (!QFileInfo(path).isFile())
        return false;

    /* QSettings keeps parsed files in a process-wide cache, checked only by
     * size and modification time, which a save within the same clock tick
     * leaves alike; parsing a private copy always reads what is on disk. */
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QTemporaryFile copy(QDir::tempPath() + QStringLiteral("/twregistry-XXXXXX.conf"));
    if (!copy.open() || copy.write(in.readAll()) < 0 || !copy.flush())
        return false;
    copy.close();

    QSettings file(copy.fileName(), QSettings::IniFormat);
    if (file.status() != QSettings::NoError)
        return false;   /* garbage: keep nothing of it */
    for (const QString &key : file.allKeys())
        d->values.insert(key, file.value(key));
    return true;
}

bool TWRegistry::save(std::string &name)
{
    if (!usableName(name))
        return false;
    QString path = fileForName(name);
    QString folder = QFileInfo(path).absolutePath();
    if (!makePrivatePath(folder))
        return false;

    QTemporaryFile temp(path + QStringLiteral(".XXXXXX"));
    temp.setAutoRemove(false);
    if (!temp.open())
        return false;
    QString tempPath = temp.fileName();
    temp.close();
    /* Only the owner may read the settings, from the first byte on. */
    QFile::setPermissions(tempPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    bool written;
    {
        QSettings out(tempPath, QSettings::IniFormat);
        out.clear();
        for (auto it = d->values.cbegin(); it != d->values.cend(); ++it)
            out.setValue(it.key(), it.value());
        out.sync();
        written = out.status() == QSettings::NoError;
    }
    written = written && QFile::setPermissions(tempPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!written || std::rename(QFile::encodeName(tempPath).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(tempPath);
        return false;
    }
    return true;
}

void TWRegistry::purge()
{
    for (auto it = d->values.begin(); it != d->values.end();) {
        if (d->touched.contains(it.key()) || keptUnread(it.key()))
            ++it;
        else
            it = d->values.erase(it);
    }
}

bool TWRegistry::getbool(std::string &section, std::string &key, bool defaultValue)
{
    QVariant stored = getvalue(section, key);
    if (stored.typeId() == QMetaType::Bool)
        return stored.toBool();
    QString text = stored.toString();
    if (text == QLatin1String("true"))
        return true;
    if (text == QLatin1String("false"))
        return false;
    return defaultValue;   /* missing, or not a bool we wrote */
}

void TWRegistry::putbool(std::string &section, std::string &key, bool value)
{
    putvalue(section, key, value);
}

QVariant TWRegistry::getvalue(const std::string &section, const std::string &key, const QVariant &defaultValue)
{
    QString k = settingsKey(section, key);
    d->touched.insert(k);
    return d->values.value(k, defaultValue);
}

void TWRegistry::putvalue(const std::string &section, const std::string &key, const QVariant &value)
{
    QString k = settingsKey(section, key);
    d->touched.insert(k);
    d->values.insert(k, value);
}
