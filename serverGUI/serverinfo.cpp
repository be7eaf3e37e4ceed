/*
 * serverinfo.cpp - the information dialog.
 *
 * The details panel is filled on its first expansion only: reading the
 * lists goes to the database, so later expansions just show it again.
 */
#include "serverinfo.h"
#include "servermanager.h"
#include "twpacket.h"

#include <QApplication>
#include <QCoreApplication>

namespace {

const char kDamagedNotice[] = "Product is damaged, please reinstall to correct";

/* Names come from whoever filled the lists: escaped, they show as the text
 * they are and cannot add markup (nested tables took the layout minutes). */
QString cellText(const char *s) { return s ? QString::fromUtf8(s).toHtmlEscaped() : QStringLiteral("&nbsp;"); }

} // namespace

ServerInfo::ServerInfo(QWidget *parent, const char *name, Qt::WindowFlags flags)
    : QDialog(parent, flags), expanded_size(-1, -1), collapsed_size(-1, -1), tables_built(false)
{
    // The name goes in before setupUi(), whose generated code names the dialog itself only when it
    // has no name yet.
    if (name)
        setObjectName(QString::fromLatin1(name));
    setupUi(this);
    // This text stays unless an OEM record with a logo name is found; a record without one changes
    // the window title only.
    logo_label->setText(QString::fromLatin1(kDamagedNotice));

    TWPacketItem<OemInfo> info;
    if (TWGetOEMInfo(info.out()) == 0 && info) {
        setWindowTitle(QString::fromLatin1(info->productName) + QLatin1Char(' ') + tr("Information"));
        if (info->logoName)
            logo_label->setText(QStringLiteral("<img source=\"lib/images/logo-") +
                                QString::fromLatin1(info->logoName).toHtmlEscaped() + QStringLiteral(".png\">"));
    }

    connect(more_button, &QPushButton::clicked, this, &ServerInfo::toggleDetailsInfo);

    // The returned buffer belongs to this constructor: fromLatin1() copies the text, so it can be
    // freed straight after. Null leaves the label empty.
    char *about = buildAboutText();
    info_label->setText(about ? QString::fromLatin1(about) : QString());
    if (about)
        TW_free(about);

    // Starting hidden makes the first click take the expanding branch of toggleDetailsInfo().
    bits_edit->hide();
}

ServerInfo::~ServerInfo() = default;

// Each state's size is saved just before leaving it. Collapsed at 400x200, expanded and dragged to
// 600x500, the dialog returns to 400x200 on collapse and to 600x500 on the next expansion.
void ServerInfo::toggleDetailsInfo()
{
    if (bits_edit->isHidden()) {
        collapsed_size = size();
        if (!tables_built) {
            // Set whatever fillDetails() finds, so lists that came back empty stay empty for this
            // dialog's lifetime.
            tables_built = true;
            fillDetails();
        }
        bits_edit->show();
        // Still (-1, -1), hence invalid, on the first expansion: no size is imposed then.
        if (expanded_size.isValid())
            resize(expanded_size);
    } else {
        expanded_size = size();
        bits_edit->hide();
        if (collapsed_size.isValid())
            resize(collapsed_size);
    }
}

void ServerInfo::fillDetails()
{
    // Override cursors stack, so every path out of this function must reach the restore below.
    QApplication::setOverrideCursor(Qt::WaitCursor);

    // Without variables each list is null, and its section shows only the heading row and the
    // closing blank row.
    ServerVariables *vars = TWGetVariables();
    DetailsTableHtml table;

    /* Each list goes as soon as its rows are built. */
    table.addSection(tr("Available inputs"),
                     TWPacketList<InputFilter>(vars ? TWGetInputFilterList(vars->inputFilters) : nullptr).get());
    table.addSection(tr("Available outputs"),
                     TWPacketList<OutputDriver>(vars ? TWGetOutputDriverList(vars->outputDrivers) : nullptr).get());
    table.addSection(tr("Available destinations"),
                     TWPacketList<Destination>(vars ? TWGetDestinationList(vars->destinations) : nullptr).get());

    bits_edit->setText(table.finish());

    QApplication::restoreOverrideCursor();
}

DetailsTableHtml::DetailsTableHtml() : html(QStringLiteral("<table border=0 cellspacing=3 >")) {}

// One row builder serves all three record types; secondText selects the field for the second
// column. The heading is inserted as markup, unescaped, so callers must pass fixed text.
template <typename Record>
void DetailsTableHtml::appendSection(const QString &heading, const Record *list, char *Record::*secondText)
{
    html += QStringLiteral("<tr bgcolor=\"#bbddbb\">");
    html += QStringLiteral("<td><b>") + heading + QStringLiteral("</b></td>");
    html += QStringLiteral("<td><b>") + QCoreApplication::translate("ServerInfo", "Version") +
            QStringLiteral("</b></td>");
    html += QStringLiteral("</tr>");
    for (const Record *r = list; r; r = r->next) {
        const char *second = r->*secondText;
        // Both fields null makes a blank row across the two columns. With only one null, say a
        // name without a version, the row is kept and the missing cell is filled by cellText().
        if (!r->name && !second) {
            html += QStringLiteral("<tr><td colspan=\"2\">&nbsp;</td></tr>");
            continue;
        }
        html += QStringLiteral("<tr bgcolor=\"#eeeeee\">");
        html += QStringLiteral("<td>") + cellText(r->name) + QStringLiteral("</td>");
        html += QStringLiteral("<td>") + cellText(second) + QStringLiteral("</td>");
        html += QStringLiteral("</tr>");
    }
    html += QStringLiteral("<tr><td colspan=\"2\">&nbsp;</td></tr>");
}

void DetailsTableHtml::addSection(const QString &heading, const InputFilter *list)
{
    appendSection(heading, list, &InputFilter::version);
}

void DetailsTableHtml::addSection(const QString &heading, const OutputDriver *list)
{
    appendSection(heading, list, &OutputDriver::version);
}

void DetailsTableHtml::addSection(const QString &heading, const Destination *list)
{
    appendSection(heading, list, &Destination::description);
}

// Closes the table opened in the constructor, so call it once, after the last section.
QString DetailsTableHtml::finish()
{
    html += QStringLiteral("</table>");
    return html;
}
