/*
 * The information dialog: title, logo and About text from the product
 * identity, the details table built from literal pieces, read from the
 * database once per dialog, and the sizes kept for each state. Runs in a
 * temporary installation whose database the cases fill as they go.
 */
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QTextFrame>
#include <QTextTable>
#include <QtTest>
#include <memory>

#include "console_installation.h"
#include "serverinfo.h"
#include "twpacket.h"

namespace {

// These literals spell out the table markup by hand, so the cases compare DetailsTableHtml with
// fixed text rather than with its own output. A change to the markup it builds must be repeated
// here, character for character.
const QString kTableStart = QStringLiteral("<table border=0 cellspacing=3 >");
const QString kTableEnd = QStringLiteral("</table>");
const QString kSpacerRow = QStringLiteral("<tr><td colspan=\"2\">&nbsp;</td></tr>");

// The second column is headed "Version" for every section, even for destinations, whose second
// cell carries a description.
QString headingRow(const char *heading)
{
    return QStringLiteral("<tr bgcolor=\"#bbddbb\"><td><b>") + QLatin1String(heading) +
           QStringLiteral("</b></td><td><b>Version</b></td></tr>");
}

// Both texts go in unescaped, so a caller passes what the finished HTML should hold: "&lt;b&gt;"
// for a literal tag, "&nbsp;" for a missing value.
QString itemRow(const QString &name, const QString &version)
{
    return QStringLiteral("<tr bgcolor=\"#eeeeee\"><td>") + name + QStringLiteral("</td><td>") + version +
           QStringLiteral("</td></tr>");
}

// Must stay below the constants it joins: objects at namespace scope in one source file are
// initialised in order of definition, and an earlier place would read strings not yet constructed.
const QString kEmptyTable = kTableStart + headingRow("Available inputs") + kSpacerRow +
                            headingRow("Available outputs") + kSpacerRow + headingRow("Available destinations") +
                            kSpacerRow + kTableEnd;

/* What a QTextEdit makes of a rich text, to compare with the dialog's. */
QString asDocument(const QString &html)
{
    // QTextEdit rewrites rich text when it loads it, so toHtml() does not give back the markup
    // that was set. Passing the expected text through an editor as well puts both sides of the
    // comparison in the same form.
    QTextEdit edit;
    edit.setText(html);
    return edit.toHtml();
}

/* The text of the version column. */
char *&secondText(InputFilter &r) { return r.version; }
char *&secondText(OutputDriver &r) { return r.version; }
// Destinations show their description where the other two show a version. The overloads return a
// reference to the pointer, so makeRecord can assign through it without knowing the record type.
char *&secondText(Destination &r) { return r.description; }

/* A list record allocated as the library releases it. */
template <typename Record>
Record *makeRecord(const char *name, const char *second, Record *next = nullptr)
{
    // Zeroed memory leaves the fields not set below at zero or null. Since next is an argument,
    // nested calls build a list from its tail, and the outermost call gives the head.
    auto *r = static_cast<Record *>(TW_calloc(1, sizeof(Record)));
    r->next = next;
    r->name = AllocateAndCopyString(name);
    secondText(*r) = AllocateAndCopyString(second);
    return r;
}

template <typename Record>
bool storeList(int type, const char *fileName, Record *list)
{
    // Takes over the list, so the caller must not use or free it after the call, whether or not
    // storing succeeds. Each call adds a file and removes none, so entries pile up from case to
    // case.
    TWPacketList<Record> held(list);
    return TWPutNewDBFile(type, fileName, storageclassFlags(type), held.get(), nullptr) == 0;
}

/* Replaces the stored product identity; null stores none. */
bool replaceOemInfo(OemInfo *info)
{
    // Takes ownership first, so that the early return below also releases the record.
    TWPacketItem<OemInfo> held(info);
    {
        // The inner block ends the life of the file list before the new record is stored. Every
        // listed identity file is deleted, not just the first, so an old one cannot be found in
        // place of the new.
        TWPacketList<DbFileEntry> files;
        if (TWGetDBListNonPacket(TW_PACKET_OEMINFO, files.out()) != 0)
            return false;
        for (DbFileEntry *f = files.get(); f; f = f->next)
            TWDeleteDBFile(f->fileId, TW_PACKET_OEMINFO, f->fileRef);
    }
    // With a null argument the deletions are the whole job, and the result is true without a
    // store.
    return !held || TWPutNewDBFile(TW_PACKET_OEMINFO, "oem configuration", storageclassFlags(TW_PACKET_OEMINFO),
                                   held.get(), nullptr) == 0;
}

QString aboutText()
{
    char *about = buildAboutText();
    // fromLatin1 copies the characters, so the buffer can be freed before the string is returned.
    // The text is built anew on each call and thus follows the identity stored at that moment.
    QString text = QString::fromLatin1(about);
    TW_free(about);
    return text;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and all of them share one
// installation and its database. The order therefore matters: the empty-list case must come before
// those that store lists, and the cases that replace the identity come last.
class TestServerInfo : public QObject {
    Q_OBJECT

private:
    ConsoleInstallation install;

private slots:
    // If this check fails, Qt Test runs none of the cases, so none of them works outside the
    // temporary installation.
    void initTestCase() { QVERIFY(install.enter()); }
    void cleanupTestCase() { install.leave(); }

    void titleLogoAndAbout()
    {
        ServerInfo dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Corvane Information"));
        QCOMPARE(dialog.logo_label->text(), QStringLiteral("<img source=\"lib/images/logo-corvane.png\">"));
        QCOMPARE(dialog.info_label->text(), aboutText());
        QVERIFY(dialog.info_label->text().startsWith("Corvane  version 5.2 (Build 23881) 64 bit<br>"));
        // isHidden() is used because the dialog has not been shown yet: isVisible() would be false
        // for every child and prove nothing.
        QVERIFY(dialog.bits_edit->isHidden());
        QCOMPARE(dialog.objectName(), QStringLiteral("ServerInfo_UI"));
        QCOMPARE(dialog.size(), QSize(381, 433));
        QCOMPARE(dialog.more_button->text(), QStringLiteral("More/Less Info"));
        QCOMPARE(dialog.ok_button->text(), QStringLiteral("OK"));

        ServerInfo named(nullptr, "about_dialog");
        QCOMPARE(named.objectName(), QStringLiteral("about_dialog"));
    }

    void opensAtItsSize()
    {
        /* The About text's rights line is the longest; it wraps instead of
         * widening the dialog. */
        ServerInfo dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.size(), QSize(381, 433));
        QVERIFY(dialog.info_label->width() <= dialog.width());
    }

    void okEndsDialog()
    {
        ServerInfo dialog;
        // The click is queued and delivered by the event loop that exec() starts. Clicked
        // directly, the button would act before exec(), which would then wait with nobody to end
        // it.
        QTimer::singleShot(0, dialog.ok_button, &QPushButton::click);
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    }

    void detailsTable_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("expected");

        // The lambda is called on the spot, so each row holds finished HTML and detailsTable()
        // only compares strings. The casts in this row give the null pointer a record type, from
        // which the kind of list is chosen.
        QTest::newRow("three empty lists") << [] {
            DetailsTableHtml t;
            t.addSection("Available inputs", static_cast<const InputFilter *>(nullptr));
            t.addSection("Available outputs", static_cast<const OutputDriver *>(nullptr));
            t.addSection("Available destinations", static_cast<const Destination *>(nullptr));
            return t.finish();
        }() << kEmptyTable;

        // The records are linked through their first field, so the list runs opposite to the
        // declarations: utf8, neither, noName, noVersion. They live on the stack, which suffices
        // because the HTML is built before this function returns.
        InputFilter noVersion{nullptr, const_cast<char *>("PDF"), nullptr};
        InputFilter noName{&noVersion, nullptr, const_cast<char *>("1.0")};
        InputFilter neither{&noName, nullptr, nullptr};
        // The literal is split after \xa9 because a hex escape takes in every hex digit that
        // follows, and the "d" of "dition" is one.
        InputFilter utf8{&neither, const_cast<char *>("Tiff \xc3\xa9" "dition"), const_cast<char *>("<b>2</b>")};
        QTest::newRow("null texts, UTF-8, markup escaped") << [&] {
            DetailsTableHtml t;
            t.addSection("Available inputs", &utf8);
            // The first spacer row stands for the record with neither name nor version; the second
            // closes the section. A single missing text gives "&nbsp;" in its cell instead.
            return t.finish();
        }() << kTableStart + headingRow("Available inputs") +
                   itemRow(QString::fromUtf8("Tiff \xc3\xa9" "dition"), "&lt;b&gt;2&lt;/b&gt;") + kSpacerRow +
                   itemRow("&nbsp;", "1.0") + itemRow("PDF", "&nbsp;") + kSpacerRow + kTableEnd;

        Destination archive{nullptr, const_cast<char *>("Archive"), const_cast<char *>("on disk")};
        QTest::newRow("destination description") << [&] {
            DetailsTableHtml t;
            t.addSection("Available destinations", &archive);
            return t.finish();
        }() << kTableStart + headingRow("Available destinations") + itemRow("Archive", "on disk") + kSpacerRow +
                   kTableEnd;
    }

    void detailsTable()
    {
        QFETCH(QString, html);
        QFETCH(QString, expected);
        QCOMPARE(html, expected);
    }

    // Relies on no earlier case having stored a list.
    void emptyListsInDialog()
    {
        ServerInfo dialog;
        dialog.more_button->click();
        QVERIFY(!dialog.bits_edit->isHidden());
        QCOMPARE(dialog.bits_edit->toHtml(), asDocument(kEmptyTable));
    }

    void storedListsReadOnce()
    {
        QVERIFY(storeList(TW_PACKET_INPUT_FILTER, "inputs",
                          makeRecord<InputFilter>("PDF", "2.1", makeRecord<InputFilter>("Fax", nullptr))));
        QVERIFY(storeList(TW_PACKET_OUTPUT_DRIVER, "outputs", makeRecord<OutputDriver>("PCL", "5")));
        QVERIFY(storeList(TW_PACKET_DESTINATION, "destinations", makeRecord<Destination>("Archive", "on disk")));
        const QString expected = kTableStart + headingRow("Available inputs") + itemRow("PDF", "2.1") +
                                 itemRow("Fax", "&nbsp;") + kSpacerRow + headingRow("Available outputs") +
                                 itemRow("PCL", "5") + kSpacerRow + headingRow("Available destinations") +
                                 itemRow("Archive", "on disk") + kSpacerRow + kTableEnd;

        ServerInfo dialog;
        dialog.more_button->click();
        QCOMPARE(dialog.bits_edit->toHtml(), asDocument(expected));

        /* Neither the operator's edits nor a change of the database are
         * overwritten by a later expansion: the lists were read once. */
        dialog.bits_edit->setPlainText("operator note");
        QVERIFY(storeList(TW_PACKET_INPUT_FILTER, "more inputs", makeRecord<InputFilter>("Scanner", "3")));
        dialog.more_button->click();
        QVERIFY(dialog.bits_edit->isHidden());
        dialog.more_button->click();
        QVERIFY(!dialog.bits_edit->isHidden());
        QCOMPARE(dialog.bits_edit->toPlainText(), QStringLiteral("operator note"));

        /* The next opening starts afresh and sees the new entry. */
        ServerInfo next;
        next.more_button->click();
        QVERIFY(next.bits_edit->toPlainText().contains("Scanner"));
    }

    /* A name is shown as the text it is: markup in it adds no table (the
     * window's freeze on such names is measured by the fault suite). */
    void markupInNamesShowsAsText()
    {
        // Sixteen openings that are never closed: parsed as HTML, each would start a table inside
        // the previous one.
        QByteArray nested;
        for (int i = 0; i < 16; ++i)
            nested += "<table><tr><td>";
        const QByteArray name = nested + "x & <b>y</b>";
        for (int i = 0; i < 10; ++i)
            QVERIFY(storeList(TW_PACKET_DESTINATION, "crafted", makeRecord<Destination>(name, "&nbsp;<i>")));

        ServerInfo dialog;
        dialog.more_button->click();
        QTextDocument *document = dialog.bits_edit->document();
        const QString plain = document->toPlainText();
        QCOMPARE(plain.count(QString::fromLatin1(name)), 10);
        // Finding the entity spelled out shows it was escaped; otherwise it would have become a
        // space. The ten matches are the ten files stored above, and the "Archive" entry left by
        // the earlier case contains neither text.
        QCOMPARE(plain.count(QStringLiteral("&nbsp;<i>")), 10);
        int tables = 0;
        // Only direct children of the root frame are looked at, and the cast gives null for a
        // frame that is not a table. Tags parsed inside a cell would instead vanish from the plain
        // text counted above.
        for (QTextFrame *frame : document->rootFrame()->childFrames())
            tables += qobject_cast<QTextTable *>(frame) != nullptr;
        QCOMPARE(tables, 1);
    }

    void sizesKeptPerState()
    {
        ServerInfo dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QSize collapsed = dialog.size();

        dialog.more_button->click();   /* first expansion keeps the current size */
        // Differs from the collapsed size in both directions, so restoring only the width or only
        // the height fails. From 381 by 433 this gives 531 by 633.
        const QSize expanded(collapsed.width() + 150, collapsed.height() + 200);
        dialog.resize(expanded);
        // A shown window may take its new size only after events are processed, so the check
        // repeats until it holds or times out. It must settle before the next click, which leaves
        // the expanded state whose size is to be kept.
        QTRY_COMPARE(dialog.size(), expanded);

        dialog.more_button->click();   /* collapse: back to the size before expanding */
        QTRY_COMPARE(dialog.size(), collapsed);
        dialog.more_button->click();   /* expand: back to the size last expanded */
        QTRY_COMPARE(dialog.size(), expanded);
        dialog.more_button->click();
        QTRY_COMPARE(dialog.size(), collapsed);
    }

    /* Last: these cases replace the stored product identity. */
    void markupInProductIdentityShowsAsText()
    {
        OemInfo *info = createOemInfo();
        QVERIFY(info);
        // The record owns its strings, so the old ones are freed before their pointers are
        // overwritten.
        TW_free(info->productName);
        TW_free(info->company);
        TW_free(info->logoName);
        info->productName = AllocateAndCopyString("A<b>&</b>");
        info->company = AllocateAndCopyString("<table><tr><td>C");
        info->logoName = AllocateAndCopyString("x\"><table>");
        QVERIFY(replaceOemInfo(info));

        ServerInfo dialog;
        // A window title is plain text and takes the name as stored, while the labels below hold
        // rich text and need it escaped.
        QCOMPARE(dialog.windowTitle(), QStringLiteral("A<b>&</b> Information"));
        QVERIFY(dialog.info_label->text().startsWith("A&lt;b&gt;&amp;&lt;/b&gt;  version 5.2"));
        QVERIFY(dialog.info_label->text().contains("Copyright (C) &lt;table&gt;&lt;tr&gt;&lt;td&gt;C. All rights"));
        // The quote must appear as &quot;, or it would end the source attribute and let the rest
        // of the name through as markup.
        QCOMPARE(dialog.logo_label->text(),
                 QStringLiteral("<img source=\"lib/images/logo-x&quot;&gt;&lt;table&gt;.png\">"));
        QVERIFY(replaceOemInfo(createOemInfo()));
    }

    void productIdentityMissing_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("title");
        // Without a record the title falls back to "Server" and the About text starts at "Built:
        // ". With a record lacking only its logo name, title and About text keep the product, yet
        // the logo label shows the same damage message.
        QTest::newRow("no record") << false << "Server Information";
        QTest::newRow("no logo name") << true << "Corvane Information";
    }

    void productIdentityMissing()
    {
        QFETCH(bool, stored);
        QFETCH(QString, title);
        // Left null for the "no record" row, which makes replaceOemInfo only delete what is
        // stored.
        OemInfo *info = nullptr;
        if (stored) {
            info = createOemInfo();
            QVERIFY(info);
            TW_free(info->logoName);
            info->logoName = nullptr;
        }
        QVERIFY(replaceOemInfo(info));

        ServerInfo dialog;
        QCOMPARE(dialog.windowTitle(), title);
        QCOMPARE(dialog.logo_label->text(), QStringLiteral("Product is damaged, please reinstall to correct"));
        QCOMPARE(dialog.info_label->text(), aboutText());
        QCOMPARE(dialog.info_label->text().startsWith("Built: "), !stored);
    }
};

// Supplies a main() with the application object that widgets need. The moc output is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestServerInfo)
#include "test_serverinfo.moc"
