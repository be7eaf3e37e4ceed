/*
 * visible_boxes.h - the message boxes a test finds on screen.
 */
#ifndef TEST_VISIBLE_BOXES_H
#define TEST_VISIBLE_BOXES_H

#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QString>
#include <QWidget>

/* The visible top-level boxes of type Box, those titled title alone when
 * a title is given. */
template <typename Box = QMessageBox> QList<Box *> visibleBoxes(const QString &title = QString())
{
    QList<Box *> boxes;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<Box *>(w);
        if (box && box->isVisible() && (title.isNull() || box->windowTitle() == title))
            boxes.append(box);
    }
    return boxes;
}

#endif
