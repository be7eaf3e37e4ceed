/*
 * twwidgets.h - window helpers of the utility library.
 */
#ifndef TWWIDGETS_H
#define TWWIDGETS_H

class QWidget;
class TWRegistry;

class TWWidgetUtil {
public:
    /* Applies the geometry that saveSizeToRegistry stored in section; leaves
     * the widget unchanged when none (or an unusable one) is stored. The
     * flags allow restoring the size and the position. */
    static void restoreSizeFromRegistry(QWidget *widget, TWRegistry *registry, const char *section,
                                        bool restoreSize, bool restorePosition);
    static void saveSizeToRegistry(QWidget *widget, TWRegistry *registry, const char *section);
};

#endif
