// The main window's switch for the MQTT publisher, its fields in the
// settings dialog and the status bar field that says how it stands.
#include "app/mainwindow.h"

#include <QLabel>

void MainWindow::showMqttSettingsInDialog(const MqttSettings &stored)
{
    storedMqtt = stored;
    settingsUi.cb_MqttAktiv->setChecked(stored.enabled);
    settingsUi.te_MqttHost->setText(stored.host);
    settingsUi.te_MqttPort->setText(QString::number(stored.port));
    settingsUi.te_MqttUser->setText(stored.user);
    settingsUi.te_MqttPassword->setText(stored.password);
    settingsUi.te_MqttDeviceId->setText(stored.deviceId);
    settingsUi.te_MqttTopicPrefix->setText(stored.topicPrefix);
    settingsUi.te_MqttDiscoveryPrefix->setText(stored.discoveryPrefix);
    settingsUi.cb_MqttTls->setChecked(stored.tls);
    settingsUi.te_MqttCaFile->setText(stored.caFile);
}

MqttSettings MainWindow::mqttSettingsFromDialog() const
{
    MqttSettings s = storedMqtt;
    s.enabled = settingsUi.cb_MqttAktiv->isChecked();
    s.host = settingsUi.te_MqttHost->text().trimmed();
    s.port = settingsUi.te_MqttPort->text().toInt();
    s.user = settingsUi.te_MqttUser->text();
    s.password = settingsUi.te_MqttPassword->text();
    s.deviceId = settingsUi.te_MqttDeviceId->text();
    s.topicPrefix = settingsUi.te_MqttTopicPrefix->text();
    s.discoveryPrefix = settingsUi.te_MqttDiscoveryPrefix->text();
    s.tls = settingsUi.cb_MqttTls->isChecked();
    s.caFile = settingsUi.te_MqttCaFile->text();
    return s;
}

// Like "Server aktiv": ticking starts publishing with the fields as they are
// now, unticking stops it (with "offline" for everyone listening).
void MainWindow::mqttStart(bool startStop)
{
    if (!startStop) {
        mqtt.stop();
        mqttStatusLabel->hide();
        return;
    }
    const MqttSettings s = mqttSettingsFromDialog();
    const QString unfit = mqtt.start(s, programVersion);
    if (!unfit.isEmpty()) {
        // Refused settings must not look as if they were published to.
        settingsUi.cb_MqttAktiv->setChecked(false);
        showMqttStatus(false, unfit);
        return;
    }
    mqttStatusLabel->setText(QStringLiteral("MQTT: verbinde mit %1:%2").arg(s.host).arg(s.port));
    mqttStatusLabel->show();
}

void MainWindow::showMqttStatus(bool connected, const QString &reason)
{
    const MqttSettings s = mqttSettingsFromDialog();
    const bool namesItself = reason.startsWith(QLatin1String("MQTT "));
    mqttStatusLabel->setText(connected      ? QStringLiteral("MQTT: verbunden mit %1:%2").arg(s.host).arg(s.port)
                             : namesItself ? reason
                                           : QStringLiteral("MQTT: ") + reason);
    mqttStatusLabel->show();
}
