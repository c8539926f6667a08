// The window as a user meets it at its default size: the link field in the
// status bar, the value panel, the settings menu and the focus after a click
// on the recording buttons.
#include "window_rig.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QMenuBar>
#include <QScrollBar>
#include <QStatusBar>
#include <QTextBlock>

namespace {

QString linkText(WindowRig &rig) { return rig.probe().linkStateLabel()->text(); }

// The link monitor's once-a-second check, run on the rig's clock.
void checkLink(WindowRig &rig) { rig.probe().core().monitor.check(); }

QColor panelTextColour(WindowRig &rig)
{
    return rig.probe().ui().te_Data->palette().color(QPalette::Active, QPalette::Text);
}

// The darkest pixel of the panel's text below its first line (where the
// text cursor may stand): the glyphs, the background being light.
int darkestPanelPixel(WindowRig &rig)
{
    QTextEdit *panel = rig.probe().ui().te_Data;
    const QImage image = panel->viewport()->grab().toImage();
    const QTextBlock second = panel->document()->begin().next();
    const int top = qCeil(panel->document()->documentLayout()->blockBoundingRect(second).top());
    int darkest = 255;
    for (int y = top; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            darkest = qMin(darkest, qGray(image.pixel(x, y)));
    return darkest;
}

// The offscreen platform makes its default font 12-point "Helvetica"; a
// window on an X11 desktop gets 9-point "Sans Serif" unless the desktop sets
// another. The tests of the layout use the desktop's fonts and sizes around
// it, each for the whole application, as a user's settings would.
class AppFont
{
public:
    explicit AppFont(int pointSize) : saved(QApplication::font())
    {
        QApplication::setFont(QFont(QStringLiteral("Sans Serif"), pointSize));
    }
    ~AppFont() { QApplication::setFont(saved); }

private:
    QFont saved;
};

} // namespace

class TestView : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { Q_INIT_RESOURCE(resources); }
    void linkFieldFollowsTheLink();
    void linkFieldWithoutPort();
    void messagesKeepRoomWhileServerListens();
    void silentPanelIsGreyedUntilNextStep();
    void panelShowsAllLinesAtDefaultSize_data();
    void panelShowsAllLinesAtDefaultSize();
    void updateKeepsTheScrolledView_data();
    void updateKeepsTheScrolledView();
    void settingsDialogTakesTheFirstClick();
    void strayKeysAfterRecordingButtons_data();
    void strayKeysAfterRecordingButtons();
};

// Open at start, the port is silent and the field counts the seconds since
// the open; with data it says "Empfang"; 10 s after the last good data frame
// it counts again from there; without the port it says so.
void TestView::linkFieldFollowsTheLink()
{
    WindowRig rig;
    auto p = rig.probe();
    rig.w().show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.w()));
    QLabel *field = p.linkStateLabel();
    QVERIFY(field->isVisible());
    // A permanent field on the right: a message takes the left and leaves it.
    QStatusBar *bar = rig.w().statusBar();
    bar->showMessage(QStringLiteral("Error opening file"));
    QVERIFY(field->isVisible());
    QVERIFY(field->geometry().left() > bar->width() / 2);
    QVERIFY(bar->width() - field->geometry().right() < 30);

    QCOMPARE(linkText(rig), QString("Keine Daten seit 0 s"));
    rig.clock.advance(2500);
    checkLink(rig);
    QCOMPARE(linkText(rig), QString("Keine Daten seit 2 s"));

    QVERIFY(rig.feed(sampleMeasurement(40.0)));
    QCOMPARE(linkText(rig), QString("Empfang"));

    rig.clock.advance(9999);
    checkLink(rig);
    QCOMPARE(linkText(rig), QString("Empfang"));
    rig.clock.advance(1);
    checkLink(rig);
    QCOMPARE(linkText(rig), QString("Keine Daten seit 10 s"));
    rig.clock.advance(1000);
    checkLink(rig);
    QCOMPARE(linkText(rig), QString("Keine Daten seit 11 s"));
    rig.clock.advance(60000);
    checkLink(rig);
    QCOMPARE(linkText(rig), QString("Keine Daten seit 71 s"));

    QVERIFY(rig.feed(sampleMeasurement(41.0)));
    QCOMPARE(linkText(rig), QString("Empfang"));

    rig.pty.close(); // the adapter goes away
    QTRY_VERIFY(!p.port().isOpen());
    QCOMPARE(linkText(rig), QString::fromUtf8("Port nicht verf\xc3\xbc" "gbar"));
}

void TestView::linkFieldWithoutPort()
{
    TempAppDir dir;
    StartOptions options;
    options.port = dir.file("no-such-tty");
    MainWindow w(options);
    MainWindowProbe p{w};
    QCOMPARE(p.linkStateLabel()->text(), QString::fromUtf8("Port nicht verf\xc3\xbc" "gbar"));
}

// At the default size, with the server listening, the longest message the
// window shows still fits left of the status bar's fields, and the lights
// are shown whole.
void TestView::messagesKeepRoomWhileServerListens()
{
    AppFont font(9);
    WindowRig rig;
    auto p = rig.probe();
    p.settingsUi().te_ServerPort->setText("0");
    p.settingsUi().cb_ServerAktiv->click();
    QVERIFY(p.server().isListening());
    rig.w().show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.w()));
    QCOMPARE(rig.w().size(), QSize(700, 400));
    const QString longest = QStringLiteral("Error writing file: disk full");
    QStatusBar *bar = rig.w().statusBar();
    bar->showMessage(longest);
    QCoreApplication::processEvents();

    int fieldsStart = bar->width();
    for (QWidget *field : bar->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        if (field->isVisible() && field->width() > 0 && !field->inherits("QSizeGrip"))
            fieldsStart = qMin(fieldsStart, field->geometry().left());
    const int needed = bar->fontMetrics().horizontalAdvance(longest) + 2 * bar->fontMetrics().averageCharWidth();
    QVERIFY2(needed < fieldsStart, qPrintable(QString("message needs %1 px, fields start at %2").arg(needed).arg(fieldsStart)));

    for (QCheckBox *light : {p.ui().cb_ComportOk, p.ui().cb_ClientConnected}) {
        QVERIFY(light->isVisible());
        const QRect shown = QRect(light->mapTo(&rig.w(), QPoint(0, 0)), light->size());
        QVERIFY(rig.w().rect().contains(shown));
        QVERIFY(light->width() >= light->minimumSizeHint().width());
    }
}

// Values that are no longer current stay readable but look it: greyed after
// 10 s without data, the text unchanged, and normal with the next step.
void TestView::silentPanelIsGreyedUntilNextStep()
{
    WindowRig rig;
    auto p = rig.probe();
    rig.w().show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.w()));
    const QPalette normal = QApplication::palette(p.ui().te_Data);
    const QColor normalText = normal.color(QPalette::Active, QPalette::Text);
    const QColor greyText = normal.color(QPalette::Disabled, QPalette::Text);
    QVERIFY(normalText != greyText);

    QVERIFY(rig.feed(sampleMeasurement(40.0)));
    const QString shown = p.ui().te_Data->toPlainText();
    QVERIFY(shown.startsWith("TSA: 40"));
    QCOMPARE(panelTextColour(rig), normalText);
    const int darkNormal = darkestPanelPixel(rig);

    rig.clock.advance(9000);
    checkLink(rig);
    QCOMPARE(panelTextColour(rig), normalText); // silent for 9 s only

    rig.clock.advance(1000);
    checkLink(rig);
    QCOMPARE(panelTextColour(rig), greyText);
    QCOMPARE(p.ui().te_Data->toPlainText(), shown);
    QVERIFY2(darkestPanelPixel(rig) > darkNormal + 40,
             qPrintable(QString("darkest pixel %1, normal %2").arg(darkestPanelPixel(rig)).arg(darkNormal)));

    rig.clock.advance(5000);
    checkLink(rig);
    QCOMPARE(panelTextColour(rig), greyText);

    QVERIFY(rig.feed(sampleMeasurement(42.0)));
    QVERIFY(p.ui().te_Data->toPlainText().startsWith("TSA: 42"));
    QCOMPARE(panelTextColour(rig), normalText);
    QCOMPARE(darkestPanelPixel(rig), darkNormal);
}

void TestView::panelShowsAllLinesAtDefaultSize_data()
{
    QTest::addColumn<int>("pointSize");
    QTest::newRow("9 pt, X11 without desktop settings") << 9;
    QTest::newRow("10 pt") << 10;
    QTest::newRow("11 pt") << 11;
}

// A first start (no settings file) at 700 x 400: every line of the panel,
// counters included, lies inside the panel's view, in the application's font.
void TestView::panelShowsAllLinesAtDefaultSize()
{
    QFETCH(int, pointSize);
    AppFont font(pointSize);
    WindowRig rig;
    auto p = rig.probe();
    rig.w().show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.w()));
    QCOMPARE(rig.w().size(), QSize(700, 400));
    QVERIFY(rig.feed(sampleMeasurement(45.0)));
    rig.clock.advance(1000);
    QVERIFY(rig.feed(sampleMeasurement(46.5))); // counters with more digits than one
    QCoreApplication::processEvents();

    QTextEdit *panel = p.ui().te_Data;
    QCOMPARE(panel->font().pointSize(), pointSize);
    QCOMPARE(panel->document()->blockCount(), 14);
    QCOMPARE(panel->verticalScrollBar()->maximum(), 0);
    const QRect view = panel->viewport()->rect();
    QAbstractTextDocumentLayout *layout = panel->document()->documentLayout();
    for (QTextBlock block = panel->document()->begin(); block.isValid(); block = block.next()) {
        const QRectF box = layout->blockBoundingRect(block);
        QVERIFY2(view.contains(box.toAlignedRect()),
                 qPrintable(QString("line \"%1\" at %2..%3, view %4 high")
                                .arg(block.text())
                                .arg(box.top())
                                .arg(box.bottom())
                                .arg(view.height())));
    }
    // The plot keeps a useful share of the width.
    QVERIFY(p.ui().customPlot->width() >= 250);
}

void TestView::updateKeepsTheScrolledView_data()
{
    QTest::addColumn<double>("fraction"); // of the scroll range
    QTest::newRow("top") << 0.0;
    QTest::newRow("middle") << 0.5;
    QTest::newRow("bottom") << 1.0;
}

// In a window too small for the whole panel, the user scrolls; the next
// update replaces the values without moving the view.
void TestView::updateKeepsTheScrolledView()
{
    QFETCH(double, fraction);
    AppFont font(9);
    WindowRig rig;
    auto p = rig.probe();
    rig.w().resize(700, 260);
    rig.w().show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.w()));
    QVERIFY(rig.feed(sampleMeasurement(45.0)));
    QCoreApplication::processEvents();
    QScrollBar *bar = p.ui().te_Data->verticalScrollBar();
    QVERIFY2(bar->maximum() > 20, qPrintable(QString("scroll range %1").arg(bar->maximum())));

    const int chosen = qRound(bar->maximum() * fraction);
    bar->setValue(chosen);
    for (double tsa : {46.0, 47.0}) {
        rig.clock.advance(1000);
        QVERIFY(rig.feed(sampleMeasurement(tsa)));
        QCoreApplication::processEvents();
        QVERIFY(p.ui().te_Data->toPlainText().startsWith(QString("TSA: %1").arg(tsa)));
        QCOMPARE(bar->value(), chosen);
    }
    // Months of updates keep no history to undo.
    QCOMPARE(p.ui().te_Data->document()->availableUndoSteps(), 0);
}

// "Einstellungen..." is a menu without entries that opens the dialog. The
// first click into the dialog must reach it, not close a menu left open.
void TestView::settingsDialogTakesTheFirstClick()
{
    TempAppDir dir;
    MainWindow w;
    MainWindowProbe p{w};
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    auto *dialog = w.findChild<QDialog *>("Setting");
    QMenuBar *bar = w.menuBar();
    const QRect title = bar->actionGeometry(p.ui().menuEinstellungen->menuAction());
    QTest::mouseClick(w.windowHandle(), Qt::LeftButton, {}, bar->mapTo(&w, title.center()));
    QTRY_VERIFY(dialog->isVisible());
    QTRY_VERIFY(!p.ui().menuEinstellungen->isVisible());
    QVERIFY(!QApplication::activePopupWidget());

    // One click on "Cancel", through the window system as a user's click comes.
    QAbstractButton *cancel = p.settingsUi().buttonBox->button(QDialogButtonBox::Cancel);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QTest::mouseClick(dialog->windowHandle(), Qt::LeftButton, {}, cancel->mapTo(dialog, cancel->rect().center()));
    QTRY_VERIFY(!dialog->isVisible());
}

void TestView::strayKeysAfterRecordingButtons_data()
{
    QTest::addColumn<bool>("stopToo");
    QTest::newRow("after Start") << false;
    QTest::newRow("after Stop") << true;
}

// The clicked button is disabled at once. Keys typed next (a letter, space,
// return) must neither replace the file name stem nor press a button or
// tick a box.
void TestView::strayKeysAfterRecordingButtons()
{
    QFETCH(bool, stopToo);
    WindowRig rig;
    auto p = rig.probe();
    rig.w().show();
    QVERIFY(QTest::qWaitForWindowActive(&rig.w()));
    QWindow *window = rig.w().windowHandle();
    const auto click = [&](QPushButton *button) {
        QTest::mouseClick(window, Qt::LeftButton, {}, button->mapTo(&rig.w(), button->rect().center()));
    };

    click(p.ui().pb_Start);
    QTRY_VERIFY(p.csvFile().isOpen());
    if (stopToo) {
        click(p.ui().pb_Stop);
        QTRY_VERIFY(!p.csvFile().isOpen());
    }
    QVERIFY(rig.w().focusWidget() != p.ui().FilenameLineEdit);
    QVERIFY(!p.ui().FilenameLineEdit->hasSelectedText());

    QTest::keyClick(window, Qt::Key_X);
    QTest::keyClick(window, Qt::Key_Space);
    QTest::keyClick(window, Qt::Key_Return);
    QCoreApplication::processEvents();
    QCOMPARE(p.ui().FilenameLineEdit->text(), QString("test"));
    QVERIFY(!p.ui().cbDebug->isChecked());
    QVERIFY(!p.ui().cbDecimalComma->isChecked());
    QCOMPARE(p.csvFile().isOpen(), !stopToo);
    QCOMPARE(p.ui().pb_Stop->isEnabled(), !stopToo);
    QVERIFY(!QFile::exists(rig.dir.file("test_2.CSV")));
}

QTEST_MAIN(TestView)
#include "test_view.moc"
