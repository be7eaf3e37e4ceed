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
#include "twapp.h"

#include <QAction>
#include <QCheckBox>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTextLayout>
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

/* A control with the name the tests and the benchmarks reach it by. */
template <typename T>
T *named(T *widget, const char *name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

/* The window's own settings, apart from the console's: its view options
 * outlive runs that never open it. */
const char kSettingsSection[] = "ServerLog";
const char kWrapKey[] = "WrapLines";
std::string settingsName(const QString &logPath)
{
    std::string dir = QFileInfo(logPath).absolutePath().toStdString(), base = "kxserver_logwindow";
    return TWRegistry::getregname(dir, base);
}

} // namespace

/* Paints the matches of the find text over the line, laid out as the
 * style lays out the text: one line, or wrapped at words. */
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
        const bool wrap = opt.features & QStyleOptionViewItem::WrapText;
        QTextOption textOption;
        textOption.setWrapMode(wrap ? QTextOption::WordWrap : QTextOption::ManualWrap);
        QTextLayout layout(text, opt.font);
        layout.setTextOption(textOption);
        layout.beginLayout();
        qreal height = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(wrap ? textRect.width() - 2 * margin : 1e9);
            line.setPosition(QPointF(0, height));
            height += line.height();
        }
        layout.endLayout();
        const QPointF origin(textRect.left() + margin, textRect.top() + (textRect.height() - height) / 2);
        painter->save();
        painter->setClipRect(option.rect);
        for (int n = 0; at >= 0 && n < 200; ++n) {
            for (int i = 0; i < layout.lineCount(); ++i) {
                const QTextLine line = layout.lineAt(i);
                const qsizetype from = std::max<qsizetype>(at, line.textStart());
                const qsizetype to = std::min<qsizetype>(at + length, line.textStart() + line.textLength());
                if (from >= to)
                    continue;
                const qreal x = line.cursorToX(int(from)), w = std::max<qreal>(2, line.cursorToX(int(to)) - x);
                painter->fillRect(QRectF(origin + QPointF(x, line.y()), QSizeF(w, line.height())), kMatchHighlight);
            }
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
    return look.data(line(index.row()), role);
}

QVariant LogLineLook::data(const LogLine &l, int role) const
{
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

void LogLineLook::setBaseFont(const QFont &font)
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

/* ---- LogMatchModel ------------------------------------------------------ */

int LogMatchModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(all.size() + qint64(fresh.size()));
}

QVariant LogMatchModel::data(const QModelIndex &at, int role) const
{
    if (!at.isValid() || at.row() >= rowCount())
        return QVariant();
    return look.data(hit(at.row()).line, role);
}

LogHit LogMatchModel::hit(int row) const
{
    const qint64 found = all.size();
    if (row < found)
        return all.at(found - 1 - row);
    LogHit h;
    h.line = fresh[static_cast<size_t>(row - found)];
    return h;
}

void LogMatchModel::reset(const LogQuery &query)
{
    beginResetModel();
    all.reset(query);
    fresh.clear();
    endResetModel();
}

void LogMatchModel::addFound(std::vector<LogHit> newestFirst, const std::vector<LogSearchMark> &marks)
{
    const int added = static_cast<int>(newestFirst.size());
    if (added == 0) {
        all.add({}, marks);
        return;
    }
    beginInsertRows(QModelIndex(), 0, added - 1);
    all.add(std::move(newestFirst), marks);
    endInsertRows();
}

bool LogMatchModel::addNew(std::vector<LogLine> batch)
{
    if (batch.empty())
        return true;
    if (fresh.size() + batch.size() > size_t(LogLineModel::kMaxLines))
        return false;
    const int first = rowCount();
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(batch.size()) - 1);
    for (LogLine &l : batch)
        fresh.push_back(std::move(l));
    endInsertRows();
    return true;
}

int LogMatchModel::rowOfFound(LogPosition at) const
{
    const qint64 n = all.indexOf(at);
    return n < 0 ? -1 : static_cast<int>(all.size() - 1 - n);
}

int LogMatchModel::rowOfNew(int serial, qint64 offset) const
{
    for (size_t i = 0; i < fresh.size(); ++i)
        if (fresh[i].serial == serial && fresh[i].offset == offset)
            return static_cast<int>(all.size() + qint64(i));
    return -1;
}

/* ---- LogWindow ---------------------------------------------------------- */

LogWindow::LogWindow(const QString &logPath, int backups, const QString &productName, QWidget *parent)
    : QWidget(parent, Qt::Window), tail(logPath, backups), files(logPath, backups), filterSearch(logPath, backups),
      findSearch(logPath, backups), crashSearch(logPath, backups)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("%1 - Server Log").arg(productName));
    resize(900, 520);

    filterEdit = named(new QLineEdit(this), "filter_edit");
    filterEdit->setPlaceholderText(tr("Filter"));
    filterEdit->setClearButtonEnabled(true);
    sourceCombo = named(new QComboBox(this), "source_combo");
    sourceCombo->addItems({tr("All lines"), tr("Server output only"), tr("Console and library only")});
    levelCombo = named(new QComboBox(this), "level_combo");
    levelCombo->addItems({tr("All levels"), tr("Warnings and errors"), tr("Errors only")});
    lastCrashButton = named(new QPushButton(tr("Last crash"), this), "last_crash_button");
    previousCrashButton = named(new QPushButton(tr("Previous crash"), this), "previous_crash_button");
    nextCrashButton = named(new QPushButton(tr("Next crash"), this), "next_crash_button");
    previousCrashButton->setEnabled(false);
    nextCrashButton->setEnabled(false);

    lines = new LogLineModel(this);
    filter = new LogFilterModel(this);
    filter->setSourceModel(lines);
    matches = new LogMatchModel(logPath, backups, this);

    view = named(new QTableView(this), "log_view");
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    view->setFont(fixed);
    lines->setBaseFont(fixed);
    matches->setBaseFont(fixed);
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

    stateLabel = named(new QLabel(this), "state_label");
    searchLabel = named(new QLabel(this), "search_label");
    /* They repeat what the operator typed and the files' names: never
     * taken for markup. */
    stateLabel->setTextFormat(Qt::PlainText);
    searchLabel->setTextFormat(Qt::PlainText);

    findEdit = named(new QLineEdit(this), "find_edit");
    findEdit->setPlaceholderText(tr("Find (Ctrl+F)"));
    findEdit->setClearButtonEnabled(true);
    findCase = named(new QCheckBox(tr("Match case"), this), "find_case");
    findRegex = named(new QCheckBox(tr("Regular expression"), this), "find_regex");
    findPreviousButton = named(new QPushButton(tr("Previous"), this), "find_previous_button");
    findNextButton = named(new QPushButton(tr("Next"), this), "find_next_button");
    timeEdit = named(new QLineEdit(this), "time_edit");
    timeEdit->setPlaceholderText(tr("YYYY-MM-DD HH:MM:SS or HH:MM"));
    timeEdit->setAccessibleName(tr("Time to go to"));
    timeEdit->setMinimumWidth(timeEdit->fontMetrics().horizontalAdvance(QStringLiteral("2024-05-01 00:00:00.000")) + 16);
    goToTimeButton = named(new QPushButton(tr("Go to time"), this), "go_to_time_button");
    followButton = named(new QPushButton(tr("Follow"), this), "follow_button");
    followButton->setCheckable(true);
    followButton->setChecked(true);
    followButton->setToolTip(tr("Keep the newest line in view (End)"));
    saveButton = named(new QPushButton(tr("Save..."), this), "save_button");
    saveButton->setToolTip(tr("Save the selected lines, or all lines shown (Ctrl+S)"));
    wrapCheck = named(new QCheckBox(tr("Wrap long lines"), this), "wrap_check");
    auto *highlight = new FindHighlight(view);
    view->setItemDelegate(highlight);

    const std::pair<QWidget *, QString> names[] = {
        {filterEdit, tr("Filter")},
        {sourceCombo, tr("Sources shown")},
        {levelCombo, tr("Levels shown")},
        {lastCrashButton, tr("Last crash")},
        {previousCrashButton, tr("Previous crash")},
        {nextCrashButton, tr("Next crash")},
        {view, tr("Log lines")},
        {stateLabel, tr("Log state")},
        {searchLabel, tr("Search progress")},
        {findEdit, tr("Find")},
        {findPreviousButton, tr("Find previous")},
        {findNextButton, tr("Find next")},
        {followButton, tr("Follow the end of the log")},
        {saveButton, tr("Save lines")},
        {wrapCheck, tr("Wrap long lines")},
    };
    for (const auto &[widget, name] : names)
        widget->setAccessibleName(name);
    for (const auto &[edit, name] : {std::pair{filterEdit, tr("Clear filter")}, std::pair{findEdit, tr("Clear find")}})
        for (QToolButton *clear : edit->findChildren<QToolButton *>())
            clear->setAccessibleName(name);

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
    bottom->addWidget(wrapCheck);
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
    connect(view->verticalScrollBar(), &QScrollBar::valueChanged, this, &LogWindow::resizeVisibleRows);
    for (QAbstractItemModel *model : {static_cast<QAbstractItemModel *>(filter), static_cast<QAbstractItemModel *>(matches)})
        connect(model, &QAbstractItemModel::rowsInserted, this, &LogWindow::resizeVisibleRows);

    {
        TWRegistry registry;
        std::string name = settingsName(logPath), section = kSettingsSection, key = kWrapKey;
        registry.open(name);
        wrapCheck->setChecked(registry.getbool(section, key, false));
        setWrapLines(wrapCheck->isChecked());
    }
    connect(wrapCheck, &QCheckBox::toggled, this, [this, logPath](bool on) {
        setWrapLines(on);
        TWRegistry registry;
        std::string name = settingsName(logPath), section = kSettingsSection, key = kWrapKey;
        registry.open(name);
        registry.putbool(section, key, on);
        registry.save(name);
    });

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
    crashSearch.cancel();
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

bool LogWindow::showingMatches() const { return view->model() == matches; }

/* The held lines (through the filter) or the matches of a search of the
 * whole log. */
void LogWindow::useModel(QAbstractItemModel *model)
{
    if (view->model() == model)
        return;
    Adjusting adjust(adjusting);
    QItemSelectionModel *old = view->selectionModel();
    view->setModel(model);
    delete old;
    columnWidth = 0;
    measuredLatin1Chars = 0;
    setWrapLines(wrapsLines());
}

void LogWindow::reloadTail()
{
    if (searched) {
        startFilterSearch();
        return;
    }
    useModel(filter);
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
    if (showingMatches()) {
        matches->setRotations(tail.rotationsSeen() - searchRotations);
        batch.erase(std::remove_if(batch.begin(), batch.end(), [this](const LogLine &l) { return !filter->acceptsLine(l); }),
                    batch.end());
        widenColumn(batch);
        bool taken;
        {
            Adjusting adjust(adjusting);
            taken = matches->addNew(std::move(batch));
        }
        if (!taken) {
            /* More new matches than are held: following, the search starts
             * again from the end and so reaches them all; scrolled back,
             * they are left until the operator is back at the end. */
            if (following)
                startFilterSearch();
            else
                detached = true;
            updateState();
            return;
        }
        scrollToEndIfFollowing();
        return;
    }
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
    const bool wasFollowing = following;
    following = value >= bar->maximum();
    if (following && !wasFollowing)
        cameToTheEnd();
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
    /* Wrapped, the column is the view's width. */
    if (!wrapsLines() && (widest != columnWidth || view->columnWidth(0) != widest))
        view->setColumnWidth(0, widest);
    columnWidth = widest;
}

bool LogWindow::wrapsLines() const { return wrapCheck->isChecked(); }

void LogWindow::setWrapLines(bool on)
{
    if (wrapCheck->isChecked() != on) {
        wrapCheck->setChecked(on);   /* its toggled() comes back here */
        return;
    }
    Adjusting adjust(adjusting);
    view->setWordWrap(on);
    view->setHorizontalScrollBarPolicy(on ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    if (on) {
        resizeVisibleRows();
    } else {
        /* Every row one line high again: the header counts its rows anew. */
        view->verticalHeader()->setModel(nullptr);
        view->verticalHeader()->setModel(view->model());
        view->setColumnWidth(0, columnWidth);
    }
    scrollToEndIfFollowing();
}

/* Wrapped rows get their height as they come into view: measuring every
 * row held (or every match) would hold the window. */
void LogWindow::resizeVisibleRows()
{
    if (!wrapsLines() || resizePending)
        return;
    resizePending = true;
    QTimer::singleShot(0, this, [this] {
        resizePending = false;
        if (!wrapsLines())
            return;
        if (view->columnWidth(0) != view->viewport()->width())
            view->setColumnWidth(0, view->viewport()->width());
        const int first = std::max(0, view->rowAt(0));
        const int last = view->rowAt(view->viewport()->height() - 1);
        const int end = std::min(first + 200, last < 0 ? view->model()->rowCount() - 1 : last + 1);
        Adjusting adjust(adjusting);
        for (int row = first; row <= end; ++row)
            view->resizeRowToContents(row);
        scrollToEndIfFollowing();
    });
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
    abandonPendingJumps();
    showAround(hit);
    searchLabel->setText(tr("First line at or after %1").arg(QString::fromLatin1(stamp)));
}

void LogWindow::setFollowing(bool on)
{
    following = on;
    if (on)
        cameToTheEnd();
    if (on && detached) {
        reloadTail();
        return;
    }
    scrollToEndIfFollowing();
    updateState();
}

bool LogWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == view->viewport() && event->type() == QEvent::Resize)
        resizeVisibleRows();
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
    /* Ctrl+End is End: following, even where the view is at the end
     * already and would not scroll. */
    if (watched == view && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent *>(event)->key() == Qt::Key_End &&
        (static_cast<QKeyEvent *>(event)->modifiers() & Qt::ControlModifier)) {
        setFollowing(true);
        return true;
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

/* ---- searches of one line ---------------------------------------------- */

void LogWindow::searchOne(LogSearch &search, const LogQuery &query, bool forward, LogPosition from,
                          quint64 generation, std::function<void(quint64, LogHit, bool)> take)
{
    auto sink = [this, generation, take](std::vector<LogHit> hits, const LogSearchProgress &progress) {
        if (hits.empty() && !progress.done)
            return;   /* a new file begun: nothing to say yet */
        const bool found = !hits.empty();
        LogHit hit = found ? std::move(hits.front()) : LogHit();
        QMetaObject::invokeMethod(
            this, [generation, take, hit = std::move(hit), found]() mutable { take(generation, std::move(hit), found); },
            Qt::QueuedConnection);
    };
    if (forward)
        search.startForward(query, from, 1, std::move(sink));
    else
        search.start(query, from, 1, std::move(sink));
}

LogPosition LogWindow::positionOfRow(int row) const
{
    if (row < 0 || row >= view->model()->rowCount())
        return LogPosition();
    if (showingMatches()) {
        const LogHit h = matches->hit(row);
        if (h.at.valid())
            return {h.at.file + tail.rotationsSeen() - searchRotations, h.at.offset};
        return h.line.offset < 0 ? LogPosition() : LogPosition{tail.fileOfSerial(h.line.serial), h.line.offset};
    }
    const LogLine &l = lines->line(filter->mapToSource(filter->index(row, 0)).row());
    return l.offset < 0 ? LogPosition() : LogPosition{tail.fileOfSerial(l.serial), l.offset};
}

/* A line found in the files: its own row when the view holds it, else
 * the lines around it. */
void LogWindow::showFound(const LogHit &hit)
{
    int row = -1;
    const int serial = tail.rotationsSeen() - hit.at.file;
    if (showingMatches()) {
        row = matches->rowOfNew(serial, hit.at.offset);
        if (row < 0)
            row = matches->rowOfFound({hit.at.file - (tail.rotationsSeen() - searchRotations), hit.at.offset});
    } else {
        for (int i = 0; i < lines->rowCount() && row < 0; ++i)
            if (lines->line(i).serial == serial && lines->line(i).offset == hit.at.offset)
                row = filter->mapFromSource(lines->index(i, 0)).row();
    }
    if (row >= 0)
        selectViewRow(row);
    else
        showAround(hit);
}

/* ---- crashes ------------------------------------------------------------ */

namespace {
LogQuery crashQuery()
{
    LogQuery query(kCrashText, false, true);
    query.crashesOnly = true;
    return query;
}
} // namespace

/* Crashes are looked for in the files, not among the lines held: the
 * whole log, newest first, off this thread. */
void LogWindow::showLastCrash()
{
    findCrash(false, LogPosition(), tr("No \"%1\" line in the log").arg(kCrashText));
}

void LogWindow::showPreviousCrash()
{
    if (crashAt.valid())
        findCrash(false, currentCrash(), tr("No earlier crash in the log"));
}

void LogWindow::showNextCrash()
{
    if (crashAt.valid())
        findCrash(true, currentCrash(), tr("No later crash in the log"));
}

void LogWindow::findCrash(bool forward, LogPosition from, const QString &none)
{
    abandonPendingJumps();
    crashNone = none;
    stateLabel->setText(tr("Looking for a crash ..."));
    searchOne(crashSearch, crashQuery(), forward, from, ++crashGeneration,
              [this](quint64 generation, LogHit hit, bool found) { takeCrashHit(generation, std::move(hit), found); });
}

/* The latest move wins: a search asked for earlier must not take the
 * view away from where the operator has since gone. Cancelled, its worker
 * has ended, and what it posted carries an old generation. */
void LogWindow::abandonPendingJumps()
{
    ++crashGeneration;
    crashSearch.cancel();
    ++findGeneration;
    findSearch.cancel();
    if (findPending)
        searchLabel->clear();
    findPending = false;
    updateState();   /* no longer "Looking for a crash" */
}

/* Nothing asked before may take the view back from the end: neither a
 * search still to answer nor the view's own scroll to the row last
 * clicked, which it makes a double-click time after the click unless
 * that row is no longer the current one. */
void LogWindow::cameToTheEnd()
{
    abandonPendingJumps();
    view->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
}

/* The crash shown, in today's file numbering: rotations since moved it on. */
LogPosition LogWindow::currentCrash() const
{
    LogPosition at = crashAt;
    at.file += tail.rotationsSeen() - crashRotations;
    return at;
}

void LogWindow::takeCrashHit(quint64 generation, LogHit hit, bool found)
{
    if (generation != crashGeneration)
        return;
    if (!found) {
        stateLabel->setText(crashNone);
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
    useModel(filter);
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
    selectViewRow(filter->mapFromSource(lines->index(row, 0)).row());
}

void LogWindow::selectViewRow(int row)
{
    Adjusting adjust(adjusting);
    const QModelIndex shown = view->model()->index(row, 0);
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

/* The view becomes the matches: the older ones from the files, newest
 * first, as the search finds them, every one of them reachable; the new
 * ones as they come. */
void LogWindow::startFilterSearch()
{
    const quint64 generation = ++searchGeneration;
    filterSearch.cancel();
    searchRotations = tail.rotationsSeen();
    {
        Adjusting adjust(adjusting);
        matches->reset(filter->currentQuery());
        useModel(matches);
        columnWidth = 0;
        measuredLatin1Chars = 0;
    }
    detached = false;
    following = true;
    updateState();
    searchLabel->setText(tr("Searching ..."));
    const LogPosition before{0, tail.newLineStart()};
    filterSearch.start(filter->currentQuery(), before, std::numeric_limits<qint64>::max(),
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
    {
        std::vector<LogLine> shown;
        for (const LogHit &h : hits)
            shown.push_back(h.line);
        widenColumn(shown);
    }
    const int added = static_cast<int>(hits.size());
    const int top = view->rowAt(0);
    {
        Adjusting adjust(adjusting);
        matches->addFound(std::move(hits), progress.marks);
        if (!following && top >= 0 && added > 0) {
            /* The rows on screen stay where they are. */
            view->doItemsLayout();
            view->scrollTo(matches->index(top + added, 0), QAbstractItemView::PositionAtTop);
        }
    }
    scrollToEndIfFollowing();
    if (progress.done)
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

void LogWindow::findNext() { find(true); }

void LogWindow::findPrevious() { find(false); }

/* From the current row (else the edge of the screen the search goes
 * from, that row included) through the whole log; at its end the search
 * goes round once. With a filter on, only the lines it shows are looked
 * at, so that find never lands on a line the view hides. */
void LogWindow::find(bool forward)
{
    const LogQuery text = findQuery();
    if (!text.hasText() || !text.isValid())
        return;
    abandonPendingJumps();
    LogQuery query = text;
    if (!filter->currentQuery().isEmpty()) {
        query = filter->currentQuery();
        query.setAlso(text);
    }
    const int rows = view->model()->rowCount();
    const QModelIndex current = view->selectionModel()->currentIndex();
    int row = current.isValid() ? current.row() : -1;
    if (row < 0 && rows > 0) {
        int edge = forward ? view->rowAt(0) : view->rowAt(view->viewport()->height() - 1);
        if (edge < 0)
            edge = forward ? 0 : rows - 1;
        qsizetype length = 0;
        const QString shown = view->model()->index(edge, 0).data().toString();
        if (positionOfRow(edge).valid() && text.find(shown, 0, &length) >= 0) {
            selectViewRow(edge);
            searchLabel->clear();
            return;
        }
        row = edge;
    }
    /* A notice has no place in the files: the nearest line that has. */
    LogPosition from;
    for (int r = row, n = 0; r >= 0 && r < rows && n < 100 && !from.valid(); r += forward ? -1 : 1, ++n)
        from = positionOfRow(r);
    const quint64 generation = ++findGeneration;
    searchLabel->setText(tr("Finding \"%1\" ...").arg(text.text));
    findPending = true;
    searchOne(findSearch, query, forward, from, generation, [this, query, forward](quint64 g, LogHit hit, bool found) {
        if (g != findGeneration)
            return;
        if (found) {
            takeFindHit(g, std::move(hit), true, false);
            return;
        }
        /* Round from the other end of the log. */
        searchOne(findSearch, query, forward, LogPosition(), g,
                  [this](quint64 g2, LogHit h, bool f) { takeFindHit(g2, std::move(h), f, true); });
    });
}

void LogWindow::takeFindHit(quint64 generation, LogHit hit, bool found, bool wrapped)
{
    if (generation != findGeneration)
        return;
    findPending = false;
    const QString text = findQuery().text;
    if (!found) {
        searchLabel->setText(filter->currentQuery().isEmpty()
                                 ? tr("No match for \"%1\" in the log").arg(text)
                                 : tr("No match for \"%1\" among the lines filtered").arg(text));
        return;
    }
    showFound(hit);
    searchLabel->setText(wrapped ? tr("Search went round the log for \"%1\"").arg(text) : QString());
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
    const QAbstractItemModel *model = view->model();
    for (int row = 0; row < model->rowCount(); ++row)
        texts << model->index(row, 0).data().toString();
    return texts;
}
