// The window's own work at the bus's pace, without the waking up around it:
// one data frame's display step (panel, plot points, redraw of both), the
// same with the plot hidden, and one second of a silent link (the status
// bar's count). The window is shown offscreen at its default size.
#include "tests/test_support.h"

#include <QApplication>

#include <benchmark/benchmark.h>

namespace {

struct Fixture {
    TestClock clock;
    MainWindow *window = nullptr;
    Measurement values = sampleMeasurement(45.0);
    quint64 frames = 0;
};
Fixture *fixture = nullptr;

// Runs what a repaint waits for, as the event loop would after the step.
void settle()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

void displayStep()
{
    Fixture &f = *fixture;
    MainWindowProbe probe{*f.window};
    f.clock.advance(1000);
    // Values move a little every second, as on a sunny day.
    f.values.tsa = 45.0 + 0.1 * double(f.frames % 50);
    f.values.tw = 52.3 + 0.1 * double(f.frames % 7);
    ++f.frames;
    emit probe.core().displayStep(DisplayStep{f.values, f.clock.wall, {f.frames, 0}});
    emit probe.core().dataFrameHandled(f.values, double(f.clock.wall) / 1000.0);
    settle();
}

void setPlotShown(bool shown)
{
    MainWindowProbe probe{*fixture->window};
    if (probe.ui().actionZeige_Plotfenster->isChecked() != shown)
        probe.ui().actionZeige_Plotfenster->trigger();
    settle();
}

void BM_displayStep(benchmark::State &state)
{
    setPlotShown(true);
    for (auto _ : state)
        displayStep();
}
BENCHMARK(BM_displayStep)->Unit(benchmark::kMicrosecond);

void BM_displayStepPlotHidden(benchmark::State &state)
{
    setPlotShown(false);
    for (auto _ : state)
        displayStep();
    setPlotShown(true);
}
BENCHMARK(BM_displayStepPlotHidden)->Unit(benchmark::kMicrosecond);

// The link monitor's check in a silent second; the window counts the seconds.
void BM_silentSecond(benchmark::State &state)
{
    MainWindowProbe probe{*fixture->window};
    for (auto _ : state) {
        fixture->clock.advance(1000);
        probe.core().monitor.check();
        settle();
    }
}
BENCHMARK(BM_silentSecond)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The font an X11 desktop without settings of its own gives the window
    // (offscreen, Qt would take 12-point "Helvetica").
    QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 9));
    Q_INIT_RESOURCE(resources);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    TempAppDir dir;
    Pty pty; // open and silent: the state the count runs in
    Fixture f;
    fixture = &f;
    StartOptions options;
    options.port = pty.path;
    options.clock = &f.clock;
    MainWindow window(options);
    f.window = &window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    settle();

    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
