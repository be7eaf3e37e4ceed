/*
 * servermessage.h - the self-closing message box and the one queue that
 * shows such boxes one at a time, oldest first.
 */
#ifndef SERVERMESSAGE_H
#define SERVERMESSAGE_H

#include <QMessageBox>
#include <cstdint>

class QPushButton;

class ServerMessageBox : public QMessageBox {
    Q_OBJECT

public:
    ServerMessageBox(const QString &title, const QString &text, QMessageBox::Icon icon,
                     QMessageBox::StandardButton button0, QMessageBox::StandardButton button1,
                     QMessageBox::StandardButton button2, QString button0_text, QString button1_text,
                     QString button2_text, QWidget *parent, Qt::WindowFlags flags);

    /* Appends the box to the queue and gives it up: the queue shows it in
     * its turn and deletes it once it has closed. */
    static void enqueue(ServerMessageBox *box);
    /* The same for a box with these constructor arguments, built only when
     * it reaches the head: a burst of thousands of messages then waits as
     * a few strings each instead of as thousands of widget trees. A box
     * whose parent is gone by then is dropped, as the parent would have
     * destroyed it. */
    static void enqueue(const QString &title, const QString &text, QMessageBox::Icon icon,
                        QMessageBox::StandardButton button0, QMessageBox::StandardButton button1,
                        QMessageBox::StandardButton button2, const QString &button0_text,
                        const QString &button1_text, const QString &button2_text, QWidget *parent,
                        Qt::WindowFlags flags);

    /* Display time in ms for a back-off level (1: 30000 ... at least 1000). */
    static int32_t displayTimeForLevel(int32_t level);
    static int32_t currentTimeoutLevel();

    /* The box on screen (or next to be shown), null when the queue is
     * empty or its head is gone; and how many boxes the queue holds. */
    static ServerMessageBox *queueHead();
    static int queueLength();

    bool isClosed() const { return is_closed; }
    int32_t timeoutMs() const { return timeout_ms; }

signals:
    void closed();

public slots:
    int exec(int32_t timeout_ms);
    int exec() override;
    void show(int32_t timeout_ms);
    void show();
    void hide();

protected slots:
    void done(int r) override;
    void timed_close();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void releaseButtonGrab();
    void noteDismissed();

    bool is_closed;
    int32_t timeout_ms;
    bool timed_out;
    int32_t button_count;
    QPushButton *single_button;
};

/* Drives the queue through signals and slots; exactly one exists. */
class DummySignalGuy : public QObject {
    Q_OBJECT

public:
    DummySignalGuy();

signals:
    void queueChanged();

public slots:
    void processDialogQueue();
};

#endif
