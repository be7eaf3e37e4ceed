/*
 * The controller's transition table, state by event, against the moves
 * the controller is meant to make: every pair is listed, so a move added,
 * lost or changed in the table shows here.
 */
#include <QtTest>

#include "serverstate.h"

Q_DECLARE_METATYPE(ServerState)
Q_DECLARE_METATYPE(ServerEvent)

namespace {

constexpr int kNone = -1;   /* no such move: the state stays, an error line is logged */

} // namespace

class TestServerState : public QObject {
    Q_OBJECT

private slots:
    void transitions_data()
    {
        QTest::addColumn<ServerState>("from");
        QTest::addColumn<ServerEvent>("event");
        QTest::addColumn<int>("to");

        const ServerEvent events[] = {ServerEvent::LockHeldElsewhere, ServerEvent::Launch,
                                      ServerEvent::StopAsked,         ServerEvent::RestartAsked,
                                      ServerEvent::ErrorReported,     ServerEvent::Exited};
        /* One row per state, one column per event, in the order above. */
        const struct {
            ServerState from;
            int to[6];
        } table[] = {
            {Started, {kNone, Started, Stopping, Restarting, Stopping, Started}},
            {Stopping, {kNone, kNone, Stopping, Restarting, Stopping, Stopped}},
            {Restarting, {kNone, Started, Stopping, Restarting, Stopping, Restarting}},
            {Stopped, {ForeignServer, Started, Stopping, Restarting, Stopping, Stopped}},
            {ForeignServer, {kNone, kNone, kNone, Restarting, Stopping, ForeignServer}},
        };
        for (const auto &row : table)
            for (int e = 0; e < 6; ++e)
                QTest::addRow("%d by %s", int(row.from), serverEventName(events[e]))
                    << row.from << events[e] << row.to[e];
    }

    void transitions()
    {
        QFETCH(ServerState, from);
        QFETCH(ServerEvent, event);
        QFETCH(int, to);
        ServerState next = ServerState(99);
        const bool allowed = nextServerState(from, event, &next);
        QCOMPARE(allowed, to != kNone);
        if (allowed)
            QCOMPARE(int(next), to);
        else
            QCOMPARE(int(next), 99);   /* untouched */
    }
};

QTEST_APPLESS_MAIN(TestServerState)
#include "test_serverstate.moc"
