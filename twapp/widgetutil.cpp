/*
 * widgetutil.cpp - TWWidgetUtil: a window's geometry kept in a TWRegistry
 * section, as the base64 text of QWidget::saveGeometry().
 */
#include "twwidgets.h"
#include "twapp.h"

#include <QByteArray>
#include <QRect>
#include <QWidget>

namespace {
const char kGeometryKey[] = "Geometry";
}

void TWWidgetUtil::restoreSizeFromRegistry(QWidget *widget, TWRegistry *registry, const char *section,
                                           bool restoreSize, bool restorePosition)
{
    if (!widget || !registry || !section || (!restoreSize && !restorePosition))
        return;
    QVariant stored = registry->getvalue(section, kGeometryKey);
    if (!stored.isValid())
        return;
    QByteArray geometry = QByteArray::fromBase64(stored.toString().toLatin1());
    /* restoreGeometry() accepts a cut-off record and applies the zeros it
     * reads past its end; a record of another length is not ours. */
    if (geometry.size() != widget->saveGeometry().size())
        return;

    QRect before = widget->geometry();
    if (!widget->restoreGeometry(geometry))
        return;   /* unusable value: restoreGeometry left the widget alone */
    if (!restoreSize)
        widget->resize(before.size());
    if (!restorePosition)
        widget->move(before.topLeft());
}

void TWWidgetUtil::saveSizeToRegistry(QWidget *widget, TWRegistry *registry, const char *section)
{
    if (!widget || !registry || !section)
        return;
    registry->putvalue(section, kGeometryKey, QString::fromLatin1(widget->saveGeometry().toBase64()));
}
