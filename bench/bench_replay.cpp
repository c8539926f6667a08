// Headless replay of a captured day to CSV at full speed, beside the frame
// synchronizer alone on the same bytes: a day at the line's full capacity
// (960 bytes a second) and a day as the controller simulator makes it.
#include "bus/frame_encoder.h"
#include "bus/frame_stream.h"
#include "bus/frame_synchronizer.h"
#include "bus/reception_core.h"
#include "link/capture_format.h"
#include "link/capture_replay.h"
#include "tools/sim_model.h"
#include "tools/sim_stream.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

constexpr int kDaySeconds = 86400;
constexpr double kLineBytesPerSecond = 960.0;
const QDateTime kDayStart(QDate(2025, 7, 3), QTime(0, 0));

struct CapturedDay {
    QByteArray stream;  // the bus bytes, for the synchronizer
    QString path;       // the capture file
    qint64 fileSize = 0;
    double seconds = 0; // captured time
};

// Cuts `bytes`, which start to arrive at `startMs`, into the reads a monitor
// at 9600 baud makes every 10 ms.
void captureAtLinePace(CaptureEncoder &encoder, QByteArray &out, const QByteArray &bytes, qint64 startMs)
{
    const qint64 wallStart = kDayStart.toMSecsSinceEpoch();
    qint64 done = 0;
    for (int slice = 1; done < bytes.size(); ++slice) {
        const qint64 upTo = std::min<qint64>(bytes.size(), qint64(slice * 10 * kLineBytesPerSecond / 1000.0));
        if (upTo <= done)
            continue;
        const qint64 at = startMs + slice * 10;
        encoder.appendRead(out, wallStart + at, at, bytes.constData() + done, upTo - done);
        done = upTo;
    }
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Where the captures go: a temporary folder, or $TARAL_BENCH_CAPTURES, where
// bench/replay.sh picks them up to time the real program on them.
QString captureFile(const QString &name)
{
    static QTemporaryDir temporary;
    const QString kept = qEnvironmentVariable("TARAL_BENCH_CAPTURES");
    return (kept.isEmpty() ? temporary.path() : kept) + QLatin1Char('/') + name;
}

// The line never rests: a data frame with the plant's values, the three other
// kinds and a few noise bytes, over and over, cut into one-second pieces.
const CapturedDay &fullCapacityDay()
{
    static const CapturedDay day = [] {
        CapturedDay d;
        FrameStreamBuilder builder(42);
        SimModel model(kDayStart.date(), 0.0, 7);
        QByteArray pending;
        CaptureEncoder encoder;
        QByteArray capture = CaptureFormat::header();
        const int perSecond = int(kLineBytesPerSecond);
        for (int second = 0; second < kDaySeconds; ++second) {
            while (pending.size() < perSecond) {
                builder.addFrame(FrameKind::SyncFC3E, encodeDataBody(model.reading()), false);
                for (FrameKind kind : {FrameKind::SyncFC1F, FrameKind::Sync2302, FrameKind::SyncFD05})
                    while (!builder.addFrame(kind, builder.randomBody(kind), false)) {
                    }
                builder.addNoise(13);
                pending += builder.takeBytes();
            }
            const QByteArray bytes = pending.left(perSecond);
            pending.remove(0, perSecond);
            captureAtLinePace(encoder, capture, bytes, qint64(second) * 1000);
            d.stream += bytes;
            model.advance(1.0);
        }
        d.path = captureFile(QStringLiteral("full.cap"));
        writeFile(d.path, capture);
        d.fileSize = capture.size();
        d.seconds = kDaySeconds;
        return d;
    }();
    return day;
}

// The simulator's day: one data frame a second, one to three other frames,
// its default faults.
const CapturedDay &simulatorDay()
{
    static const CapturedDay day = [] {
        CapturedDay d;
        SimModel model(kDayStart.date(), 0.0, 7);
        SimStream stream(3, FaultRates::defaults());
        CaptureEncoder encoder;
        QByteArray capture = CaptureFormat::header();
        for (int second = 0; second < kDaySeconds; ++second) {
            stream.addSecond(model.reading());
            const QByteArray bytes = stream.takeBytes();
            captureAtLinePace(encoder, capture, bytes, qint64(second) * 1000);
            d.stream += bytes;
            model.advance(1.0);
        }
        d.path = captureFile(QStringLiteral("sim.cap"));
        writeFile(d.path, capture);
        d.fileSize = capture.size();
        d.seconds = kDaySeconds;
        return d;
    }();
    return day;
}

void report(benchmark::State &state, const CapturedDay &day, std::uint64_t dataFrames)
{
    state.SetBytesProcessed(std::int64_t(state.iterations()) * day.stream.size());
    state.counters["bus_MB"] = double(day.stream.size()) / 1e6;
    state.counters["capture_MB"] = double(day.fileSize) / 1e6;
    state.counters["data_frames"] = double(dataFrames);
}

// taralbus --headless --replay FILE --speed max --record DIR, without the
// process around it: the same core, replay and daily recorder.
void replayToCsv(benchmark::State &state, const CapturedDay &day)
{
    std::uint64_t frames = 0;
    qint64 rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir out;
        CaptureReplay replay;
        QString error;
        if (!replay.open(day.path, &error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        ReceptionCore core(replay.clock());
        core.recorder.startDaily(out.path(), QStringLiteral("day"));
        QEventLoop loop;
        QObject::connect(&replay, &CaptureReplay::finished, &loop, &QEventLoop::quit);
        state.ResumeTiming();

        replay.start(core, CaptureReplay::asFastAsPossible);
        loop.exec();
        core.recorder.stop();

        state.PauseTiming();
        frames = core.synchronizer.counters(FrameKind::SyncFC3E).good;
        rows = 0;
        for (const QString &name : QDir(out.path()).entryList(QDir::Files)) {
            QFile f(QDir(out.path()).filePath(name));
            f.open(QIODevice::ReadOnly);
            rows += f.readAll().count('\n') - 1;
        }
        state.ResumeTiming();
    }
    report(state, day, frames);
    state.counters["csv_rows"] = double(rows);
    state.counters["s_per_day"] = benchmark::Counter(double(state.iterations()) * kDaySeconds / day.seconds,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void synchronizerOnly(benchmark::State &state, const CapturedDay &day)
{
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(day.stream.constData());
    const int size = day.stream.size();
    std::uint64_t frames = 0;
    for (auto _ : state) {
        FrameSynchronizer sync;
        for (int i = 0; i < size; ++i)
            if (auto frame = sync.pushByte(bytes[i]))
                frames += frame->length;
        benchmark::DoNotOptimize(frames);
        frames = sync.counters(FrameKind::SyncFC3E).good;
    }
    report(state, day, frames);
    state.counters["s_per_day"] = benchmark::Counter(double(state.iterations()) * kDaySeconds / day.seconds,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_replayToCsv_fullCapacityDay(benchmark::State &state) { replayToCsv(state, fullCapacityDay()); }
void BM_synchronizer_fullCapacityDay(benchmark::State &state) { synchronizerOnly(state, fullCapacityDay()); }
void BM_replayToCsv_simulatorDay(benchmark::State &state) { replayToCsv(state, simulatorDay()); }
void BM_synchronizer_simulatorDay(benchmark::State &state) { synchronizerOnly(state, simulatorDay()); }

} // namespace

BENCHMARK(BM_replayToCsv_fullCapacityDay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_synchronizer_fullCapacityDay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_replayToCsv_simulatorDay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_synchronizer_simulatorDay)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
