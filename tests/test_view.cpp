// The window as a user meets it at its default size: the value panel.
#include "window_rig.h"

#include <QScrollBar>
#include <QTextBlock>

namespace {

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
    void panelShowsAllLinesAtDefaultSize_data();
    void panelShowsAllLinesAtDefaultSize();
    void updateKeepsTheScrolledView_data();
    void updateKeepsTheScrolledView();
};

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

QTEST_MAIN(TestView)
#include "test_view.moc"
