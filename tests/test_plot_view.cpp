// How the plot reads: time labels that never run into each other, a legend
// that hides no curve, and a double-click that brings every curve into view.
#include "window_rig.h"

#include <qcustomplot.h>

namespace {

QCustomPlot &plotOf(WindowRig &rig) { return *rig.probe().ui().customPlot; }

// Where the plot draws the label of a bottom-axis tick: the text block's
// bounding box, centred under the tick.
QRect labelBox(const QCPAxis &axis, double key, const QString &text)
{
    QRect box = QFontMetrics(axis.tickLabelFont()).boundingRect(0, 0, 0, 0, Qt::TextDontClip | Qt::AlignHCenter, text);
    box.moveLeft(qRound(axis.coordToPixel(key) - box.width() / 2.0));
    return box;
}

constexpr qint64 kStartWallMs = 1751533507000;

} // namespace

class TestPlotView : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { Q_INIT_RESOURCE(resources); }
    void tickLabelsNeverOverlap_data();
    void tickLabelsNeverOverlap();
    void legendOutsideTheCurves_data();
    void legendOutsideTheCurves();
    void doubleClickFitsEveryCurve();
};

void TestPlotView::tickLabelsNeverOverlap_data()
{
    QTest::addColumn<int>("plotWidth");
    QTest::addColumn<double>("span"); // seconds of the time axis
    QTest::addColumn<int>("fewestLabels");
    const struct {
        const char *name;
        double seconds;
    } spans[] = {{"10 s", 10}, {"75 s", 75}, {"1 h", 3600}, {"1 day", 86400}, {"7 days", 7 * 86400}};
    for (int width : {300, 700, 1920})
        for (const auto &span : spans)
            // A wide axis is used: more labels, not just labels far apart.
            QTest::addRow("%d px, %s", width, span.name) << width << span.seconds << (width >= 1920 ? 6 : 2);
}

// At any width the labels of neighbouring ticks keep apart, the plot's first
// redraw at a new size included.
void TestPlotView::tickLabelsNeverOverlap()
{
    QFETCH(int, plotWidth);
    QFETCH(double, span);
    QFETCH(int, fewestLabels);
    WindowRig rig(WindowRig::OpenLater);
    rig.clock.wall = kStartWallMs;
    rig.open();
    QCustomPlot &plot = plotOf(rig);
    rig.w().show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.w()));
    const int besidePlot = rig.w().width() - plot.width();
    const auto plotWidthTo = [&](int width) {
        rig.w().resize(width + besidePlot, 600);
        return QTest::qWaitFor([&] { return plot.width() == width; });
    };
    // The range is set at another width; the labels are those of the
    // plot's own redraw after it was resized (from wide to narrow, or back).
    QVERIFY(plotWidthTo(plotWidth < 1000 ? 1920 : 300));
    const double start = double(kStartWallMs) / 1000.0;
    plot.xAxis->setRange(start, start + span);
    plot.replot();
    QVERIFY(plotWidthTo(plotWidth));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();

    const QCPAxis &axis = *plot.xAxis;
    const QVector<double> ticks = axis.tickVector();
    const QVector<QString> labels = axis.tickVectorLabels();
    QCOMPARE(labels.size(), ticks.size());
    QVERIFY2(ticks.size() >= fewestLabels, qPrintable(QString("%1 labels").arg(ticks.size())));
    for (int i = 0; i + 1 < ticks.size(); ++i) {
        const QRect left = labelBox(axis, ticks[i], labels[i]);
        const QRect right = labelBox(axis, ticks[i + 1], labels[i + 1]);
        QVERIFY2(left.right() < right.left(),
                 qPrintable(QString("\"%1\" %2..%3 and \"%4\" %5..%6 on an axis %7 px wide")
                                .arg(labels[i], QString::number(left.left()), QString::number(left.right()),
                                     labels[i + 1], QString::number(right.left()), QString::number(right.right()))
                                .arg(axis.axisRect()->width())));
    }
}

void TestPlotView::legendOutsideTheCurves_data()
{
    QTest::addColumn<QSize>("windowSize");
    QTest::newRow("default size") << QSize(700, 400);
    QTest::newRow("1000 x 600") << QSize(1000, 600);
}

// The legend shows all five curves and lies outside the rectangle the curves
// are drawn in, so it covers none of them.
void TestPlotView::legendOutsideTheCurves()
{
    QFETCH(QSize, windowSize);
    WindowRig rig;
    QCustomPlot &plot = plotOf(rig);
    rig.w().resize(windowSize);
    rig.w().show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.w()));
    QVERIFY(rig.feed(sampleMeasurement(45.0)));
    plot.replot();

    QVERIFY(plot.legend->visible());
    QCOMPARE(plot.legend->itemCount(), 5);
    const QRect curves = plot.axisRect()->rect();
    QVERIFY(!curves.isEmpty());
    const QRect legend = plot.legend->outerRect();
    QVERIFY2(!legend.intersects(curves),
             qPrintable(QString("legend %1,%2 %3x%4, curves %5,%6 %7x%8")
                            .arg(legend.x()).arg(legend.y()).arg(legend.width()).arg(legend.height())
                            .arg(curves.x()).arg(curves.y()).arg(curves.width()).arg(curves.height())));
    for (int i = 0; i < plot.legend->itemCount(); ++i) {
        const QRect entry = plot.legend->item(i)->outerRect();
        QVERIFY(!entry.isEmpty());
        QVERIFY(plot.viewport().contains(entry));
        QVERIFY(!entry.intersects(curves));
    }
}

// The automatic range follows the collector only; a double-click fits both
// axes to every point of every curve, and "Fit Samples" goes back.
void TestPlotView::doubleClickFitsEveryCurve()
{
    WindowRig rig(WindowRig::OpenLater);
    rig.clock.wall = kStartWallMs;
    rig.open();
    QCustomPlot &plot = plotOf(rig);
    rig.w().show();
    QVERIFY(QTest::qWaitForWindowExposed(&rig.w()));

    Measurement m = sampleMeasurement(20.0);
    m.tw = 80.0;
    m.tam = -12.0;
    QVERIFY(rig.feed(m));
    for (int second = 1; second <= 40; ++second) {
        rig.clock.advance(1000);
        m.tsa = 20.0 + 0.1 * second;
        QVERIFY(rig.feed(m));
    }
    QVERIFY(plot.yAxis->range().upper < 80.0); // the storage tank is out of view
    plot.xAxis->setRange(0, 1);                // and the time axis dragged away

    QTest::mouseDClick(&plot, Qt::LeftButton, {}, plot.rect().center());

    double lowest = 1e9, highest = -1e9, first = 1e18, last = -1e18;
    for (int g = 0; g < plot.graphCount(); ++g)
        for (auto it = plot.graph(g)->data()->constBegin(); it != plot.graph(g)->data()->constEnd(); ++it) {
            lowest = qMin(lowest, it->value);
            highest = qMax(highest, it->value);
            first = qMin(first, it->key);
            last = qMax(last, it->key);
        }
    const QCPRange values = plot.yAxis->range();
    const QCPRange keys = plot.xAxis->range();
    QVERIFY2(values.lower <= lowest && values.upper >= highest,
             qPrintable(QString("%1..%2 for values %3..%4").arg(values.lower).arg(values.upper).arg(lowest).arg(highest)));
    QVERIFY(values.size() <= 1.25 * (highest - lowest)); // fitted, not merely widened
    QCOMPARE(keys.lower, first);
    QCOMPARE(keys.upper, last);

    rig.probe().ui().pb_YFit->click();
    QCOMPARE(plot.yAxis->range().lower, 15.0);
    QCOMPARE(plot.yAxis->range().upper, 25.0);
}

QTEST_MAIN(TestPlotView)
#include "test_plot_view.moc"
