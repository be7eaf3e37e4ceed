/*
 * The main window: its menus, the startup options and geometry kept
 * across constructions, the close confirmation, and the panel texts.
 * Runs in a temporary installation made the current directory, as the
 * start-up sequence leaves it.
 */
#include "database.h"
#include "servermanager.h"
#include "servermessage.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

// Regular expression for the product lines, so literal dots and parentheses are escaped. Version,
// build number and "64 bit" are fixed text and must be changed here together with the program. The
// day accepts a leading space, as in "Jan  5 2024", because single-digit days are padded.
// aboutText_data() cuts the pattern at "Built:", so that word has to stay at the start of the last
// line.
const QString kAboutPattern =
    QStringLiteral("Corvane  version 5\\.2 \\(Build 23881\\) 64 bit<br>"
                   "Copyright \\(C\\) Tallowmere Software Pty Ltd\\. All rights reserved\\.<br>") +
    QStringLiteral("Built: [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}<br>");

/* What the test saw of a modal box it answered. */
struct AnsweredBox {
    // Stays false until a box was really found, which lets a test tell "no question was asked"
    // from "asked and answered".
    bool seen = false;
    // The last two remain empty when the box has no default or no escape button.
    QString title, text, defaultText, escapeText;
    QStringList buttons;
};

} // namespace

// The cases share one installation, one database and one current directory, and init() resets
// nothing but the settings file. A case that moves files or deletes records therefore has to put
// them back itself, and does so before its checks, because a failing QVERIFY or QCOMPARE returns
// at once.
class TestServerManager : public QObject {
    Q_OBJECT

private:
    // Removed from disk by its destructor, which runs after cleanupTestCase() has left the
    // directory.
    QTemporaryDir install;
    QString startDir;
    // Kept as a member because makeWindow() hands out a pointer into its buffer as argv[0].
    QByteArray programPath;

    // The caller owns the window. Cases that never close it hold it in a unique_ptr; cases that
    // call close() hold it in a QPointer, since the window deletes itself on close and a second
    // owner would delete it twice. The argv array ends with this call, while the string it points
    // to lives as long as the test object.
    ServerManager *makeWindow()
    {
        char *argv[] = {programPath.data(), nullptr};
        return new ServerManager(1, argv, TWInitGlobals());
    }

    // Asks TWRegistry for the name rather than spelling it out, so removing the file in init() and
    // reading it back later both refer to the file the window uses.
    QString settingsFile() const
    {
        std::string dir = QDir(install.path()).filePath("bin").toStdString(), base = "kxserver_manager";
        return TWRegistry::fileForName(TWRegistry::getregname(dir, base));
    }

    // Marks come in menu order. optionsMenuEntries() checks that each action's data equals its
    // position, so the result can also be indexed with an option id, as in marks[OptionSafemode].
    static QList<bool> checkMarks(ServerManager *w)
    {
        QList<bool> marks;
        for (QAction *a : w->optionsMenuForTest()->actions())
            marks << a->isChecked();
        return marks;
    }

    // setChecked() emits toggled() but not triggered(), so this imitates a change of state and not
    // a click. The list must not be longer than the menu, as the index is not checked.
    static void setCheckMarks(ServerManager *w, const QList<bool> &marks)
    {
        const QList<QAction *> actions = w->optionsMenuForTest()->actions();
        for (int i = 0; i < marks.size(); ++i)
            actions[i]->setChecked(marks[i]);
    }

    /* Answers the next modal message box with the button whose text is
     * answer ("" presses Escape, "\n" presses Return). */
    static void answerNextBox(AnsweredBox *seen, const QString &answer)
    {
        // Call this before the statement that opens the box: that statement blocks in the box's
        // own event loop, and the zero timer fires inside it. The AnsweredBox has to outlive the
        // wait, since the lambda keeps a plain pointer to it.
        QTimer::singleShot(0, [seen, answer]() {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box) {
                // Arms a new zero timer, so the search goes on with each turn of the event loop
                // until a message box is the active modal widget.
                answerNextBox(seen, answer);   /* not up yet */
                return;
            }
            seen->seen = true;
            seen->title = box->windowTitle();
            seen->text = box->text();
            for (QAbstractButton *b : box->buttons())
                seen->buttons << b->text();
            // All properties are read before the answer is given, because the answer closes the
            // box.
            seen->defaultText = box->defaultButton() ? box->defaultButton()->text() : QString();
            seen->escapeText = box->escapeButton() ? box->escapeButton()->text() : QString();
            // Any other answer is compared with the full button text, mnemonic included, so "&Yes"
            // matches and "Yes" does not. Without a match the box stays open and the caller stays
            // blocked.
            if (answer.isEmpty())
                QTest::keyClick(box, Qt::Key_Escape);
            else if (answer == QLatin1String("\n"))
                QTest::keyClick(box, Qt::Key_Return);
            else
                for (QAbstractButton *b : box->buttons())
                    if (b->text() == answer)
                        b->click();
        });
    }

    // Runs a harmless long-lived program in the window's own QProcess, which is enough for the
    // window to take the server as running. The QVERIFY in here leaves just this helper; the
    // calling case goes on, though it is recorded as failed.
    static void startStandInServer(ServerManager *w)
    {
        w->process()->start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(w->process()->waitForStarted());
    }

    // Waiting matters: once waitForFinished() has returned, the process state is no longer
    // Running, and a following close() finds nothing to ask about.
    static void stopStandInServer(ServerManager *w)
    {
        w->process()->kill();
        w->process()->waitForFinished();
    }

    // Deletes each identity record found in the database and then frees the list, which the query
    // allocated. The cases calling this run InitialiseDatabase() afterwards to bring the records
    // back for those that follow.
    void removeOemInfo()
    {
        DbFileEntry *list = nullptr;
        QCOMPARE(TWGetDBListNonPacket(TW_PACKET_OEMINFO, &list), 0);
        for (DbFileEntry *e = list; e; e = e->next)
            TWDeleteDBFile(e->fileId, TW_PACKET_OEMINFO, e->fileRef);
        TWPacketFreeList(&list, TW_PACKET_DBFILE);
    }

private slots:
    // The order counts. The directories must exist before anything is written to them, and the
    // current directory must be changed before the configuration calls, which use the relative
    // path etc/tw.conf. The file is created, read and updated before the second subsystem step and
    // the database start. If a check fails here, Qt Test skips the test cases.
    void initTestCase()
    {
        QVERIFY(install.isValid());
        QDir root(install.path());
        for (const char *d : {"bin", "etc", "db", "log", "lock", "lib/images"})
            QVERIFY(root.mkpath(d));
        QVERIFY(QFile::copy(TW_SOURCE_DIR "/images/logo-corvane.png", root.filePath("lib/images/logo-corvane.png")));
        programPath = QFile::encodeName(root.filePath("bin/servermanager"));

        // Remembered before the change, so that cleanupTestCase() can go back.
        startDir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(install.path()));
        ServerGlobals *globals = TWInitGlobals();
        QVERIFY(globals);
        TW_InitSubSystems(0);
        QCOMPARE(TWCreateDefaultConfigFile("etc/tw.conf"), 0);
        TWReadConfiguration(&globals->config, "etc/tw.conf");
        TWCheckAndUpdateConfig(&globals->config);
        TW_InitSubSystems2();
        QCOMPARE(InitialiseDatabase(globals), 0);
    }

    // Qt Test calls this before each data row as well, so one row of optionsAndGeometrySurvive()
    // cannot inherit the size or marks of the row before. If there is no file, remove() just
    // returns false, which is ignored.
    void init()
    {
        QFile::remove(settingsFile());   /* every test starts as a first run */
    }

    void cleanupTestCase()
    {
        QFile::remove(settingsFile());
        // Leaves the installation before its directory is deleted, so the process does not end up
        // in a directory that no longer exists.
        QDir::setCurrent(startDir);
    }

    // Positions are part of what is checked: findMenuAction_data() refers to entries by index, and
    // quitAnsweredNoKeepsTheBoxes() takes the last one as Quit.
    void fileMenuEntries()
    {
        std::unique_ptr<ServerManager> w(makeWindow());
        QMenu *menu = w->fileMenuForTest();
        QVERIFY(menu);
        QCOMPARE(menu->title(), QStringLiteral("&File"));
        QCOMPARE(w->menuBar()->actions().first()->menu(), menu);

        struct Entry { const char *text; bool separator; int data; QKeySequence shortcut; };
        const Entry expected[] = {
            {"Start server", false, FileStartServer, QKeySequence()},
            {"Restart server", false, FileRestartServer, QKeySequence()},
            {"", true, 0, QKeySequence()},
            {"Close", false, 0, QKeySequence(Qt::CTRL | Qt::Key_W)},
            {"About", false, 0, QKeySequence()},
            {"Show server &log", false, FileShowServerLog, QKeySequence(Qt::CTRL | Qt::Key_L)},
            {"", true, 0, QKeySequence()},
            {"Quit", false, 0, QKeySequence(Qt::CTRL | Qt::Key_Q)},
        };
        const QList<QAction *> actions = menu->actions();
        QCOMPARE(actions.size(), int(std::size(expected)));
        for (int i = 0; i < actions.size(); ++i) {
            QCOMPARE(actions[i]->isSeparator(), expected[i].separator);
            if (!expected[i].separator)
                QCOMPARE(actions[i]->text(), QString::fromLatin1(expected[i].text));
            // toInt() turns a missing value into 0, so this comparison cannot tell "no data" from
            // a stored 0. The loop at the end settles that for Close, About and Quit.
            QCOMPARE(actions[i]->data().toInt(), expected[i].data);
            QCOMPARE(actions[i]->shortcut(), expected[i].shortcut);
        }
        /* Close, About and Quit carry no data at all. */
        for (int i : {3, 4, 7})
            QVERIFY(!actions[i]->data().isValid());
    }

    // Each id equals its position in the menu. The mark lists used elsewhere in this class depend
    // on that.
    void optionsMenuEntries()
    {
        std::unique_ptr<ServerManager> w(makeWindow());
        QMenu *menu = w->optionsMenuForTest();
        QVERIFY(menu);
        QCOMPARE(menu->title(), QStringLiteral("&Startup Options"));
        QCOMPARE(w->menuBar()->actions().at(1)->menu(), menu);
        const QStringList texts = {"Start server on launch", "Restart server on crash", "Start as cluster node",
                                   "Start in safe mode"};
        const QList<QAction *> actions = menu->actions();
        QCOMPARE(actions.size(), texts.size());
        for (int i = 0; i < actions.size(); ++i) {
            QCOMPARE(actions[i]->text(), texts[i]);
            QCOMPARE(actions[i]->data().toInt(), i);
            QVERIFY(actions[i]->isCheckable());
            QVERIFY(actions[i]->shortcut().isEmpty());
        }
    }

    void findMenuAction_data()
    {
        QTest::addColumn<bool>("fileMenu");
        QTest::addColumn<int>("id");
        QTest::addColumn<int>("index");   /* -1: no action */
        QTest::newRow("file: start") << true << 5 << 0;
        QTest::newRow("file: restart") << true << 4 << 1;
        // Start and Restart carry 5 and 4. The separator after them has no data, which reads as 0,
        // so it is the first match at index 2; Close has no data either but stands behind it.
        QTest::newRow("file: id 0 is the first separator") << true << 0 << 2;
        QTest::newRow("file: unknown id") << true << 3 << -1;
        QTest::newRow("options: autostart") << false << 0 << 0;
        QTest::newRow("options: autorestart") << false << 1 << 1;
        QTest::newRow("options: cluster node") << false << 2 << 2;
        QTest::newRow("options: safe mode") << false << 3 << 3;
        // 5 is a valid id in the File menu; the row shows that the search stays within the menu it
        // was given.
        QTest::newRow("options: file id") << false << 5 << -1;
        QTest::newRow("options: negative") << false << -1 << -1;
    }

    void findMenuAction()
    {
        QFETCH(bool, fileMenu);
        QFETCH(int, id);
        QFETCH(int, index);
        std::unique_ptr<ServerManager> w(makeWindow());
        QMenu *menu = fileMenu ? w->fileMenuForTest() : w->optionsMenuForTest();
        QAction *found = ServerManager::findMenuAction(menu, id);
        // With index -1 the expected value is a null pointer and at() is not evaluated.
        QCOMPARE(found, index < 0 ? nullptr : menu->actions().at(index));
        if (fileMenu && id == 0)
            QVERIFY(found->isSeparator());
        QCOMPARE(ServerManager::findMenuAction(nullptr, id), nullptr);
    }

    void firstRunDefaults()
    {
        QVERIFY(!QFile::exists(settingsFile()));
        std::unique_ptr<ServerManager> w(makeWindow());
        // On a first run the two server options, start on launch and restart on crash, are on;
        // cluster node and safe mode are off.
        QCOMPARE(checkMarks(w.get()), (QList<bool>{true, true, false, false}));
        for (int id = 0; id < 4; ++id)
            QCOMPARE(w->isOptionChecked(id), id < 2);
        // An id from the other menu yields false, although "Start server" exists as an action
        // there.
        QVERIFY(!w->isOptionChecked(FileStartServer));   /* not an option */
        /* No bin/kxslave.exe in this installation. */
        QVERIFY(!ServerManager::findMenuAction(w->optionsMenuForTest(), OptionStartSlave)->isEnabled());
        QVERIFY(ServerManager::findMenuAction(w->optionsMenuForTest(), OptionSafemode)->isEnabled());
        // The reason why cases that close the window watch it through a QPointer and wait for it
        // to become null.
        QVERIFY(w->testAttribute(Qt::WA_DeleteOnClose));
        // Both bars are looked up by object name, so the name set in the window has to stay
        // "init_progress".
        QCOMPARE(w->findChild<QProgressBar *>("init_progress")->minimum(), 0);
        QCOMPARE(w->findChild<QProgressBar *>("init_progress")->maximum(), 11);
    }

    void optionsAndGeometrySurvive_data()
    {
        QTest::addColumn<QList<bool>>("marks");
        QTest::addColumn<QSize>("size");
        QTest::newRow("all cleared") << QList<bool>{false, false, false, false} << QSize(620, 330);
        QTest::newRow("all set") << QList<bool>{true, true, true, true} << QSize(700, 400);
        QTest::newRow("mixed") << QList<bool>{false, true, false, true} << QSize(560, 310);
    }

    void optionsAndGeometrySurvive()
    {
        QFETCH(QList<bool>, marks);
        QFETCH(QSize, size);
        {
            // The inner scope destroys the first window before the second one is built. It is
            // destroyed without close(), so the options and the size must be on disk by the end of
            // the destructor even when no close event was ever sent.
            std::unique_ptr<ServerManager> w(makeWindow());
            w->show();
            // Resizing waits until the window is exposed, and the size is then polled, because a
            // window system may apply a size later than the call.
            QVERIFY(QTest::qWaitForWindowExposed(w.get()));
            setCheckMarks(w.get(), marks);
            w->resize(size);
            QTRY_COMPARE(w->size(), size);
        }
        QVERIFY(QFile::exists(settingsFile()));
        std::unique_ptr<ServerManager> again(makeWindow());
        /* Restored before the window is first shown. */
        QVERIFY(!again->isVisible());
        QCOMPARE(again->size(), size);
        QCOMPARE(checkMarks(again.get()), marks);
        /* The cluster-node option stays disabled (no kxslave.exe) but keeps its mark. */
        QAction *node = ServerManager::findMenuAction(again->optionsMenuForTest(), OptionStartSlave);
        QVERIFY(!node->isEnabled());
        QCOMPARE(again->isOptionChecked(OptionStartSlave), marks[OptionStartSlave]);

        // Reads the file without going through the window, which pins the key names: writing and
        // reading under a changed name would still pass the checks above.
        QSettings stored(settingsFile(), QSettings::IniFormat);
        QCOMPARE(stored.value("ServerManager/StartSlave").toBool(), marks[OptionStartSlave]);
        QCOMPARE(stored.value("ServerManager/Safemode").toBool(), marks[OptionSafemode]);
    }

    // An empty file will do, since the option depends on the file being there. The relative path
    // works because the installation is the current directory.
    void clusterNodeEnabledWhenProgramPresent()
    {
        QFile node("bin/kxslave.exe");
        QVERIFY(node.open(QIODevice::WriteOnly));
        node.close();
        std::unique_ptr<ServerManager> w(makeWindow());
        // Removed before the check, so a failure cannot leave the file behind for later cases that
        // expect the option disabled. It also shows that the state was settled during
        // construction.
        QFile::remove("bin/kxslave.exe");
        QVERIFY(ServerManager::findMenuAction(w->optionsMenuForTest(), OptionStartSlave)->isEnabled());
    }

    void closeConfirmation_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("closed");
        QTest::newRow("yes") << QStringLiteral("&Yes") << true;
        QTest::newRow("no") << QStringLiteral("&No") << false;
        QTest::newRow("escape is no") << QString() << false;
        // Return acts like "&Yes" because that is the default button, and Escape like "&No"
        // because that is the escape button; closeConfirmation() checks both roles too.
        QTest::newRow("return is yes") << QStringLiteral("\n") << true;
    }

    void closeConfirmation()
    {
        QFETCH(QString, answer);
        QFETCH(bool, closed);
        QPointer<ServerManager> w(makeWindow());
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        startStandInServer(w);

        AnsweredBox box;
        // Has to come before close(), which does not return until the question is answered.
        answerNextBox(&box, answer);
        QCOMPARE(w->close(), closed);

        QVERIFY(box.seen);
        QCOMPARE(box.title, QStringLiteral("Really quit? "));
        QCOMPARE(box.text, QStringLiteral("The server is currently running. Are you sure you want to exit?"));
        QCOMPARE(box.buttons.size(), 2);
        QVERIFY(box.buttons.contains("&Yes") && box.buttons.contains("&No"));
        QCOMPARE(box.defaultText, QStringLiteral("&Yes"));
        QCOMPARE(box.escapeText, QStringLiteral("&No"));

        // After a yes the window is closed but not yet deleted: deletion on close is deferred to
        // the event loop. That is why its process can still be stopped here, before the wait for
        // the pointer to become null.
        if (closed) {
            /* The server itself is stopped by the controller's own tests. */
            stopStandInServer(w);
            QTRY_VERIFY(w.isNull());
        } else {
            // A no must leave both the window and the running process as they were.
            QVERIFY(w->isVisible());
            QCOMPARE(w->process()->state(), QProcess::Running);
            stopStandInServer(w);
            QVERIFY(w->close());   /* nothing running: no question */
            QTRY_VERIFY(w.isNull());
        }
    }

    // Hovering a menu entry makes Qt send a status tip event, and an empty tip normally clears the
    // status bar of a main window. The message has to survive that.
    void menusKeepTheStatusMessage()
    {
        std::unique_ptr<ServerManager> w(makeWindow());
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // Shown without a timeout, so it does not vanish by itself during the test.
        w->statusBar()->showMessage(QStringLiteral("Ready"));
        /* What hovering the entries of a menu and closing it sends. */
        QMenu *menu = w->fileMenuForTest();
        // popup() returns at once, unlike exec(), so the test can go on and activate the entries
        // itself.
        menu->popup(w->mapToGlobal(QPoint(0, 0)));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        for (QAction *a : menu->actions())
            if (!a->isSeparator())
                menu->setActiveAction(a);
        menu->hide();
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("Ready"));
    }

    void quitAnsweredNoKeepsTheBoxes()
    {
        QPointer<ServerManager> w(makeWindow());
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        startStandInServer(w);
        // The box is a child of the main window, so it has to be finished before the window goes
        // away at the end of the case.
        auto *box = new ServerMessageBox(QStringLiteral("RAdev - test"), QStringLiteral("unread"),
                                         QMessageBox::Critical, QMessageBox::Ok, QMessageBox::NoButton,
                                         QMessageBox::NoButton, QString(), QString(), QString(), w,
                                         Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
        QPointer<ServerMessageBox> shown = box;
        ServerMessageBox::enqueue(box);
        QVERIFY(shown->isVisible());
        /* Other windows too: Qt asks the windows in no fixed order, so
         * with several some come before the main window. */
        std::vector<std::unique_ptr<QWidget>> others;
        for (int i = 0; i < 12; ++i) {
            others.push_back(std::make_unique<QWidget>());
            others.back()->show();
        }

        AnsweredBox question;
        answerNextBox(&question, QStringLiteral("&No"));
        QAction *quit = w->fileMenuForTest()->actions().last();
        QCOMPARE(quit->text(), QStringLiteral("Quit"));
        // Runs the whole attempt to quit before returning, including the question, which the timer
        // answers inside the box's event loop.
        quit->trigger();
        QVERIFY(question.seen);
        QVERIFY(shown && shown->isVisible() && !shown->isClosed());
        // Being visible is not enough: the box must also still be the head of the queue, or its
        // turn would have been lost.
        QCOMPARE(ServerMessageBox::queueHead(), shown.data());
        for (const auto &other : others)
            QVERIFY(other->isVisible());

        // Ends the box first, then the process, so that the final close() meets neither an open
        // message nor a running server.
        QMetaObject::invokeMethod(shown, "done", Q_ARG(int, QMessageBox::Ok));
        stopStandInServer(w);
        QVERIFY(w->close());
        QTRY_VERIFY(w.isNull());
    }

    void closeWithoutServerAsksNothing()
    {
        QPointer<ServerManager> w(makeWindow());
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.data()));
        AnsweredBox box;
        // Fires every 50 ms, so a box appearing at any moment during close() is rejected. It is
        // declared after the AnsweredBox and thus destroyed before it, which keeps the reference
        // in the lambda valid.
        QTimer guard;   /* a box here would block: answer it, and fail below */
        connect(&guard, &QTimer::timeout, [&box]() {
            if (auto *m = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                box.seen = true;
                m->reject();
            }
        });
        guard.start(50);
        QVERIFY(w->close());
        QVERIFY(!box.seen);
        QTRY_VERIFY(w.isNull());
        // The settings are written on this path too, although no option was changed.
        QVERIFY(QFile::exists(settingsFile()));
    }

    // The patterns are regular expressions; the placeholder text of the last row is plain text and
    // is escaped for that reason. A logo that cannot be read must give the same message as one
    // that is missing.
    void panelHeader_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("title");
        QTest::newRow("logo present")
            << "logo" << QStringLiteral("<img source=\"lib/images/logo-corvane\\.png\"><br><br>") + kAboutPattern
            << "Corvane";
        QTest::newRow("logo missing")
            << "no logo" << QStringLiteral("Product is damaged, please reinstall to correct<br>") + kAboutPattern
            << "Corvane";
        QTest::newRow("logo unreadable")
            << "bad logo" << QStringLiteral("Product is damaged, please reinstall to correct<br>") + kAboutPattern
            << "Corvane";
        QTest::newRow("no identity")
            << "no oem" << QRegularExpression::escape(QStringLiteral(
                               "Here Logo Here Logo Here Logo Here Logo Here Logo Here Logo Here Logo Here Logo "
                               "Here Logo Here Logo Here Logo Here Logo Here"))
            << "";
    }

    void panelHeader()
    {
        QFETCH(QString, situation);
        QFETCH(QString, pattern);
        QFETCH(QString, title);
        const QString logo = QStringLiteral("lib/images/logo-corvane.png");
        const QString aside = QStringLiteral("lib/images/logo-corvane.png.aside");
        // In the "no oem" row the logo is moved away as well, so the placeholder appears with
        // neither an identity nor a logo.
        if (situation != "logo")
            QVERIFY(QFile::rename(logo, aside));
        if (situation == "bad logo") {
            // The inner scope closes the file, so its content is on disk before the window tries
            // to load it.
            QFile bad(logo);
            QVERIFY(bad.open(QIODevice::WriteOnly));
            bad.write("not a picture");
        }
        if (situation == "no oem")
            removeOemInfo();

        // The texts are copied and the window destroyed first, then the installation is restored,
        // and the comparisons come last. A check placed earlier could return and leave the logo or
        // the identity missing for the following cases.
        std::unique_ptr<ServerManager> w(makeWindow());
        const QString header = w->findChild<QLabel *>("logo_label")->text();
        const QString shownTitle = w->windowTitle();
        w.reset();

        if (situation == "no oem")
            QCOMPARE(InitialiseDatabase(TWInitGlobals()), 0);
        if (situation != "logo") {
            // Clears the fake picture, because rename() does not overwrite an existing file. In
            // the other rows there is nothing to remove and the result is ignored.
            QFile::remove(logo);
            QVERIFY(QFile::rename(aside, logo));
        }
        QVERIFY2(QRegularExpression(QStringLiteral("^") + pattern + QStringLiteral("$")).match(header).hasMatch(),
                 qPrintable(header));
        QCOMPARE(shownTitle, title);
    }

    void aboutText_data()
    {
        QTest::addColumn<bool>("identity");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("with identity") << true << kAboutPattern;
        // Without an identity the text shrinks to the build date line.
        QTest::newRow("without identity") << false << kAboutPattern.mid(kAboutPattern.indexOf("Built:"));
    }

    void aboutText()
    {
        QFETCH(bool, identity);
        QFETCH(QString, pattern);
        if (!identity)
            removeOemInfo();
        // The returned buffer belongs to the caller. It is copied into a QString and then given
        // back with TW_free().
        char *about = buildAboutText();
        if (!identity)
            QCOMPARE(InitialiseDatabase(TWInitGlobals()), 0);
        QVERIFY(about);
        QString text = QString::fromLatin1(about);
        TW_free(about);
        QVERIFY2(QRegularExpression(QStringLiteral("^") + pattern + QStringLiteral("$")).match(text).hasMatch(),
                 qPrintable(text));
    }

    void uptimeText_data()
    {
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << qint64(0) << "00:00:00";
        QTest::newRow("59 seconds") << qint64(59) << "00:00:59";
        QTest::newRow("1 h 2 min 5 s") << qint64(3725) << "01:02:05";
        QTest::newRow("just under a day") << qint64(86399) << "23:59:59";
        QTest::newRow("exactly one day") << qint64(86400) << "1 day 00:00:00";
        // 90061 = 86400 + 3600 + 60 + 1, hence one day and 01:01:01. Below 86400 the day part is
        // left out, and "day" becomes "days" from two on.
        QTest::newRow("1 d 1 h 1 min 1 s") << qint64(90061) << "1 day 01:01:01";
        QTest::newRow("exactly two days") << qint64(2 * 86400) << "2 days 00:00:00";
        QTest::newRow("2 d 2 h") << qint64(2 * 86400 + 7200) << "2 days 02:00:00";
        QTest::newRow("400 days") << qint64(400 * 86400 + 36000 + 600 + 6) << "400 days 10:10:06";
        // A negative span is shown as zero and not as a negative time.
        QTest::newRow("clock set back") << qint64(-30) << "00:00:00";
    }

    void uptimeText()
    {
        QFETCH(qint64, elapsed);
        QFETCH(QString, text);
        // The leading :: is needed, since inside the class the plain name means this test slot.
        QCOMPARE(::uptimeText(elapsed), text);
    }
};

QTEST_MAIN(TestServerManager)
#include "test_servermanager.moc"
