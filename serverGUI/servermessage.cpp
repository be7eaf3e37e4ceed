/*
 * servermessage.cpp - the self-closing message box and its queue.
 *
 * While nobody answers the boxes, each following one stays half as long
 * as the one before (down to one second), so a burst of messages drains
 * instead of piling up; an answer or an empty queue brings back the full
 * 30 seconds.
 */
#include "servermessage.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <deque>
#include <memory>

namespace {

constexpr int32_t kLongestDisplayMs = 30000;
constexpr int32_t kShortestDisplayMs = 1000;
constexpr int kTextWidthPx = 520;

/* The constructor arguments of a box not built yet. */
struct PendingBox {
    QString title, text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButton buttons[3];
    QString buttonTexts[3];
    QPointer<QWidget> parent;
    bool hasParent;
    Qt::WindowFlags flags;
};

/* One place in the queue: a box, or the arguments to build it from. The
 * box is a guarded pointer: a box that its parent destroys while it waits
 * (the main window going away) reads as null and is dropped instead of
 * being touched after its death. */
struct QueueEntry {
    QPointer<ServerMessageBox> box;
    std::unique_ptr<PendingBox> pending;
};

std::deque<QueueEntry> &dialogQueue()
{
    static std::deque<QueueEntry> queue;
    return queue;
}

/* Builds the head's box if it is still pending; false when its parent is
 * gone. */
bool buildPendingBox(QueueEntry &entry)
{
    if (!entry.pending)
        return true;
    std::unique_ptr<PendingBox> p = std::move(entry.pending);
    if (p->hasParent && !p->parent)
        return false;
    entry.box = new ServerMessageBox(p->title, p->text, p->icon, p->buttons[0], p->buttons[1], p->buttons[2],
                                     p->buttonTexts[0], p->buttonTexts[1], p->buttonTexts[2], p->parent,
                                     p->flags);
    return true;
}

int32_t timeout_level = 1;

} // namespace

Q_GLOBAL_STATIC(DummySignalGuy, dummy_signal_guy)

/* Connected once, as the one instance comes into being: a queued box may
 * be the first of the process, built only when it reaches the head. */
DummySignalGuy::DummySignalGuy()
{
    setObjectName(QStringLiteral("DummySignalGuy"));
    connect(this, &DummySignalGuy::queueChanged, this, &DummySignalGuy::processDialogQueue);
}

void DummySignalGuy::processDialogQueue()
{
    std::deque<QueueEntry> &queue = dialogQueue();
    for (;;) {
        if (queue.empty()) {
            timeout_level = 1;
            return;
        }
        QueueEntry &entry = queue.front();
        ServerMessageBox *head = buildPendingBox(entry) ? entry.box.data() : nullptr;
        if (!head || head->isClosed()) {
            queue.pop_front();
            if (head)
                head->deleteLater();
            continue;
        }
        if (head->isVisible())
            return;
        connect(head, &ServerMessageBox::closed, dummy_signal_guy(), &DummySignalGuy::processDialogQueue);
        head->show(kLongestDisplayMs);
        return;
    }
}

ServerMessageBox::ServerMessageBox(const QString &title, const QString &text, QMessageBox::Icon icon,
                                   QMessageBox::StandardButton button0, QMessageBox::StandardButton button1,
                                   QMessageBox::StandardButton button2, QString button0_text,
                                   QString button1_text, QString button2_text, QWidget *parent,
                                   Qt::WindowFlags flags)
    : QMessageBox(icon, title, text, QMessageBox::NoButton, parent, flags),
      is_closed(false), timeout_ms(0), timed_out(false), button_count(0), single_button(nullptr)
{
    /* The base makes every message box modal; a queued box must not lock
     * the main window while it waits for an answer. exec() still runs it
     * modally. */
    setWindowModality(Qt::NonModal);
    setText(title);
    setInformativeText(text);
    /* The base wraps the informative text into a column of about 200 px,
     * four lines for one sentence; the text's own width, up to
     * kTextWidthPx, keeps such messages on one or two lines. */
    if (auto *label = findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setMinimumWidth(qMin(label->fontMetrics().horizontalAdvance(text) + 8, kTextWidthPx));

    const QMessageBox::StandardButton buttons[] = {button0, button1, button2};
    const QString texts[] = {button0_text, button1_text, button2_text};
    QPushButton *last = nullptr;
    for (int i = 0; i < 3; ++i) {
        if (buttons[i] == QMessageBox::NoButton)
            continue;
        last = addButton(buttons[i]);
        if (last) {
            ++button_count;
            if (!texts[i].isEmpty())
                last->setText(texts[i]);
        }
    }
    if (button_count == 0) {
        if (QPushButton *ok = addButton(QMessageBox::Ok)) {
            button_count = 1;
            single_button = ok;
        }
    } else if (button_count == 1) {
        single_button = last;
    }

    /* Qt 6 ends a box whose button was pressed (also by Escape) without
     * passing through done(); the operator's answer must still count. */
    connect(this, &QMessageBox::buttonClicked, this, &ServerMessageBox::noteDismissed);
}

void ServerMessageBox::enqueue(ServerMessageBox *box)
{
    dialogQueue().push_back(QueueEntry{box, nullptr});
    emit dummy_signal_guy()->queueChanged();
}

void ServerMessageBox::enqueue(const QString &title, const QString &text, QMessageBox::Icon icon,
                               QMessageBox::StandardButton button0, QMessageBox::StandardButton button1,
                               QMessageBox::StandardButton button2, const QString &button0_text,
                               const QString &button1_text, const QString &button2_text, QWidget *parent,
                               Qt::WindowFlags flags)
{
    auto pending = std::make_unique<PendingBox>(PendingBox{title, text, icon, {button0, button1, button2},
                                                           {button0_text, button1_text, button2_text},
                                                           parent, parent != nullptr, flags});
    dialogQueue().push_back(QueueEntry{nullptr, std::move(pending)});
    emit dummy_signal_guy()->queueChanged();
}

int32_t ServerMessageBox::displayTimeForLevel(int32_t level)
{
    /* The level grows by one per unanswered box and has no upper bound;
     * beyond 30 halvings the time is long at its floor, and a wider shift
     * would be undefined. */
    const int32_t halvings = qBound(0, level - 1, 30);
    return qMax(kLongestDisplayMs >> halvings, kShortestDisplayMs);
}

int32_t ServerMessageBox::currentTimeoutLevel() { return timeout_level; }

ServerMessageBox *ServerMessageBox::queueHead()
{
    const std::deque<QueueEntry> &queue = dialogQueue();
    return queue.empty() ? nullptr : queue.front().box.data();
}

int ServerMessageBox::queueLength() { return int(dialogQueue().size()); }

int ServerMessageBox::exec(int32_t timeout)
{
    timeout_ms = timeout;
    return QMessageBox::exec();
}

int ServerMessageBox::exec() { return QMessageBox::exec(); }

void ServerMessageBox::show(int32_t timeout)
{
    timeout_ms = timeout;
    setVisible(true);
}

void ServerMessageBox::show() { setVisible(true); }

void ServerMessageBox::hide()
{
    releaseButtonGrab();
    setVisible(false);
    if (is_closed)
        emit closed();
}

void ServerMessageBox::done(int r)
{
    noteDismissed();
    QMessageBox::done(r);
}

void ServerMessageBox::noteDismissed()
{
    releaseButtonGrab();
    if (!timed_out)
        timeout_level = 1;
    is_closed = true;
    emit closed();
}

void ServerMessageBox::timed_close()
{
    ++timeout_level;
    timed_out = true;
    QWidget::close();
}

void ServerMessageBox::closeEvent(QCloseEvent *event)
{
    is_closed = true;
    releaseButtonGrab();
    if (timeout_ms != 0) {
        if (windowModality() != Qt::NonModal)
            done(QMessageBox::Ok);
        else
            emit closed();
    }
    event->accept();
}

void ServerMessageBox::showEvent(QShowEvent *event)
{
    /* The base handler lays the box out to its contents and picks the
     * button that Escape presses; without it the box keeps a stale size
     * and Escape does nothing. */
    QMessageBox::showEvent(event);
    if (timeout_ms == 0)
        return;
    timeout_ms = displayTimeForLevel(timeout_level);
    QTimer::singleShot(timeout_ms, Qt::PreciseTimer, this, &ServerMessageBox::timed_close);
}

void ServerMessageBox::releaseButtonGrab()
{
    if (single_button && QWidget::mouseGrabber() == single_button)
        single_button->releaseMouse();
}
