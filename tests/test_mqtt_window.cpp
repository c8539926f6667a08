// The window's MQTT settings against a real broker: the dialog's fields,
// the switch, the status bar field, and the keys saved at shutdown.
#include "mosquitto_broker.h"
#include "mqtt_subscriber.h"
#include "window_rig.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>

class TestMqttWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { Q_INIT_RESOURCE(resources); }
    void publishesWhileTicked();
    void unfitDeviceIdIsRefused();
};

void TestMqttWindow::publishesWhileTicked()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    Subscriber ha;
    QVERIFY(ha.connectTo(broker.port(), {"heizung/keller/#", "homeassistant/#"}));

    WindowRig rig(WindowRig::OpenLater);
    {
        // Written in its own scope so that the QSettings object is destroyed, and the file
        // written, before rig.open() reads it.
        QSettings ini(rig.iniPath(), QSettings::IniFormat);
        ini.setValue("MQTT/Enabled", true);
        ini.setValue("MQTT/Port", broker.port());
        ini.setValue("MQTT/TopicPrefix", "heizung");
        ini.setValue("MQTT/DeviceId", "keller");
        // Keepalive has no field in the dialog; the end of the test checks that it is saved back
        // unchanged.
        ini.setValue("MQTT/Keepalive", 20);
    }
    rig.open();
    auto p = rig.probe();
    QVERIFY(p.settingsUi().cb_MqttAktiv->isChecked());
    QCOMPARE(p.settingsUi().te_MqttDeviceId->text(), QString("keller"));
    auto *field = p.w.findChild<QLabel *>("mqttStatusLabel");
    QVERIFY(field);
    // QTRY_COMPARE polls while events run, because the connection is made asynchronously after
    // open.
    QTRY_COMPARE(field->text(), QString("MQTT: verbunden mit 127.0.0.1:%1").arg(broker.port()));
    QVERIFY(QTest::qWaitFor([&] { return ha.last("heizung/keller/availability") == "online"; }, 5000));

    QVERIFY(rig.feed(sampleMeasurement(61.5)));
    QVERIFY(QTest::qWaitFor([&] { return ha.count("heizung/keller/state") == 1; }, 5000));
    QCOMPARE(QJsonDocument::fromJson(ha.last("heizung/keller/state")).object().value("tsa").toDouble(), 61.5);

    // Unticking says "offline" and stops; the field goes.
    p.settingsUi().cb_MqttAktiv->click();
    QVERIFY(QTest::qWaitFor([&] { return ha.last("heizung/keller/availability") == "offline"; }, 5000));
    QVERIFY(field->isHidden());
    rig.clock.advance(1000);
    QVERIFY(rig.feed(sampleMeasurement(62.0)));
    QTest::qWait(100);
    // After a short wait the count is still 1, so the second measurement was not published once
    // the box was unticked.
    QCOMPARE(ha.count("heizung/keller/state"), 1);

    // Saved at shutdown with the other keys; the key without a field kept.
    rig.close();
    QSettings saved(rig.iniPath(), QSettings::IniFormat);
    // The unticked state is saved at shutdown, while DeviceId, Port and Keepalive keep their
    // values.
    QCOMPARE(saved.value("MQTT/Enabled").toString(), QString("false"));
    QCOMPARE(saved.value("MQTT/DeviceId").toString(), QString("keller"));
    QCOMPARE(saved.value("MQTT/Port").toInt(), int(broker.port()));
    QCOMPARE(saved.value("MQTT/Keepalive").toInt(), 20);
}

void TestMqttWindow::unfitDeviceIdIsRefused()
{
    WindowRig rig;
    auto p = rig.probe();
    p.settingsUi().te_MqttDeviceId->setText("taral bus");
    // A device id containing a space is refused when the box is ticked: the box stays unticked and
    // the status field stays visible with the reason.
    p.settingsUi().cb_MqttAktiv->click();
    QVERIFY(!p.settingsUi().cb_MqttAktiv->isChecked());
    auto *field = p.w.findChild<QLabel *>("mqttStatusLabel");
    QVERIFY(!field->isHidden());
    QVERIFY2(field->text().startsWith("MQTT DeviceId \"taral bus\" contains \" \""), qPrintable(field->text()));
}

QTEST_MAIN(TestMqttWindow)
#include "test_mqtt_window.moc"
