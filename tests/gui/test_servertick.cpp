/*
 * The log client and the window's tick: what the server library logs (on
 * any thread) reaches the operator as queued message boxes at the next
 * tick; the server's own output never does; what is still queued when the
 * window goes away is freed unseen. The tick is driven by sending timer
 * events to the window, and boxes are ended by invoking their timer slot.
 */
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QTimerEvent>
#include <QtTest>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "console_installation.h"
#include "servermessage.h"
#include "visible_boxes.h"

namespace {

void tick(ServerManager *window)
{
    /* Not id 0: QMainWindow takes a timer event with the id of its idle
     * separator timer (0) as its own. */
    QTimerEvent event(0x7fffffff);
    QCoreApplication::sendEvent(window, &event);
}

struct ShownBox {
    QString title;
    QString text;
};

/* Ends the boxes on screen one by one, as their timers would, and returns
 * what each showed; checks that no other queued box was visible. */
QList<ShownBox> drainShownBoxes()
{
    QList<ShownBox> shown;
    while (ServerMessageBox *head = ServerMessageBox::queueHead()) {
        const qsizetype visible = visibleBoxes<ServerMessageBox>().size();
        if (visible != 1 || !head->isVisible())
            qFatal("%lld boxes visible, head visible: %d", static_cast<long long>(visible), int(head->isVisible()));
        shown.append({head->windowTitle(), head->informativeText()});
        QMetaObject::invokeMethod(head, "timed_close");
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return shown;
}

int liveBoxes()
{
    int n = 0;
    for (QWidget *w : QApplication::allWidgets())
        n += qobject_cast<ServerMessageBox *>(w) != nullptr;
    return n;
}

/* Logs from the GUI thread whenever a message box is shown, that is from
 * inside the tick's hand-over: a tick that held the queue's lock there
 * would deadlock on its own thread. */
struct LogOnShow : QObject {
    int remaining = 0;
    bool eventFilter(QObject *watched, QEvent *e) override
    {
        if (e->type() == QEvent::Show && remaining > 0 && qobject_cast<ServerMessageBox *>(watched)) {
            --remaining;
            TWLogMessage("test", "on show", TW_LOG_INFO, 1, 1, "logged while showing %d", remaining);
        }
        return false;
    }
};

} // namespace

class TestServerTick : public QObject {
    Q_OBJECT

private:
    ConsoleInstallation install;
    std::unique_ptr<ServerManager> window;

private slots:
    void initTestCase()
    {
        QVERIFY(install.enter());
    }

    void init()
    {
        window.reset(install.makeWindow());
        /* Whatever construction logged is not part of the case. */
        tick(window.get());
        drainShownBoxes();
        QCOMPARE(ServerMessageBox::queueLength(), 0);
    }

    void cleanup()
    {
        drainShownBoxes();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void cleanupTestCase() { install.leave(); }

    void sourceFilter_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<int>("boxes");
        QTest::newRow("server output") << QByteArray("external task") << 0;
        QTest::newRow("other case") << QByteArray("External task") << 1;
        QTest::newRow("longer name") << QByteArray("external task 2") << 1;
        QTest::newRow("library") << QByteArray("database.c") << 1;
        QTest::newRow("empty") << QByteArray("") << 1;
    }

    void sourceFilter()
    {
        QFETCH(QByteArray, source);
        QFETCH(int, boxes);
        TWLogMessage(source.constData(), "Server Manager", TW_LOG_INFO, 1, 1, "%s", "a message");
        tick(window.get());
        const QList<ShownBox> shown = drainShownBoxes();
        QCOMPARE(shown.size(), boxes);
        if (boxes) {
            QCOMPARE(shown[0].title, QStringLiteral("RAdev - Server Manager"));
            QCOMPARE(shown[0].text, QStringLiteral("a message"));
        }
    }

    void missingFields_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("context");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shownText");
        /* A null QByteArray stands for a null argument. */
        QTest::newRow("null context") << QByteArray("src") << QByteArray() << QByteArray("text")
                                      << "RAdev - " << "text";
        QTest::newRow("null text") << QByteArray("src") << QByteArray("ctx") << QByteArray()
                                   << "RAdev - ctx" << "";
        QTest::newRow("all null") << QByteArray() << QByteArray() << QByteArray() << "RAdev - " << "";
        QTest::newRow("latin-1") << QByteArray("src") << QByteArray("M\xfcller") << QByteArray("\xe9t\xe9")
                                 << QString::fromLatin1("RAdev - M\xfcller") << QString::fromLatin1("\xe9t\xe9");
    }

    void missingFields()
    {
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, context);
        QFETCH(QByteArray, text);
        QFETCH(QString, title);
        QFETCH(QString, shownText);
        auto arg = [](const QByteArray &b) { return b.isNull() ? nullptr : b.constData(); };
        QCOMPARE(ServerManager::logClientCallback(window.get(), arg(source), arg(context), arg(text)), 0);
        tick(window.get());
        const QList<ShownBox> shown = drainShownBoxes();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].title, title);
        QCOMPARE(shown[0].text, shownText);
    }

    void tenMessagesOneTick()
    {
        for (int i = 0; i < 10; ++i)
            TWLogMessage("test", "burst", TW_LOG_INFO, 1, 1, "message %d", i);
        QCOMPARE(ServerMessageBox::queueLength(), 0);   /* nothing before the tick */
        tick(window.get());
        QCOMPARE(ServerMessageBox::queueLength(), 10);
        const QList<ShownBox> shown = drainShownBoxes();   /* checks one visible at a time */
        QCOMPARE(shown.size(), 10);
        for (int i = 0; i < 10; ++i)
            QCOMPARE(shown[i].text, QStringLiteral("message %1").arg(i));
    }

    void manyThreadsWhileTicking()
    {
        constexpr int kThreads = 8, kPerThread = 300, kFromGuiThread = 50;
        LogOnShow logOnShow;
        logOnShow.remaining = kFromGuiThread;
        qApp->installEventFilter(&logOnShow);

        std::atomic<int> running{kThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t, &running] {
                for (int i = 0; i < kPerThread; ++i)
                    TWLogMessage("test", "thread", TW_LOG_INFO, 1, 1, "t%d %d", t, i);
                --running;
            });

        QList<ShownBox> shown;
        while (running > 0) {
            tick(window.get());
            shown += drainShownBoxes();
        }
        for (std::thread &t : threads)
            t.join();
        for (int pass = 0; pass < 3; ++pass) {   /* what the GUI thread logged while showing */
            tick(window.get());
            shown += drainShownBoxes();
        }
        qApp->removeEventFilter(&logOnShow);

        std::map<int, int> next;   /* per thread: the number expected next */
        int fromGui = 0;
        for (const ShownBox &box : shown) {
            if (box.title == QLatin1String("RAdev - on show")) {
                ++fromGui;
                continue;
            }
            QCOMPARE(box.title, QStringLiteral("RAdev - thread"));
            const QStringList parts = box.text.mid(1).split(' ');
            QCOMPARE(parts.size(), 2);
            const int t = parts[0].toInt(), i = parts[1].toInt();
            QCOMPARE(i, next[t]);   /* once each, in order per thread */
            next[t] = i + 1;
        }
        QCOMPARE(int(next.size()), kThreads);
        for (const auto &[t, count] : next)
            QCOMPARE(count, kPerThread);
        QCOMPARE(fromGui, kFromGuiThread);
    }

    void firstTickAndMultiples()
    {
        /* init() already ran tick 0; a fresh window shows what tick 0 does.
         * The old one goes first: beside it, the new one would find the
         * console lock taken and show the foreign look. */
        window.reset();
        window.reset(install.makeWindow());
        auto *uptime = window->findChild<QLabel *>("uptime_label");
        auto *header = window->findChild<QLabel *>("logo_label");
        QVERIFY(uptime && header);
        uptime->setText("stale");
        header->setText("stale");
        tick(window.get());   /* tick 0 */
        QCOMPARE(uptime->text(), QStringLiteral("00:00:00"));
        QVERIFY(header->text() != QLatin1String("stale"));

        uptime->setText("stale");
        header->setText("stale");
        for (int t = 1; t < 32; ++t)
            tick(window.get());
        QCOMPARE(uptime->text(), QStringLiteral("stale"));
        tick(window.get());   /* tick 32 */
        QCOMPARE(uptime->text(), QStringLiteral("00:00:00"));
        QCOMPARE(header->text(), QStringLiteral("stale"));

        for (int t = 33; t < 3600; ++t)
            tick(window.get());
        QCOMPARE(header->text(), QStringLiteral("stale"));
        tick(window.get());   /* tick 3600 */
        QVERIFY(header->text() != QLatin1String("stale"));
    }

    void queuedAtDestructionFreedUnseen()
    {
        for (int i = 0; i < 5; ++i)
            TWLogMessage("test", "left over", TW_LOG_INFO, 1, 1, "never shown %d", i);
        const int before = liveBoxes();
        window.reset();
        QCOMPARE(liveBoxes(), before);
        QCOMPARE(ServerMessageBox::queueLength(), 0);
        /* The client is gone: logging now reaches no dead window. */
        TWLogMessage("test", "after", TW_LOG_INFO, 1, 1, "%s", "after destruction");
        QCOMPARE(ServerMessageBox::queueLength(), 0);
    }
};

QTEST_MAIN(TestServerTick)
#include "test_servertick.moc"
