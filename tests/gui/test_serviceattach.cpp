/*
 * The window beside the installation's real supervisor (bin/serverd of a
 * simulator installation): it attaches only when the socket's peer is the
 * process holding the console lock, shows the supervisor's server in the
 * normal panel, sends Start, Stop and Restart there, closes without the
 * Quit question leaving the server up, and survives 1000 attach/detach
 * cycles and 100 supervisor restarts without a leak or a second server.
 */
#include <QAction>
#include <QMenu>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest/QtTest>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "console_installation.h"
#include "consoleconstants.h"
#include "controlprotocol.h"
#include "servicelink.h"
#include "ui_servermanager.h"

namespace {

/* Under the sanitizer freed memory waits in its quarantine, so RSS says
 * nothing; its leak check at each exit (the supervisors', this test's)
 * does the work of the RSS bounds. */
#ifdef TW_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

int openFds(qint64 pid)
{
    return static_cast<int>(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

/* A number of /proc/PID/status (the first word after key); -1 when none. */
qint64 procStatus(qint64 pid, const QByteArray &key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toLongLong();
    return -1;
}

qint64 rssKiB(qint64 pid) { return procStatus(pid, "VmRSS:"); }
qint64 parentOf(qint64 pid) { return procStatus(pid, "PPid:"); }

} // namespace

class TestServiceAttach : public QObject {
    Q_OBJECT

private slots:
    /* What a state line may carry; a malformed one is refused whole. */
    void stateLinesAreDecodedOrRefused_data()
    {
        QTest::addColumn<QByteArray>("fields");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("port");
        const QByteArray base = "state=Started running=1 pid=42 progress=11 uptime=5 port=8100 cluster=0 safe=1";
        QTest::newRow("the supervisor's") << base + " speedtext=12%20ppm status=Printing%20job%20%E2%84%963"
                                          << true << QString::fromUtf8("Printing job \u21163") << 8100;
        QTest::newRow("unknown words skipped") << base + " later=1 x=" << true << QString() << 8100;
        QTest::newRow("no running") << QByteArray("state=Started pid=1") << false << QString() << 0;
        QTest::newRow("no state") << QByteArray("running=1") << false << QString() << 0;
        QTest::newRow("unknown state") << QByteArray("state=Dancing running=1") << false << QString() << 0;
        QTest::newRow("port out of range") << base + " port=70000" << false << QString() << 0;
        QTest::newRow("progress out of range") << base + " progress=12" << false << QString() << 0;
        QTest::newRow("running not 0 or 1") << QByteArray("state=Started running=2") << false << QString() << 0;
        QTest::newRow("a word without =") << base + " garbage" << false << QString() << 0;
        QTest::newRow("negative uptime") << base + " uptime=-1" << false << QString() << 0;
    }

    void stateLinesAreDecodedOrRefused()
    {
        QFETCH(QByteArray, fields);
        QFETCH(bool, taken);
        QFETCH(QString, status);
        QFETCH(int, port);
        ServiceStatus decoded;
        decoded.port = -7;   /* untouched when refused */
        QCOMPARE(parseServiceState(fields, &decoded), taken);
        QCOMPARE(decoded.port, taken ? port : -7);
        if (taken) {
            QCOMPARE(decoded.statusText, status);
            QVERIFY(decoded.running && decoded.safeMode && !decoded.clusterNode);
            QCOMPARE(parseServiceState("state=Stopped running=0 status=" + encodeStateText(status), &decoded), true);
            QCOMPARE(decoded.statusText, status);   /* the encoding goes both ways */
        }
    }

    void initTestCase()
    {
        QVERIFY(tmp.isValid());
        inst = tmp.path() + "/inst";
        const QString failed = enterSimulatorInstallation(inst);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        programPath = QFile::encodeName(inst + "/bin/servermanager");
    }

    void cleanup()
    {
        stopSupervisor();
        QTRY_COMPARE_WITH_TIMEOUT(simulators().size(), 0, 30000);
    }

    /* The panel is the supervisor's: live, its commands go there, and the
     * window's close asks nothing and leaves the server running. */
    void attachedWindowShowsAndDrivesTheSupervisorsServer()
    {
        const qint64 first = startSupervisor();
        std::unique_ptr<ServerManager> window(makeWindow());
        /* The attempt at construction has its answer in the event loop. */
        QTRY_VERIFY_WITH_TIMEOUT(window->attachedToService(), 5000);
        ServerPanel_UI *ui = window->panel();
        QCOMPARE(window->state(), ForeignServer);   /* its own controller keeps its hands off */
        QTRY_COMPARE_WITH_TIMEOUT(ui->init_progress->value(), kInitComplete, 10000);
        QCOMPARE(ui->restart_button->text(), QStringLiteral("Stop server"));
        QVERIFY(ui->restart_button->isEnabled());
        QCOMPARE(ui->happening_stack->currentWidget(), ui->uptime_page);
        QVERIFY(ui->logo_label->text().contains(
            QStringLiteral("Listening for client connections on port %1").arg(TWInitGlobals()->config.serverPort)));
        QVERIFY(!ui->logo_label->text().contains(QStringLiteral("started by another program")));
        QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$")).match(ui->uptime_label->text()).hasMatch());
        auto *note = window->findChild<QLabel *>(QStringLiteral("serviceNoteLabel"));
        QVERIFY(note && note->isVisibleTo(window.get()));
        QCOMPARE(note->text(), QStringLiteral("The system service runs the server"));
        QTRY_VERIFY_WITH_TIMEOUT(!ui->twmips_text->text().isEmpty(), 10000);   /* the simulator's speed */
        QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Ready"));   /* its status line */

        /* Stop, then Start: the supervisor's server, not one of the window's. */
        QTest::mouseClick(ui->restart_button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(simulators().size(), 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(ui->restart_button->text(), QStringLiteral("Start server"), 5000);
        QVERIFY(ui->restart_button->isEnabled());
        QCOMPARE(ui->init_progress->value(), ui->init_progress->minimum() - 1);   /* reset */
        QVERIFY(supervisor->state() == QProcess::Running);
        QVERIFY(!window->process() || window->process()->state() == QProcess::NotRunning);

        QTest::mouseClick(ui->restart_button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(simulators().size(), 1, 30000);
        const qint64 second = simulators().value(0);
        QVERIFY(second != first);
        QCOMPARE(parentOf(second), supervisor->processId());
        QTRY_COMPARE_WITH_TIMEOUT(ui->restart_button->text(), QStringLiteral("Stop server"), 5000);

        QAction *restart = ServerManager::findMenuAction(window->fileMenuForTest(), FileRestartServer);
        QVERIFY(restart && restart->isEnabled());
        restart->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(simulators().size() == 1 && simulators().value(0) != second, 30000);
        const qint64 third = simulators().value(0);
        QCOMPARE(parentOf(third), supervisor->processId());

        /* Closed: no question, the window goes, the server stays. */
        QPointer<ServerManager> closing(window.release());
        QVERIFY(closing->close());
        QTRY_VERIFY_WITH_TIMEOUT(closing.isNull(), 5000);   /* deleted on close */
        for (QWidget *w : QApplication::topLevelWidgets())
            QVERIFY2(!qobject_cast<QMessageBox *>(w) || !w->isVisible(), "a box was shown on close");
        QTest::qWait(500);
        QCOMPARE(simulators(), QList<qint64>{third});
    }

    /* Ended under the window: the foreign look and the reason, then the
     * tick attaches to the next supervisor by itself. */
    void windowFollowsTheSupervisorAcrossItsRestart()
    {
        startSupervisor();
        std::unique_ptr<ServerManager> window(makeWindow());
        QTRY_VERIFY_WITH_TIMEOUT(window->attachedToService(), 5000);
        stopSupervisor();
        QTRY_VERIFY_WITH_TIMEOUT(!window->attachedToService(), 5000);
        ServerPanel_UI *ui = window->panel();
        QVERIFY(ui->logo_label->text().contains(QStringLiteral("started by another program")));
        QVERIFY(!ui->restart_button->isEnabled());
        QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("The system service has ended"));
        QCOMPARE(simulators().size(), 0);

        startSupervisor();
        QTRY_VERIFY_WITH_TIMEOUT(window->attachedToService(), 5000);   /* the tick's doing */
        QTRY_COMPARE_WITH_TIMEOUT(ui->restart_button->text(), QStringLiteral("Stop server"), 10000);
    }

    /* A member's process listening on the socket, not the lock's holder,
     * is not taken for the supervisor: the foreign look stays. */
    void listenerThatDoesNotHoldTheConsoleLockIsRefused()
    {
        startSupervisor();
        /* Swap a listener of this process in at the socket's name: the
         * supervisor holds the lock, the peer is someone else. */
        const QByteArray path = QByteArray(kControlSocketPath);
        const QByteArray aside = path + ".aside";
        QCOMPARE(::rename(path.constData(), aside.constData()), 0);
        const int fake = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
        QCOMPARE(::bind(fake, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        QCOMPARE(::listen(fake, 4), 0);

        std::unique_ptr<ServerManager> window(makeWindow());
        QTest::qWait(1500);   /* the construction's try and a tick's */
        QVERIFY(!window->attachedToService());
        QVERIFY(window->panel()->logo_label->text().contains(QStringLiteral("started by another program")));
        QVERIFY(!window->panel()->restart_button->isEnabled());
        window.reset();
        ::close(fake);
        ::unlink(path.constData());
        QCOMPARE(::rename(aside.constData(), path.constData()), 0);
    }

    /* 1000 windows attached and closed, then 100 supervisors under one
     * window: descriptors and memory stay flat on both sides, and no
     * second server ever runs. */
    void attachDetachCyclesAndSupervisorRestartsLeakNothing()
    {
        startSupervisor();
        const qint64 server = simulators().value(0);
        auto cycle = [this] {
            std::unique_ptr<ServerManager> window(makeWindow());
            QTRY_VERIFY_WITH_TIMEOUT(window->attachedToService(), 5000);
        };
        for (int i = 0; i < 50; ++i)   /* warm-up: first-use allocations */
            cycle();
        const qint64 pid = supervisor->processId();
        const int fdsBefore = openFds(pid), ownFdsBefore = openFds(getpid());
        const qint64 rssBefore = rssKiB(pid), ownRssBefore = rssKiB(getpid());
        for (int i = 0; i < 1000; ++i) {
            cycle();
            if (QTest::currentTestFailed())
                return;
        }
        /* At most as many: the warm-up's last peer may still have been open. */
        QTRY_VERIFY_WITH_TIMEOUT(openFds(pid) <= fdsBefore, 5000);
        QCOMPARE(openFds(getpid()), ownFdsBefore);
        const qint64 grown = rssKiB(pid) - rssBefore, ownGrown = rssKiB(getpid()) - ownRssBefore;
        qInfo("1000 attach/detach cycles: supervisor RSS %+lld KiB, window's process %+lld KiB", grown, ownGrown);
        if (!kSanitized) {
            QVERIFY2(grown < 1024, qPrintable(QString::number(grown)));
            QVERIFY2(ownGrown < 4096, qPrintable(QString::number(ownGrown)));
        }
        QCOMPARE(simulators(), QList<qint64>{server});

        std::unique_ptr<ServerManager> window(makeWindow());
        QTRY_VERIFY_WITH_TIMEOUT(window->attachedToService(), 5000);
        const int windowFds = openFds(getpid());
        const qint64 windowRss = rssKiB(getpid());
        for (int i = 0; i < 100; ++i) {
            stopSupervisor();
            QTRY_VERIFY_WITH_TIMEOUT(!window->attachedToService(), 5000);
            QCOMPARE(simulators().size(), 0);
            startSupervisor();
            window->serviceLinkForTest()->tryAttach();   /* the tick's call, without its second */
            QTRY_VERIFY_WITH_TIMEOUT(window->attachedToService(), 5000);
            QTRY_COMPARE_WITH_TIMEOUT(window->panel()->restart_button->text(), QStringLiteral("Stop server"), 10000);
            const QList<qint64> running = simulators();
            QCOMPARE(running.size(), 1);
            QCOMPARE(parentOf(running.value(0)), supervisor->processId());
            if (QTest::currentTestFailed())
                return;
        }
        QCOMPARE(openFds(getpid()), windowFds);
        const qint64 windowGrown = rssKiB(getpid()) - windowRss;
        qInfo("100 supervisor restarts under one window: its process RSS %+lld KiB", windowGrown);
        if (!kSanitized)
            QVERIFY2(windowGrown < 4096, qPrintable(QString::number(windowGrown)));
        QCOMPARE(window->state(), ForeignServer);
    }

private:
    ServerManager *makeWindow()
    {
        char *argv[] = {programPath.data(), nullptr};
        return new ServerManager(1, argv, TWInitGlobals());
    }

    /* serverd of the installation; its server's pid once the socket says
     * it runs. */
    qint64 startSupervisor()
    {
        supervisor = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KXSIM_STEP_MS", "0");
        env.insert("KXSIM_SPEED_MS", "200");
        supervisor->setProcessEnvironment(env);
        supervisor->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        supervisor->setStandardOutputFile(QProcess::nullDevice());
        supervisor->start(inst + "/bin/serverd", {});
        if (!supervisor->waitForStarted(10000))
            return 0;
        QList<qint64> running;
        for (int i = 0; i < 600 && (running = simulators()).size() != 1; ++i)
            QTest::qWait(50);
        return running.value(0);
    }

    void stopSupervisor()
    {
        if (!supervisor)
            return;
        if (supervisor->state() != QProcess::NotRunning) {
            supervisor->terminate();
            if (!supervisor->waitForFinished(40000))
                supervisor->kill();
            QCOMPARE(supervisor->exitStatus(), QProcess::NormalExit);
            QCOMPARE(supervisor->exitCode(), 0);
        }
        supervisor.reset();
    }

    /* The installation's running simulators (its image servers). */
    QList<qint64> simulators() const
    {
        QList<qint64> found;
        const QString exe = QFileInfo(inst + "/bin/kxserver.exe").canonicalFilePath();
        for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (number && QFileInfo("/proc/" + entry + "/exe").symLinkTarget() == exe) {
                QFile stat("/proc/" + entry + "/stat");
                if (stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z "))
                    found << pid;
            }
        }
        return found;
    }

    QTemporaryDir tmp;
    QString inst;
    QByteArray programPath;
    std::unique_ptr<QProcess> supervisor;
};

QTEST_MAIN(TestServiceAttach)
#include "test_serviceattach.moc"
