/*
 * The server log window as the operator reaches it: the File menu entry,
 * one window at a time with its geometry kept, following the library's log
 * as it is written and rotated, the filters, "Last crash", older lines on
 * demand, copying, and bad content or a vanished file while it is open.
 * The lines are logged through the server library into the installation's
 * log file, the one the configuration names.
 */
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableView>
#include <QtTest>
#include <memory>

#include <sys/stat.h>

#include "console_installation.h"
#include "logwindow.h"

namespace {

// A relative path, resolved against the working directory at the time of use. The window's notices
// repeat the path in this form, so the expected texts below are built from the same constant.
const char kLog[] = "log/server.log";
const QString kCrash = QStringLiteral("Unexpected image server shutdown restarting it in 10 seconds");

// The source "external task" is what makes the window class the line as server output. The text
// goes through "%s", so a percent sign in it is not taken as a format. Callers flush the log with
// TWLogFlush() before they expect the line in the file.
void logServer(const QString &text)
{
    TWLogMessage("external task", "stdout", TW_LOG_INFO, 1, 0, "%s", text.toUtf8().constData());
}

// The empty source is written as "[]" and classes the line as the console's or the library's. The
// context stands before the message, so the line reads "[] Server Manager: text"; cases pass
// another context to log as a part of the library would.
void logConsole(const QString &text, int level = TW_LOG_INFO, const char *context = "Server Manager")
{
    TWLogMessage("", context, level, 1, 0, "%s", text.toUtf8().constData());
}

/* File n of the log (0 the current one), made to hold bytes alone. */
bool writeLogFile(int n, const QByteArray &bytes)
{
    QFile f(n == 0 ? QString::fromLatin1(kLog) : QStringLiteral("%1.%2").arg(kLog).arg(n));
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Searches the whole tree below w and returns null when no widget has both that type and that
// object name. Callers use the result without a check, so the names given here have to be those
// the window sets.
template <typename T>
T *child(QWidget *w, const char *name)
{
    return w->findChild<T *>(QLatin1String(name));
}

/* Shown texts that contain part, in order. */
QStringList shownWith(LogWindow *w, const QString &part)
{
    return w->shownTexts().filter(part);
}

QStringList numbered(const QString &prefix, int from, int to)
{
    QStringList l;
    for (int i = from; i < to; ++i)
        l << prefix + QString::number(i);
    return l;
}

/* The text after "context: " of each line. */
QStringList messages(const QStringList &lines)
{
    // Keeps what follows the first ": ", including later ones: "... INFO [external task] stdout:
    // ERROR: tray 2 media jam" gives "ERROR: tray 2 media jam". The colons in the time have no
    // space after them and do not count. A text without ": ", such as "Start of log/server.log",
    // gives an empty string.
    QStringList m;
    for (const QString &l : lines)
        m << l.section(QStringLiteral(": "), 1);
    return m;
}

QTableView *viewOf(LogWindow *w) { return w->findChild<QTableView *>(QStringLiteral("log_view")); }

// The short wait lets the event loop run while the view is at the top, so that reading older lines
// can begin. The maximum is asked for after it, because new rows may have changed the range.
void scrollToTopAndBack(QTableView *view)
{
    view->verticalScrollBar()->setValue(0);
    QTest::qWait(1);
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
}

} // namespace

// The cases share one installation and its log file, and each starts from an empty log made by
// init(). Most follow one path: log lines, flush them, open the window through the menu entry,
// then wait with QTRY checks, since the window picks up new lines and search results in its own
// time.
class TestLogWindow : public QObject {
    Q_OBJECT

    ConsoleInstallation install;

    // Goes through the menu entry, so it also covers the case where the window is already open.
    // Returns null when the entry is missing or the window does not get on screen, which callers
    // check before they use the result. The console w owns the window and must outlive its use.
    LogWindow *openLog(ServerManager *w)
    {
        QAction *entry = ServerManager::findMenuAction(w->fileMenuForTest(), FileShowServerLog);
        if (!entry)
            return nullptr;
        entry->trigger();
        LogWindow *log = w->logWindowForTest();
        if (log && !QTest::qWaitForWindowExposed(log))
            return nullptr;
        return log;
    }

    /* The console's window, and its log window opened as the operator does. */
    std::unique_ptr<ServerManager> window;
    // The new console is made before reset() deletes the one held so far. A case that depends on
    // settings saved when the old console closes therefore has to call window.reset() itself
    // first, as wrapToggleIsKept() does.
    LogWindow *openWindow()
    {
        window.reset(install.makeWindow());
        return openLog(window.get());
    }

    // The default size is 50 MiB, far above what the cases log through the library, so no rotation
    // gets in their way. Cases that pass a small size to force rotations call this again without
    // it at their end.
    static void reopenLibraryLog(int64_t maxSize = 52428800)
    {
        QCOMPARE(TWLogOpen(kLog, maxSize, 10), 0);
    }

private slots:
    void initTestCase() { QVERIFY(install.enter()); }
    // QtTest calls this after a failed case too, so the console and its log window are gone before
    // init() empties the log for the next one.
    void cleanup() { window.reset(); }
    void cleanupTestCase() { install.leave(); }

    void init()
    {
        /* Every case starts from an empty log and no rotated files. */
        TWLogFlush();
        // The results are ignored, since most cases leave few of these files or none. They have to
        // go because the window reads on into rotated files and would show lines of an earlier
        // case.
        for (int i = 1; i <= 10; ++i)
            QFile::remove(QStringLiteral("%1.%2").arg(kLog).arg(i));
        // Emptied in place rather than removed: a writer that has the file open would otherwise go
        // on writing to a file that no longer has the name. It also requires the log file to exist
        // already.
        QVERIFY(QFile::resize(kLog, 0));
    }

    void entryOpensOneWindowAndKeepsItsGeometry()
    {
        std::unique_ptr<ServerManager> w(install.makeWindow());
        const QList<QAction *> actions = w->fileMenuForTest()->actions();
        QAction *entry = ServerManager::findMenuAction(w->fileMenuForTest(), FileShowServerLog);
        QVERIFY(entry);
        QCOMPARE(entry->text(), QStringLiteral("Show server &log"));
        QCOMPARE(entry->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_L));
        const int at = actions.indexOf(entry);
        QCOMPARE(actions[at - 1]->text(), QStringLiteral("About"));
        QVERIFY(actions[at + 1]->isSeparator());
        QCOMPARE(actions[at + 2]->text(), QStringLiteral("Quit"));

        /* The shortcut from the main window. */
        w->show();
        // A window shortcut fires in the active window alone, so the key below would be lost
        // without this and the wait that follows.
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        QTest::keyClick(w.get(), Qt::Key_L, Qt::ControlModifier);
        // A QPointer turns null when its object is deleted. The test needs that to tell a window
        // that was closed and deleted from one that is merely hidden.
        QPointer<LogWindow> log = w->logWindowForTest();
        QVERIFY(log);
        QVERIFY(QTest::qWaitForWindowExposed(log.data()));
        QCOMPARE(log->windowTitle(), QStringLiteral("Corvane - Server Log"));
        QVERIFY(log->isWindow());

        /* Again: the same window, raised, not a second one. */
        log->showMinimized();
        entry->trigger();
        QCOMPARE(w->findChildren<LogWindow *>().size(), 1);
        QCOMPARE(w->logWindowForTest(), log.data());
        QVERIFY(log->isVisible());

        log->showNormal();
        // This size and the later one differ in both directions, so a size left from the first
        // part cannot pass for the one saved in the second.
        const QSize size(830, 410);
        log->resize(size);
        QTRY_COMPARE(log->size(), size);
        QVERIFY(log->close());
        // Closing deletes the window, but not within close() for certain, so the check waits for
        // it. Opening it below then has to build a new window, whose size can come from nothing
        // but what was kept.
        QTRY_VERIFY(log.isNull());
        log = openLog(w.get());
        QVERIFY(log);
        QCOMPARE(log->size(), size);

        /* Kept across runs with the window's other settings. */
        const QSize later(870, 380);
        log->resize(later);
        QTRY_COMPARE(log->size(), later);
        // The log window has not been closed by itself here, so its geometry has to be saved as it
        // goes down with the console that owns it.
        w.reset();   /* the log window is still open */
        std::unique_ptr<ServerManager> again(install.makeWindow());
        LogWindow *reopened = openLog(again.get());
        QVERIFY(reopened);
        QCOMPARE(reopened->size(), later);

        /* A run that does not open the window keeps it too. */
        again.reset();
        std::unique_ptr<ServerManager>(install.makeWindow()).reset();
        std::unique_ptr<ServerManager> third(install.makeWindow());
        LogWindow *kept = openLog(third.get());
        QVERIFY(kept);
        QCOMPARE(kept->size(), later);
    }

    /* Tab leaves the list; Escape and Ctrl+W close the window; Ctrl+Q is
     * the main window's Quit; everything the keyboard reaches in both
     * windows has a name a screen reader can say. */
    void keyboardAndScreenReaders()
    {
        for (int i = 0; i < 50; ++i)
            logServer(QStringLiteral("key %1").arg(i));
        TWLogFlush();
        std::unique_ptr<ServerManager> w(install.makeWindow());
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        QCOMPARE(QApplication::focusWidget(), w->findChild<QPushButton *>(QStringLiteral("restart_button")));

        // Collects the widgets a user can reach but a screen reader could not name: those that
        // take Tab, labels and item views, if visible and with a blank accessible name. Scroll
        // bars are left out. An empty result is the pass, and a failure prints the class and
        // object name of each offender.
        auto unnamed = [](QWidget *window) {
            QStringList found;
            for (QWidget *c : window->findChildren<QWidget *>()) {
                // The log window is a child of the console, so findChildren() on the console would
                // list its widgets too. Comparing window() keeps each check to one window.
                if (!c->isVisibleTo(window) || c->window() != window)
                    continue;
                const bool reached = (c->focusPolicy() & Qt::TabFocus) || qobject_cast<QLabel *>(c) ||
                                     qobject_cast<QAbstractItemView *>(c);
                QAccessibleInterface *a = QAccessible::queryAccessibleInterface(c);
                if (reached && a && a->text(QAccessible::Name).trimmed().isEmpty() && !c->inherits("QScrollBar"))
                    found << QStringLiteral("%1 %2").arg(c->metaObject()->className(), c->objectName());
            }
            return found;
        };
        QCOMPARE(unnamed(w.get()), QStringList());

        /* Initialisation hides Start/Stop: the focus stays on a named control. */
        auto *stack = w->findChild<QStackedWidget *>(QStringLiteral("happening_stack"));
        // Turning to this page hides the one with the focused button, and Qt then has to move the
        // focus. The checks below want it on the progress display, in the same window and with a
        // name, rather than nowhere.
        stack->setCurrentWidget(w->findChild<QWidget *>(QStringLiteral("init_page")));
        QWidget *during = QApplication::focusWidget();
        QVERIFY(during);
        QCOMPARE(during->window(), w.get());
        QCOMPARE(during->objectName(), QStringLiteral("init_progress"));
        QVERIFY(!during->accessibleName().isEmpty());
        stack->setCurrentWidget(w->findChild<QWidget *>(QStringLiteral("uptime_page")));

        QPointer<LogWindow> log = openLog(w.get());
        QVERIFY(log);
        QVERIFY(QTest::qWaitForWindowActive(log.data()));
        QCOMPARE(unnamed(log.data()), QStringList());
        QTableView *view = viewOf(log);
        view->setFocus();
        // By default a table view uses Tab to move from cell to cell, which would trap a keyboard
        // user in a long list. One key press has to leave it in each direction.
        QTest::keyClick(view, Qt::Key_Tab);
        QVERIFY(!view->hasFocus());
        // Sent to whichever widget has the focus now, so the test does not depend on what follows
        // the list in the tab order.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
        QVERIFY(view->hasFocus());
        QTest::keyClick(view, Qt::Key_Tab, Qt::ShiftModifier);
        QVERIFY(!view->hasFocus());
        QVERIFY(log->isFollowing());

        // The first round uses the window that is already open. Its key deletes that window, so
        // the second round finds log null and opens a new one.
        for (const QKeySequence &key : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
            if (!log) {
                log = openLog(w.get());
                QVERIFY(log);
                QVERIFY(QTest::qWaitForWindowActive(log.data()));
            }
            QTest::keySequence(log.data(), key);
            QTRY_VERIFY2(log.isNull(), qPrintable(key.toString()));
        }

        /* Ctrl+Q: the console quits (no server runs, so it does not ask). */
        log = openLog(w.get());
        QVERIFY(log);
        QVERIFY(QTest::qWaitForWindowActive(log.data()));
        // Quitting deletes the console, so the unique_ptr gives up ownership first; otherwise it
        // would delete the same object again at the end of the case. The QPointer is left to show
        // that the deletion took place.
        QPointer<ServerManager> console(w.release());
        QTest::keySequence(log.data(), QKeySequence(Qt::CTRL | Qt::Key_Q));
        QTRY_VERIFY(console.isNull());
        QVERIFY(log.isNull());
    }

    void followsAndStopsWhenScrolledUp()
    {
        for (int i = 0; i < 2000; ++i)
            logServer(QStringLiteral("before %1").arg(i));
        TWLogFlush();
        LogWindow *log = openWindow();
        QVERIFY(log);
        QScrollBar *bar = viewOf(log)->verticalScrollBar();
        /* The tail, at the end. */
        QCOMPARE(messages(shownWith(log, "before ")).last(), QStringLiteral("before 1999"));
        QTRY_COMPARE(bar->value(), bar->maximum());
        QVERIFY(log->isFollowing());

        logServer("new line");
        TWLogFlush();
        // The line is in the file after the flush, but the window learns of it later, so the test
        // waits for the text first and for the scroll bar after it.
        QTRY_COMPARE(messages(log->shownTexts()).last(), QStringLiteral("new line"));
        QTRY_COMPARE(bar->value(), bar->maximum());

        /* Scrolled up: new lines come in below, the view stays. */
        const int middle = bar->maximum() / 2;
        bar->setValue(middle);
        QVERIFY(!log->isFollowing());
        logServer("while away");
        TWLogFlush();
        QTRY_COMPARE(messages(log->shownTexts()).last(), QStringLiteral("while away"));
        // New rows are added below, which raises the maximum but must leave the value alone.
        // Checked after the new line has been seen, since before that an unchanged value would
        // prove nothing.
        QCOMPARE(bar->value(), middle);
        QVERIFY(!log->isFollowing());

        /* Back at the end, it follows again. */
        bar->setValue(bar->maximum());
        QVERIFY(log->isFollowing());
        logServer("back");
        TWLogFlush();
        QTRY_COMPARE(messages(log->shownTexts()).last(), QStringLiteral("back"));
        QTRY_COMPARE(bar->value(), bar->maximum());
    }

    /* The column is as wide as the widest line, also when a line with
     * fewer characters is the wider one (characters of a fallback font,
     * wider than the fixed font's), and when a longer one comes in after
     * many of the same length. */
    void columnFitsTheWidestLine()
    {
        // Counted in characters, the messages are 101 here and then 100, 85 and 157 in the list
        // below. The one of 85 is made of a character the fixed font may lack, so it can be the
        // widest to draw although it is the shortest.
        const QString latin = QStringLiteral("latin line ") + QString(90, QLatin1Char('x'));
        logServer(latin);
        TWLogFlush();
        LogWindow *log = openWindow();
        QVERIFY(log);
        QTableView *view = viewOf(log);
        const QFontMetrics metrics(view->font());
        QVERIFY(view->columnWidth(0) >= metrics.horizontalAdvance(log->shownTexts().last()));

        const QStringList later = {
            QStringLiteral("same ") + QString(95, QLatin1Char('y')),
            QStringLiteral("wide ") + QString(80, QChar(0x0BF5)),
            QStringLiteral("longer ") + QString(150, QLatin1Char('z')),
        };
        for (const QString &text : later) {
            // Many lines of one known width come before each new text, so a width that was
            // measured on these and then reused would be caught by the line that follows.
            for (int i = 0; i < 50; ++i)
                logServer(latin);
            logServer(text);
            TWLogFlush();
            QTRY_COMPARE(messages(log->shownTexts()).last(), text);
            const QString shown = log->shownTexts().last();
            // Measured on the whole line with its time, level and source, since that is what the
            // column draws, not the message alone.
            QVERIFY2(view->columnWidth(0) >= metrics.horizontalAdvance(shown), qPrintable(text.left(10)));
        }
        /* Wider than the window: a horizontal scroll bar reaches its end. */
        log->resize(500, 300);
        QTRY_VERIFY(view->horizontalScrollBar()->maximum() > 0);
        QVERIFY(view->horizontalScrollBar()->isVisible());
    }

    void scrollingToTheTopReadsOlderLines()
    {
        for (int i = 0; i < 3000; ++i)
            logServer(QStringLiteral("line %1").arg(i));
        TWLogFlush();
        LogWindow *log = openWindow();
        QVERIFY(log);
        // The window opens with the last 1000 lines of the log, 2000 to 2999, so the older ones
        // can appear below just by being read on demand.
        QCOMPARE(messages(shownWith(log, "line ")), numbered("line ", 2000, 3000));
        QTableView *view = viewOf(log);
        view->verticalScrollBar()->setValue(0);
        QTRY_COMPARE(messages(shownWith(log, "line ")), numbered("line ", 1000, 3000));
        /* The line that was at the top is still there, with the older ones above. */
        const QModelIndex top = view->indexAt(QPoint(5, 2));
        QCOMPARE(messages({top.data().toString()}).first(), QStringLiteral("line 2000"));
        QVERIFY(!log->isFollowing());
    }

    void filters_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("sources");
        QTest::addColumn<QStringList>("shown");
        // In the order in which filters() logs them: the first and last come from the server, the
        // second from the console and the third from the library. "Alpha" and "alpha" differ in
        // case, so the row that types "ALPHA" proves the case is ignored.
        const QStringList all = {"Alpha from the server", "alpha from the console", "Beta failure", "beta output"};
        QTest::newRow("everything") << "" << int(LogFilterModel::AllLines) << all;
        QTest::newRow("text, any case") << "ALPHA" << int(LogFilterModel::AllLines) << all.mid(0, 2);
        QTest::newRow("server output only") << "" << int(LogFilterModel::ServerOutputOnly)
                                            << QStringList{all[0], all[3]};
        QTest::newRow("console and library only") << "" << int(LogFilterModel::ConsoleAndLibraryOnly)
                                                  << QStringList{all[1], all[2]};
        QTest::newRow("both") << "beta" << int(LogFilterModel::ConsoleAndLibraryOnly) << QStringList{all[2]};
        QTest::newRow("nothing matches") << "gamma" << int(LogFilterModel::AllLines) << QStringList();
    }

    void filters()
    {
        QFETCH(QString, text);
        QFETCH(int, sources);
        QFETCH(QStringList, shown);
        logServer("Alpha from the server");
        logConsole("alpha from the console");
        logConsole("Beta failure", TW_LOG_ERROR, "InitialiseDatabase");
        logServer("beta output");
        TWLogFlush();
        LogWindow *log = openWindow();
        QVERIFY(log);
        /* As the operator types, letter by letter. */
        auto *edit = child<QLineEdit>(log, "filter_edit");
        // Each letter changes the filter and may start a search of its own, so results for "A" or
        // "AL" must not be left standing when "ALPHA" is complete.
        QTest::keyClicks(edit, text);
        child<QComboBox>(log, "source_combo")->setCurrentIndex(sources);
        auto lines = [log] {
            QStringList l = log->shownTexts();
            // With no filter the window also shows the notice at the start of the file, which is
            // not among the expected lines.
            l.removeIf([](const QString &t) { return t.startsWith(QStringLiteral("Start of ")); });
            return messages(l);
        };
        /* The whole log is searched, off the window's thread. */
        QTRY_COMPARE(lines(), shown);

        /* Lines that arrive later are filtered alike. */
        logServer("Alpha again from the server");
        TWLogFlush();
        // Works out from the row's own filter whether the new line should show. "ALPHA" is found
        // in "alpha" and the empty text in any string, while "beta" and "gamma" are not; the line
        // is server output, so the console and library filter drops it.
        const bool passes = (text.isEmpty() || QStringLiteral("alpha").contains(text, Qt::CaseInsensitive)) &&
                            sources != LogFilterModel::ConsoleAndLibraryOnly;
        if (passes)
            QTRY_COMPARE(messages(log->shownTexts()).last(), QStringLiteral("Alpha again from the server"));
        else
            QTest::qWait(600);
        // Where the line must not show there is nothing to wait for, so the branch above gives the
        // window 600 ms in which a line let through by mistake would appear.
        QCOMPARE(log->shownTexts().filter("Alpha again").size(), passes ? 1 : 0);
    }

    void errorLinesStandOutAndSelectionCopies()
    {
        logConsole("all is well");
        logConsole("database is damaged", TW_LOG_ERROR, "InitialiseDatabase");
        logServer("third");
        TWLogFlush();
        LogWindow *log = openWindow();
        QVERIFY(log);
        QTableView *view = viewOf(log);
        QAbstractItemModel *m = view->model();
        const int rows = m->rowCount();
        QVERIFY(rows >= 3);
        // Counted from the end, because a notice may stand above the logged lines and shift the
        // rows.
        const QModelIndex well = m->index(rows - 3, 0), damaged = m->index(rows - 2, 0), third = m->index(rows - 1, 0);
        QVERIFY(damaged.data().toString().endsWith("database is damaged"));
        QVERIFY(damaged.data(Qt::BackgroundRole).isValid());
        QVERIFY(!well.data(Qt::BackgroundRole).isValid());
        QVERIFY(damaged.data(Qt::ForegroundRole) != well.data(Qt::ForegroundRole));

        // The lower row is selected before the upper one, and the one between them is left out.
        // The copied text must still come in the order of the list, with the skipped line missing.
        view->selectionModel()->select(third, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        view->selectionModel()->select(well, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        view->setFocus();
        // Emptied first, so that text left by something else cannot pass for the copy.
        QApplication::clipboard()->clear();
        QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(),
                 well.data().toString() + QLatin1Char('\n') + third.data().toString());
    }

    void lastCrash_data()
    {
        QTest::addColumn<QString>("where");
        QTest::newRow("among the lines shown") << "shown";
        QTest::newRow("before the tail") << "older";
        QTest::newRow("in a rotated file, filtered away") << "rotated";
    }

    void lastCrash()
    {
        QFETCH(QString, where);
        if (where == "rotated") {
            // Two crash lines stand next to each other, the second without the part about
            // restarting. It is the later of the two, so it is the one to be found, and the server
            // line after it gives the check on the next row something to compare with.
            QVERIFY(writeLogFile(1, "2024-05-01 12:00:00.000 INFO [] Server Manager: " + kCrash.toLatin1() + "\n"
                                    "2024-05-01 12:00:00.000 INFO [] Server Manager: Unexpected image server shutdown\n"
                                    "2024-05-01 12:00:01.000 INFO [external task] stdout: after\n"));
        } else {
            logConsole(kCrash);   /* an earlier one */
            logConsole(kCrash);
        }
        // The window opens with 1000 lines, so 20 leave the crash among them and 5000 put it out
        // of their reach.
        const int after = where == "shown" ? 20 : 5000;
        for (int i = 0; i < after; ++i)
            logServer(QStringLiteral("after %1").arg(i));
        TWLogFlush();

        LogWindow *log = openWindow();
        QVERIFY(log);
        auto *sources = child<QComboBox>(log, "source_combo");
        // This filter hides crash lines, so the search has to find one that the list would not
        // show and then set the filter back. The last check of the case looks for that.
        if (where == "rotated")
            sources->setCurrentIndex(LogFilterModel::ServerOutputOnly);
        child<QPushButton>(log, "last_crash_button")->click();

        QTableView *view = viewOf(log);
        /* Looked for off the window's thread. */
        QTRY_VERIFY2(view->selectionModel()->selectedRows().size() == 1,
                     qPrintable(child<QLabel>(log, "state_label")->text()));
        const QModelIndexList selected = view->selectionModel()->selectedRows();
        const QModelIndex crash = selected.first();
        QVERIFY2(crash.data().toString().contains("Unexpected image server shutdown"), qPrintable(crash.data().toString()));
        /* The last one, not the earlier. */
        QVERIFY(!view->model()->index(crash.row() + 1, 0).data().toString().contains("Unexpected image server"));
        QVERIFY(view->viewport()->rect().intersects(view->visualRect(crash)));
        QVERIFY(!log->isFollowing());
        QCOMPARE(sources->currentIndex(), int(LogFilterModel::AllLines));
    }

    /* More lines since the crash than the window holds, reached from the
     * top of the list with a current row: the held lines are given up
     * while the view moves its current row. */
    void lastCrashFarBackFromTheTop()
    {
        logConsole(kCrash);
        for (int i = 0; i < 25000; ++i)
            logServer(QStringLiteral("since %1").arg(i));
        TWLogFlush();
        LogWindow *log = openWindow();
        QVERIFY(log);
        QTableView *view = viewOf(log);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(5, 0)).center());
        QTest::keyClick(view, Qt::Key_Home, Qt::ControlModifier);
        child<QPushButton>(log, "last_crash_button")->click();
        // The jump replaces the lines held, so the test waits until one row is selected and is the
        // crash, rather than for a number of rows.
        QTRY_VERIFY(view->selectionModel()->selectedRows().size() == 1 &&
                    view->selectionModel()->selectedRows().first().data().toString().endsWith(kCrash));
        const QModelIndexList selected = view->selectionModel()->selectedRows();
        QVERIFY(view->viewport()->rect().intersects(view->visualRect(selected.first())));
        /* Back at the end, the tail again. */
        QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
        QTRY_COMPARE(messages(log->shownTexts()).last(), QStringLiteral("since 24999"));
    }

    /* Every file is searched, however far back, and the crashes are
     * walked with previous and next. */
    void crashesThroughEveryFile()
    {
        // Writes filler lines before each crash and again after the last. The fillers before a
        // crash quote the crash text as server output, so a search by text alone would stop at
        // them. The label added to each crash line, such as "second", is what tells the crashes
        // apart.
        auto write = [](const QString &path, const QStringList &crashes, int filler) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QByteArray bytes;
            for (const QString &c : crashes) {
                for (int i = 0; i < filler; ++i)
                    bytes += "2024-05-01 12:00:00.000 INFO [external task] stdout: Unexpected image server shutdown "
                             "said the server " + QByteArray::number(i) + "\n";
                bytes += "2024-05-01 12:00:00.000 INFO [] Server Manager: " + kCrash.toLatin1() + " " + c.toLatin1() + "\n";
            }
            for (int i = 0; i < filler; ++i)
                bytes += "2024-05-01 12:00:01.000 INFO [external task] stdout: after " + QByteArray::number(i) + "\n";
            QCOMPARE(f.write(bytes), qint64(bytes.size()));
        };
        // The oldest two crashes are in ".7" and the third in ".2", with no files at the numbers
        // between, so the search must go on past missing ones. With 30000 fillers per gap, ".7"
        // has 90002 lines, far more than the window opens with.
        write(QStringLiteral("%1.7").arg(kLog), {"first", "second"}, 30000);
        write(QStringLiteral("%1.2").arg(kLog), {"third"}, 100);
        write(kLog, {}, 30000);
        LogWindow *log = openWindow();
        QVERIFY(log);
        QTableView *view = viewOf(log);
        auto *state = child<QLabel>(log, "state_label");
        // Gives the last word of the selected line, which is the crash's label. With no single row
        // selected it gives the status text instead, so a failed comparison shows what the window
        // said.
        auto selected = [&] {
            const QModelIndexList rows = view->selectionModel()->selectedRows();
            return rows.size() == 1 ? rows.first().data().toString().section(' ', -1) : state->text();
        };
        auto press = [&](const char *button) { log->findChild<QPushButton *>(QLatin1String(button))->click(); };
        press("last_crash_button");
        QTRY_COMPARE(selected(), QStringLiteral("third"));
        press("previous_crash_button");
        QTRY_COMPARE(selected(), QStringLiteral("second"));
        /* Scrolling up from there reads the lines before it. */
        QVERIFY(view->viewport()->rect().intersects(view->visualRect(view->selectionModel()->selectedRows().first())));
        press("previous_crash_button");
        QTRY_COMPARE(selected(), QStringLiteral("first"));
        // There is nothing before "first", and the failed step must not lose the place: the next
        // button pressed below goes on from "first" to "second". The same is asked at the other
        // end.
        press("previous_crash_button");
        QTRY_COMPARE(state->text(), QStringLiteral("No earlier crash in the log"));
        press("next_crash_button");
        QTRY_COMPARE(selected(), QStringLiteral("second"));
        press("next_crash_button");
        QTRY_COMPARE(selected(), QStringLiteral("third"));
        press("next_crash_button");
        QTRY_COMPARE(state->text(), QStringLiteral("No later crash in the log"));
        /* Ctrl+End: the tail again, following. */
        view->setFocus();
        QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
        QTRY_COMPARE(messages(log->shownTexts()).last(), QStringLiteral("after 29999"));
        QTRY_VERIFY(log->isFollowing());
    }

    /* The server's own errors and warnings are marked like the library's,
     * and the level filter keeps them. */
    void levelsMarkedAndFiltered()
    {
        logServer("ERROR: tray 2 media jam");
        logServer("WARNING: low toner");
        logServer("printing page 1");
        logConsole("mail failed", TW_LOG_WARNING, "mail");
        logConsole(kCrash);
        TWLogFlush();
        LogWindow *log = openWindow();
        QVERIFY(log);
        QAbstractItemModel *m = viewOf(log)->model();
        // Finds the first row that ends in the given text. With no match the index is invalid and
        // its data is empty, so a missing line fails the colour checks that expect a background.
        auto row = [&](const QString &end) {
            for (int r = 0; r < m->rowCount(); ++r)
                if (m->index(r, 0).data().toString().endsWith(end))
                    return m->index(r, 0);
            return QModelIndex();
        };
        const QModelIndex jam = row("media jam"), toner = row("low toner"), page = row("page 1"), crash = row(kCrash);
        QVERIFY(jam.data(Qt::BackgroundRole).isValid() && toner.data(Qt::BackgroundRole).isValid());
        QVERIFY(jam.data(Qt::BackgroundRole) != toner.data(Qt::BackgroundRole));
        // The crash line was logged at INFO, yet it has to look like an error, and the errors
        // filter below has to keep it for the same reason.
        QCOMPARE(crash.data(Qt::BackgroundRole), jam.data(Qt::BackgroundRole));
        QVERIFY(!page.data(Qt::BackgroundRole).isValid());

        auto *levels = child<QComboBox>(log, "level_combo");
        // Notices have no ": " and come out of messages() as empty strings; dropping those leaves
        // the five logged lines to compare.
        auto real = [&] {
            QStringList l = messages(log->shownTexts());
            l.removeIf([](const QString &t) { return t.isEmpty(); });
            return l;
        };
        levels->setCurrentIndex(LogFilterModel::ErrorsOnly);
        QTRY_COMPARE(real(), (QStringList{"ERROR: tray 2 media jam", kCrash}));
        levels->setCurrentIndex(LogFilterModel::WarningsAndErrors);
        QTRY_COMPARE(real(), (QStringList{"ERROR: tray 2 media jam", "WARNING: low toner", "mail failed", kCrash}));
        levels->setCurrentIndex(LogFilterModel::AllLevels);
        QTRY_COMPARE(real().size(), 5);
    }

    /* A filter sees the whole log, not the lines held: a line far back in
     * a rotated file is found, and the progress is shown. */
    void filterSearchesTheWholeLog()
    {
        // One line from the console at the very start of ".3", with 30000 server lines after it in
        // the same file and 30000 more in the current one. No ".1" or ".2" exists, so the search
        // also has to get past the gap.
        QByteArray old = "2024-05-01 11:00:00.000 INFO [] Server Manager: the one far back\n";
        for (int i = 0; i < 30000; ++i)
            old += "2024-05-01 11:00:01.000 INFO [external task] stdout: old output " + QByteArray::number(i) + "\n";
        QVERIFY(writeLogFile(3, old));
        for (int i = 0; i < 30000; ++i)
            logServer(QStringLiteral("busy %1").arg(i));
        TWLogFlush();
        LogWindow *log = openWindow();
        QVERIFY(log);
        auto *progress = child<QLabel>(log, "search_label");
        child<QComboBox>(log, "source_combo")->setCurrentIndex(LogFilterModel::ConsoleAndLibraryOnly);
        QTest::keyClicks(child<QLineEdit>(log, "filter_edit"), "server manager");
        // The typed words stand in the line's context, not in its message, and in other case: the
        // filter looks at the whole line. The number is that of the search, whatever the list
        // holds at the moment.
        QTRY_COMPARE(progress->text(), QStringLiteral("1 match in the whole log"));
        QCOMPARE(messages(shownWith(log, "far back")), QStringList{"the one far back"});
        /* New lines that match come in below. */
        logConsole("a new one");
        TWLogFlush();
        // Passes both filters that are still set, since logConsole() uses "Server Manager" as its
        // context unless told otherwise.
        QTRY_COMPARE(messages(log->shownTexts()).last(), QStringLiteral("a new one"));
        /* Cleared: the tail again. */
        child<QLineEdit>(log, "filter_edit")->clear();
        child<QComboBox>(log, "source_combo")->setCurrentIndex(LogFilterModel::AllLines);
        QTRY_VERIFY(shownWith(log, "busy 29999").size() == 1);
        QVERIFY(progress->text().isEmpty());
    }

    /* More matches than the window holds lines: every one is a row, the
     * oldest at the top of the scroll range, read as it comes into view. */
    void everyMatchReachable()
    {
        const int old = LogLineModel::kMaxLines + 5000;
        QByteArray bytes;
        // Each wanted line is followed by one that does not match, so the row of a match differs
        // from its line in the file: "wanted 10" is the 21st line but row 10.
        for (int i = 0; i < old; ++i)
            bytes += "2024-05-01 11:00:01.000 INFO [external task] stdout: wanted " + QByteArray::number(i) +
                     "\n2024-05-01 11:00:01.000 INFO [external task] stdout: other " + QByteArray::number(i) + "\n";
        QVERIFY(writeLogFile(2, bytes));
        for (int i = 0; i < 100; ++i)
            logServer(QStringLiteral("wanted now %1").arg(i));
        TWLogFlush();
        LogWindow *log = openWindow();
        QVERIFY(log);
        QTableView *view = viewOf(log);
        auto *progress = child<QLabel>(log, "search_label");
        child<QLineEdit>(log, "filter_edit")->setText(QStringLiteral("wanted"));
        QTRY_COMPARE(progress->text(), QStringLiteral("%1 matches in the whole log").arg(old + 100));
        // The rows stand for matches, not for lines held in memory, so their number may go above
        // kMaxLines. The 100 new matches follow the old ones, which makes row old + 99 the last.
        QCOMPARE(view->model()->rowCount(), old + 100);
        QCOMPARE(messages({view->model()->index(old + 99, 0).data().toString()}), QStringList{"wanted now 99"});
        /* Scrolled to the top: the oldest match, and its neighbours, in order. */
        view->verticalScrollBar()->setValue(0);
        QCOMPARE(messages({view->indexAt(QPoint(5, 2)).data().toString()}), QStringList{"wanted 0"});
        // Rows near both ends, in the middle and around 256 are asked for out of order and without
        // waiting. The old matches come first, so row n has to give "wanted n" wherever it is read
        // from.
        for (int row : {1, 255, 256, 257, old / 2, old - 1})
            QCOMPARE(messages({view->model()->index(row, 0).data().toString()}),
                     QStringList{QStringLiteral("wanted %1").arg(row)});
        /* New matches come in below, the view stays where it is. */
        logServer("wanted later");
        logServer("not this");
        TWLogFlush();
        // Two lines were logged, but the count goes up by one, from old + 100 to old + 101,
        // because "not this" does not match the filter.
        QTRY_COMPARE(view->model()->rowCount(), old + 101);
        QCOMPARE(messages({view->model()->index(old + 100, 0).data().toString()}), QStringList{"wanted later"});
        QCOMPARE(view->verticalScrollBar()->value(), 0);
    }

    /* The server's text is shown as it is, never as markup: not in the
     * lines, not where the window repeats what was typed. */
    void textIsNeverMarkup()
    {
        const QString markup = QStringLiteral("<img src=/dev/zero> &lt;b&gt; <b>bold</b>");
        logServer(markup);
        TWLogFlush();
        LogWindow *log = openWindow();
        QVERIFY(log);
        QCOMPARE(messages({log->shownTexts().last()}), QStringList{markup});
        auto *find = child<QLineEdit>(log, "find_edit");
        auto *progress = child<QLabel>(log, "search_label");
        /* Drawn as its characters, as a label that shows plain text draws
         * them; markup first, so that a label taking it as such fails here
         * before it would try to read an image from /dev/zero. */
        for (const char *typed : {"<b>bold</b> &lt; no such line", "<img src=/dev/zero> no such line"}) {
            // The text is made to match nothing, because the message for a failed search is where
            // the window repeats what was typed.
            find->setText(QString::fromLatin1(typed));
            QTest::keyClick(find, Qt::Key_F3);
            QTRY_VERIFY(progress->text().startsWith(QStringLiteral("No match for")));
            QVERIFY(progress->text().contains(QLatin1String(typed)));
            // One label is set to plain text and the other takes the format of the window's own
            // label. Text, font and size are made equal, so a difference between the two pictures
            // can come from the format alone: markup would draw "bold" without its tags.
            QLabel plain, shown;
            plain.setTextFormat(Qt::PlainText);
            shown.setTextFormat(progress->textFormat());
            for (QLabel *label : {&plain, &shown}) {
                label->setText(progress->text());
                label->setFont(progress->font());
                label->resize(progress->size());
            }
            QCOMPARE(shown.grab().toImage(), plain.grab().toImage());
        }
    }

    /* Wrapped, a long line takes more rows' height and no horizontal
     * scroll bar is needed; the choice is kept for the next window. */
    void wrapToggleIsKept()
    {
        // 1505 characters: enough to need several rows of text in a window 600 wide, yet below the
        // 2000 at which a line is cut.
        const QString longLine = QStringLiteral("long ") + QStringLiteral("word ").repeated(300);
        logServer(longLine);
        logServer("short");
        TWLogFlush();
        LogWindow *log = openWindow();
        QVERIFY(log);
        QTableView *view = viewOf(log);
        log->resize(600, 400);
        const int rows = view->model()->rowCount();
        // The last row is "short", so its height is that of one line of text. The row above it is
        // the long line, and its height is compared with this one.
        const int oneLine = view->rowHeight(rows - 1);
        QTRY_VERIFY(view->horizontalScrollBar()->maximum() > 0);
        auto *wrap = child<QCheckBox>(log, "wrap_check");
        if (wrap->isChecked())   /* left on by an earlier run */
            wrap->click();
        wrap->click();
        QVERIFY(log->wrapsLines());
        QTRY_VERIFY(view->rowHeight(rows - 2) > 3 * oneLine);
        QCOMPARE(view->rowHeight(rows - 1), oneLine);
        QCOMPARE(view->horizontalScrollBar()->maximum(), 0);
        QVERIFY(view->columnWidth(0) <= view->viewport()->width());

        log->close();
        // Destroyed here so that it has saved its settings before openWindow() makes the next
        // console, which reads them.
        window.reset();
        log = openWindow();
        QVERIFY(log);
        QVERIFY(log->wrapsLines());
        // Switched off again, both to see the rows shrink and so that the choice kept for later
        // cases is not to wrap.
        child<QCheckBox>(log, "wrap_check")->click();
        QVERIFY(!log->wrapsLines());
        QTRY_COMPARE(viewOf(log)->rowHeight(viewOf(log)->model()->rowCount() - 2), oneLine);
        QTRY_VERIFY(viewOf(log)->horizontalScrollBar()->maximum() > 0);
    }

    /* Find: Ctrl+F, Enter and F3 forward, Shift+F3 back and on into the
     * lines not held, case and regular expressions. */
    void findBar()
    {
        // The three jam lines end in the numbers 1, 2 and 3, by which the steps below name them.
        // Number 1 is in the rotated file behind 3000 fillers, beyond the 1000 lines the window
        // opens with. Number 2 is spelled "Jam", so it is found just when case is ignored, or when
        // that spelling is asked for.
        QByteArray old = "2024-05-01 11:00:00.000 INFO [external task] stderr: ERROR: media jam in tray 1\n";
        for (int i = 0; i < 3000; ++i)
            old += "2024-05-01 11:00:01.000 INFO [external task] stdout: filler " + QByteArray::number(i) + "\n";
        QVERIFY(writeLogFile(1, old));
        logServer("ERROR: media Jam in tray 2");
        for (int i = 0; i < 10; ++i)
            logServer(QStringLiteral("page %1").arg(i));
        logServer("ERROR: media jam in tray 3");
        logServer("last");
        TWLogFlush();
        LogWindow *log = openWindow();
        QVERIFY(log);
        QVERIFY(QTest::qWaitForWindowActive(log));
        QTableView *view = viewOf(log);
        auto *find = child<QLineEdit>(log, "find_edit");
        auto *progress = child<QLabel>(log, "search_label");
        auto current = [view] { return view->selectionModel()->currentIndex().data().toString().section(' ', -1); };
        view->setFocus();
        QTest::keySequence(log, QKeySequence::Find);
        QVERIFY(find->hasFocus());
        QTest::keyClicks(find, "media jam");
        /* Each step found off the window's thread: the line it lands on. */
        struct Step {
            Qt::KeyboardModifiers modifiers;
            Qt::Key key;
            const char *lands;
            bool wentRound;
        };
        // The steps depend on each other, since each starts from the line the one before landed
        // on: 2, 3, round to 1, back round to 3, then 2 and 1. A step added in the middle changes
        // what the later ones should find.
        const Step steps[] = {
            {Qt::NoModifier, Qt::Key_Return, "2", false},
            {Qt::NoModifier, Qt::Key_F3, "3", false},
            /* Past the newest: round to the oldest, in the rotated file, beyond the lines held. */
            {Qt::NoModifier, Qt::Key_F3, "1", true},
            /* Before the oldest: round to the newest. */
            {Qt::ShiftModifier, Qt::Key_F3, "3", true},
            {Qt::ShiftModifier, Qt::Key_F3, "2", false},
            {Qt::ShiftModifier, Qt::Key_F3, "1", false},
        };
        for (const Step &step : steps) {
            QTest::keyClick(find, step.key, step.modifiers);
            QTRY_COMPARE(current(), QLatin1String(step.lands));
            // The empty string matters as much as the message: a step that does not go round has
            // to clear what an earlier one left in the label.
            QCOMPARE(progress->text(), step.wentRound ? QStringLiteral("Search went round the log for \"media jam\"")
                                                      : QString());
            QVERIFY(view->viewport()->rect().intersects(view->visualRect(view->selectionModel()->currentIndex())));
            QVERIFY(!log->isFollowing());
        }
        find->setText(QStringLiteral("no such words"));
        QTest::keyClick(find, Qt::Key_F3);
        QTRY_COMPARE(progress->text(), QStringLiteral("No match for \"no such words\" in the log"));
        // A search without a match leaves the current line where the last step put it.
        QCOMPARE(current(), QStringLiteral("1"));

        /* Case, then a regular expression, then a broken one. */
        QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
        QTRY_COMPARE(messages(log->shownTexts()).last(), QStringLiteral("last"));
        view->selectionModel()->clearCurrentIndex();
        child<QCheckBox>(log, "find_case")->setChecked(true);
        // Going back from the end, a search that ignored case would stop at number 3 first.
        // Landing on 2 shows that the capital J was respected.
        find->setText(QStringLiteral("Jam"));
        QTest::keyClick(find, Qt::Key_F3, Qt::ShiftModifier);
        QTRY_COMPARE(current(), QStringLiteral("2"));
        child<QCheckBox>(log, "find_regex")->setChecked(true);
        // No line holds this as plain text, so a hit on 3 shows that it was read as an expression.
        // The last character ties the match to the end of the line.
        find->setText(QStringLiteral("tray [3]$"));
        view->selectionModel()->clearCurrentIndex();
        QTest::keyClick(find, Qt::Key_Return);
        QTRY_COMPARE(current(), QStringLiteral("3"));
        // The open bracket is never closed. The message has to come from the change of text alone,
        // as no key is pressed to start a search.
        find->setText(QStringLiteral("tray ("));
        QVERIFY(progress->text().startsWith(QStringLiteral("Not a regular expression")));

        /* With a filter on, find stays among the lines it shows: "tray"
         * is in every jam line and in none of the fillers. */
        child<QCheckBox>(log, "find_regex")->setChecked(false);
        child<QCheckBox>(log, "find_case")->setChecked(false);
        child<QLineEdit>(log, "filter_edit")->setText(QStringLiteral("jam in tray"));
        QTRY_COMPARE(progress->text(), QStringLiteral("3 matches in the whole log"));
        find->setText(QStringLiteral("ERROR"));
        view->selectionModel()->clearCurrentIndex();
        // Three lines pass the filter, so the fourth step goes round to the first. The row count
        // is checked on each step, because a jump that dropped the filter to reach its line would
        // show more rows.
        for (const char *lands : {"1", "2", "3", "1"}) {
            QTest::keyClick(find, Qt::Key_F3);
            QTRY_COMPARE(current(), QLatin1String(lands));
            QCOMPARE(view->model()->rowCount(), 3);
        }
    }

    /* A click pauses following: the rows stay under the mouse while lines
     * come in, a shift-click selects what was seen; Follow and End resume.
     * Save writes the selection, or the lines shown. */
    void followToggleAndSave()
    {
        for (int i = 0; i < 300; ++i)
            logServer(QStringLiteral("row %1").arg(i));
        TWLogFlush();
        LogWindow *log = openWindow();
        QVERIFY(log);
        QTableView *view = viewOf(log);
        auto *follow = child<QPushButton>(log, "follow_button");
        QVERIFY(follow->isChecked());
        QScrollBar *bar = view->verticalScrollBar();
        QTRY_COMPARE(bar->value(), bar->maximum());
        // Taken from the middle of the row that lies at this height, so later clicks at the same
        // point do not fall on the edge between two rows.
        const QPoint first = view->visualRect(view->indexAt(QPoint(5, 30))).center();
        const QString clicked = view->indexAt(first).data().toString();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, first);
        QVERIFY(!log->isFollowing());
        QVERIFY(!follow->isChecked());
        for (int i = 0; i < 200; ++i)
            logServer(QStringLiteral("more %1").arg(i));
        TWLogFlush();
        QTRY_COMPARE(messages(log->shownTexts()).last(), QStringLiteral("more 199"));
        // 200 lines have come in since the click, and the same point must still show the same
        // text. The shift-click below relies on it to extend from the line that was clicked.
        QCOMPARE(view->indexAt(first).data().toString(), clicked);
        // Five row heights further down is the fifth row after the clicked one. A shift-click
        // takes in both ends, which makes six rows.
        const QPoint fiveDown = first + QPoint(0, 5 * view->rowHeight(0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ShiftModifier, fiveDown);
        QCOMPARE(view->selectionModel()->selectedRows().size(), 6);

        /* Saved: the six rows. */
        QTemporaryDir out;
        QString error;
        const QString six = out.filePath(QStringLiteral("six.txt"));
        QVERIFY(log->saveLines(six, &error));
        QFile saved(six);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // The file ends in a newline, so splitting leaves an empty piece at the end, which would
        // count as a seventh line if it were kept.
        const QStringList savedLines = QString::fromUtf8(saved.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(savedLines.size(), 6);
        QCOMPARE(savedLines.first(), clicked);
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(six).constData(), &st), 0);
        // The mask removes the file type bits. What is left must let the owner read and write the
        // saved log lines and give nobody else access.
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        QVERIFY(!log->saveLines(out.filePath(QStringLiteral("no/such/folder.txt")), &error));
        QVERIFY(!error.isEmpty());

        /* Follow resumes; so does End. */
        follow->click();
        QVERIFY(log->isFollowing());
        QTRY_COMPARE(bar->value(), bar->maximum());
        // Pauses again after the button had resumed, so that the End key below has something to
        // change.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, first);
        QVERIFY(!log->isFollowing());
        QTest::keyClick(view, Qt::Key_End);
        QVERIFY(log->isFollowing());
        QVERIFY(follow->isChecked());

        /* Nothing selected: every line shown. */
        view->selectionModel()->clearSelection();
        const QString all = out.filePath(QStringLiteral("all.txt"));
        QVERIFY(log->saveLines(all, &error));
        QFile allFile(all);
        QVERIFY(allFile.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(allFile.readAll()).split('\n', Qt::SkipEmptyParts), log->shownTexts());
    }

    void goToTime()
    {
        QByteArray old;
        for (int i = 0; i < 5000; ++i)
            old += QStringLiteral("2024-05-01 10:%1:%2.000 INFO [external task] stdout: at %3\n")
                       .arg(i / 60, 2, 10, QLatin1Char('0')).arg(i % 60, 2, 10, QLatin1Char('0')).arg(i).toLatin1();
        QVERIFY(writeLogFile(2, old));
        for (int i = 0; i < 3000; ++i)
            logServer(QStringLiteral("now %1").arg(i));
        TWLogFlush();
        LogWindow *log = openWindow();
        QVERIFY(log);
        QTableView *view = viewOf(log);
        auto *time = child<QLineEdit>(log, "time_edit");
        auto *progress = child<QLabel>(log, "search_label");
        QTest::keyClicks(time, "2024-05-01 10:20:30.5");
        QTest::keyClick(time, Qt::Key_Return);
        const QModelIndexList selected = view->selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(messages({selected.first().data().toString()}).first(), QStringLiteral("at 1231"));
        QVERIFY(view->viewport()->rect().intersects(view->visualRect(selected.first())));
        QVERIFY(!log->isFollowing());
        time->setText(QStringLiteral("half past ten"));
        QTest::keyClick(time, Qt::Key_Return);
        QVERIFY(progress->text().startsWith(QStringLiteral("Not a time")));
    }

    /* A crash or find search answers off the window's thread; a move the
     * operator makes before it answers wins, and the late answer is
     * dropped. */
    void aLaterMoveWinsOverAnEarlierSearch_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("then");
        QTest::addColumn<QString>("shown");   /* the selected line's message; empty: following */
        QTest::newRow("crash, then Follow") << "crash" << "follow" << QString();
        QTest::newRow("find, then Ctrl+End") << "find" << "end" << QString();
        QTest::newRow("crash, then a time") << "crash" << "time" << "at 200";
        QTest::newRow("crash, then find") << "crash" << "find" << "ERROR: media jam";
        QTest::newRow("find, then crash") << "find" << "crash" << kCrash;
    }

    void aLaterMoveWinsOverAnEarlierSearch()
    {
        QFETCH(QString, first);
        QFETCH(QString, then);
        QFETCH(QString, shown);
        QByteArray old;
        for (int i = 0; i < 600; ++i) {
            const QByteArray stamp = QStringLiteral("2024-05-01 10:%1:%2.000 INFO ")
                                         .arg(i / 60, 2, 10, QLatin1Char('0')).arg(i % 60, 2, 10, QLatin1Char('0')).toLatin1();
            old += stamp + (i == 100   ? "[] Server Manager: " + kCrash.toLatin1()
                            : i == 300 ? QByteArray("[external task] stdout: ERROR: media jam")
                                       : "[external task] stdout: at " + QByteArray::number(i)) + '\n';
        }
        QVERIFY(writeLogFile(1, old));
        for (int i = 0; i < 300; ++i)
            logServer(QStringLiteral("now %1").arg(i));
        logServer(QStringLiteral("the very last"));
        TWLogFlush();
        LogWindow *log = openWindow();
        QVERIFY(log);
        QTableView *view = viewOf(log);
        auto *find = child<QLineEdit>(log, "find_edit");
        find->setText(QStringLiteral("media jam"));
        // A click pauses following, without which the rows that end in Follow or Ctrl+End would
        // have nothing to switch back on.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
        QVERIFY(!log->isFollowing());
        const auto act = [&](const QString &what) {
            if (what == "crash") {
                log->showLastCrash();
            } else if (what == "find") {
                QTest::keyClick(find, Qt::Key_F3, Qt::ShiftModifier);
            } else if (what == "follow") {
                child<QPushButton>(log, "follow_button")->click();
            } else if (what == "end") {
                QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
            } else {
                auto *time = child<QLineEdit>(log, "time_edit");
                time->setText(QStringLiteral("2024-05-01 10:03:20"));
                QTest::keyClick(time, Qt::Key_Return);
            }
        };
        act(first);
        act(then);   /* before the first one's answer can come: both in one turn of the event loop */
        // Gives the message of the selected line, or an empty string unless exactly one row is
        // selected, so a state between two moves does not match the expected text.
        const auto selected = [view] {
            const QModelIndexList rows = view->selectionModel()->selectedRows();
            return rows.size() == 1 ? messages({rows.first().data().toString()}).first() : QString();
        };
        if (shown.isEmpty())
            QTRY_COMPARE(messages(log->shownTexts()).last(), QStringLiteral("the very last"));
        else
            QTRY_COMPARE(selected(), shown);
        /* Time for an answer that was not dropped to come and move the view. */
        QTest::qWait(500);
        if (shown.isEmpty()) {
            QVERIFY(log->isFollowing());
            QCOMPARE(messages(log->shownTexts()).last(), QStringLiteral("the very last"));
        } else {
            QCOMPARE(selected(), shown);
        }
        // Both labels are read, because the dropped search must not leave its progress message
        // behind in either of them.
        const QString state = child<QLabel>(log, "state_label")->text() + child<QLabel>(log, "search_label")->text();
        QVERIFY2(!state.contains(QStringLiteral("Looking for a crash")) && !state.contains(QStringLiteral("Finding")),
                 qPrintable(state));
    }

    /* The operator's actions in a random order while the log is written
     * and rotated (run under ASan in the sanitizer build): nothing
     * breaks, the window's limits hold, and at the end it shows the last
     * line written. The seed is printed to replay a failure. */
    void randomActionsOnARotatingLog()
    {
        reopenLibraryLog(64 * 1024);   /* a rotation every few hundred lines */
        const quint32 seed = qEnvironmentVariableIsSet("TW_RANDOM_SEED")
                                 ? quint32(qEnvironmentVariableIntValue("TW_RANDOM_SEED"))
                                 : QRandomGenerator::global()->generate();
        qInfo("seed %u", seed);
        // The test draws its choices from this generator, so one seed gives the same actions in
        // the same order. Adding, removing or moving a draw changes what follows it, and a seed
        // noted earlier then replays something else.
        QRandomGenerator random(seed);
        std::unique_ptr<ServerManager> w(install.makeWindow());
        QPointer<LogWindow> log = openLog(w.get());
        QVERIFY(log);
        QTableView *view = viewOf(log);
        auto *filterEdit = child<QLineEdit>(log, "filter_edit");
        auto *find = child<QLineEdit>(log, "find_edit");
        auto *time = child<QLineEdit>(log, "time_edit");
        // The empty string clears the filter or the search text, and "zzz" is in none of the lines
        // logged here, so having no match is covered too.
        const QStringList words = {"", "line 1", "ERROR", "Server Manager", "jam", "zzz"};
        int written = 0;
        for (int step = 0; step < 300; ++step) {
            const int lines = random.bounded(60);
            for (int i = 0; i < lines; ++i, ++written) {
                // The count runs on across the steps, so each line has its own number. Crashes are
                // tested first: 0 divides by both numbers and is a crash, and so is 1261 = 13 *
                // 97, while 13 is an error and 14 a plain line.
                if (written % 97 == 0)
                    logConsole(kCrash);
                else if (written % 13 == 0)
                    logServer(QStringLiteral("ERROR: media jam %1").arg(written));
                else
                    logServer(QStringLiteral("line %1").arg(written));
            }
            TWLogFlush();
            QScrollBar *bar = view->verticalScrollBar();
            // Draws 0 to 14. Cases are given for 0 to 13, and 14 falls to the default.
            switch (random.bounded(15)) {
            // bounded() leaves out its upper limit, so 1 is added to let the bar reach its
            // maximum. It also keeps the argument above zero when there is nothing to scroll.
            case 0: bar->setValue(random.bounded(bar->maximum() + 1)); break;
            case 1: QTest::keyClick(view, Qt::Key_Home, Qt::ControlModifier); break;
            case 2: QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier); break;
            case 3: filterEdit->setText(words[random.bounded(words.size())]); break;
            case 4: child<QComboBox>(log, "source_combo")->setCurrentIndex(random.bounded(3)); break;
            case 5: child<QComboBox>(log, "level_combo")->setCurrentIndex(random.bounded(3)); break;
            case 6:
                find->setText(words[random.bounded(words.size())]);
                QTest::keyClick(find, Qt::Key_F3, random.bounded(2) ? Qt::ShiftModifier : Qt::NoModifier);
                break;
            case 7: log->showLastCrash(); break;
            case 8: log->findChild<QPushButton *>(QLatin1String(random.bounded(2) ? "previous_crash_button" : "next_crash_button"))->click(); break;
            case 9: child<QPushButton>(log, "follow_button")->click(); break;
            case 10: log->resize(400 + random.bounded(600), 200 + random.bounded(500)); break;
            case 11:
                QTest::mouseClick(view->viewport(), Qt::LeftButton,
                                  random.bounded(2) ? Qt::ShiftModifier : Qt::NoModifier,
                                  QPoint(10, random.bounded(std::max(1, view->viewport()->height()))));
                break;
            case 12:
                time->setText(QTime(random.bounded(24), random.bounded(60)).toString(QStringLiteral("HH:mm")));
                QTest::keyClick(time, Qt::Key_Return);
                break;
            case 13: child<QCheckBox>(log, "wrap_check")->click(); break;
            default: scrollToTopAndBack(view); break;
            }
            // In about two steps of three the next action follows at once, before searches and
            // reads begun by this one can finish. The others give them 30 ms to come in between.
            QTest::qWait(random.bounded(3) == 0 ? 30 : 0);
            QVERIFY(log);
            QVERIFY(view->model()->rowCount() <= LogLineModel::kMaxLines);
        }
        // The random actions may have left a filter that would hide the last line, so the text,
        // the source and the level are all put back before it is waited for.
        filterEdit->clear();
        log->setWrapLines(false);
        child<QComboBox>(log, "source_combo")->setCurrentIndex(0);
        child<QComboBox>(log, "level_combo")->setCurrentIndex(0);
        logServer(QStringLiteral("the very last"));
        TWLogFlush();
        // A click toggles the button, and the random actions may have left it either way. Setting
        // it off first makes sure that the click turns following on.
        child<QPushButton>(log, "follow_button")->setChecked(false);
        child<QPushButton>(log, "follow_button")->click();
        /* The window catches up with a log that rotated under the random
         * actions; under the sanitizer on a loaded machine that once took
         * longer than QTRY's 5 s. */
        QTRY_COMPARE_WITH_TIMEOUT(messages(log->shownTexts()).last(), QStringLiteral("the very last"), 30000);
        QVERIFY(log->isFollowing());
        reopenLibraryLog();
    }

    void noCrashSaysSo()
    {
        logServer("quiet");
        TWLogFlush();
        LogWindow *log = openWindow();
        QVERIFY(log);
        log->showLastCrash();
        QTRY_COMPARE(child<QLabel>(log, "state_label")->text(),
                 QStringLiteral("No \"Unexpected image server shutdown\" line in the log"));
        QVERIFY(viewOf(log)->selectionModel()->selectedRows().isEmpty());
    }

    void followsTheLibraryAcrossRotations()
    {
        reopenLibraryLog(4096);   /* about 45 lines a file */
        LogWindow *log = openWindow();
        QVERIFY(log);
        for (int batch = 0; batch < 12; ++batch) {
            // A batch of 30 lines is smaller than a file of about 45, so it causes one rotation at
            // most. The window is waited for after each batch and so never has to catch up with
            // several at once.
            for (int i = 0; i < 30; ++i)
                logServer(QStringLiteral("rot %1").arg(batch * 30 + i));
            TWLogFlush();
            QTRY_COMPARE(messages(log->shownTexts()).last(), QStringLiteral("rot %1").arg(batch * 30 + 29));
        }
        /* Every line once, in order, across several rotations. */
        QCOMPARE(messages(shownWith(log, "rot ")), numbered("rot ", 0, 360));
        QVERIFY(log->shownTexts().filter("was rotated; following the new file").size() >= 3);
        QVERIFY(QFile::exists(QStringLiteral("%1.3").arg(kLog)));

        /* Opened afresh on a short current file: the rotated files fill it up. */
        log->close();
        // Waits until the closed window is gone. Otherwise the menu entry could raise the old one,
        // which already holds the lines, and nothing would be read afresh.
        QTRY_VERIFY(!window->logWindowForTest());
        log = openLog(window.get());
        QVERIFY(log);
        // The 360 lines are fewer than the 1000 a window opens with, so it has to read back
        // through the rotated files to the first line.
        QCOMPARE(messages(shownWith(log, "rot ")), numbered("rot ", 0, 360));
        QVERIFY(log->shownTexts().contains(QStringLiteral("Start of %1.1").arg(kLog)));
        reopenLibraryLog();
    }

    void badContentAndVanishingFile()
    {
        LogWindow *log = openWindow();
        QVERIFY(log);
        // Writes past the library through a descriptor of its own, since the raw bytes wanted here
        // cannot be logged as a formatted line. It is closed on return, which puts them in the
        // file.
        auto append = [](const QByteArray &bytes) {
            QFile f(kLog);
            return f.open(QIODevice::WriteOnly | QIODevice::Append) && f.write(bytes) == bytes.size();
        };
        // The length of 9 counts the NUL: three letters, the NUL, four letters and the newline.
        // Without it the array would end after "nul". The first two lines and the 100000 letters
        // that follow are each one line to the window.
        QVERIFY(append(QByteArray("nul\0byte\n", 9) + "caf\xe9\n" + QByteArray(100000, 'z') + "\n"));
        logServer("after the bad lines");
        TWLogFlush();
        QTRY_COMPARE(messages(log->shownTexts()).last(), QStringLiteral("after the bad lines"));
        // Compared as whole texts, because these lines have no time, source or ": " and messages()
        // would return nothing for them.
        QVERIFY(log->shownTexts().contains(QStringLiteral("nul\u2400byte")));
        QVERIFY(log->shownTexts().contains(QStringLiteral("caf\ufffd")));
        QVERIFY(log->shownTexts().contains(QString(2000, 'z') + " [... line cut, 100000 bytes in all]"));

        /* A 100 MB line: skipped to the tail, said so, the window goes on. */
        {
            QFile f(kLog);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Append));
            QByteArray block(1 << 20, 'h');
            for (int i = 0; i < 100; ++i)
                QCOMPARE(f.write(block), qint64(block.size()));
            f.write("\n");
        }
        logServer("after the huge line");
        TWLogFlush();
        QTRY_COMPARE(messages(log->shownTexts()).last(), QStringLiteral("after the huge line"));
        QVERIFY(!log->shownTexts().filter("bytes skipped to keep up; the file holds them all").isEmpty());
        // A cut line keeps 2000 characters and gets a note, so 2100 is enough for any of them. A
        // longer one would mean that part of the huge line came through.
        for (const QString &line : log->shownTexts())
            QVERIFY(line.size() < 2100);

        /* Removed, then a FIFO in its place: said, and the window still runs. */
        QVERIFY(QFile::remove(kLog));
        QTRY_VERIFY(!log->shownTexts().filter(QStringLiteral("%1 was replaced or removed").arg(kLog)).isEmpty());
        QCOMPARE(mkfifo(kLog, 0600), 0);
        QTRY_VERIFY(log->shownTexts().contains(QStringLiteral("Refused: %1 is not a regular file; not used").arg(kLog)));
        QVERIFY(QFile::remove(kLog));
        // The FIFO has to be gone before this call, because the library opens the log by name and
        // would find it in place of a regular file.
        reopenLibraryLog();   /* the library makes the file anew */
        logServer("a new file");
        TWLogFlush();
        QTRY_COMPARE(messages(log->shownTexts()).last(), QStringLiteral("a new file"));
        QVERIFY(log->shownTexts().contains(QStringLiteral("Reading %1 again").arg(kLog)));
    }
};

// Gives the cases a QApplication, which widgets, focus and the clipboard need.
QTEST_MAIN(TestLogWindow)
#include "test_logwindow.moc"
