// The MQTT publisher against a real mosquitto on the loopback (started here,
// as the tests start it): the time from publishDisplayStep() to the state at
// a subscriber, and the CPU one state costs the publisher's thread.
#include "example_values.h"
#include "mosquitto_broker.h"
#include "net/mosquitto_client.h"
#include "net/mqtt_publisher.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

DisplayStep step(int i)
{
    DisplayStep s;
    s.values = exampleMeasurement();
    s.values.tsa = (300 + i % 400) / 10.0;
    s.wallMs = QDateTime::currentMSecsSinceEpoch();
    s.dataCounters.good = quint64(1000 + i);
    return s;
}

// One broker and one connected publisher for all benchmarks.
struct Rig {
    MosquittoBroker broker;
    MosquittoClient *client = new MosquittoClient;
    std::unique_ptr<MqttPublisher> publisher;
    bool ready = false;

    Rig()
    {
        if (!broker.start())
            return;
        MqttSettings settings;
        settings.enabled = true;
        settings.port = broker.port();
        publisher = std::make_unique<MqttPublisher>(settings, QStringLiteral("1.3.3"), client);
        publisher->setLinkState(LinkState::Receiving);
        publisher->start();
        ready = QTest::qWaitFor([&] { return publisher->isConnected() && client->pendingBytes() == 0; }, 20000);
    }
};
// Made on first use: the application object first, then the broker and the
// publisher, kept for the process's lifetime.
Rig &theRig()
{
    static int argc = 1;
    static char name[] = "bench_mqtt";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static Rig rig;
    return rig;
}

void BM_statePayload(benchmark::State &state)
{
    const DisplayStep s = step(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(mqttStatePayload(s));
}

// The caller's cost: building the state and handing it to libmosquitto,
// which writes it to the socket at once, plus the event loop's turn that
// follows. The broker runs in its own process and is not counted.
void BM_publishDisplayStep(benchmark::State &state)
{
    if (!theRig().ready) {
        state.SkipWithError("no broker");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        theRig().publisher->publishDisplayStep(step(i++));
        QCoreApplication::processEvents();
    }
    state.counters["held_back"] = double(theRig().publisher->statesReplaced());
}

// publishDisplayStep() to the state's arrival at a second client, one state
// at a time, 1000 times; the median and the 99th percentile as counters.
void BM_latencyToSubscriber(benchmark::State &state)
{
    if (!theRig().ready) {
        state.SkipWithError("no broker");
        return;
    }
    MosquittoClient subscriber;
    int received = 0;
    QObject::connect(&subscriber, &MqttClient::messageReceived, &subscriber,
                     [&](const QString &, const QByteArray &) { ++received; });
    MqttConnectOptions o;
    o.host = QStringLiteral("127.0.0.1");
    o.port = theRig().broker.port();
    o.clientId = QStringLiteral("bench-subscriber");
    subscriber.connectToBroker(o);
    if (!QTest::qWaitFor([&] { return subscriber.isConnected(); }, 20000)) {
        state.SkipWithError("subscriber not connected");
        return;
    }
    subscriber.subscribe(theRig().publisher->topics().state, 0);
    // The subscription is active once a state comes through.
    theRig().publisher->publishDisplayStep(step(0));
    if (!QTest::qWaitFor([&] { return received > 0; }, 20000)) {
        theRig().publisher->publishDisplayStep(step(0));
        if (!QTest::qWaitFor([&] { return received > 0; }, 20000)) {
            state.SkipWithError("subscription not active");
            return;
        }
    }

    std::vector<double> micros;
    int i = 0;
    for (auto _ : state) {
        const int before = received;
        QElapsedTimer t;
        t.start();
        theRig().publisher->publishDisplayStep(step(++i));
        while (received == before && t.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double us = t.nsecsElapsed() / 1000.0;
        micros.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
        state.counters["max_us"] = micros.back();
    }
}

} // namespace

BENCHMARK(BM_statePayload);
BENCHMARK(BM_publishDisplayStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_latencyToSubscriber)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
