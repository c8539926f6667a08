// The main window's share of the CSV recorder and the frame dump: the
// buttons, the file name label and the messages. The files are the core's.
#include "app/app_paths.h"
#include "app/mainwindow.h"
#include "output/csv_format.h"
#include "ui_mainwindow.h"

void MainWindow::start()
{
    showRecordingButtons(true);
    core.recorder.stop();

    const QString stem = ui->FilenameLineEdit->text();
    const int number = CsvRecorder::firstFreeNumber(appDataDir(), stem, csvFileNumber);
    ui->labelFilename->setText(csvSuffix(number));

    const CsvRecorder::StartResult result = core.recorder.startNumbered(appDataDir(), stem, number);
    if (result == CsvRecorder::StartResult::OpenFailed) {
        reportRecordingError(QStringLiteral("Error opening file"));
        return;
    }
    csvFileNumber = number + 1;
    if (result == CsvRecorder::StartResult::WriteFailed) {
        reportRecordingError(QStringLiteral("Error writing file"));
        return;
    }
    statusBar()->clearMessage();
}

void MainWindow::stop()
{
    showRecordingIdle();
    core.recorder.stop();
}

void MainWindow::showRecordingIdle()
{
    showRecordingButtons(false);
}

// Start and Stop take turns. A button disabled while it has the focus passes
// it on along the tab order: to the other button, where a stray space or
// return would end or start a recording, or to the file name field with its
// text selected, where a stray key would replace the stem. The focus goes to
// the panel instead, where keys only move the cursor through the values.
void MainWindow::showRecordingButtons(bool recording)
{
    QPushButton *usable = recording ? ui->pb_Stop : ui->pb_Start;
    QPushButton *done = recording ? ui->pb_Start : ui->pb_Stop;
    usable->setEnabled(true);
    if (focusWidget() == done)
        ui->te_Data->setFocus(Qt::OtherFocusReason);
    done->setEnabled(false);
}

// A recording that failed must not look as if it were recording. The panel
// text is replaced at the next display step, so the message also stays in
// the status bar until the next successful start.
void MainWindow::reportRecordingError(const QString &message)
{
    core.recorder.stop();
    showRecordingIdle();
    ui->te_Data->setText(message);
    statusBar()->showMessage(message);
}

void MainWindow::debugOutputChecked(bool checked)
{
    if (!checked) {
        core.dump.close();
        return;
    }
    // As for a recording, the message also stays in the status bar: the panel
    // text is replaced at the next display step.
    if (!core.dump.open(appDataFile(QStringLiteral("Debug.txt")))) {
        ui->te_Data->setText(QStringLiteral("Error opening file"));
        statusBar()->showMessage(QStringLiteral("Error opening file"));
        return;
    }
    // An earlier failure's message would say the dump is not running when it is.
    statusBar()->clearMessage();
}

// A dump that can no longer be written ends like a recording that fails:
// the box is unticked, so it does not look as if it were dumping.
void MainWindow::reportDumpError(const QString &message)
{
    ui->cbDebug->setChecked(false);
    ui->te_Data->setText(message);
    statusBar()->showMessage(message);
}
