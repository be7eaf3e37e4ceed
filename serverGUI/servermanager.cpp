/*
 * servermanager.cpp - the main window itself: construction and destruction
 * in their fixed order, the two menus, the startup options and geometry
 * kept in the settings store, the close confirmation and the small slots.
 *
 * The options live only in the check marks of their actions and are read
 * when a decision needs them, so a change takes effect at once and is
 * stored when the window goes away.
 */
#include "consoleconstants.h"
#include "servermanager.h"
#include "logwindow.h"
#include "serverinfo.h"
#include "twstatus.h"
#include "twwidgets.h"
#include "ui_servermanager.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QWhatsThis>

#include <ctime>

namespace {

const char kSettingsSection[] = "ServerManager";
const char kLogWindowSection[] = "ServerLog";
const char kSettingsBase[] = "kxserver_manager";
constexpr int kTickMs = 1000;

struct StartupOption {
    int id;
    const char *text;
    const char *key;
    bool defaultValue;
};

/* In menu order; the data id is also the index. */
const StartupOption kStartupOptions[] = {
    {OptionAutostart, QT_TRANSLATE_NOOP("ServerManager", "Start server on launch"), "Autostart", true},
    {OptionAutorestart, QT_TRANSLATE_NOOP("ServerManager", "Restart server on crash"), "Autorestart", true},
    {OptionStartSlave, QT_TRANSLATE_NOOP("ServerManager", "Start as cluster node"), "StartSlave", false},
    {OptionSafemode, QT_TRANSLATE_NOOP("ServerManager", "Start in safe mode"), "Safemode", false},
};

} // namespace

ServerManager::ServerManager(int argc, char **argv, ServerGlobals *globals)
    : QMainWindow(nullptr), ui(nullptr), logClientId(0), messageQueue(nullptr), serverController(nullptr),
      serviceLink(nullptr), optionsMenu(nullptr), fileMenu(nullptr), tickCount(0), programPath(argc > 0 && argv && argv[0] ? argv[0] : ""),
      shutdownStepsDone(0), withoutEventLoop(false), errorsNotShown(0), showingError(false), globals(globals)
{
    /* The options are read from the menu at each decision, never cached. */
    serverController = new ServerController(globals, [this](int id) { return isOptionChecked(id); }, this);
    setAttribute(Qt::WA_DeleteOnClose);

    auto *central = new QWidget(this);
    ui = new ServerPanel_UI();
    ui->setupUi(central);
    setCentralWidget(central);

    connect(ui->restart_button, &QPushButton::clicked, this, &ServerManager::toggleServer);
    /* The operator's first key goes to Start/Stop. */
    ui->restart_button->setFocus();
    ui->init_progress->setRange(0, kInitComplete);
    ui->init_progress->reset();
    statusBar()->clearMessage();

    buildFileMenu();
    buildOptionsMenu();

    pthread_mutex_init(&messageQueueMutex, nullptr);
    int clientId = LogErrorAddClient(&ServerManager::logClientCallback, this);
    logClientId = clientId > 0 ? clientId : 0;

    restoreOptions();

    connectController();
    serverController->initialise();   /* the locks, the quit event */
    serviceLink = new ServiceLink(QString::fromLatin1(kControlSocketPath), QString::fromLatin1(kConsoleLockPath),
                                  TWInstallationGroup(), this);
    connectServiceLink();
    if (serverController->state() == ForeignServer)
        serviceLink->tryAttach();

    refreshPanelHeader();
    updateServerStatus();

    /* Precise: a coarse timer may fire up to 5 % early. */
    startTimer(kTickMs, Qt::PreciseTimer);

    if (isOptionChecked(OptionAutostart))
        startServer();
}

ServerManager::~ServerManager()
{
    shutDown();
    delete ui;   /* the form record only; its widgets belong to the central widget */
}

void ServerManager::endWithoutEventLoop()
{
    withoutEventLoop = true;
    shutDown();
}

void ServerManager::shutDown()
{
    enum {
        RequestStop,
        CloseQuitEvent,
        SaveOptions,
        RemoveLogClient,
        DiscardQueue,
        WaitForServer,
        ReleaseConsoleLock,
        PublishStatus,
        AllDone
    };
    while (shutdownStepsDone < AllDone) {
        /* Counted before it runs: when the process is made to end inside
         * it (exit() from its events), the second call goes on after it. */
        switch (shutdownStepsDone++) {
        case RequestStop:
            serverController->requestStopForShutdown(!withoutEventLoop);
            break;
        case CloseQuitEvent:
            closeQuitEvent();
            break;
        case SaveOptions:
            saveOptions();
            break;
        case RemoveLogClient:
            if (logClientId != 0)
                LogErrorRemoveClient(logClientId);   /* no callback arrives after this */
            break;
        case DiscardQueue:
            discardMessageQueue();
            pthread_mutex_destroy(&messageQueueMutex);
            break;
        case WaitForServer:
            serverController->waitForShutdown();
            break;
        case ReleaseConsoleLock:
            /* The last word first: no server runs. */
            serverController->publishStatus();
            serverController->releaseConsoleLock();
            break;
        case PublishStatus:
            TWStatusPublishWait();
            break;
        }
    }
}

void ServerManager::buildFileMenu()
{
    fileMenu = menuBar()->addMenu(tr("&File"));

    auto *start = new QAction(tr("Start server"), this);
    start->setData(FileStartServer);
    connect(start, &QAction::triggered, this, &ServerManager::toggleServer);
    fileMenu->addAction(start);

    auto *restart = new QAction(tr("Restart server"), this);
    restart->setData(FileRestartServer);
    connect(restart, &QAction::triggered, this, &ServerManager::appMenu_restartServer);
    fileMenu->addAction(restart);

    fileMenu->addSeparator();

    auto *close = new QAction(tr("Close"), fileMenu);
    close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    connect(close, &QAction::triggered, this, &ServerManager::appMenu_close_window);
    fileMenu->addAction(close);

    auto *about = new QAction(tr("About"), fileMenu);
    connect(about, &QAction::triggered, this, &ServerManager::appMenu_about);
    fileMenu->addAction(about);

    auto *log = new QAction(tr("Show server &log"), this);
    log->setData(FileShowServerLog);
    log->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    connect(log, &QAction::triggered, this, &ServerManager::showServerLog);
    fileMenu->addAction(log);

    fileMenu->addSeparator();

    auto *quit = new QAction(tr("Quit"), fileMenu);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, this, &ServerManager::appMenu_quit);
    fileMenu->addAction(quit);
}

void ServerManager::buildOptionsMenu()
{
    optionsMenu = menuBar()->addMenu(tr("&Startup Options"));
    for (const StartupOption &option : kStartupOptions) {
        auto *action = new QAction(tr(option.text), this);
        action->setData(option.id);
        action->setCheckable(true);
        optionsMenu->addAction(action);
    }

    TWFileInfo clusterNode(kClusterNodeProgram);
    if (!clusterNode.exists) {
        /* Disabled, but a stored check mark stays and is still obeyed. */
        if (QAction *action = findMenuAction(optionsMenu, OptionStartSlave))
            action->setEnabled(false);
    }

    connect(optionsMenu, &QMenu::triggered, this, &ServerManager::handleOptionsMenu);
}

void ServerManager::restoreOptions()
{
    registryName = kSettingsBase;
    std::string dir = TWFileInfo::dirnameFromPath(programPath);
    registryName = TWRegistry::getregname(dir, registryName);
    registry.open(registryName);

    TWWidgetUtil::restoreSizeFromRegistry(this, &registry, kSettingsSection, true, true);

    if (!optionsMenu)
        return;
    std::string section = kSettingsSection;
    for (const StartupOption &option : kStartupOptions) {
        std::string key = option.key;
        bool value = registry.getbool(section, key, option.defaultValue);
        if (QAction *action = findMenuAction(optionsMenu, option.id))
            action->setChecked(value);
    }
}

void ServerManager::saveOptions()
{
    TWWidgetUtil::saveSizeToRegistry(this, &registry, kSettingsSection);
    if (logWindow)
        TWWidgetUtil::saveSizeToRegistry(logWindow, &registry, kLogWindowSection);
    std::string section = kSettingsSection;
    for (const StartupOption &option : kStartupOptions) {
        std::string key = option.key;
        registry.putbool(section, key, isOptionChecked(option.id));
    }
    registry.purge();
    registry.save(registryName);
}

QAction *ServerManager::findMenuAction(QWidget *menu, int id)
{
    if (!menu)
        return nullptr;
    for (QAction *action : menu->actions()) {
        if (action && action->data().toInt() == id)
            return action;
    }
    return nullptr;
}

bool ServerManager::isOptionChecked(int id) const
{
    QAction *action = findMenuAction(optionsMenu, id);
    return action && action->isChecked();
}

void ServerManager::closeEvent(QCloseEvent *event)
{
    if (!serverController->processRunning()) {
        event->accept();
        return;
    }
    setVisible(true);
    raise();

    QMessageBox question(QMessageBox::Question, tr("Really quit? "),
                         tr("The server is currently running. Are you sure you want to exit?"),
                         QMessageBox::NoButton, this);
    QPushButton *yes = question.addButton(tr("&Yes"), QMessageBox::AcceptRole);
    QPushButton *no = question.addButton(tr("&No"), QMessageBox::RejectRole);
    question.setDefaultButton(yes);
    question.setEscapeButton(no);
    question.exec();

    if (question.clickedButton() == yes)
        event->accept();
    else
        event->ignore();
}

void ServerManager::helpMenu_whatsthis()
{
    QWhatsThis::enterWhatsThisMode();
}

void ServerManager::appMenu_close_window()
{
    close();
}

void ServerManager::appMenu_quit()
{
    /* The question first: answered "No", every other window (a message
     * box not read yet, the log) stays. */
    if (close())
        QApplication::closeAllWindows();
}

void ServerManager::appMenu_about()
{
    auto *info = new ServerInfo(this);
    info->exec();
    delete info;
}

void ServerManager::showServerLog()
{
    if (logWindow) {
        logWindow->show();
        logWindow->raise();
        logWindow->activateWindow();
        return;
    }
    const TWConfig &config = globals->config;
    logWindow = new LogWindow(QFile::decodeName(config.logFile), config.logBackups, windowTitle(), this);
    TWWidgetUtil::restoreSizeFromRegistry(logWindow, &registry, kLogWindowSection, true, true);
    connect(logWindow, &LogWindow::closing, this,
            [this] { TWWidgetUtil::saveSizeToRegistry(logWindow, &registry, kLogWindowSection); });
    logWindow->show();
    logWindow->activateWindow();
}

bool ServerManager::event(QEvent *event)
{
    /* No action has a status tip; the empty tips that menus send on every
     * hover would only wipe the server's status message. */
    if (event->type() == QEvent::StatusTip)
        return true;
    return QMainWindow::event(event);
}

void ServerManager::handleOptionsMenu(QAction *)
{
    /* A click only toggles the check mark; the option is read when needed. */
}

LogWindow *ServerManager::logWindowForTest() const { return logWindow.data(); }
