/*
 * Writes one CSV row per display step in one of two modes that share a single QFile. In numbered
 * mode, startNumbered opens the file once and the first failed write closes it. In daily mode,
 * startDaily only stores the folder and stem, and writeDailyRow opens a day's file whenever a
 * row's local day differs from openDay_. CsvRowFormatter turns each step into bytes and reports
 * the row's local day, and the WriteOutcome from appendWhole decides which signal, if any, is
 * emitted. Both start methods call stop() first, so only one mode is ever active.
 */
#include "csv_recorder.h"

#include "output/csv_format.h"
#include "output/safe_file.h"

namespace {
QString inDir(const QString &dir, const QString &name)
{
    return dir + QLatin1Char('/') + name;
}
} // namespace

// The frame dump uses this message too, so both recorders report failed writes in the same words.
QString writeFailureMessage(bool diskFull)
{
    return diskFull ? QStringLiteral("Error writing file: disk full") : QStringLiteral("Error writing file");
}

CsvRecorder::CsvRecorder(QObject *parent) : QObject(parent) {}

// Starting at number 3 with stem_3.CSV and stem_4.CSV already present, the loop returns 5.
int CsvRecorder::firstFreeNumber(const QString &dir, const QString &stem, int number)
{
    // A recording is never overwritten: numbers whose name is taken (by a
    // file of this run or an earlier one, or anything else) are skipped.
    while (nameTaken(inDir(dir, stem + csvSuffix(number))))
        ++number;
    return number;
}

CsvRecorder::StartResult CsvRecorder::startNumbered(const QString &dir, const QString &stem, int number)
{
    // Stopping first ends a running daily recording or closes an earlier numbered file before
    // `file` is reused for the new one.
    stop();
    const QString name = stem + csvSuffix(number);
    // The path check comes before the open, so a stem that leaves `dir` never reaches the file
    // system.
    if (!staysInside(dir, name) || !openRegularFile(file, inDir(dir, name), FileOpen::CreateNew))
        return StartResult::OpenFailed;
    if (appendWhole(file, csvHeader()) != WriteOutcome::Written) {
        // Closing here makes isRecording() false, so writeRow ignores later steps instead of
        // writing rows under no header.
        file.close();
        return StartResult::WriteFailed;
    }
    return StartResult::Started;
}

void CsvRecorder::startDaily(const QString &dir, const QString &stem)
{
    stop();
    // No file is opened yet: the first row opens the file of its own local day.
    daily = true;
    dailyDir = dir;
    dailyStem = stem;
    // Reset so that the first failure of this recording is reported, even if an earlier recording
    // ended while losing rows.
    losingRows = false;
}

QString CsvRecorder::dailyFileName(const QString &stem, const QDate &day)
{
    // The yyyy-MM-dd form makes the files sort by date when sorted by name.
    return stem + QLatin1Char('_') + day.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".CSV");
}

void CsvRecorder::stop()
{
    file.close();
    daily = false;
    // Clearing the day means a later daily start opens the file again for its first row instead of
    // writing to the closed file.
    openDay_ = QDate();
}

void CsvRecorder::writeRow(const DisplayStep &step)
{
    if (daily) {
        writeDailyRow(step);
        return;
    }
    if (!file.isOpen())
        return;
    QDate day;
    // The day is unused here: a numbered recording stays in its one file across midnight.
    const WriteOutcome outcome = appendWhole(file, rows.row(step.wallMs, step.values, &day, decimalMark));
    if (outcome == WriteOutcome::Written)
        return;
    // A failed numbered recording ends for good; later calls return at the open check above.
    file.close();
    emit recordingFailed(writeFailureMessage(outcome == WriteOutcome::DiskFull));
}

bool CsvRecorder::openDay(const QDate &day)
{
    file.close();
    // Cleared before the attempt, so a failed open leaves no day matching and the next row tries
    // to open the file again.
    openDay_ = QDate();
    const QString path = inDir(dailyDir, dailyFileName(dailyStem, day));
    // Appending lets a restart on the same day continue that day's file rather than start a new
    // one.
    if (!openRegularFile(file, path, FileOpen::CreateOrAppend))
        return false;
    openDay_ = day;
    return true;
}

void CsvRecorder::writeDailyRow(const DisplayStep &step)
{
    QDate day;
    const QByteArray row = rows.row(step.wallMs, step.values, &day, decimalMark);
    WriteOutcome outcome = WriteOutcome::Failed;
    // The file changes only when a row's local day differs from the open one, that is, for the
    // first row after starting or after local midnight.
    if (day == openDay_ || openDay(day)) {
        // A file that is new, or was left empty by an earlier failure, gets the header first.
        outcome = file.size() == 0 ? appendWhole(file, csvHeader()) : WriteOutcome::Written;
        // If the header cannot be written, this row is counted as lost as well.
        if (outcome == WriteOutcome::Written)
            outcome = appendWhole(file, row);
    }
    if (outcome == WriteOutcome::Written) {
        // rowsWrittenAgain is emitted only when it ends an episode of losses, so every rowsLost is
        // matched by at most one of them.
        if (losingRows) {
            losingRows = false;
            emit rowsWrittenAgain();
        }
        return;
    }
    if (!losingRows) {
        losingRows = true;
        // When no file is open, openDay failed, which is why that case reports an open error
        // rather than a write error.
        emit rowsLost(outcome == WriteOutcome::DiskFull ? writeFailureMessage(true)
                                                        : (file.isOpen() ? writeFailureMessage(false)
                                                                         : QStringLiteral("Error opening file")));
    }
}
