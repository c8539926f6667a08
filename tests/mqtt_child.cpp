// A monitor's MQTT side on its own, for the tests that need a process to
// kill: publishes through MqttPublisher until it is killed.
// Usage: mqtt_child PORT DEVICEID KEEPALIVE
// Prints "connected" on stdout once the broker has taken the connection.
#include "net/mqtt_publisher.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: mqtt_child PORT DEVICEID KEEPALIVE\n");
        return 2;
    }
    MqttSettings settings;
    settings.enabled = true;
    settings.port = args.at(1).toInt();
    settings.deviceId = args.at(2);
    settings.keepalive = args.at(3).toInt();
    MqttPublisher publisher(settings, QStringLiteral("1.3.3"));
    QObject::connect(&publisher, &MqttPublisher::connectionChanged, [](bool up) {
        if (up) {
            std::printf("connected\n");
            std::fflush(stdout);
        }
    });
    QObject::connect(&publisher, &MqttPublisher::problem,
                     [](const QString &reason) { std::fprintf(stderr, "mqtt: %s\n", qPrintable(reason)); });
    if (!publisher.start())
        return 1;
    return app.exec();
}
