/*
 * logwindow_bench.h - what the log window benchmarks share: noting a
 * widget's paint and grabbing a window from the screen.
 */
#ifndef LOGWINDOW_BENCH_H
#define LOGWINDOW_BENCH_H

#include <QEvent>
#include <QObject>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <string>

/* Notes when the watched widget has finished a paint. */
struct PaintWatch : QObject {
    bool painted = false;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

inline bool grabWindow(QWidget *w, const std::string &path)
{
    QTest::qWait(400);   /* let the view settle and the display catch up */
    QPixmap shot = w->screen()->grabWindow(w->winId());
    return !shot.isNull() && shot.save(QString::fromStdString(path));
}

#endif
