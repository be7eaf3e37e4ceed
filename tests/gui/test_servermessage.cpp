/*
 * The self-closing message box and its queue: one box on screen at a time,
 * oldest first, display times that halve while nobody answers, and boxes
 * deleted only after they left the queue. Display timers are driven by
 * invoking timed_close() and by reading the computed time, so nothing
 * here waits for real seconds.
 */
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <vector>

#include "servermessage.h"

namespace {

// A box that is enqueued is deleted by the queue after it has left it, so such cases keep a
// QPointer at most. A box shown directly belongs to the test, which holds it in a unique_ptr.
ServerMessageBox *makeBox(const QString &text, QWidget *parent = nullptr)
{
    return new ServerMessageBox(QStringLiteral("RAdev - test"), text, QMessageBox::Critical, QMessageBox::Ok,
                                QMessageBox::NoButton, QMessageBox::NoButton, QString(), QString(), QString(),
                                parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
}

/* What the display timer does when it fires. */
void fireDisplayTimer(ServerMessageBox *box)
{
    // The slot is looked up by name at run time, so renaming it shows up as a failure here and not
    // at compile time. On the same thread the call is direct: its effects are complete on return.
    QVERIFY(QMetaObject::invokeMethod(box, "timed_close"));
}

// deleteLater() takes effect in an event loop, and most cases never enter one. This delivers the
// pending deletions at once, so a QPointer can be checked right afterwards.
void runDeferredDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

/* Counts the show events of the widget it watches. */
struct ShowCounter : QObject {
    int count = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Show)
            ++count;
        // Returning false lets the event go on to the widget; the filter just counts.
        return false;
    }
};

} // namespace

// Queue and timeout level are static in ServerMessageBox, so what one case leaves behind would
// change the display times of the next. init() checks for a clean start and cleanup() restores it.
class TestServerMessage : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void queuedBoxesShowOneAtATimeInOrder();
    void displayTimeHalvesWhileUnanswered();
    void displayTimeForLevel_data();
    void displayTimeForLevel();
    void operatorAnswerResetsLevel_data();
    void operatorAnswerResetsLevel();
    void frameCloseKeepsLevel();
    void showUsesLevelTimeOrNone();
    void execReturnsOkWhenTimerCloses();
    void boxClosedBeforeHeadIsDropped();
    void boxDestroyedByParentWhileQueued();
    void buttons_data();
    void buttons();
    void hideWithoutCloseKeepsBoxQueued();
    void messagesTakeOneOrTwoLines_data();
    void messagesTakeOneOrTwoLines();
};

void TestServerMessage::init()
{
    QCOMPARE(ServerMessageBox::queueLength(), 0);
    QCOMPARE(ServerMessageBox::currentTimeoutLevel(), 1);
}

void TestServerMessage::cleanup()
{
    /* Leave no box behind for the next case: end whatever is queued, which
     * also empties the queue and so resets the level. */
    while (ServerMessageBox *head = ServerMessageBox::queueHead())
        QMetaObject::invokeMethod(head, "done", Q_ARG(int, QMessageBox::Ok));
    runDeferredDeletes();
}

void TestServerMessage::queuedBoxesShowOneAtATimeInOrder()
{
    QPointer<ServerMessageBox> boxes[3] = {makeBox("first"), makeBox("second"), makeBox("third")};
    for (auto &box : boxes)
        ServerMessageBox::enqueue(box);

    // Each round checks that the head alone is visible, lets its timer fire, and then looks at the
    // boxes that remain.
    for (int shown = 0; shown < 3; ++shown) {
        QCOMPARE(ServerMessageBox::queueHead(), boxes[shown].data());
        for (int i = shown; i < 3; ++i)
            QCOMPARE(boxes[i]->isVisible(), i == shown);
        /* Shown without blocking the window behind it. */
        QCOMPARE(boxes[shown]->windowModality(), Qt::NonModal);
        fireDisplayTimer(boxes[shown]);
        QVERIFY(!boxes[shown]->isVisible());
        // The box is already hidden and out of the queue at this point; its deletion is still
        // pending until this call.
        runDeferredDeletes();
        /* Deleted once it left the queue; the ones behind it live on. */
        QVERIFY(boxes[shown].isNull());
        for (int i = shown + 1; i < 3; ++i)
            QVERIFY(!boxes[i].isNull());
    }
    QCOMPARE(ServerMessageBox::queueLength(), 0);
}

void TestServerMessage::displayTimeHalvesWhileUnanswered()
{
    // Each firing raises the level by one and halves the next time: 30000, 15000, and so on down
    // to 1875 at level 5. Level 6 would give 937, which is below the lower limit of 1000.
    const int expected[] = {30000, 15000, 7500, 3750, 1875, 1000};
    // All six are queued before the first one fires. Otherwise the queue would run empty in
    // between and the level would fall back to 1.
    for (int i = 0; i < 6; ++i)
        ServerMessageBox::enqueue(makeBox(QString::number(i)));
    for (int ms : expected) {
        ServerMessageBox *head = ServerMessageBox::queueHead();
        QVERIFY(head && head->isVisible());
        QCOMPARE(head->timeoutMs(), ms);
        fireDisplayTimer(head);
    }
    QCOMPARE(ServerMessageBox::queueLength(), 0);
    QCOMPARE(ServerMessageBox::currentTimeoutLevel(), 1);

    /* The queue ran empty: the next box, whenever it comes, gets the full time. */
    ServerMessageBox::enqueue(makeBox("later"));
    QCOMPARE(ServerMessageBox::queueHead()->timeoutMs(), 30000);
}

void TestServerMessage::displayTimeForLevel_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("ms");
    QTest::newRow("1") << 1 << 30000;
    QTest::newRow("2") << 2 << 15000;
    // Four halvings of 30000: 30000 / 16 = 1875, the last value above the limit.
    QTest::newRow("5") << 5 << 1875;
    QTest::newRow("6") << 6 << 1000;
    QTest::newRow("7") << 7 << 1000;
    /* A long unattended burst: far beyond the width of the shift. */
    QTest::newRow("40") << 40 << 1000;
    QTest::newRow("10000") << 10000 << 1000;
    // The largest int must not overflow when the level is turned into a shift.
    QTest::newRow("max") << int(INT32_MAX) << 1000;
}

void TestServerMessage::displayTimeForLevel()
{
    QFETCH(int, level);
    QFETCH(int, ms);
    QCOMPARE(ServerMessageBox::displayTimeForLevel(level), ms);
}

void TestServerMessage::operatorAnswerResetsLevel_data()
{
    QTest::addColumn<bool>("escape");
    QTest::newRow("OK button") << false;
    QTest::newRow("Escape key") << true;
}

void TestServerMessage::operatorAnswerResetsLevel()
{
    QFETCH(bool, escape);
    for (int i = 0; i < 4; ++i)
        ServerMessageBox::enqueue(makeBox(QString::number(i)));
    // Two unanswered boxes take the level from 1 to 3, so the third box gets 30000 / 4 = 7500 ms.
    fireDisplayTimer(ServerMessageBox::queueHead());
    fireDisplayTimer(ServerMessageBox::queueHead());

    QPointer<ServerMessageBox> answered = ServerMessageBox::queueHead();
    QCOMPARE(answered->timeoutMs(), 7500);
    // OK is the sole button, so QMessageBox also uses it as the escape button. Escape therefore
    // counts as an answer and gives the same result, Ok.
    if (escape) {
        QTest::keyClick(answered, Qt::Key_Escape);
    } else {
        QPushButton *ok = qobject_cast<QPushButton *>(answered->button(QMessageBox::Ok));
        QVERIFY(ok);
        ok->click();
    }
    // The box can still be read here, because its deletion waits for the event loop.
    QVERIFY(answered->isClosed());
    QVERIFY(!answered->isVisible());
    QCOMPARE(answered->result(), int(QMessageBox::Ok));

    ServerMessageBox *next = ServerMessageBox::queueHead();
    QVERIFY(next && next != answered && next->isVisible());
    // An answer shows that somebody is there, so the next box starts again with the full time.
    QCOMPARE(next->timeoutMs(), 30000);
}

// Closing by the window frame neither raises nor resets the level: after one timeout it is 2, and
// the box following the closed one gets 15000 ms again.
void TestServerMessage::frameCloseKeepsLevel()
{
    for (int i = 0; i < 3; ++i)
        ServerMessageBox::enqueue(makeBox(QString::number(i)));
    fireDisplayTimer(ServerMessageBox::queueHead());

    ServerMessageBox *closedByFrame = ServerMessageBox::queueHead();
    QCOMPARE(closedByFrame->timeoutMs(), 15000);
    QVERIFY(closedByFrame->close());   /* the window manager's close request */
    QVERIFY(!closedByFrame->isVisible());

    ServerMessageBox *next = ServerMessageBox::queueHead();
    QVERIFY(next && next != closedByFrame && next->isVisible());
    QCOMPARE(next->timeoutMs(), 15000);
}

void TestServerMessage::showUsesLevelTimeOrNone()
{
    std::unique_ptr<ServerMessageBox> box(makeBox("direct"));
    QSignalSpy closedSpy(box.get(), &ServerMessageBox::closed);

    // The argument just selects a timed display; the length comes from the level, so 5000 still
    // yields 30000 ms.
    box->show(5000);
    QCOMPARE(box->timeoutMs(), 30000);
    box->close();
    QCOMPARE(closedSpy.count(), 1);

    std::unique_ptr<ServerMessageBox> untimed(makeBox("untimed"));
    QSignalSpy untimedSpy(untimed.get(), &ServerMessageBox::closed);
    untimed->show(0);
    QVERIFY(untimed->isVisible());
    QCOMPARE(untimed->timeoutMs(), 0);   /* no display time: no timer was started */
    untimed->close();
    QVERIFY(untimed->isClosed());
    // The untimed box counts as closed but does not emit closed(), unlike the timed one above.
    QCOMPARE(untimedSpy.count(), 0);
    QCOMPARE(ServerMessageBox::currentTimeoutLevel(), 1);
}

void TestServerMessage::execReturnsOkWhenTimerCloses()
{
    std::unique_ptr<ServerMessageBox> box(makeBox("modal"));
    ServerMessageBox *raw = box.get();
    int timeoutWhileShown = -1;
    bool modalWhileShown = false;
    // Fires inside the event loop of exec(), which blocks until the box is closed. The values are
    // stored there and compared later, since the box is no longer on screen once exec() returns.
    QTimer::singleShot(0, raw, [raw, &timeoutWhileShown, &modalWhileShown] {
        timeoutWhileShown = raw->timeoutMs();
        // exec() makes the box modal, in contrast to the queued boxes, which stay non-modal.
        modalWhileShown = raw->windowModality() != Qt::NonModal;
        QMetaObject::invokeMethod(raw, "timed_close");
    });
    QCOMPARE(box->exec(1), int(QMessageBox::Ok));
    QCOMPARE(timeoutWhileShown, 30000);
    QVERIFY(modalWhileShown);
    QVERIFY(box->isClosed());
    QCOMPARE(ServerMessageBox::currentTimeoutLevel(), 2);

    /* Back to a clean level for the next case: an empty queue resets it. */
    ServerMessageBox::enqueue(makeBox("reset"));
    QCOMPARE(ServerMessageBox::queueHead()->timeoutMs(), 15000);
}

void TestServerMessage::boxClosedBeforeHeadIsDropped()
{
    QPointer<ServerMessageBox> first = makeBox("first");
    QPointer<ServerMessageBox> dropped = makeBox("dropped");
    QPointer<ServerMessageBox> third = makeBox("third");
    for (ServerMessageBox *box : {first.data(), dropped.data(), third.data()})
        ServerMessageBox::enqueue(box);

    ShowCounter droppedShows;
    dropped->installEventFilter(&droppedShows);

    // Closed while waiting behind the first box. The head must not change because of it.
    dropped->close();
    QVERIFY(dropped->isClosed());
    QCOMPARE(ServerMessageBox::queueHead(), first.data());

    fireDisplayTimer(first);
    QCOMPARE(ServerMessageBox::queueHead(), third.data());
    QVERIFY(third->isVisible());
    // Looking at the final state would miss a box that was shown and hidden at once; the counter
    // proves that no show event took place.
    QCOMPARE(droppedShows.count, 0);
    QCOMPARE(ServerMessageBox::queueLength(), 1);
    dropped->removeEventFilter(&droppedShows);
    runDeferredDeletes();
    QVERIFY(dropped.isNull());
    QVERIFY(first.isNull());
}

void TestServerMessage::boxDestroyedByParentWhileQueued()
{
    // Deleting a QWidget deletes its children, so both boxes vanish without passing through done()
    // or a close. The third entry has no box yet, just its parameters and a parent that will be
    // gone.
    auto *window = new QWidget;
    QPointer<ServerMessageBox> shown = makeBox("shown", window);
    QPointer<ServerMessageBox> waiting = makeBox("waiting", window);
    ServerMessageBox::enqueue(shown);
    ServerMessageBox::enqueue(waiting);
    /* And one still to be built, with the same parent. */
    ServerMessageBox::enqueue("RAdev - test", "unbuilt", QMessageBox::Critical, QMessageBox::Ok,
                              QMessageBox::NoButton, QMessageBox::NoButton, QString(), QString(), QString(), window,
                              Qt::Dialog);
    QCOMPARE(ServerMessageBox::queueLength(), 3);
    delete window;   /* as the main window does at exit */
    QVERIFY(shown.isNull() && waiting.isNull());

    /* The queue must step over the dead entries instead of using them. */
    QPointer<ServerMessageBox> later = makeBox("later");
    ServerMessageBox::enqueue(later);
    QCOMPARE(ServerMessageBox::queueHead(), later.data());
    QVERIFY(later->isVisible());
    // The three dead entries no longer count either.
    QCOMPARE(ServerMessageBox::queueLength(), 1);
}

void TestServerMessage::buttons_data()
{
    QTest::addColumn<QList<int>>("requested");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("shownTexts");
    const auto none = int(QMessageBox::NoButton);
    QTest::newRow("three NoButton") << QList<int>{none, none, none} << QStringList{"", "", ""}
                                    << QStringList{"OK"};
    QTest::newRow("Ok only") << QList<int>{int(QMessageBox::Ok), none, none} << QStringList{"", "", ""}
                             << QStringList{"OK"};
    // Texts belong to the buttons by position: "Sure" replaces the label of Yes, the empty third
    // text keeps the standard "&No", and the NoButton in the middle adds nothing.
    QTest::newRow("two with a text") << QList<int>{int(QMessageBox::Yes), none, int(QMessageBox::No)}
                                     << QStringList{"Sure", "", ""} << QStringList{"Sure", "&No"};
}

void TestServerMessage::buttons()
{
    QFETCH(QList<int>, requested);
    QFETCH(QStringList, texts);
    QFETCH(QStringList, shownTexts);
    // Never shown in this case, so the OK button of the first row has to be there as soon as the
    // box is built.
    ServerMessageBox box("title", "text", QMessageBox::Critical, QMessageBox::StandardButton(requested[0]),
                         QMessageBox::StandardButton(requested[1]), QMessageBox::StandardButton(requested[2]),
                         texts[0], texts[1], texts[2], nullptr, Qt::Dialog);
    QStringList actual;
    for (QAbstractButton *b : box.buttons())
        actual << b->text();
    // The order of buttons() is not what is tested, so both lists are sorted before the
    // comparison.
    actual.sort();
    shownTexts.sort();
    QCOMPARE(actual, shownTexts);
    /* The title is the main text too; the message is the informative text. */
    QCOMPARE(box.text(), QStringLiteral("title"));
    QCOMPARE(box.informativeText(), QStringLiteral("text"));
    QCOMPARE(box.windowTitle(), QStringLiteral("title"));
}

// Hiding is not closing: no closed() signal is sent, and the box keeps its place at the head of
// the queue.
void TestServerMessage::hideWithoutCloseKeepsBoxQueued()
{
    QPointer<ServerMessageBox> box = makeBox("hidden");
    QSignalSpy closedSpy(box.data(), &ServerMessageBox::closed);
    ServerMessageBox::enqueue(box);
    QVERIFY(box->isVisible());
    QVERIFY(QMetaObject::invokeMethod(box, "hide"));
    QVERIFY(!box->isVisible());
    QCOMPARE(closedSpy.count(), 0);

    /* The next change of the queue shows it again. */
    ServerMessageBox::enqueue(makeBox("behind"));
    QVERIFY(box->isVisible());
    QCOMPARE(ServerMessageBox::queueHead(), box.data());
}

// The number is an upper limit, so a text that takes less room passes as well.
void TestServerMessage::messagesTakeOneOrTwoLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("lines");
    QTest::newRow("restart notice") << QStringLiteral("Unexpected image server shutdown restarting it in 10 seconds")
                                    << 1;
    QTest::newRow("mail drop")
        << QStringLiteral("Mail to operator@example.com dropped: 550 5.1.1 <operator@example.com>: "
                          "Recipient address rejected: User unknown in local recipient table")
        << 2;
    QTest::newRow("short") << QStringLiteral("Ready") << 1;
}

void TestServerMessage::messagesTakeOneOrTwoLines()
{
    QFETCH(QString, text);
    QFETCH(int, lines);
    QPointer<ServerMessageBox> box = makeBox(text);
    ServerMessageBox::enqueue(box);
    // The label has its final size after the layout for the screen is done, so measuring waits for
    // that.
    QVERIFY(QTest::qWaitForWindowExposed(box.data()));
    // The object name is given by Qt's own QMessageBox to the label of the informative text.
    auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    QVERIFY(label);
    const int lineHeight = label->fontMetrics().lineSpacing();
    // Adding half a line rounds to the nearest whole number, so a few spare pixels do not count as
    // a line. With a line height of 16, a label of 20 px gives 28 / 16 = 1, and one of 34 px gives
    // 42 / 16 = 2.
    const int shownLines = (label->contentsRect().height() + lineHeight / 2) / lineHeight;
    QVERIFY2(shownLines <= lines, qPrintable(QStringLiteral("%1 lines in a box %2 px wide")
                                                 .arg(shownLines).arg(box->width())));
    /* The whole text is on screen, not cut by a box narrower than the label. */
    QVERIFY(label->geometry().right() < box->width());
}

QTEST_MAIN(TestServerMessage)
#include "test_servermessage.moc"
