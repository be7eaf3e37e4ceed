/*
 * logwindow.cpp - the server log window.
 *
 * Following: the window reads what was appended every kPollMs while it is
 * open and keeps the view at the end as long as the operator has not
 * scrolled away from it. Scrolled up, new lines are still taken in as long
 * as nothing has to be dropped for them; once the held lines would have to
 * give up their first ones, the window stops taking them ("detached") and
 * reads the tail afresh when the operator is back at the end. Scrolling to
 * the top reads the lines before, into the rotated files.
 */
#include "logwindow.h"
#include "consoleconstants.h"

#include <QAction>
#include <QCheckBox>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <limits>

namespace {

/* Marks the window's own changes of the model and the view for their
 * duration, nested or not. */
class Adjusting {
public:
    explicit Adjusting(bool &flag) : flag(flag), was(flag) { flag = true; }
    ~Adjusting() { flag = was; }
    Adjusting(const Adjusting &) = delete;
    Adjusting &operator=(const Adjusting &) = delete;

private:
    bool &flag;
    bool was;
};

constexpr int kPollMs = 250;
constexpr int kTailLines = 1000;
constexpr int kOlderLines = 1000;
/* Lines shown around a crash found in the files. */
constexpr int kAroundLines = 500;
const QString kCrashText = QString::fromLatin1(kUnexpectedShutdownText);

const QColor kErrorText(150, 0, 0), kErrorBackground(255, 226, 226), kNoticeText(105, 105, 105);
const QColor kWarningText(120, 80, 0), kWarningBackground(255, 243, 205);
const QColor kMatchHighlight(255, 200, 0, 120);

} // namespace

/* Paints the matches of the find text over the line. */
class FindHighlight : public QStyledItemDelegate {
public:
    explicit FindHighlight(QObject *parent) : QStyledItemDelegate(parent) {}
    LogQuery query;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::paint(painter, option, index);
        if (!query.hasText() || !query.isValid())
            return;
        const QString text = index.data().toString();
        qsizetype length = 0;
        qsizetype at = query.find(text, 0, &length);
        if (at < 0)
            return;
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QWidget *widget = option.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget);
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        const QFontMetrics metrics(opt.font);
        painter->save();
        painter->setClipRect(option.rect);
        for (int n = 0; at >= 0 && n < 200; ++n) {
            const int x = textRect.left() + margin + metrics.horizontalAdvance(text.left(at));
            const int w = std::max(2, metrics.horizontalAdvance(text.mid(at, length)));
            painter->fillRect(QRect(x, option.rect.top(), w, option.rect.height()), kMatchHighlight);
            at = query.find(text, at + std::max<qsizetype>(length, 1), &length);
        }
        painter->restore();
    }
};

/* ---- LogLineModel ------------------------------------------------------- */

int LogLineModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(lines.size());
}

QVariant LogLineModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return QVariant();
    const LogLine &l = line(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return l.text;
    case Qt::ForegroundRole:
        if (l.level == LogLine::Error)
            return kErrorText;
        if (l.level == LogLine::Warning)
            return kWarningText;
        return l.kind == LogLine::Notice ? QVariant(kNoticeText) : QVariant();
    case Qt::BackgroundRole:
        if (l.level == LogLine::Error)
            return kErrorBackground;
        return l.level == LogLine::Warning ? QVariant(kWarningBackground) : QVariant();
    case Qt::FontRole:
        if (l.level == LogLine::Error)
            return errorFont;
        return l.kind == LogLine::Notice ? QVariant(noticeFont) : QVariant();
    default:
        return QVariant();
    }
}

void LogLineModel::setBaseFont(const QFont &font)
{
    errorFont = font;
    errorFont.setBold(true);
    noticeFont = font;
    noticeFont.setItalic(true);
}

bool LogLineModel::wouldOverflow(const std::vector<LogLine> &batch) const
{
    qint64 more = 0;
    for (const LogLine &l : batch)
        more += l.text.size();
    return lines.size() + batch.size() > static_cast<size_t>(kMaxLines) || chars + more > kMaxChars;
}

void LogLineModel::append(std::vector<LogLine> batch)
{
    if (batch.empty())
        return;
    const int first = rowCount();
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(batch.size()) - 1);
    for (LogLine &l : batch) {
        chars += l.text.size();
        lines.push_back(std::move(l));
    }
    endInsertRows();
    int drop = 0;
    for (qint64 c = chars, n = rowCount(); n > kMaxLines || c > kMaxChars; --n)
        c -= lines[static_cast<size_t>(drop++)].text.size();
    if (drop == 0)
        return;
    beginRemoveRows(QModelIndex(), 0, drop - 1);
    for (int i = 0; i < drop; ++i) {
        chars -= lines.front().text.size();
        lines.pop_front();
    }
    endRemoveRows();
}

bool LogLineModel::prepend(std::vector<LogLine> batch)
{
    if (batch.empty())
        return false;
    beginInsertRows(QModelIndex(), 0, static_cast<int>(batch.size()) - 1);
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        chars += it->text.size();
        lines.push_front(std::move(*it));
    }
    endInsertRows();
    int keep = rowCount();
    for (qint64 c = chars; keep > kMaxLines || c > kMaxChars;)
        c -= lines[static_cast<size_t>(--keep)].text.size();
    if (keep == rowCount())
        return false;
    beginRemoveRows(QModelIndex(), keep, rowCount() - 1);
    while (rowCount() > keep) {
        chars -= lines.back().text.size();
        lines.pop_back();
    }
    endRemoveRows();
    return true;
}

void LogLineModel::clear()
{
    beginResetModel();
    lines.clear();
    chars = 0;
    endResetModel();
}

/* ---- LogFilterModel ----------------------------------------------------- */

void LogFilterModel::setQuery(const LogQuery &newQuery)
{
    query = newQuery;
    invalidateFilter();
}

bool LogFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex &) const
{
    return acceptsLine(static_cast<const LogLineModel *>(sourceModel())->line(sourceRow));
}

/* ---- LogWindow ---------------------------------------------------------- */

LogWindow::LogWindow(const QString &logPath, int backups, const QString &productName, QWidget *parent)
    : QWidget(parent, Qt::Window), tail(logPath, backups), files(logPath, backups), filterSearch(logPath, backups),
      findSearch(logPath, backups)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("%1 - Server Log").arg(productName));
    resize(900, 520);

    filterEdit = new QLineEdit(this);
    filterEdit->setObjectName(QStringLiteral("filter_edit"));
    filterEdit->setPlaceholderText(tr("Filter"));
    filterEdit->setClearButtonEnabled(true);
    sourceCombo = new QComboBox(this);
    sourceCombo->setObjectName(QStringLiteral("source_combo"));
    sourceCombo->addItem(tr("All lines"));
    sourceCombo->addItem(tr("Server output only"));
    sourceCombo->addItem(tr("Console and library only"));
    levelCombo = new QComboBox(this);
    levelCombo->setObjectName(QStringLiteral("level_combo"));
    levelCombo->addItem(tr("All levels"));
    levelCombo->addItem(tr("Warnings and errors"));
    levelCombo->addItem(tr("Errors only"));
    lastCrashButton = new QPushButton(tr("Last crash"), this);
    lastCrashButton->setObjectName(QStringLiteral("last_crash_button"));
    previousCrashButton = new QPushButton(tr("Previous crash"), this);
    previousCrashButton->setObjectName(QStringLiteral("previous_crash_button"));
    nextCrashButton = new QPushButton(tr("Next crash"), this);
    nextCrashButton->setObjectName(QStringLiteral("next_crash_button"));
    previousCrashButton->setEnabled(false);
    nextCrashButton->setEnabled(false);

    lines = new LogLineModel(this);
    filter = new LogFilterModel(this);
    filter->setSourceModel(lines);

    view = new QTableView(this);
    view->setObjectName(QStringLiteral("log_view"));
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    view->setFont(fixed);
    lines->setBaseFont(fixed);
    view->setModel(filter);
    view->horizontalHeader()->hide();
    view->verticalHeader()->hide();
    /* One fixed row height: the view never measures the rows one by one. */
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 2);
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->setShowGrid(false);
    view->setWordWrap(false);
    view->setTextElideMode(Qt::ElideNone);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setContextMenuPolicy(Qt::ActionsContextMenu);
    /* Tab moves on to the next control, as everywhere else. */
    view->setTabKeyNavigation(false);
    /* By pixel: by item, the view at its end shows the last row whole and
     * the top one cut, and a line coming in then moved every row under
     * the mouse by that part of a row. */
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);

    auto *copy = new QAction(tr("&Copy"), view);
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(copy, &QAction::triggered, this, &LogWindow::copySelection);
    view->addAction(copy);

    stateLabel = new QLabel(this);
    stateLabel->setObjectName(QStringLiteral("state_label"));
    searchLabel = new QLabel(this);
    searchLabel->setObjectName(QStringLiteral("search_label"));

    findEdit = new QLineEdit(this);
    findEdit->setObjectName(QStringLiteral("find_edit"));
    findEdit->setPlaceholderText(tr("Find (Ctrl+F)"));
    findEdit->setClearButtonEnabled(true);
    findCase = new QCheckBox(tr("Match case"), this);
    findCase->setObjectName(QStringLiteral("find_case"));
    findRegex = new QCheckBox(tr("Regular expression"), this);
    findRegex->setObjectName(QStringLiteral("find_regex"));
    findPreviousButton = new QPushButton(tr("Previous"), this);
    findPreviousButton->setObjectName(QStringLiteral("find_previous_button"));
    findNextButton = new QPushButton(tr("Next"), this);
    findNextButton->setObjectName(QStringLiteral("find_next_button"));
    timeEdit = new QLineEdit(this);
    timeEdit->setObjectName(QStringLiteral("time_edit"));
    timeEdit->setPlaceholderText(tr("YYYY-MM-DD HH:MM:SS or HH:MM"));
    timeEdit->setAccessibleName(tr("Time to go to"));
    timeEdit->setMinimumWidth(timeEdit->fontMetrics().horizontalAdvance(QStringLiteral("2024-05-01 00:00:00.000")) + 16);
    goToTimeButton = new QPushButton(tr("Go to time"), this);
    goToTimeButton->setObjectName(QStringLiteral("go_to_time_button"));
    followButton = new QPushButton(tr("Follow"), this);
    followButton->setObjectName(QStringLiteral("follow_button"));
    followButton->setCheckable(true);
    followButton->setChecked(true);
    followButton->setToolTip(tr("Keep the newest line in view (End)"));
    saveButton = new QPushButton(tr("Save..."), this);
    saveButton->setObjectName(QStringLiteral("save_button"));
    saveButton->setToolTip(tr("Save the selected lines, or all lines shown (Ctrl+S)"));
    auto *highlight = new FindHighlight(view);
    view->setItemDelegate(highlight);

    filterEdit->setAccessibleName(tr("Filter"));
    for (QToolButton *clear : filterEdit->findChildren<QToolButton *>())
        clear->setAccessibleName(tr("Clear filter"));
    sourceCombo->setAccessibleName(tr("Sources shown"));
    levelCombo->setAccessibleName(tr("Levels shown"));
    lastCrashButton->setAccessibleName(tr("Last crash"));
    view->setAccessibleName(tr("Log lines"));
    stateLabel->setAccessibleName(tr("Log state"));
    searchLabel->setAccessibleName(tr("Search progress"));
    findEdit->setAccessibleName(tr("Find"));
    for (QToolButton *clear : findEdit->findChildren<QToolButton *>())
        clear->setAccessibleName(tr("Clear find"));
    findPreviousButton->setAccessibleName(tr("Find previous"));
    findNextButton->setAccessibleName(tr("Find next"));
    previousCrashButton->setAccessibleName(tr("Previous crash"));
    followButton->setAccessibleName(tr("Follow the end of the log"));
    saveButton->setAccessibleName(tr("Save lines"));
    nextCrashButton->setAccessibleName(tr("Next crash"));

    for (const QKeySequence &key : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)})
        connect(new QShortcut(key, this), &QShortcut::activated, this, &QWidget::close);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this), &QShortcut::activated, this,
            &LogWindow::quitFromHere);
    connect(new QShortcut(QKeySequence::Find, this), &QShortcut::activated, this, [this] {
        findEdit->setFocus(Qt::ShortcutFocusReason);
        findEdit->selectAll();
    });
    connect(new QShortcut(QKeySequence(Qt::Key_F3), this), &QShortcut::activated, this, &LogWindow::findNext);
    connect(new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3), this), &QShortcut::activated, this,
            &LogWindow::findPrevious);

    auto *top = new QHBoxLayout;
    top->addWidget(filterEdit, 1);
    top->addWidget(sourceCombo);
    top->addWidget(levelCombo);
    top->addWidget(lastCrashButton);
    top->addWidget(previousCrashButton);
    top->addWidget(nextCrashButton);
    auto *findRow = new QHBoxLayout;
    findRow->addWidget(findEdit, 1);
    findRow->addWidget(findCase);
    findRow->addWidget(findRegex);
    findRow->addWidget(findPreviousButton);
    findRow->addWidget(findNextButton);
    findRow->addSpacing(12);
    findRow->addWidget(timeEdit);
    findRow->addWidget(goToTimeButton);
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(followButton);
    bottom->addWidget(stateLabel, 1);
    bottom->addWidget(searchLabel);
    bottom->addWidget(saveButton);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(findRow);
    layout->addWidget(view, 1);
    layout->addLayout(bottom);

    connect(filterEdit, &QLineEdit::textChanged, this, &LogWindow::filtersChanged);
    connect(sourceCombo, &QComboBox::currentIndexChanged, this, &LogWindow::filtersChanged);
    connect(levelCombo, &QComboBox::currentIndexChanged, this, &LogWindow::filtersChanged);
    auto findChanged = [this, highlight] {
        highlight->query = findQuery();
        findEdit->setStyleSheet(highlight->query.isValid() ? QString() : QStringLiteral("color: rgb(170, 0, 0)"));
        if (!highlight->query.isValid())
            searchLabel->setText(tr("Not a regular expression: %1").arg(highlight->query.errorText()));
        view->viewport()->update();
    };
    connect(findEdit, &QLineEdit::textChanged, this, findChanged);
    connect(findCase, &QCheckBox::toggled, this, findChanged);
    connect(findRegex, &QCheckBox::toggled, this, findChanged);
    connect(findEdit, &QLineEdit::returnPressed, this, &LogWindow::findNext);
    connect(findNextButton, &QPushButton::clicked, this, &LogWindow::findNext);
    connect(findPreviousButton, &QPushButton::clicked, this, &LogWindow::findPrevious);
    connect(followButton, &QPushButton::clicked, this, &LogWindow::setFollowing);
    connect(goToTimeButton, &QPushButton::clicked, this, [this] { goToTime(timeEdit->text()); });
    connect(timeEdit, &QLineEdit::returnPressed, this, [this] { goToTime(timeEdit->text()); });
    connect(saveButton, &QPushButton::clicked, this, &LogWindow::saveWithDialog);
    connect(new QShortcut(QKeySequence::Save, this), &QShortcut::activated, this, &LogWindow::saveWithDialog);
    auto *end = new QShortcut(QKeySequence(Qt::Key_End), view);
    end->setContext(Qt::WidgetShortcut);
    connect(end, &QShortcut::activated, this, [this] { setFollowing(true); });
    /* A click or a key that moves the current row: the operator reads
     * there, and new lines must not move it. */
    view->viewport()->installEventFilter(this);
    view->installEventFilter(this);
    connect(lastCrashButton, &QPushButton::clicked, this, &LogWindow::showLastCrash);
    connect(previousCrashButton, &QPushButton::clicked, this, &LogWindow::showPreviousCrash);
    connect(nextCrashButton, &QPushButton::clicked, this, &LogWindow::showNextCrash);
    connect(view->verticalScrollBar(), &QScrollBar::valueChanged, this, &LogWindow::scrolled);
    connect(view->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { scrollToEndIfFollowing(); });

    reloadTail();

    auto *pollTimer = new QTimer(this);
    pollTimer->setTimerType(Qt::PreciseTimer);
    pollTimer->setInterval(kPollMs);
    connect(pollTimer, &QTimer::timeout, this, &LogWindow::readNewLines);
    pollTimer->start();
}

LogWindow::~LogWindow()
{
    /* No search hands anything to a window going away. */
    filterSearch.cancel();
    findSearch.cancel();
}

/* Ctrl+Q as in the main window: its Quit, which asks first while the
 * server runs. */
void LogWindow::quitFromHere()
{
    const QKeySequence quit(Qt::CTRL | Qt::Key_Q);
    if (QWidget *owner = parentWidget()) {
        for (QAction *action : owner->findChildren<QAction *>()) {
            if (action->shortcut() == quit && action->isEnabled()) {
                action->trigger();
                return;
            }
        }
    }
    close();
}

void LogWindow::closeEvent(QCloseEvent *event)
{
    emit closing();
    event->accept();
}

void LogWindow::reloadTail()
{
    if (searched) {
        startFilterSearch();
        return;
    }
    Adjusting adjust(adjusting);
    lines->clear();
    columnWidth = 0;
    measuredLatin1Chars = 0;
    std::vector<LogLine> batch = tail.openAtEnd(kTailLines);
    widenColumn(batch);
    lines->append(std::move(batch));
    /* A short current file: fill up from the rotated ones. */
    while (lines->rowCount() < kTailLines && !tail.atOldest()) {
        std::vector<LogLine> older = tail.readOlder(kTailLines - lines->rowCount());
        if (older.empty())
            break;
        widenColumn(older);
        lines->prepend(std::move(older));
    }
    detached = false;
    following = true;
    scrollToEndIfFollowing();
    updateState();
}

void LogWindow::readNewLines()
{
    std::vector<LogLine> batch = tail.readNew();
    if (batch.empty() || detached)
        return;
    if (!following && lines->wouldOverflow(batch)) {
        /* Taking them would drop the lines the operator is reading. */
        detached = true;
        updateState();
        return;
    }
    widenColumn(batch);
    {
        Adjusting adjust(adjusting);
        lines->append(std::move(batch));
    }
    scrollToEndIfFollowing();
}

void LogWindow::loadOlder()
{
    if (tail.atOldest())
        return;
    addOlder(tail.readOlder(kOlderLines));
}

/* Adds older lines above and keeps the lines on screen where they are. */
void LogWindow::addOlder(std::vector<LogLine> batch)
{
    if (batch.empty())
        return;
    const int added = static_cast<int>(batch.size());
    const QModelIndex top = filter->mapToSource(view->indexAt(QPoint(0, 0)));
    widenColumn(batch);
    Adjusting adjust(adjusting);
    if (lines->prepend(std::move(batch)))
        detached = true;
    if (top.isValid() || filter->rowCount() > 0) {
        view->doItemsLayout();   /* the scroll range must know the new rows */
        const int row = top.isValid() ? top.row() + added : added;
        view->scrollTo(filter->mapFromSource(lines->index(std::min(row, lines->rowCount() - 1), 0)),
                       QAbstractItemView::PositionAtTop);
    }
    updateState();
}

/* The operator's scrolling. Reading lines changes the model, which must
 * never happen inside the view's handling of a change of it (a row
 * removed under the current index moves the current index and scrolls):
 * the reading is done from the event loop. */
void LogWindow::scrolled(int value)
{
    if (adjusting)
        return;
    QScrollBar *bar = view->verticalScrollBar();
    following = value >= bar->maximum();
    updateState();
    if (!catchUpPending &&
        ((following && detached) || (value == bar->minimum() && bar->maximum() > 0 && !searched))) {
        catchUpPending = true;
        QMetaObject::invokeMethod(this, &LogWindow::catchUp, Qt::QueuedConnection);
    }
}

void LogWindow::catchUp()
{
    catchUpPending = false;
    QScrollBar *bar = view->verticalScrollBar();
    if (following && detached)
        reloadTail();
    else if (bar->value() == bar->minimum() && bar->maximum() > 0 && !searched)
        loadOlder();
}

void LogWindow::scrollToEndIfFollowing()
{
    if (!following)
        return;
    Adjusting adjust(adjusting);
    view->scrollToBottom();
}

void LogWindow::widenColumn(const std::vector<LogLine> &batch)
{
    /* Shaping a line to measure it costs far more than reading it: during
     * a flood only a line that may be wider than every one before is
     * measured. */
    const QFontMetrics metrics(view->font());
    int widest = columnWidth;
    for (const LogLine &l : batch) {
        const bool latin1 = std::all_of(l.text.begin(), l.text.end(), [](QChar c) { return c.unicode() < 0x100; });
        if (latin1 && l.text.size() <= measuredLatin1Chars)
            continue;
        widest = std::max(widest, metrics.horizontalAdvance(l.text) + 16);
        if (latin1)
            measuredLatin1Chars = l.text.size();
    }
    if (widest != columnWidth || view->columnWidth(0) != widest) {
        columnWidth = widest;
        view->setColumnWidth(0, widest);
    }
}

/* Bisects the files on their heads: a few reads a file, never a whole one. */
void LogWindow::goToTime(const QString &text)
{
    const QByteArray stamp = logStampFor(text, files.lastStamp());
    if (stamp.isEmpty()) {
        searchLabel->setText(tr("Not a time: \"%1\" (YYYY-MM-DD HH:MM:SS or HH:MM)").arg(text));
        return;
    }
    const LogHit hit = files.findTime(stamp);
    if (!hit.at.valid()) {
        searchLabel->setText(tr("No line at or after %1 in the log").arg(QString::fromLatin1(stamp)));
        return;
    }
    showAround(hit);
    searchLabel->setText(tr("First line at or after %1").arg(QString::fromLatin1(stamp)));
}

void LogWindow::setFollowing(bool on)
{
    following = on;
    if (on && detached) {
        reloadTail();
        return;
    }
    scrollToEndIfFollowing();
    updateState();
}

bool LogWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (following && watched == view->viewport() && event->type() == QEvent::MouseButtonPress)
        setFollowing(false);
    if (following && watched == view && event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent *>(event)->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        case Qt::Key_Home:
            setFollowing(false);
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void LogWindow::updateState()
{
    followButton->setChecked(following);
    if (following)
        stateLabel->setText(tr("Following the end of the log"));
    else if (detached)
        stateLabel->setText(tr("Not following; newer lines are read again at the end"));
    else
        stateLabel->setText(tr("Not following; scroll to the end to follow again"));
}

namespace {
bool isCrash(const LogLine &line) { return line.crash; }
} // namespace

/* Crashes are looked for in the files, not among the lines held: the
 * whole log, newest first. */
void LogWindow::showLastCrash()
{
    showCrash(files.findBackward(kCrashText.toLatin1(), LogPosition(), isCrash), tr("No \"%1\" line in the log").arg(kCrashText));
}

void LogWindow::showPreviousCrash()
{
    if (crashAt.valid())
        showCrash(files.findBackward(kCrashText.toLatin1(), currentCrash(), isCrash), tr("No earlier crash in the log"));
}

void LogWindow::showNextCrash()
{
    if (crashAt.valid())
        showCrash(files.findForward(kCrashText.toLatin1(), currentCrash(), isCrash), tr("No later crash in the log"));
}

/* The crash shown, in today's file numbering: rotations since moved it on. */
LogPosition LogWindow::currentCrash() const
{
    LogPosition at = crashAt;
    at.file += tail.rotationsSeen() - crashRotations;
    return at;
}

void LogWindow::showCrash(const LogHit &hit, const QString &none)
{
    if (!hit.at.valid()) {
        stateLabel->setText(none);
        return;
    }
    crashAt = hit.at;
    crashRotations = tail.rotationsSeen();
    previousCrashButton->setEnabled(true);
    nextCrashButton->setEnabled(true);
    showAround(hit);
}

/* The lines of the file around a line found in it, that line selected in
 * the middle; the filters are cleared when they would hide it. */
void LogWindow::showAround(const LogHit &hit)
{
    Adjusting adjust(adjusting);
    ++searchGeneration;
    filterSearch.cancel();
    searched = false;
    searchLabel->clear();
    size_t at = 0;
    std::vector<LogLine> around = tail.readAround(hit.at.file, hit.at.offset, kAroundLines, kAroundLines, &at);
    lines->clear();
    columnWidth = 0;
    measuredLatin1Chars = 0;
    widenColumn(around);
    lines->append(std::move(around));
    detached = true;   /* the lines after these are read again at the end */
    following = false;
    if (at >= static_cast<size_t>(lines->rowCount()))
        return;
    const int row = static_cast<int>(at);
    if (!filter->acceptsLine(lines->line(row))) {
        jumping = true;
        filterEdit->clear();
        sourceCombo->setCurrentIndex(LogFilterModel::AllLines);
        levelCombo->setCurrentIndex(LogFilterModel::AllLevels);
        jumping = false;
    }
    selectRow(row);
}

void LogWindow::selectRow(int sourceRow)
{
    Adjusting adjust(adjusting);
    const QModelIndex shown = filter->mapFromSource(lines->index(sourceRow, 0));
    view->doItemsLayout();
    /* Through the selection model: the view's own call would toggle the
     * row while a Ctrl key is held. */
    view->selectionModel()->setCurrentIndex(shown, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    view->scrollTo(shown, QAbstractItemView::PositionAtCenter);
    following = false;
    updateState();
}

/* ---- filters over the whole log ----------------------------------------- */

void LogWindow::filtersChanged()
{
    const LogQuery query(filterEdit->text(), false, false, sourceCombo->currentIndex(), levelCombo->currentIndex());
    filter->setQuery(query);
    if (jumping)
        return;
    if (query.isEmpty()) {
        ++searchGeneration;
        filterSearch.cancel();
        searchLabel->clear();
        if (searched) {
            searched = false;
            reloadTail();
        }
        scrollToEndIfFollowing();
        return;
    }
    searched = true;
    startFilterSearch();
}

/* The held lines become the matches: the new ones as they come, the
 * older ones from the files, newest first, as the search finds them. */
void LogWindow::startFilterSearch()
{
    const quint64 generation = ++searchGeneration;
    filterSearch.cancel();
    {
        Adjusting adjust(adjusting);
        lines->clear();
        columnWidth = 0;
        measuredLatin1Chars = 0;
    }
    detached = false;
    following = true;
    updateState();
    searchLabel->setText(tr("Searching ..."));
    const LogPosition before{0, tail.newLineStart()};
    filterSearch.start(filter->currentQuery(), before, LogLineModel::kMaxLines,
                       [this, generation](std::vector<LogHit> hits, const LogSearchProgress &progress) {
                           QMetaObject::invokeMethod(
                               this,
                               [this, generation, hits = std::move(hits), progress]() mutable {
                                   takeSearchBatch(generation, std::move(hits), progress);
                               },
                               Qt::QueuedConnection);
                       });
}

void LogWindow::takeSearchBatch(quint64 generation, std::vector<LogHit> hits, LogSearchProgress progress)
{
    if (generation != searchGeneration)
        return;
    std::vector<LogLine> batch;
    batch.reserve(hits.size());
    for (auto it = hits.rbegin(); it != hits.rend(); ++it)
        batch.push_back(std::move(it->line));
    bool full = false;
    while (!batch.empty() && lines->wouldOverflow(batch)) {
        /* As many of the newest as fit; the oldest are left to a narrower filter. */
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(std::max<size_t>(1, batch.size() / 8)));
        full = true;
    }
    if (full) {
        ++searchGeneration;   /* what the search still sends is not taken */
        progress.capped = true;
    }
    const qint64 held = lines->rowCount() + static_cast<qint64>(batch.size());
    addOlder(std::move(batch));
    scrollToEndIfFollowing();
    if (progress.capped)
        searchLabel->setText(tr("The newest %1 matches; narrow the filter for older ones").arg(held));
    else if (progress.done)
        searchLabel->setText(progress.matches == 1 ? tr("1 match in the whole log")
                                                   : tr("%1 matches in the whole log").arg(progress.matches));
    else
        searchLabel->setText(
            tr("Searching %1 ... %2 matches").arg(QFileInfo(progress.file).fileName()).arg(progress.matches));
    if (!progress.refused.isEmpty())
        searchLabel->setText(searchLabel->text() + QStringLiteral("; ") + tr("Refused: %1").arg(progress.refused.join(QStringLiteral("; "))));
}

/* ---- find --------------------------------------------------------------- */

LogQuery LogWindow::findQuery() const
{
    return LogQuery(findEdit->text(), findRegex->isChecked(), findCase->isChecked());
}

/* The next match among the lines shown, from the current row on. */
bool LogWindow::findInHeld(bool forward)
{
    const LogQuery query = findQuery();
    const int rows = filter->rowCount();
    const QModelIndex current = view->selectionModel()->currentIndex();
    int row = current.isValid() ? current.row() + (forward ? 1 : -1) : (forward ? 0 : rows - 1);
    qsizetype length = 0;
    for (; row >= 0 && row < rows; row += forward ? 1 : -1) {
        const QModelIndex source = filter->mapToSource(filter->index(row, 0));
        const LogLine &line = lines->line(source.row());
        if (line.kind != LogLine::Notice && query.find(line.text, 0, &length) >= 0) {
            selectRow(source.row());
            return true;
        }
    }
    return false;
}

void LogWindow::findNext()
{
    const LogQuery query = findQuery();
    if (!query.hasText() || !query.isValid())
        return;
    if (findInHeld(true))
        searchLabel->clear();
    else
        searchLabel->setText(tr("No later match for \"%1\"").arg(query.text));
}

/* Among the lines shown, then back through the files from the oldest
 * line held, off this thread. */
void LogWindow::findPrevious()
{
    const LogQuery query = findQuery();
    if (!query.hasText() || !query.isValid())
        return;
    if (findInHeld(false)) {
        searchLabel->clear();
        return;
    }
    if (searched || tail.atOldest()) {
        searchLabel->setText(tr("No earlier match for \"%1\" in the log").arg(query.text));
        return;
    }
    const LogPosition before{tail.olderFileIndex(),
                             tail.olderOffset() < 0 ? std::numeric_limits<qint64>::max() : tail.olderOffset()};
    const quint64 generation = ++findGeneration;
    searchLabel->setText(tr("Finding \"%1\" in older lines ...").arg(query.text));
    findSearch.start(query, before, 1, [this, generation](std::vector<LogHit> hits, const LogSearchProgress &progress) {
        if (hits.empty() && !progress.done)
            return;   /* a new file begun: nothing to say yet */
        const bool found = !hits.empty();
        LogHit hit = found ? std::move(hits.front()) : LogHit();
        QMetaObject::invokeMethod(
            this,
            [this, generation, hit = std::move(hit), found]() mutable { takeFindHit(generation, std::move(hit), found); },
            Qt::QueuedConnection);
    });
}

void LogWindow::takeFindHit(quint64 generation, LogHit hit, bool found)
{
    if (generation != findGeneration)
        return;
    if (!found) {
        searchLabel->setText(tr("No earlier match for \"%1\" in the log").arg(findQuery().text));
        return;
    }
    searchLabel->clear();
    showAround(hit);
}

void LogWindow::copySelection()
{
    QModelIndexList rows = view->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    QStringList texts;
    for (const QModelIndex &index : rows)
        texts << index.data().toString();
    if (!texts.isEmpty())
        QApplication::clipboard()->setText(texts.join(QLatin1Char('\n')));
}

/* The selection if there is one, else every line shown, in order. */
bool LogWindow::saveLines(const QString &path, QString *error)
{
    QModelIndexList rows = view->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    QStringList texts;
    if (rows.isEmpty())
        texts = shownTexts();
    for (const QModelIndex &index : rows)
        texts << index.data().toString();
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        *error = out.errorString();
        return false;
    }
    /* The log is the team's; a copy is its maker's alone until shared. */
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    for (const QString &t : texts)
        out.write(t.toUtf8() + '\n');
    if (!out.commit()) {
        *error = out.errorString();
        return false;
    }
    lastSavedLines = texts.size();
    return true;
}

void LogWindow::saveWithDialog()
{
    const QString path = QFileDialog::getSaveFileName(this, tr("Save log lines"),
                                                      QDir::home().filePath(QStringLiteral("server-log.txt")));
    if (path.isEmpty())
        return;
    QString error;
    if (saveLines(path, &error))
        searchLabel->setText(tr("Saved %1 lines to %2").arg(lastSavedLines).arg(path));
    else
        searchLabel->setText(tr("Cannot save to %1: %2").arg(path, error));
}

QStringList LogWindow::shownTexts() const
{
    QStringList texts;
    for (int row = 0; row < filter->rowCount(); ++row)
        texts << filter->index(row, 0).data().toString();
    return texts;
}
