// The window on its history: the plot's past at start, gaps, the thinning of
// old points, the yield view with its export, and a store that fails.
#include "history_support.h"
#include "window_rig.h"

#include "forms/yield_view.h"
#include "output/history_store.h"

#include <QFileDialog>
#include <QLineEdit>
#include <QStatusBar>
#include <QToolTip>
#include <qcustomplot.h>

#include <cmath>

namespace {

constexpr qint64 kSecond = 1000;
constexpr qint64 kMinute = 60 * kSecond;
constexpr qint64 kHour = 60 * kMinute;
constexpr qint64 kDay = 24 * kHour;
constexpr qint64 kNowMs = 1751533500000; // 2025-07-03 09:05:00 UTC, a whole minute

QString storePath(WindowRig &rig)
{
    return rig.dir.file(HistoryStore::defaultFileName());
}

// Fills the rig's store as an earlier run would have, on a clock of its own.
void storeRows(WindowRig &rig, const QVector<DisplayStep> &steps)
{
    TestClock clock;
    clock.wall = kNowMs;
    HistoryStore store(clock);
    QVERIFY(store.open(storePath(rig)));
    for (const DisplayStep &s : steps)
        store.append(s);
    QVERIFY(store.commit());
}

QVector<QCPGraphData> pointsOf(WindowRig &rig, int graph)
{
    QCustomPlot &plot = *rig.probe().ui().customPlot;
    const auto data = plot.graph(graph)->data();
    return QVector<QCPGraphData>(data->constBegin(), data->constEnd());
}

int nanCount(const QVector<QCPGraphData> &points)
{
    return int(std::count_if(points.begin(), points.end(), [](const QCPGraphData &p) { return std::isnan(p.value); }));
}

} // namespace

class TestHistoryWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { Q_INIT_RESOURCE(resources); }
    void plotStartsWithTheStoredWeek();
    void firstLivePointAfterAPause_data();
    void firstLivePointAfterAPause();
    void livePointsOlderThanADayAreThinned();
    void clockSetBackBeforeStart();
    void yieldViewShowsDaysAndMonths();
    void exportWritesTheDailyTable();
    void damagedStoreIsToldAndReplaced();
    void fullDiskPausesOnlyTheHistory();
};

void TestHistoryWindow::plotStartsWithTheStoredWeek()
{
    WindowRig rig(WindowRig::OpenLater);
    rig.clock.wall = kNowMs;
    QVector<DisplayStep> steps;
    // Eight days ago: older than the plot's week.
    for (int s = 0; s < 60; ++s)
        steps << stepAt(kNowMs - 8 * kDay + s * kSecond, 11.0);
    // Three days ago: ten minutes, each rising from 30.0 to 35.9, with a
    // one-second peak in the third.
    const qint64 old = kNowMs - 3 * kDay;
    for (int s = 0; s < 600; ++s)
        steps << stepAt(old + s * kSecond, s == 125 ? 90.0 : (300 + s % 60) / 10.0);
    // Two hours ago: five minutes, five minutes of silence, two minutes.
    const qint64 recent = kNowMs - 2 * kHour;
    for (int s = 0; s < 300; ++s)
        steps << stepAt(recent + s * kSecond, (400 + s) / 10.0);
    for (int s = 0; s < 120; ++s)
        steps << stepAt(recent + 600 * kSecond + s * kSecond, (500 + s) / 10.0);
    storeRows(rig, steps);

    rig.open();
    const QVector<QCPGraphData> tsa = pointsOf(rig, 0);
    // Ten minutes as minimum and maximum, a gap, 300 points, a gap, 120 points.
    QCOMPARE(tsa.size(), 20 + 1 + 300 + 1 + 120);
    for (int m = 0; m < 10; ++m) {
        const double minute = double(old) / 1000.0 + m * 60;
        QCOMPARE(tsa[2 * m].key, minute + 15);
        QCOMPARE(tsa[2 * m].value, 30.0);
        QCOMPARE(tsa[2 * m + 1].key, minute + 45);
        QCOMPARE(tsa[2 * m + 1].value, m == 2 ? 90.0 : 35.9);
    }
    QVERIFY(std::isnan(tsa[20].value));
    for (int s = 0; s < 300; ++s) {
        QCOMPARE(tsa[21 + s].key, double(recent) / 1000.0 + s);
        QCOMPARE(tsa[21 + s].value, (400 + s) / 10.0);
    }
    QVERIFY(std::isnan(tsa[321].value));
    QVERIFY(tsa[321].key > tsa[320].key && tsa[321].key < tsa[322].key);
    QCOMPARE(tsa[322].key, double(recent) / 1000.0 + 600);
    QCOMPARE(tsa.last().value, 61.9);
    // The other graphs have the same points, with their own values.
    const QVector<QCPGraphData> tw = pointsOf(rig, 1);
    QCOMPARE(tw.size(), tsa.size());
    QCOMPARE(tw[1].value, 52.3);
    QCOMPARE(nanCount(tw), 2);

    // "Fit Time" spans the stored week up to now, "Fit Samples" its collector.
    auto p = rig.probe();
    QCOMPARE(p.keyRangeLower(), tsa.first().key);
    QCOMPARE(p.keyRangeUpper(), double(kNowMs) / 1000.0 + 10);
    p.ui().customPlot->xAxis->setRange(0, 1);
    p.ui().pb_XFit->click();
    QCOMPARE(p.ui().customPlot->xAxis->range().lower, tsa.first().key);
    QCOMPARE(p.ui().customPlot->xAxis->range().upper, double(kNowMs) / 1000.0 + 10);
    QCOMPARE(p.valueRangeLower(), 25.0);
    QCOMPARE(p.valueRangeUpper(), 95.0);
}

void TestHistoryWindow::firstLivePointAfterAPause_data()
{
    QTest::addColumn<qint64>("pauseMs");
    QTest::addColumn<int>("gaps");
    QTest::newRow("restarted at once") << 30 * kSecond << 0;
    QTest::newRow("off for ten minutes") << 10 * kMinute << 1;
}

void TestHistoryWindow::firstLivePointAfterAPause()
{
    QFETCH(qint64, pauseMs);
    QFETCH(int, gaps);
    WindowRig rig(WindowRig::OpenLater);
    rig.clock.wall = kNowMs + pauseMs;
    QVector<DisplayStep> steps;
    for (int s = 0; s < 10; ++s)
        steps << stepAt(kNowMs - 10 * kSecond + s * kSecond, 40.0);
    storeRows(rig, steps);
    rig.open();
    QCOMPARE(pointsOf(rig, 0).size(), 10);

    QVERIFY(rig.feed(sampleMeasurement(41.0)));
    QVector<QCPGraphData> points = pointsOf(rig, 0);
    QCOMPARE(points.size(), 10 + gaps + 1);
    QCOMPARE(nanCount(points), gaps);
    QCOMPARE(points.last().key, double(rig.clock.wall) / 1000.0);
    QCOMPARE(points.last().value, 41.0);

    // Later live points behave as before: one point each, no gap, even after
    // a silence.
    rig.clock.advance(5 * kMinute);
    QVERIFY(rig.feed(sampleMeasurement(42.0)));
    points = pointsOf(rig, 0);
    QCOMPARE(points.size(), 10 + gaps + 2);
    QCOMPARE(nanCount(points), gaps);
}

void TestHistoryWindow::livePointsOlderThanADayAreThinned()
{
    WindowRig rig(WindowRig::OpenLater);
    rig.clock.wall = kNowMs;
    rig.open();
    auto p = rig.probe();
    const double start = double(kNowMs) / 1000.0;
    QCOMPARE(p.plotFullResolutionFrom(), start - 24 * 3600);

    // A display step every 10 s for a day and an hour: nothing is thinned yet.
    DisplayStep step = stepAt(kNowMs);
    const auto emitStep = [&](int i) {
        step.wallMs = kNowMs + qint64(i) * 10 * kSecond;
        step.values.tsa = 20.0 + (i % 6); // 20..25 within each minute
        step.values.tw = 50.0 - (i % 6);
        rig.clock.wall = step.wallMs;
        rig.clock.mono = qint64(i) * 100; // the store commits every 50 steps
        emit p.core().displayStep(step);
    };
    const int dayAndHour = (25 * 3600) / 10;
    for (int i = 0; i <= dayAndHour; ++i)
        emitStep(i);
    QCOMPARE(pointsOf(rig, 0).size(), dayAndHour + 1);

    // The next step lies more than a day and an hour after the point where
    // full resolution begins: what is older than a day becomes minutes.
    emitStep(dayAndHour + 1);
    const double cutoff = start + 60 * 60; // a day before the last step, to the minute
    QCOMPARE(p.plotFullResolutionFrom(), cutoff);
    const QVector<QCPGraphData> tsa = pointsOf(rig, 0);
    const QVector<QCPGraphData> tw = pointsOf(rig, 1);
    const int thinnedMinutes = int(cutoff - start) / 60;
    const int fullPoints = dayAndHour + 2 - thinnedMinutes * 6;
    QCOMPARE(tsa.size(), 2 * thinnedMinutes + fullPoints);
    for (int m = 0; m < thinnedMinutes; ++m) {
        QCOMPARE(tsa[2 * m].key, start + m * 60 + 15);
        QCOMPARE(tsa[2 * m].value, 20.0);
        QCOMPARE(tsa[2 * m + 1].key, start + m * 60 + 45);
        QCOMPARE(tsa[2 * m + 1].value, 25.0);
        QCOMPARE(tw[2 * m].value, 45.0);
        QCOMPARE(tw[2 * m + 1].value, 50.0);
    }
    QCOMPARE(tsa[2 * thinnedMinutes].key, cutoff);
    QCOMPARE(tsa.last().key, start + (dayAndHour + 1) * 10);
    QCOMPARE(nanCount(tsa), 0);
}

// The clock now stands an hour before the newest stored row: all rows are
// shown, the time range runs forward over all of them, and the day's yield
// is not made smaller by the readings that come again.
void TestHistoryWindow::clockSetBackBeforeStart()
{
    WindowRig rig(WindowRig::OpenLater);
    QVector<DisplayStep> steps;
    for (int s = 0; s < 120; ++s)
        steps << stepAt(kNowMs + s * kSecond, 40.0, 5 + s / 60, 1005 + s / 60);
    storeRows(rig, steps);
    rig.clock.wall = kNowMs - kHour;
    rig.open();
    auto p = rig.probe();
    QCOMPARE(pointsOf(rig, 0).size(), 120);
    QCOMPARE(p.keyRangeLower(), double(kNowMs - kHour) / 1000.0);
    QCOMPARE(p.keyRangeUpper(), double(kNowMs) / 1000.0 + 119);
    QVERIFY(p.ui().customPlot->xAxis->range().size() > 0);

    // Live points go before the stored ones, and the range stays as it was.
    QVERIFY(rig.feed(sampleMeasurement(41.0)));
    const QVector<QCPGraphData> points = pointsOf(rig, 0);
    QCOMPARE(points.size(), 121);
    QCOMPARE(points.first().key, double(kNowMs - kHour) / 1000.0);
    QCOMPARE(p.keyRangeUpper(), double(kNowMs) / 1000.0 + 119);
    const QVector<DayYield> days = p.history().dayYields();
    QCOMPARE(days.size(), 1);
    QCOMPARE(days.first().kwh, qint64(12)); // 6 stored, then the example frame's 12
}

void TestHistoryWindow::yieldViewShowsDaysAndMonths()
{
    WindowRig rig(WindowRig::OpenLater);
    const QDate today(2025, 7, 3);
    rig.clock.wall = QDateTime(today, QTime(18, 0)).toMSecsSinceEpoch();
    const auto at = [](const QDate &day, int hour) { return QDateTime(day, QTime(hour, 0)).toMSecsSinceEpoch(); };
    storeRows(rig, {
        stepAt(at(QDate(2025, 6, 10), 8), 40, 0, 1000), stepAt(at(QDate(2025, 6, 10), 20), 40, 20, 1020),
        stepAt(at(today.addDays(-2), 8), 40, 0, 1020), stepAt(at(today.addDays(-2), 20), 40, 5, 1025),
        // The day counter stays at 0 that day: the meter tells the yield.
        stepAt(at(today.addDays(-1), 8), 40, 0, 1025), stepAt(at(today.addDays(-1), 20), 40, 0, 1033),
        stepAt(at(today, 8), 40, 0, 1033), stepAt(at(today, 17), 40, 3, 1036),
    });
    rig.open();
    auto p = rig.probe();
    QAction *action = p.w.findChild<QAction *>(QStringLiteral("actionErtrag"));
    QVERIFY(action);
    QCOMPARE(action->text(), QString("Ertrag"));
    QVERIFY(p.ui().menuDatei->actions().contains(action));
    action->trigger();
    YieldView *view = p.yieldView();
    QVERIFY(view);
    QVERIFY(QTest::qWaitForWindowExposed(view));

    const auto barValues = [](QCustomPlot *plot) {
        QVector<double> values;
        auto *bars = qobject_cast<QCPBars *>(plot->plottable(0));
        for (auto it = bars->data()->constBegin(); it != bars->data()->constEnd(); ++it)
            values << it->value;
        return values;
    };
    QVector<double> days(31, 0.0);
    days[7] = 20; // 10 June
    days[28] = 5;
    days[29] = 8;
    days[30] = 3;
    QCOMPARE(barValues(view->dayPlot), days);
    QVector<double> months(24, 0.0);
    months[22] = 20;
    months[23] = 16;
    QCOMPARE(barValues(view->monthPlot), months);

    // Hovering over a bar tells its day and value.
    view->dayPlot->replot();
    const QPoint overYesterday(int(view->dayPlot->xAxis->coordToPixel(29)),
                               int(view->dayPlot->yAxis->coordToPixel(1)));
    QMouseEvent move(QEvent::MouseMove, overYesterday, view->dayPlot->mapToGlobal(overYesterday), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view->dayPlot, &move);
    QCOMPARE(QToolTip::text(), QString::fromUtf8("Mi. 02.07.2025: 8 kWh (aus dem Gesamtzähler)"));
    const QPoint betweenBars(int(view->dayPlot->xAxis->coordToPixel(29.5)), overYesterday.y());
    QCOMPARE(view->textAt(view->dayPlot, betweenBars), QString());
    const QPoint overJune(int(view->monthPlot->xAxis->coordToPixel(22)), int(view->monthPlot->yAxis->coordToPixel(1)));
    QCOMPARE(view->textAt(view->monthPlot, overJune), QString("Juni 2025: 20 kWh"));
}

void TestHistoryWindow::exportWritesTheDailyTable()
{
    WindowRig rig(WindowRig::OpenLater);
    const QDate today(2025, 7, 3);
    rig.clock.wall = QDateTime(today, QTime(18, 0)).toMSecsSinceEpoch();
    storeRows(rig, {
        stepAt(QDateTime(today.addDays(-1), QTime(9, 0)).toMSecsSinceEpoch(), 40, 2, 500),
        stepAt(QDateTime(today.addDays(-1), QTime(19, 0)).toMSecsSinceEpoch(), 40, 11, 509),
        stepAt(QDateTime(today, QTime(0, 5)).toMSecsSinceEpoch(), 40, 0, 509),
        stepAt(QDateTime(today, QTime(12, 0)).toMSecsSinceEpoch(), 40, 4, 513),
    });
    rig.open();
    auto p = rig.probe();
    p.w.findChild<QAction *>(QStringLiteral("actionErtrag"))->trigger();
    const QString target = rig.dir.file(QStringLiteral("ertrag.csv"));

    // The file dialog is answered as a person would: name typed, accepted.
    bool answered = false;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        answer.stop();
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(target);
        QTest::keyClick(name, Qt::Key_Return);
        answered = true;
    });
    answer.start(20);
    p.yieldView()->exportButton->click();
    QVERIFY(answered);
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("Tag;Ertrag (kWh);Quelle\n"
                                        "Wed Jul 2 2025;11;Tagesz\xe4hler;\n"
                                        "Thu Jul 3 2025;4;Tagesz\xe4hler;\n"));
}

void TestHistoryWindow::damagedStoreIsToldAndReplaced()
{
    WindowRig rig(WindowRig::OpenLater);
    rig.clock.wall = kNowMs;
    {
        QFile junk(storePath(rig));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(10000, '\x7f'));
    }
    rig.open();
    auto p = rig.probe();
    const QString message = p.w.statusBar()->currentMessage();
    QVERIFY2(message.contains("moved aside to " + storePath(rig) + ".corrupt-20250703T090500Z"), qPrintable(message));
    QCOMPARE(pointsOf(rig, 0).size(), 0);

    // The monitor goes on, and so does the new history.
    QVERIFY(rig.feed(sampleMeasurement(45.0)));
    QCOMPARE(pointsOf(rig, 0).size(), 1);
    QVERIFY(p.history().commit());
    FileReader file(storePath(rig));
    QCOMPARE(file.scalar("SELECT count(*) FROM sample").toInt(), 1);
}

void TestHistoryWindow::fullDiskPausesOnlyTheHistory()
{
    WindowRig rig(WindowRig::OpenLater);
    rig.clock.wall = kNowMs;
    rig.open();
    auto p = rig.probe();
    p.ui().pb_Start->click();
    QVERIFY(p.csvFile().isOpen());
    {
        QSqlQuery limit(p.history().database());
        QVERIFY(limit.exec("PRAGMA page_count") && limit.next());
        QVERIFY(limit.exec(QStringLiteral("PRAGMA max_page_count = %1").arg(limit.value(0).toLongLong())));
    }
    for (int i = 0; i < 400 && !p.history().isPaused(); ++i) {
        rig.clock.advance(5000);
        QVERIFY(rig.feed(sampleMeasurement(30.0 + i % 50)));
    }
    QVERIFY(p.history().isPaused());
    QVERIFY(p.w.statusBar()->currentMessage().startsWith("History paused: disk full"));
    // The panel, the plot and the recording go on.
    const QString csvPath = rig.dir.file(QStringLiteral("test_1.CSV"));
    const qint64 csvBefore = QFileInfo(csvPath).size();
    QVERIFY(csvBefore > 0);
    rig.clock.advance(5000);
    QVERIFY(rig.feed(sampleMeasurement(77.7)));
    QVERIFY(p.ui().te_Data->toPlainText().startsWith(QString::fromUtf8("TSA: 77.7 \xc2\xb0" "C")));
    QCOMPARE(pointsOf(rig, 0).last().value, 77.7);
    QVERIFY(QFileInfo(csvPath).size() > csvBefore);
}

QTEST_MAIN(TestHistoryWindow)
#include "test_history_window.moc"
