// The history of the real program: `taralbus --headless --history` fed
// through a pseudo-terminal, killed, restarted; the window then opened on
// the file it left; and the yield table written from the command line.
#include "history_support.h"
#include "test_support.h"

#include "output/history_store.h"

#include <QProcess>
#include <qcustomplot.h>

#include <cmath>
#include <csignal>

namespace {

const QString kMonitorExe = QStringLiteral(TARALBUS_EXE);

// The real headless monitor on the test's pseudo-terminal and history file.
class HeadlessRun
{
public:
    ~HeadlessRun()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }
    bool start(const QStringList &arguments)
    {
        proc.start(kMonitorExe, QStringList{"--headless"} + arguments);
        return proc.waitForStarted(10000);
    }
    // Waits for a line of standard error that contains `text`.
    bool waitFor(const QString &text, int timeoutMs = 15000)
    {
        return QTest::qWaitFor([&] {
            err += QString::fromLocal8Bit(proc.readAllStandardError());
            return err.contains(text) || proc.state() == QProcess::NotRunning;
        }, timeoutMs) && err.contains(text);
    }
    QProcess proc;
    QString err;
};

// Frame i carries TSA = 20.0 + i / 10, so that every stored row tells which
// frame it came from.
Measurement frameValues(int i)
{
    Measurement m = exampleMeasurement();
    m.tsa = (200 + i) / 10.0;
    return m;
}

// Feeds frames every 100 ms until `done` holds or the time is up; returns
// the number of frames fed.
int feedUntil(Pty &pty, int first, const std::function<bool()> &done, int timeoutMs)
{
    int i = first;
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs) {
        pty.write(dataFrame(frameValues(i++)));
        QTest::qWait(100);
    }
    return i;
}

struct StoredRow {
    qint64 t;
    int tsaTenths;
};
QVector<StoredRow> storedRows(const QString &path)
{
    FileReader file(path);
    QVector<StoredRow> rows;
    for (const QVariantList &r : file.rows("SELECT t, tsa FROM sample ORDER BY t"))
        rows << StoredRow{r[0].toLongLong(), r[1].toInt()};
    return rows;
}

} // namespace

class TestHistoryRun : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { Q_INIT_RESOURCE(resources); }
    void killedMonitorKeepsEveryCommittedRow();
    void damagedHistoryDoesNotStopTheMonitor();
    void yieldTableFromTheCommandLine();
};

void TestHistoryRun::killedMonitorKeepsEveryCommittedRow()
{
    TempAppDir dir;
    const QString store = dir.file(HistoryStore::defaultFileName());
    const QStringList arguments{"--config", dir.file("none.ini"), "--history", store};
    Pty pty;

    // First run: fed until two commits have reached the file, then killed.
    auto first = std::make_unique<HeadlessRun>();
    QVERIFY(first->start(arguments + QStringList{"--port", pty.path}));
    QVERIFY2(first->waitFor("link: silent"), qPrintable(first->err));
    int committedCount = 0;
    QVector<StoredRow> seenBeforeKill;
    int commitsSeen = 0;
    int next = feedUntil(pty, 0, [&] {
        const QVector<StoredRow> rows = storedRows(store);
        if (rows.size() > committedCount) {
            ++commitsSeen;
            committedCount = rows.size();
            seenBeforeKill = rows;
        }
        return commitsSeen >= 2;
    }, 30000);
    QVERIFY2(commitsSeen >= 2, qPrintable(first->err));
    ::kill(pid_t(first->proc.processId()), SIGKILL);
    QVERIFY(first->proc.waitForFinished(5000));
    QCOMPARE(first->proc.exitStatus(), QProcess::CrashExit);
    first.reset();

    {
        FileReader file(store);
        QCOMPARE(file.scalar("PRAGMA integrity_check").toString(), QString("ok"));
    }
    const QVector<StoredRow> afterKill = storedRows(store);
    // Every row that had been committed is there, and nothing else but rows
    // of frames that were sent, in the order sent.
    QVERIFY(afterKill.size() >= committedCount);
    for (int i = 0; i < committedCount; ++i) {
        QCOMPARE(afterKill[i].t, seenBeforeKill[i].t);
        QCOMPARE(afterKill[i].tsaTenths, seenBeforeKill[i].tsaTenths);
    }
    for (int i = 1; i < afterKill.size(); ++i)
        QVERIFY(afterKill[i].tsaTenths > afterKill[i - 1].tsaTenths && afterKill[i].tsaTenths < 200 + next);
    qInfo("%d frames fed, %d rows seen committed before the kill, %d rows in the file after it", next,
          committedCount, int(afterKill.size()));

    // Second run on the same file: it goes on, and SIGTERM writes what it holds.
    HeadlessRun second;
    QVERIFY(second.start(arguments + QStringList{"--port", pty.path}));
    QVERIFY2(second.waitFor("link: silent"), qPrintable(second.err));
    QVERIFY2(!second.err.contains("History"), qPrintable(second.err));
    const int secondFirst = next;
    next = feedUntil(pty, next, [] { return false; }, 2500);
    second.proc.terminate();
    QVERIFY(second.proc.waitForFinished(10000));
    QCOMPARE(second.proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.proc.exitCode(), 0);

    const QVector<StoredRow> all = storedRows(store);
    QVERIFY(all.size() >= afterKill.size() + 2);
    for (int i = 0; i < afterKill.size(); ++i)
        QCOMPARE(all[i].tsaTenths, afterKill[i].tsaTenths);
    QVERIFY(all[afterKill.size()].tsaTenths >= 200 + secondFirst);
    {
        FileReader file(store);
        QCOMPARE(file.scalar("PRAGMA integrity_check").toString(), QString("ok"));
    }

    // The window opened on that file shows every row in its plot before a
    // single frame has come.
    TestClock clock;
    clock.wall = all.last().t + 5000;
    StartOptions options;
    options.clock = &clock;
    MainWindow window(options);
    MainWindowProbe p{window};
    const auto data = p.ui().customPlot->graph(0)->data();
    QVector<QCPGraphData> points;
    for (auto it = data->constBegin(); it != data->constEnd(); ++it)
        if (!std::isnan(it->value))
            points << *it;
    QCOMPARE(points.size(), all.size());
    for (int i = 0; i < all.size(); ++i) {
        QCOMPARE(points[i].key, double(all[i].t) / 1000.0);
        QCOMPARE(points[i].value, all[i].tsaTenths / 10.0);
    }
    QCOMPARE(p.keyRangeLower(), double(all.first().t) / 1000.0);
}

void TestHistoryRun::damagedHistoryDoesNotStopTheMonitor()
{
    QTemporaryDir dir;
    const QString store = dir.filePath("history.sqlite");
    {
        QFile junk(store);
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(5000, 'j'));
    }
    Pty pty;
    HeadlessRun run;
    QVERIFY(run.start({"--config", dir.filePath("none.ini"), "--history", store, "--port", pty.path}));
    QVERIFY2(run.waitFor("link: silent"), qPrintable(run.err));
    QVERIFY2(run.err.contains("History: " + store + " could not be used"), qPrintable(run.err));
    QVERIFY2(run.err.contains("moved aside to " + store + ".corrupt-"), qPrintable(run.err));
    QCOMPARE(run.err.count("History"), 1);

    feedUntil(pty, 0, [] { return false; }, 1500);
    QVERIFY2(run.waitFor("link: receiving"), qPrintable(run.err));
    run.proc.terminate();
    QVERIFY(run.proc.waitForFinished(10000));
    QCOMPARE(run.proc.exitCode(), 0);
    QVERIFY(!storedRows(store).isEmpty());
}

void TestHistoryRun::yieldTableFromTheCommandLine()
{
    QTemporaryDir dir;
    const QString store = dir.filePath("history.sqlite");
    const QString csv = dir.filePath("yield.csv");
    {
        TestClock clock;
        HistoryStore history(clock);
        QVERIFY(history.open(store));
        const auto at = [](int day, int hour) {
            return QDateTime(QDate(2025, 6, day), QTime(hour, 0)).toMSecsSinceEpoch();
        };
        for (const DisplayStep &s : {stepAt(at(29, 9), 40, 1, 800), stepAt(at(29, 19), 40, 14, 813),
                                     stepAt(at(30, 9), 40, 0, 813), stepAt(at(30, 19), 40, 9, 822)})
            history.append(s);
    }
    QProcess exporter;
    exporter.start(kMonitorExe, {"--headless", "--config", dir.filePath("none.ini"), "--history", store,
                                 "--export-yield", csv});
    QVERIFY(exporter.waitForFinished(20000));
    QCOMPARE(exporter.exitCode(), 0);
    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("Tag;Ertrag (kWh);Quelle\n"
                                        "Sun Jun 29 2025;14;Tagesz\xe4hler;\n"
                                        "Mon Jun 30 2025;9;Tagesz\xe4hler;\n"));

    // Without a history there is nothing to write.
    QProcess without;
    without.start(kMonitorExe, {"--headless", "--config", dir.filePath("none.ini"), "--export-yield", csv});
    QVERIFY(without.waitForFinished(20000));
    QCOMPARE(without.exitCode(), 1);
    QVERIFY(without.readAllStandardError().contains("--export-yield needs a history"));
}

QTEST_MAIN(TestHistoryRun)
#include "test_history_run.moc"
