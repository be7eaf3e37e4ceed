/*
 * The settings store: values survive a save and a reopen, each directory
 * gets its own stable name, and a damaged file reads as the defaults.
 */
#include "twapp.h"
#include "twwidgets.h"
#include "geometry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <regex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Qt Test runs initTestCase once, then each other private slot as a test, once per row where a
// slot of the same name with _data exists. The tests share one settings folder, so each one that
// stores something uses a registry name of its own; a new test needs a fresh name too.
class TestRegistry : public QObject {
    Q_OBJECT

private:
    QTemporaryDir configHome;
    QTemporaryDir dirs;
    std::string section = "ServerManager";

    // QVERIFY returns from the function it stands in, so a failed open marks the test as failed
    // but the caller carries on. f is closed on return, so the bytes are written before the
    // registry opens the file.
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

private slots:
    void initTestCase()
    {
        /* Each run starts from an empty settings location of its own. */
        QVERIFY(configHome.isValid());
        // Has to come before the first TWRegistry call; the check below proves that Qt resolves
        // its settings location to the temporary folder, not to the real one of the user running
        // the test.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
        QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation), configHome.path());
    }

    void roundTripKeepsValuesOwnerOnly()
    {
        std::string name = "roundtrip";
        {
            TWRegistry reg;
            // open() returns false for a name without a file, yet the object stays usable for put
            // and save.
            QVERIFY(!reg.open(name));   /* nothing stored yet */
            std::string a = "Autostart", s = "Safemode";
            reg.putbool(section, a, false);
            reg.putbool(section, s, true);
            reg.putvalue("Other", "Text", QStringLiteral("x=y; [z] \"q\""));
            QVERIFY(reg.save(name));
        }
        QString path = TWRegistry::fileForName(name);
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
        /* The temporary file of the atomic write is gone. */
        QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList({"roundtrip*"}, QDir::Files),
                 QStringList{"roundtrip.conf"});

        TWRegistry again;
        QVERIFY(again.open(name));
        std::string a = "Autostart", s = "Safemode", missing = "Autorestart";
        // Each stored value is read with the opposite default, so a lost value cannot pass for a
        // stored one. The missing key is read with both defaults for the same reason.
        QCOMPARE(again.getbool(section, a, true), false);
        QCOMPARE(again.getbool(section, s, false), true);
        QCOMPARE(again.getbool(section, missing, true), true);
        QCOMPARE(again.getbool(section, missing, false), false);
        QCOMPARE(again.getvalue("Other", "Text").toString(), QStringLiteral("x=y; [z] \"q\""));
    }

    void saveReplacesEarlierValues()
    {
        std::string name = "replace", key = "Autostart";
        // The first pass finds no file, so the result of open() is not checked there. Ending on
        // true again shows that a value can be changed back.
        for (bool value : {true, false, true}) {
            TWRegistry reg;
            reg.open(name);
            reg.putbool(section, key, value);
            QVERIFY(reg.save(name));
            TWRegistry check;
            QVERIFY(check.open(name));
            QCOMPARE(check.getbool(section, key, !value), value);
        }
    }

    void purgeDropsKeysNotUsedSinceOpen()
    {
        std::string name = "purge";
        writeFile(TWRegistry::fileForName(name),
                  "[ServerManager]\nAutostart=false\nObsolete=true\n[Gone]\nOld=1\n");
        TWRegistry reg;
        QVERIFY(reg.open(name));
        std::string a = "Autostart", s = "Safemode";
        // Reading Autostart and writing Safemode both count as use, so these two survive purge().
        // Obsolete and the whole section Gone are not touched and go.
        QCOMPARE(reg.getbool(section, a, true), false);
        reg.putbool(section, s, true);
        reg.purge();
        QVERIFY(reg.save(name));

        // Read with QSettings directly: getbool would answer with a default and hide whether a key
        // is still in the file.
        QSettings raw(TWRegistry::fileForName(name), QSettings::IniFormat);
        QCOMPARE(raw.allKeys(), (QStringList{"ServerManager/Autostart", "ServerManager/Safemode"}));
    }

    /* A window not opened in a run leaves its geometry unread; it stays. */
    void purgeKeepsGeometryOfWindowsNotOpened()
    {
        std::string name = "purgegeometry";
        QWidget logWindow;
        logWindow.setGeometry(30, 40, 555, 333);
        {
            TWRegistry reg;
            TWWidgetUtil::saveSizeToRegistry(&logWindow, &reg, "ServerLog");
            // This key shares the section with the geometry, which shows that purge() spares the
            // geometry and not everything in its section.
            reg.putvalue("ServerLog", "Obsolete", 1);
            QVERIFY(reg.save(name));
        }
        {
            TWRegistry reg;   /* a run that never opens the window */
            QVERIFY(reg.open(name));
            std::string a = "Autostart";
            reg.putbool(section, a, true);
            reg.purge();
            QVERIFY(reg.save(name));
        }
        TWRegistry reg;
        QVERIFY(reg.open(name));
        QVERIFY(!reg.getvalue("ServerLog", "Obsolete").isValid());
        QWidget again;
        TWWidgetUtil::restoreSizeFromRegistry(&again, &reg, "ServerLog", true, true);
        QCOMPARE(again.size(), QSize(555, 333));
    }

    /* What a Wayland run saves: its size, the position of the X11 run. */
    void keepStoredPositionTakesSizeOnly()
    {
        QWidget x11, wayland;
        // Position from the first record and size from the second: (210, 160) and 640 x 480 give
        // the rectangle checked below.
        x11.setGeometry(210, 160, 400, 300);
        wayland.setGeometry(0, 0, 640, 480);
        const QByteArray merged = twKeepStoredPosition(x11.saveGeometry(), wayland.saveGeometry());
        QWidget w;
        QVERIFY(w.restoreGeometry(merged));
        QCOMPARE(w.geometry(), QRect(210, 160, 640, 480));
        /* Anything not of the known form: the new record as it is. */
        QCOMPARE(twKeepStoredPosition("junk", wayland.saveGeometry()), wayland.saveGeometry());
        // A good stored record does not replace a bad new one either: the second argument comes
        // back untouched.
        QCOMPARE(twKeepStoredPosition(x11.saveGeometry(), "junk"), QByteArray("junk"));
    }

    /* Folders made for the settings are the user's alone, even under
     * umask 000; folders that were there are left alone. */
    void createdFoldersArePrivateWhateverTheUmask()
    {
        QTemporaryDir base;
        QVERIFY(base.isValid());
        // This gives mode 0705: all rights for the owner, none for the group, read and enter for
        // others. The later checks compare against it and let another user pass through.
        QVERIFY(QFile::setPermissions(base.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                       QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                       QFileDevice::ExeOther));
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        // Two levels are missing, home and .config, so save() has to create both, and each mode is
        // checked.
        const QString home = base.path() + QStringLiteral("/home/.config");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home));
        // The mask belongs to the whole process. With 0, a folder created with the usual mode 0777
        // would really get it and show up below.
        const mode_t oldMask = umask(0);
        TWRegistry reg;
        reg.putvalue("S", "K", 1);
        std::string name = "private";
        // Kept and checked later, because QVERIFY returns at once on failure and would leave the
        // changed umask and XDG_CONFIG_HOME to the tests that follow.
        const bool saved_ok = reg.save(name);
        umask(oldMask);
        qputenv("XDG_CONFIG_HOME", saved);
        QVERIFY(saved_ok);
        for (const QString &dir : {base.path() + QStringLiteral("/home"), home}) {
            struct stat st;
            QCOMPARE(::stat(QFile::encodeName(dir).constData(), &st), 0);
            QCOMPARE(st.st_mode & 07777, mode_t(0700));
        }
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(base.path()).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0705));
        QCOMPARE(::stat(QFile::encodeName(home + QStringLiteral("/private.conf")).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0600));

        /* Another user: through the folder that was there, not into the new ones. */
        if (geteuid() != 0)
            return;
        // runuser needs root to switch users, hence the return above for anyone else. execute()
        // gives the exit code of the command, and GNU ls exits with 2 when it cannot access a path
        // named on its command line.
        auto asNobody = [](const QStringList &command) {
            return QProcess::execute(QStringLiteral("runuser"), QStringList{"-u", "nobody", "--"} + command);
        };
        QCOMPARE(asNobody({"test", "-x", base.path()}), 0);
        QCOMPARE(asNobody({"ls", home}), 2);
        QCOMPARE(asNobody({"ls", base.path() + QStringLiteral("/home")}), 2);
    }

    void namesDifferPerDirectoryAndStayStable()
    {
        QDir root(dirs.path());
        QVERIFY(root.mkpath("one/bin") && root.mkpath("two/bin"));
        // The link gives one directory a second path, to show that the name depends on the
        // directory and not on the spelling of its path.
        QVERIFY(QFile::link(root.filePath("one"), root.filePath("link-to-one")));
        std::string base = "kxserver_manager";
        auto name = [&](const QString &dir) {
            std::string d = dir.toStdString();
            return TWRegistry::getregname(d, base);
        };

        std::string one = name(root.filePath("one/bin"));
        QVERIFY(std::regex_match(one, std::regex("kxserver_manager-[0-9a-f]{12}")));
        QCOMPARE(name(root.filePath("one/bin")), one);
        QCOMPARE(name(root.filePath("one/bin/")), one);
        QCOMPARE(name(root.filePath("one/../one/./bin")), one);
        QCOMPARE(name(root.filePath("link-to-one/bin")), one);
        QVERIFY(name(root.filePath("two/bin")) != one);

        /* A relative directory is taken against the current one. */
        QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(root.filePath("one")));
        QCOMPARE(name("bin"), one);
        QVERIFY(QDir::setCurrent(before));
    }

    void damagedFileReadsAsDefaults_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("autostart");   /* read with default true */
        QTest::addColumn<bool>("safemode");    /* read with default false */

        QByteArray garbage(4096, '\0');
        // A fixed seed gives the same bytes in every run, so a failure can be repeated.
        QRandomGenerator rng(20240611);
        for (char &c : garbage)
            c = static_cast<char>(rng.bounded(256));

        QTest::newRow("empty file") << QByteArray() << true << false;
        QTest::newRow("section only") << QByteArray("[ServerManager]\n") << true << false;
        // "fa" is not a bool, so Autostart falls back to true, while Safemode on the complete line
        // before it is still read.
        QTest::newRow("truncated value") << QByteArray("[ServerManager]\nSafemode=true\nAutostart=fa") << true << true;
        // The cut-off "Safem" is just another key, so Safemode is missing and gives false;
        // Autostart=false stands.
        QTest::newRow("truncated key") << QByteArray("[ServerManager]\nAutostart=false\nSafem") << false << false;
        QTest::newRow("truncated section") << QByteArray("[ServerMan") << true << false;
        // Neither "maybe" nor "1" is taken as a bool: 1 would otherwise turn Safemode to true.
        QTest::newRow("not a bool") << QByteArray("[ServerManager]\nAutostart=maybe\nSafemode=1\n") << true << false;
        QTest::newRow("empty values") << QByteArray("[ServerManager]\nAutostart=\nSafemode=\n") << true << false;
        // An INI value with an unquoted comma is read by QSettings as a list, not a string, so the
        // false in it must not count.
        QTest::newRow("list value") << QByteArray("[ServerManager]\nAutostart=false, true\n") << true << false;
        QTest::newRow("NUL bytes") << QByteArray("[ServerManager]\nAuto\0start=false\nSafemode=tr\0ue\n", 44)
                                   << true << false;
        QTest::newRow("random bytes") << garbage << true << false;
        // The good line ends before the garbage begins, so Safemode keeps its stored true; the
        // garbage must not spoil what precedes it.
        QTest::newRow("random bytes after good lines")
            << QByteArray("[ServerManager]\nSafemode=true\n") + garbage << true << true;
        QTest::newRow("very long line") << QByteArray("[ServerManager]\nAutostart=") + QByteArray(1 << 20, 'f')
                                        << true << false;
    }

    void damagedFileReadsAsDefaults()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, autostart);
        QFETCH(bool, safemode);
        std::string name = "damaged";
        writeFile(TWRegistry::fileForName(name), content);

        TWRegistry reg;
        reg.open(name);
        std::string a = "Autostart", s = "Safemode";
        QCOMPARE(reg.getbool(section, a, true), autostart);
        QCOMPARE(reg.getbool(section, s, false), safemode);
        /* A damaged file is replaced by a good one on the next save. */
        reg.putbool(section, a, false);
        QVERIFY(reg.save(name));
        TWRegistry again;
        QVERIFY(again.open(name));
        QCOMPARE(again.getbool(section, a, true), false);
    }

    /* A save that leaves the file's size and modification time as they
     * were (the same clock tick) is still read back, not a stale copy. */
    void reopenSeesSaveOfSameSizeAndTime()
    {
        std::string name = "same-tick";
        QString path = TWRegistry::fileForName(name);
        writeFile(path, "[ServerManager]\nAutostart=true\n");
        struct stat before;
        QCOMPARE(stat(QFile::encodeName(path).constData(), &before), 0);
        std::string a = "Autostart";
        TWRegistry first;
        QVERIFY(first.open(name));
        QCOMPARE(first.getbool(section, a, false), true);

        writeFile(path, "[ServerManager]\nAutostart=fals\n");   /* same size, another value */
        // Access time first, then modification time, as utimensat expects, to the nanosecond. Size
        // and times now match the earlier file, so an open that trusted them would still answer
        // true.
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        QCOMPARE(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        TWRegistry second;
        QVERIFY(second.open(name));
        QCOMPARE(second.getbool(section, a, false), false);   /* "fals" is no bool: the default */
    }

    void unreadableOrUnusableStore_data()
    {
        // None of these is a plain file name, and open() and save() must both refuse them.
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << QString();
        QTest::newRow("dot-dot") << QStringLiteral("..");
        QTest::newRow("leaves the folder") << QStringLiteral("../escaped");
        QTest::newRow("sub folder") << QStringLiteral("a/b");
    }

    void unreadableOrUnusableStore()
    {
        QFETCH(QString, name);
        std::string n = name.toStdString(), key = "Autostart";
        TWRegistry reg;
        QVERIFY(!reg.open(n));
        reg.putbool(section, key, false);
        QVERIFY(!reg.save(n));
        // Looks outside the settings folder, because "../escaped" with .conf added would land
        // beside it.
        QVERIFY(!QFileInfo::exists(QDir(configHome.path()).filePath("../escaped.conf")));
    }

    void saveFailsCleanlyWhenFolderIsAFile()
    {
        QTemporaryDir home;
        // With a file where the folder should be, the folder cannot be created, so save() has to
        // report failure.
        writeFile(home.filePath("config"), "not a folder");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath("config")));
        std::string name = "blocked", key = "Autostart";
        TWRegistry reg;
        QVERIFY(!reg.open(name));
        reg.putbool(section, key, false);
        QVERIFY(!reg.save(name));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
    }

    void dirnameFromPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("dir");
        QTest::newRow("absolute") << "/opt/tw/bin/servermanager" << "/opt/tw/bin";
        QTest::newRow("relative") << "../bin/servermanager" << "../bin";
        // No slash gives an empty directory, not ".", while a file directly under the root keeps
        // "/".
        QTest::newRow("no directory") << "servermanager" << "";
        QTest::newRow("root") << "/servermanager" << "/";
        QTest::newRow("empty") << "" << "";
    }

    void dirnameFromPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, dir);
        QCOMPARE(QString::fromStdString(TWFileInfo::dirnameFromPath(path.toStdString())), dir);
    }

    void fileInfoExists()
    {
        QTemporaryDir d;
        writeFile(d.filePath("present"), "x");
        QVERIFY(TWFileInfo(QFile::encodeName(d.filePath("present")).constData()).exists);
        QVERIFY(!TWFileInfo(QFile::encodeName(d.filePath("absent")).constData()).exists);
        QVERIFY(!TWFileInfo(nullptr).exists);
    }

    void geometryRoundTrip()
    {
        std::string name = "geometry";
        {
            QWidget w;
            w.setGeometry(40, 50, 321, 234);
            TWRegistry reg;
            TWWidgetUtil::saveSizeToRegistry(&w, &reg, "ServerManager");
            QVERIFY(reg.save(name));
        }
        QWidget w;
        // A size unlike the saved one, so the check cannot pass unless the restore took effect.
        w.resize(100, 100);
        TWRegistry reg;
        QVERIFY(reg.open(name));
        TWWidgetUtil::restoreSizeFromRegistry(&w, &reg, "ServerManager", true, true);
        QCOMPARE(w.size(), QSize(321, 234));
    }

    void unusableGeometryLeavesWidgetAlone_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("no geometry") << QByteArray("[ServerManager]\nAutostart=true\n");
        QTest::newRow("not base64") << QByteArray("[ServerManager]\nGeometry=%%%***\n");
        // Valid base64 this time, so decoding succeeds and the rejection must come from the
        // geometry data itself.
        QTest::newRow("base64 of garbage") << QByteArray("[ServerManager]\nGeometry=") +
                                                  QByteArray("garbage geometry bytes").toBase64() + "\n";
        QTest::newRow("truncated") << QByteArray("[ServerManager]\nGeometry=AdnQywADAAAAAAAA");
    }

    void unusableGeometryLeavesWidgetAlone()
    {
        QFETCH(QByteArray, content);
        std::string name = "badgeometry";
        writeFile(TWRegistry::fileForName(name), content);
        QWidget w;
        w.setGeometry(10, 20, 222, 111);
        TWRegistry reg;
        reg.open(name);
        TWWidgetUtil::restoreSizeFromRegistry(&w, &reg, "ServerManager", true, true);
        // Position and size are both compared, so a partly applied record fails too.
        QCOMPARE(w.geometry(), QRect(10, 20, 222, 111));
    }
};

// Supplies main() with the QApplication that the QWidget tests need.
QTEST_MAIN(TestRegistry)
#include "test_registry.moc"
