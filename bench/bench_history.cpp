// The history's costs: the CPU per stored row, one thinning batch, loading
// the plot's week, the window's start with seven full days in the store
// beside an empty one, one redraw of the plot it then holds, and the store's
// size per day of data, raw and thinned to minutes.
//
//   bench_history [--benchmark_...]     the figures
//   bench_history --make-store PATH     only writes a store of seven full days
//                                       ending now (for bench/history_startup.py)
#include "app/app_paths.h"
#include "app/mainwindow.h"
#include "output/history_store.h"
#include "tools/sim_model.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QWindow>
#include <qcustomplot.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int kDays = 7;
constexpr qint64 kDayMs = 24LL * 3600 * 1000;

class BenchClock : public Clock
{
public:
    qint64 wall = 0;
    qint64 mono = 0;
    qint64 wallMs() const override { return wall; }
    qint64 monotonicMs() const override { return mono; }
};

double residentMiB()
{
    long pages = 0, resident = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double fileMiB(const QString &path)
{
    qint64 size = 0;
    for (const char *suffix : {"", "-wal"})
        size += QFileInfo(path + QLatin1String(suffix)).size();
    return double(size) / (1024.0 * 1024.0);
}

// Seven days of the simulator's plant, one display step a second, ending at
// `endMs`, written as the monitor writes them (a commit every 5 s).
void makeStore(const QString &path, qint64 endMs)
{
    QFile::remove(path);
    BenchClock clock;
    clock.wall = endMs - kDays * kDayMs;
    HistoryStore store(clock);
    if (!store.open(path))
        qFatal("cannot make %s", qPrintable(path));
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(clock.wall);
    SimModel model(start.date(), start.time().msecsSinceStartOfDay() / 1000.0, 7);
    for (qint64 s = 0; s < kDays * 86400; ++s) {
        DisplayStep step;
        step.values = model.reading();
        step.wallMs = clock.wall;
        store.append(step);
        model.advance(1.0);
        clock.wall += 1000;
        clock.mono += 1000;
    }
    store.close();
}

struct Shared {
    QTemporaryDir dir;
    QString week;        // seven full days
    QString weekMinutes; // the same thinned to minutes
    qint64 endMs = 0;
};
Shared *shared = nullptr;

void BM_appendRow(benchmark::State &state)
{
    QTemporaryDir dir;
    BenchClock clock;
    clock.wall = shared->endMs;
    HistoryStore store(clock);
    store.open(dir.filePath(QStringLiteral("append.sqlite")));
    SimModel model(QDate(2025, 7, 3), 12 * 3600, 3);
    DisplayStep step;
    step.values = model.reading();
    for (auto _ : state) {
        // The monitor's pace: a display step a second, a commit every fifth.
        clock.wall += 1000;
        clock.mono += 1000;
        step.wallMs = clock.wall;
        step.values.tsa += 0.1;
        store.append(step);
    }
    state.counters["commits_per_row"] = 1.0 / (HistoryStore::commitIntervalMs / 1000);
}
BENCHMARK(BM_appendRow)->Unit(benchmark::kMicrosecond)->Iterations(20000);

void BM_thinStep(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("thin.sqlite"));
    QFile::copy(shared->week, path);
    BenchClock clock;
    clock.wall = shared->endMs + 36 * kDayMs; // all of the week is older than 35 days
    HistoryStore store(clock);
    store.open(path);
    qint64 batches = 0;
    for (auto _ : state) {
        if (!store.thinStep())
            state.SkipWithError("ran out of rows");
        ++batches;
    }
    state.counters["rows_per_batch"] = HistoryStore::thinBatchRows;
}
BENCHMARK(BM_thinStep)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_loadPlotWeek(benchmark::State &state)
{
    BenchClock clock;
    clock.wall = shared->endMs;
    HistoryStore store(clock);
    store.open(shared->week);
    int points = 0;
    for (auto _ : state) {
        const PlotTraces traces = store.loadPlot(shared->endMs);
        points = traces.size();
        benchmark::DoNotOptimize(points);
    }
    state.counters["points_per_graph"] = points;
}
BENCHMARK(BM_loadPlotWeek)->Unit(benchmark::kMillisecond)->Iterations(5);

// Construction of the window up to its first expose, as at program start,
// on an empty store (arg 0) or on seven full days (arg 1).
void BM_windowStart(benchmark::State &state)
{
    const bool full = state.range(0) == 1;
    double rssMiB = 0;
    int points = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        setAppDataDir(dir.path());
        if (full)
            QFile::copy(shared->week, dir.filePath(HistoryStore::defaultFileName()));
        BenchClock clock;
        clock.wall = shared->endMs + 1000;
        StartOptions options;
        options.clock = &clock;
        state.ResumeTiming();
        {
            MainWindow window(options);
            window.show();
            while (!window.windowHandle() || !window.windowHandle()->isExposed())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            state.PauseTiming();
            rssMiB = residentMiB();
            points = window.findChild<QCustomPlot *>(QStringLiteral("customPlot"))->graph(0)->dataCount();
        }
        state.ResumeTiming();
    }
    state.counters["points_per_graph"] = points;
    state.counters["rss_MiB"] = rssMiB;
}
BENCHMARK(BM_windowStart)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// One redraw of the plot the window holds after starting on the week:
// minutes before the last day, every second within it.
void BM_replotStoredWeek(benchmark::State &state)
{
    QTemporaryDir dir;
    setAppDataDir(dir.path());
    QFile::copy(shared->week, dir.filePath(HistoryStore::defaultFileName()));
    BenchClock clock;
    clock.wall = shared->endMs + 1000;
    StartOptions options;
    options.clock = &clock;
    const double before = residentMiB();
    MainWindow window(options);
    const double after = residentMiB();
    QCustomPlot *plot = window.findChild<QCustomPlot *>(QStringLiteral("customPlot"));
    plot->setParent(nullptr);
    plot->resize(800, 400);
    plot->show();
    plot->xAxis->setRange(double(shared->endMs) / 1000.0 - kDays * 86400.0, double(shared->endMs) / 1000.0);
    plot->yAxis->setRange(-10, 80);
    plot->replot();
    QCoreApplication::processEvents();
    for (auto _ : state)
        plot->replot();
    state.counters["points"] = double(plot->graph(0)->dataCount()) * 5;
    state.counters["window_and_points_MiB"] = after - before;
    delete plot;
}
BENCHMARK(BM_replotStoredWeek)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(resources);
    const qint64 endMs = QDateTime::currentMSecsSinceEpoch() / 60000 * 60000;
    if (argc == 3 && std::strcmp(argv[1], "--make-store") == 0) {
        makeStore(QString::fromLocal8Bit(argv[2]), endMs);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    Shared s;
    shared = &s;
    s.endMs = endMs;
    s.week = s.dir.filePath(QStringLiteral("week.sqlite"));
    makeStore(s.week, endMs);

    // The same week once all its rows are older than 35 days: minutes and
    // day sums only, the file compacted.
    s.weekMinutes = s.dir.filePath(QStringLiteral("minutes.sqlite"));
    QFile::copy(s.week, s.weekMinutes);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("size"));
        db.setDatabaseName(s.weekMinutes);
        db.open();
        QSqlQuery q(db);
        q.exec(QStringLiteral("DELETE FROM sample"));
        q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        q.exec(QStringLiteral("VACUUM"));
        q = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("size"));
    std::printf("store size per day: raw %.2f MiB (with its minutes), thinned to minutes %.3f MiB\n",
                fileMiB(s.week) / kDays, fileMiB(s.weekMinutes) / kDays);
    std::fflush(stdout);

    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
