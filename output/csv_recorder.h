#pragma once

#include "bus/display_step.h"
#include "output/csv_row_formatter.h"
#include "output/csv_format.h"

#include <QDate>
#include <QFile>
#include <QObject>

// Writes one CSV row per display step. Two ways to record:
// - numbered files started and stopped by the user (stem_1.CSV, stem_2.CSV,
//   ...); a failed write ends the recording and says why;
// - continuous recording into one file per local calendar day
//   (stem_YYYY-MM-DD.CSV), continued across restarts; a failed write loses
//   that row only, is reported once, and the next rows are tried again.
// Rows go to the system as they are written and only ever whole.
class CsvRecorder : public QObject
{
    Q_OBJECT
public:
    enum class StartResult { Started, OpenFailed, WriteFailed };

    explicit CsvRecorder(QObject *parent = nullptr);

    // The first number from `number` on whose file name is free in any form
    // (a dangling link takes a name too).
    static int firstFreeNumber(const QString &dir, const QString &stem, int number);
    // Starts numbered recording `number` in `dir`. A stem that would leave
    // `dir` is refused like a file that cannot be opened.
    StartResult startNumbered(const QString &dir, const QString &stem, int number);

    // Starts continuous recording into `dir`; the files are opened as rows come.
    void startDaily(const QString &dir, const QString &stem);
    static QString dailyFileName(const QString &stem, const QDate &day);

    void stop();
    bool isRecording() const { return daily || file.isOpen(); }
    const QFile &currentFile() const { return file; }

    // Rows from now on are written with this decimal mark (a point unless set).
    void setDecimalMark(DecimalMark mark) { decimalMark = mark; }
    DecimalMark currentDecimalMark() const { return decimalMark; }

    void writeRow(const DisplayStep &step);

signals:
    // Numbered recording ended by a failed write; the file is closed.
    void recordingFailed(const QString &message);
    // Continuous recording: rows are being lost (once per episode), and rows
    // are written again.
    void rowsLost(const QString &message);
    void rowsWrittenAgain();

private:
    void writeDailyRow(const DisplayStep &step);
    bool openDay(const QDate &day);

    QFile file;
    CsvRowFormatter rows;
    bool daily = false;
    QString dailyDir;
    QString dailyStem;
    QDate openDay_;
    bool losingRows = false;
    DecimalMark decimalMark = DecimalMark::Point;
};

// Messages of the recorders.
QString writeFailureMessage(bool diskFull);
