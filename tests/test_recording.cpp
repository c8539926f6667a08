// The CSV recorder and the frame dump, on real files in a temporary directory.
#include "app/termination_signals.h"
#include "tiny_filesystem.h"
#include "window_rig.h"

#include <QStatusBar>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

namespace {

// The header every recording starts with, compared byte for byte. Each "\xb0" escape is a single
// byte of the array. The literal is split after each escape because in C++ a hex escape swallows
// every following hex digit, so "\xb0C" would be read as one escape.
const QByteArray kHeader = "Zeit;TSA (\xb0" "C);TW (\xb0" "C);TSV (\xb0" "C);TAM (\xb0" "C);TSE (\xb0"
                           "C);Fluss (l/min);PWM (%);Tagesleistung (kWh);Gesamtleistung (kWh);Status\n";

// The rig's clock starts at 09:05:07 UTC; the test runs in central European time.
const QByteArray kStartTimeText = "Thu Jul 3 11:05:07 2025";

// "<missing>" instead of an empty array keeps a file that could not be opened apart from one that
// exists but is empty, so a QCOMPARE against an empty expectation still fails.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    return file.readAll();
}

// Gives back the bytes it was asked to write, so the caller keeps the expected content for a later
// comparison. A failed open writes nothing but still returns the content, which shows up only as a
// mismatch later.
QByteArray writtenFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
    return content;
}

// The payload of a wire frame as the dump shows it: ten bytes a line.
QByteArray dumpedBytes(const QByteArray &frame)
{
    // The two leading bytes of a wire frame are not part of what the dump shows. For example, the
    // frame encodeFrame(Sync2302, "1020") in the tests below dumps as "10 20 ab".
    const QByteArray payload = frame.mid(2);
    QByteArray lines;
    // Ten bytes a line, the last line shorter: a 32-byte payload gives lines of 10, 10, 10 and 2
    // bytes. Each line is the spaced hex, a trailing space and CR LF.
    for (int i = 0; i < payload.size(); i += 10)
        lines += payload.mid(i, 10).toHex(' ') + " \r\n";
    return lines;
}

// Lowers the size limit for files this process writes, for as long as it lives.
class FileSizeLimit
{
public:
    // The limit counts from the start of the file, not from what is already in it.
    // FileSizeLimit(kHeader.size()) therefore lets a file grow no further than its header.
    explicit FileSizeLimit(rlim_t bytes)
    {
        // Remembers the limits in force before, which the destructor puts back.
        getrlimit(RLIMIT_FSIZE, &saved);
        // With SIGXFSZ ignored, a write past the limit fails with an error the program under test
        // must handle, instead of the signal ending the test process.
        oldHandler = signal(SIGXFSZ, SIG_IGN); // a failed write, not the end of the process
        rlimit lowered = saved;
        lowered.rlim_cur = bytes;
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft limit again.
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        // The limit is restored before the handler, so the ignore stays in place for as long as
        // the low limit holds.
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, oldHandler);
    }

private:
    rlimit saved{};
    sighandler_t oldHandler;
};

} // namespace

// Lets Measurement be a QTest data column, as rowBytes_data and QFETCH use it.
Q_DECLARE_METATYPE(Measurement)

class TestRecording : public QObject
{
    Q_OBJECT
private slots:
    // Registers the compiled resources named "resources" before any window is built.
    void initTestCase() { Q_INIT_RESOURCE(resources); }

    // CSV recording: file names, numbering, row contents and the failures of open and write.
    void headerOnStart();
    void rowBytes_data();
    void rowBytes();
    void atMostOneRowPerSecond();
    void rowIsOnDiskWhileRecording();
    void numberingAcrossStopAndStart();
    void numberingSkipsExistingFiles();
    void failedOpen();
    void failedWrite();

    // The frame dump to Debug.txt and the "Dezimalkomma" switch.
    void dumpOfAllFrameKinds();
    void dumpOnlyWhileTicked();
    void noDumpOfBadFrames();
    void dumpOpenFailure();
    void dumpOpenedAfterAFailureClearsTheMessage();
    void decimalCommaFromSettings_data();
    void decimalCommaFromSettings();
    void decimalCommaSwitchedWhileRecording();

    // Disks that fill up, late writes, and names the program must not write through.
    void shortWriteLeavesWholeRows_data();
    void shortWriteLeavesWholeRows();
    void fullDiskIsShownUntilNextStart();
    void dumpReachesDiskWithinASecond();
    void dumpWriteFailureIsReported();
    void specialFileAtDumpName_data();
    void specialFileAtDumpName();
    void nameTakenByDanglingLinkIsSkipped();
    void stemMustStayInside_data();
    void stemMustStayInside();
    void terminationSignalEndsTheRunNormally();
};

namespace {
// The row sampleMeasurement(45.0) gives at the rig's starting time. It has eleven fields, each
// followed by ';', which is the count onlyWholeRows checks. Its size also sets the cut points in
// shortWriteLeavesWholeRows_data.
const QByteArray kExampleRow = kStartTimeText + ";45;52.3;38.1;-3.5;30.2;4.5;60;12;3456;Ok;\n";

// True when `content` is the header followed by whole rows only.
bool onlyWholeRows(const QByteArray &content)
{
    // A file cut inside a row fails here when it lacks the final newline, or below when a row has
    // fewer than eleven ';'.
    if (!content.startsWith(kHeader) || !content.endsWith('\n'))
        return false;
    // Splitting at '\n' leaves an empty last element after the final newline, which the i + 1
    // bound skips. For the header plus two rows, the split gives [row1, row2, ""] and only row1
    // and row2 are checked.
    const QList<QByteArray> rows = content.mid(kHeader.size()).split('\n');
    for (int i = 0; i + 1 < rows.size(); ++i)
        if (rows[i].count(';') != 11)
            return false;
    return true;
}
} // namespace

// Start then Stop with no frame in between leaves a file holding only the header. At any time just
// one of Start and Stop is enabled.
void TestRecording::headerOnStart()
{
    WindowRig rig;
    auto p = rig.probe();
    p.ui().pb_Start->click();
    QVERIFY(p.csvFile().isOpen());
    // The label shows only the number and the extension that follow the stem.
    QCOMPARE(p.ui().labelFilename->text(), QString("_1.CSV"));
    QVERIFY(!p.ui().pb_Start->isEnabled());
    QVERIFY(p.ui().pb_Stop->isEnabled());
    p.ui().pb_Stop->click();
    QVERIFY(!p.csvFile().isOpen());
    QVERIFY(p.ui().pb_Start->isEnabled());
    QVERIFY(!p.ui().pb_Stop->isEnabled());
    QCOMPARE(readFile(rig.dir.file("test_1.CSV")), kHeader);
}

void TestRecording::rowBytes_data()
{
    QTest::addColumn<Measurement>("m");
    QTest::addColumn<QByteArray>("values");

    // The values column is the row after its time text and first ';'.
    QTest::newRow("example") << sampleMeasurement(45.0) << QByteArray("45;52.3;38.1;-3.5;30.2;4.5;60;12;3456;Ok;\n");
    Measurement swapped = sampleMeasurement(71.4);
    swapped.status = 4;
    // As in the header, the literal is split after "\xfc" because the 'c' that follows is a hex
    // digit.
    QTest::newRow("status with umlaut")
        << swapped
        << QByteArray("71.4;52.3;38.1;-3.5;30.2;4.5;60;12;3456;Vorlauf- und R\xfc" "cklauf des Kollektors vertauscht;\n");
    // Negative energies keep their sign. A flow of 0 and a PWM of 255 appear as plain integers.
    Measurement negative = sampleMeasurement(-0.5);
    negative.energyDay = -7;
    negative.energyTotal = -1;
    negative.flow = 0;
    negative.pwm = 255;
    QTest::newRow("negative energies") << negative << QByteArray("-0.5;52.3;38.1;-3.5;30.2;0;255;-7;-1;Ok;\n");
}

void TestRecording::rowBytes()
{
    QFETCH(Measurement, m);
    QFETCH(QByteArray, values);
    WindowRig rig;
    auto p = rig.probe();
    p.ui().pb_Start->click();
    QVERIFY(rig.feed(m));
    p.ui().pb_Stop->click();
    // The clock has not moved since the rig started, so the row carries kStartTimeText.
    QCOMPARE(readFile(rig.dir.file("test_1.CSV")), kHeader + kStartTimeText + ';' + values);
}

// Trace: a row is written at 0 ms. The frames at 400 ms and 999 ms are dropped. The frame at 1000
// ms is written, stamped one second later. A row needs 1000 ms since the last written one.
void TestRecording::atMostOneRowPerSecond()
{
    WindowRig rig;
    auto p = rig.probe();
    p.ui().pb_Start->click();
    QVERIFY(rig.feed(sampleMeasurement(40.0)));
    rig.clock.advance(400);
    QVERIFY(rig.feed(sampleMeasurement(41.0)));
    rig.clock.advance(599);
    QVERIFY(rig.feed(sampleMeasurement(42.0)));
    rig.clock.advance(1);
    QVERIFY(rig.feed(sampleMeasurement(43.0)));
    p.ui().pb_Stop->click();
    QCOMPARE(readFile(rig.dir.file("test_1.CSV")),
             kHeader + kStartTimeText + ";40;52.3;38.1;-3.5;30.2;4.5;60;12;3456;Ok;\n"
                 + "Thu Jul 3 11:05:08 2025;43;52.3;38.1;-3.5;30.2;4.5;60;12;3456;Ok;\n");
}

void TestRecording::rowIsOnDiskWhileRecording()
{
    WindowRig rig;
    auto p = rig.probe();
    p.ui().pb_Start->click();
    // The header is on disk right after Start, and the row right after its frame, while the file
    // is still open. Rows are not held back until Stop.
    QCOMPARE(readFile(rig.dir.file("test_1.CSV")), kHeader);
    QVERIFY(rig.feed(sampleMeasurement(45.0)));
    QVERIFY(p.csvFile().isOpen());
    QCOMPARE(readFile(rig.dir.file("test_1.CSV")),
             kHeader + kStartTimeText + ";45;52.3;38.1;-3.5;30.2;4.5;60;12;3456;Ok;\n");
}

void TestRecording::numberingAcrossStopAndStart()
{
    WindowRig rig;
    auto p = rig.probe();
    p.ui().pb_Start->click();
    QVERIFY(rig.feed(sampleMeasurement(45.0)));
    p.ui().pb_Stop->click();
    const QByteArray first = readFile(rig.dir.file("test_1.CSV"));
    // Two lines: the header and one row.
    QCOMPARE(first.count('\n'), 2);

    p.ui().pb_Start->click();
    QCOMPARE(p.ui().labelFilename->text(), QString("_2.CSV"));
    rig.clock.advance(1000);
    QVERIFY(rig.feed(sampleMeasurement(46.0)));
    p.ui().pb_Stop->click();
    QCOMPARE(readFile(rig.dir.file("test_2.CSV")),
             kHeader + "Thu Jul 3 11:05:08 2025;46;52.3;38.1;-3.5;30.2;4.5;60;12;3456;Ok;\n");
    // The second recording leaves the first file as it was.
    QCOMPARE(readFile(rig.dir.file("test_1.CSV")), first);

    // A new stem goes on with the window's number.
    p.ui().FilenameLineEdit->setText("kollektor");
    p.ui().pb_Start->click();
    p.ui().pb_Stop->click();
    // The new stem does not start again at 1; it goes on with the number the window counts.
    QCOMPARE(p.ui().labelFilename->text(), QString("_3.CSV"));
    QCOMPARE(readFile(rig.dir.file("kollektor_3.CSV")), kHeader);
}

void TestRecording::numberingSkipsExistingFiles()
{
    // Recordings of an earlier run lie in the directory.
    WindowRig rig(WindowRig::OpenLater);
    const QByteArray earlier1 = writtenFile(rig.dir.file("test_1.CSV"), "recorded yesterday\n");
    const QByteArray earlier3 = writtenFile(rig.dir.file("test_3.CSV"), "recorded this morning\n");
    rig.open();
    auto p = rig.probe();

    p.ui().pb_Start->click();
    QVERIFY(p.csvFile().isOpen());
    // Number 1 is taken by a file, so the first free number is 2. The next Start skips 3 as well
    // and takes 4.
    QCOMPARE(p.ui().labelFilename->text(), QString("_2.CSV"));
    p.ui().pb_Stop->click();
    QCOMPARE(readFile(rig.dir.file("test_2.CSV")), kHeader);

    p.ui().pb_Start->click();
    QCOMPARE(p.ui().labelFilename->text(), QString("_4.CSV"));
    p.ui().pb_Stop->click();
    QCOMPARE(readFile(rig.dir.file("test_4.CSV")), kHeader);

    // The number never goes back, not even to a number whose file is gone.
    QVERIFY(QFile::remove(rig.dir.file("test_2.CSV")));
    p.ui().pb_Start->click();
    QCOMPARE(p.ui().labelFilename->text(), QString("_5.CSV"));
    p.ui().pb_Stop->click();
    // The count goes on to 5 even though 2 is free again. Stop does not bring the removed file
    // back.
    QVERIFY(!QFile::exists(rig.dir.file("test_2.CSV")));

    QCOMPARE(readFile(rig.dir.file("test_1.CSV")), earlier1);
    QCOMPARE(readFile(rig.dir.file("test_3.CSV")), earlier3);

    // After a restart the numbers of this run's files are skipped too.
    rig.close();
    rig.open();
    auto q = rig.probe();
    q.ui().pb_Start->click();
    // After the restart the count starts over. Number 2 is free since its file was removed, so it
    // is used first. Numbers 3, 4 and 5 have files, so the next Start takes 6.
    QCOMPARE(q.ui().labelFilename->text(), QString("_2.CSV"));
    q.ui().pb_Stop->click();
    q.ui().pb_Start->click();
    QCOMPARE(q.ui().labelFilename->text(), QString("_6.CSV"));
    q.ui().pb_Stop->click();
    // The restart's recordings did not touch the files of the first run.
    QCOMPARE(readFile(rig.dir.file("test_4.CSV")), kHeader);
}

void TestRecording::failedOpen()
{
    WindowRig rig;
    auto p = rig.probe();
    // The stem names a subfolder that does not exist, so the file cannot be opened.
    p.ui().FilenameLineEdit->setText("missing/test");
    p.ui().pb_Start->click();
    QVERIFY(!p.csvFile().isOpen());
    QCOMPARE(p.ui().te_Data->toPlainText(), QString("Error opening file"));
    QCOMPARE(p.w.statusBar()->currentMessage(), QString("Error opening file"));
    QVERIFY(p.ui().pb_Start->isEnabled());
    // A failed open leaves the buttons as when stopped, so Start can be tried again.
    QVERIFY(!p.ui().pb_Stop->isEnabled());

    // The next display step replaces the panel text; the status bar keeps the message.
    QVERIFY(rig.feed(sampleMeasurement(45.0)));
    QVERIFY(p.ui().te_Data->toPlainText().startsWith("TSA: 45"));
    QCOMPARE(p.w.statusBar()->currentMessage(), QString("Error opening file"));

    // With a stem that can be opened the number that failed is used.
    p.ui().FilenameLineEdit->setText("test");
    // The failed open used up no number: the first successful file is still number 1. A successful
    // start also clears the status bar.
    p.ui().pb_Start->click();
    QVERIFY(p.csvFile().isOpen());
    QCOMPARE(p.ui().labelFilename->text(), QString("_1.CSV"));
    QVERIFY(p.w.statusBar()->currentMessage().isEmpty());
    QVERIFY(!p.ui().pb_Start->isEnabled());
    QVERIFY(p.ui().pb_Stop->isEnabled());
    p.ui().pb_Stop->click();
    QCOMPARE(readFile(rig.dir.file("test_1.CSV")), kHeader);
}

void TestRecording::failedWrite()
{
    WindowRig rig;
    auto p = rig.probe();
    p.ui().pb_Start->click();
    QVERIFY(p.csvFile().isOpen());
    {
        // The disk is full right after the header.
        FileSizeLimit full(rlim_t(kHeader.size()));
        QVERIFY(rig.feed(sampleMeasurement(45.0)));
    }
    // The write failure ends the recording itself: the file is closed and the buttons go back to
    // their stopped state.
    QVERIFY(!p.csvFile().isOpen());
    QVERIFY(p.ui().te_Data->toPlainText().contains("Error writing file"));
    QCOMPARE(p.w.statusBar()->currentMessage(), QString("Error writing file"));
    QVERIFY(p.ui().pb_Start->isEnabled());
    QVERIFY(!p.ui().pb_Stop->isEnabled());

    // Later frames write nothing more and leave the status message as it is.
    rig.clock.advance(1000);
    QVERIFY(rig.feed(sampleMeasurement(46.0)));
    QCOMPARE(p.w.statusBar()->currentMessage(), QString("Error writing file"));
    QCOMPARE(readFile(rig.dir.file("test_1.CSV")), kHeader);

    // Recording again goes on in a new file.
    p.ui().pb_Start->click();
    // Number 1 already has a file, so the next recording takes 2, and a successful start clears
    // the status bar.
    QCOMPARE(p.ui().labelFilename->text(), QString("_2.CSV"));
    QVERIFY(p.w.statusBar()->currentMessage().isEmpty());
}

void TestRecording::dumpOfAllFrameKinds()
{
    // Each dumped record is headed with the milliseconds since the previous dumped frame, or since
    // the window started for the first one. Ticking the box at 300 ms does not reset that time, so
    // the first frame at 1112 ms reads "1112 msec".
    WindowRig rig; // the dump clock starts with the window, at 0 ms
    auto p = rig.probe();
    const QByteArray data = dataFrame(sampleMeasurement(45.0));
    QByteArray body1f;
    // A body of the 31 bytes 0 to 30. The dump lists these followed by one more byte the encoding
    // adds, 32 in all.
    for (char c = 0; c < 31; ++c)
        body1f += c;
    const QByteArray frame1f = encodeFrame(FrameKind::SyncFC1F, body1f);
    const QByteArray frame2302 = encodeFrame(FrameKind::Sync2302, QByteArray::fromHex("1020"));
    const QByteArray frameFd05 = encodeFrame(FrameKind::SyncFD05, QByteArray::fromHex("0102030405"));

    rig.clock.advance(300);
    p.ui().cbDebug->click();
    rig.clock.advance(812);
    QVERIFY(rig.feed(data));
    rig.clock.advance(812);
    QVERIFY(rig.feed(frame1f, FrameKind::SyncFC1F));
    rig.clock.advance(812);
    QVERIFY(rig.feed(frame2302, FrameKind::Sync2302));
    rig.clock.advance(45);
    QVERIFY(rig.feed(frameFd05, FrameKind::SyncFD05));
    // Two frames arriving in one burst are dumped as two records, the second 0 ms after the first.
    QVERIFY(rig.feed(frame2302 + frameFd05, FrameKind::SyncFD05)); // two in one burst, 0 ms apart
    p.ui().cbDebug->click();

    // Seven lines mean a data-frame payload of 61 to 70 bytes at ten bytes a line.
    QCOMPARE(dumpedBytes(data).count("\r\n"), 7);
    // In the dump, the data frame is headed "Sync1", SyncFC1F "Sync2", and both Sync2302 and
    // SyncFD05 "Sync4".
    const QByteArray expected = "Sync1 (1112 msec):\r\n" + dumpedBytes(data)
        + "Sync2 (812 msec):\r\n"
          "00 01 02 03 04 05 06 07 08 09 \r\n"
          "0a 0b 0c 0d 0e 0f 10 11 12 13 \r\n"
          "14 15 16 17 18 19 1a 1b 1c 1d \r\n"
          "1e 14 \r\n"
          "Sync4 (812 msec):\r\n"
          "10 20 ab \r\n"
          "Sync4 (45 msec):\r\n"
          "01 02 03 04 05 ef \r\n"
          "Sync4 (0 msec):\r\n"
          "10 20 ab \r\n"
          "Sync4 (0 msec):\r\n"
          "01 02 03 04 05 ef \r\n";
    QCOMPARE(readFile(rig.dir.file("Debug.txt")), expected);
}

void TestRecording::dumpOnlyWhileTicked()
{
    WindowRig rig;
    auto p = rig.probe();
    const QByteArray frame2302 = encodeFrame(FrameKind::Sync2302, QByteArray::fromHex("1020"));
    const QByteArray frameFd05 = encodeFrame(FrameKind::SyncFD05, QByteArray::fromHex("0102030405"));

    // Nothing before the box is ticked; no file either.
    rig.clock.advance(100);
    QVERIFY(rig.feed(frame2302, FrameKind::Sync2302));
    // While the box is unticked, a frame neither creates Debug.txt nor is written to it.
    QVERIFY(!QFile::exists(rig.dir.file("Debug.txt")));

    p.ui().cbDebug->click();
    rig.clock.advance(150);
    QVERIFY(rig.feed(frame2302, FrameKind::Sync2302));
    p.ui().cbDebug->click();
    // Nothing was dumped before, so the frame at 250 ms counts from the window's start.
    QCOMPARE(readFile(rig.dir.file("Debug.txt")), QByteArray("Sync4 (250 msec):\r\n10 20 ab \r\n"));

    // Unticked: nothing is added, and the time runs on from the last dumped frame.
    rig.clock.advance(500);
    QVERIFY(rig.feed(dataFrame(sampleMeasurement(45.0))));
    QVERIFY(rig.feed(frameFd05, FrameKind::SyncFD05));
    QCOMPARE(readFile(rig.dir.file("Debug.txt")), QByteArray("Sync4 (250 msec):\r\n10 20 ab \r\n"));

    // Ticking again starts an empty file.
    p.ui().cbDebug->click();
    // Ticking again empties the file that is there.
    QCOMPARE(QFileInfo(rig.dir.file("Debug.txt")).size(), qint64(0));
    rig.clock.advance(250);
    QVERIFY(rig.feed(frameFd05, FrameKind::SyncFD05));
    p.ui().cbDebug->click();
    // Trace: the last dumped frame was at 250 ms and this one is at 1000 ms, so the record reads
    // 750 msec. Frames seen while unticked do not move that base.
    QCOMPARE(readFile(rig.dir.file("Debug.txt")), QByteArray("Sync4 (750 msec):\r\n01 02 03 04 05 ef \r\n"));
}

void TestRecording::noDumpOfBadFrames()
{
    WindowRig rig;
    auto p = rig.probe();
    p.ui().cbDebug->click();
    rig.clock.advance(100);
    // Bad frames are not dumped and do not move the time base. The good frame at 300 ms still
    // reads "300 msec", counted from the window's start.
    QVERIFY(rig.feedBad(FrameKind::SyncFC3E, dataFrame(sampleMeasurement(45.0))));
    rig.clock.advance(100);
    QVERIFY(rig.feedBad(FrameKind::Sync2302, encodeFrame(FrameKind::Sync2302, QByteArray::fromHex("1020"))));
    rig.clock.advance(100);
    // A data frame cut short, then a good frame.
    const QByteArray cut = QByteArray::fromHex("fc3e0102");
    // The cut-short bytes ahead of the good frame are dropped. Only the good frame is dumped.
    QVERIFY(rig.feed(cut + encodeFrame(FrameKind::SyncFD05, QByteArray::fromHex("0102030405")), FrameKind::SyncFD05));
    p.ui().cbDebug->click();
    QCOMPARE(readFile(rig.dir.file("Debug.txt")), QByteArray("Sync4 (300 msec):\r\n01 02 03 04 05 ef \r\n"));
}

void TestRecording::dumpOpenFailure()
{
    WindowRig rig;
    auto p = rig.probe();
    // A directory at the dump's name makes opening it as a file fail.
    QVERIFY(QDir(rig.dir.dir.path()).mkdir("Debug.txt")); // a name that cannot be opened as a file
    p.ui().cbDebug->click();
    // The box stays ticked although the open failed.
    QVERIFY(p.ui().cbDebug->isChecked());
    QCOMPARE(p.ui().te_Data->toPlainText(), QString("Error opening file"));

    // The panel text goes at the next display step; the status bar keeps saying why no dump is written.
    QVERIFY(rig.feed(sampleMeasurement(45.0)));
    QVERIFY(p.ui().te_Data->toPlainText().startsWith("TSA: 45"));
    QCOMPARE(p.w.statusBar()->currentMessage(), QString("Error opening file"));
}

// A dump that could not be opened, then could: the status bar no longer
// says "Error opening file" once the dump runs, as after a recording's start.
void TestRecording::dumpOpenedAfterAFailureClearsTheMessage()
{
    WindowRig rig;
    auto p = rig.probe();
    QDir dir(rig.dir.dir.path());
    // The first tick fails on the directory. Removing the directory lets the second tick open the
    // file.
    QVERIFY(dir.mkdir("Debug.txt"));
    p.ui().cbDebug->click();
    QCOMPARE(p.w.statusBar()->currentMessage(), QString("Error opening file"));
    p.ui().cbDebug->click(); // unticked
    QVERIFY(dir.rmdir("Debug.txt"));

    p.ui().cbDebug->click();
    QVERIFY(p.ui().cbDebug->isChecked());
    // A successful open clears the earlier "Error opening file", as a recording's start does.
    QVERIFY2(p.w.statusBar()->currentMessage().isEmpty(), qPrintable(p.w.statusBar()->currentMessage()));
    QVERIFY(rig.feed(encodeFrame(FrameKind::Sync2302, QByteArray::fromHex("1020")), FrameKind::Sync2302));
    p.ui().cbDebug->click();
    QVERIFY(readFile(rig.dir.file("Debug.txt")).startsWith("Sync4 ("));
}

void TestRecording::decimalCommaFromSettings_data()
{
    QTest::addColumn<QString>("stored"); // Recording/DecimalComma, empty for none
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<QByteArray>("values");
    QTest::newRow("no key") << QString() << false << QByteArray("45.3;52.3;38.1;-3.5;30.2;4.5;60;12;3456;Ok;\n");
    QTest::newRow("false") << "false" << false << QByteArray("45.3;52.3;38.1;-3.5;30.2;4.5;60;12;3456;Ok;\n");
    QTest::newRow("true") << "true" << true << QByteArray("45,3;52,3;38,1;-3,5;30,2;4,5;60;12;3456;Ok;\n");
}

// The stored switch ticks "Dezimalkomma" at start; rows follow the box, and
// the box is written back at the end.
void TestRecording::decimalCommaFromSettings()
{
    QFETCH(QString, stored);
    QFETCH(bool, ticked);
    QFETCH(QByteArray, values);
    WindowRig rig(WindowRig::OpenLater);
    if (!stored.isNull()) {
        QSettings ini(rig.iniPath(), QSettings::IniFormat);
        ini.setValue("Recording/DecimalComma", stored);
    }
    rig.open();
    auto p = rig.probe();
    QCOMPARE(p.ui().cbDecimalComma->text(), QString("Dezimalkomma"));
    QCOMPARE(p.ui().cbDecimalComma->isChecked(), ticked);
    p.ui().pb_Start->click();
    QVERIFY(rig.feed(sampleMeasurement(45.3)));
    p.ui().pb_Stop->click();
    QCOMPARE(readFile(rig.dir.file("test_1.CSV")), kHeader + kStartTimeText + ';' + values);

    // Flipping the box before closing checks that the close writes the box's state back, so the
    // stored value is the opposite of what was loaded.
    p.ui().cbDecimalComma->click();
    rig.close();
    QSettings ini(rig.iniPath(), QSettings::IniFormat);
    QCOMPARE(ini.value("Recording/DecimalComma").toString(), QString(ticked ? "false" : "true"));
}

// Rows after the click take the new mark; rows already written stay.
void TestRecording::decimalCommaSwitchedWhileRecording()
{
    // Each row takes the decimal mark the box shows when that row is written. Rows already in the
    // file keep theirs.
    WindowRig rig;
    auto p = rig.probe();
    p.ui().pb_Start->click();
    QVERIFY(rig.feed(sampleMeasurement(45.3)));
    p.ui().cbDecimalComma->click();
    rig.clock.advance(1000);
    QVERIFY(rig.feed(sampleMeasurement(46.7)));
    p.ui().cbDecimalComma->click();
    rig.clock.advance(1000);
    QVERIFY(rig.feed(sampleMeasurement(47.1)));
    p.ui().pb_Stop->click();
    QCOMPARE(readFile(rig.dir.file("test_1.CSV")),
             kHeader + kStartTimeText + ";45.3;52.3;38.1;-3.5;30.2;4.5;60;12;3456;Ok;\n"
                 + "Thu Jul 3 11:05:08 2025;46,7;52,3;38,1;-3,5;30,2;4,5;60;12;3456;Ok;\n"
                 + "Thu Jul 3 11:05:09 2025;47.1;52.3;38.1;-3.5;30.2;4.5;60;12;3456;Ok;\n");
}

void TestRecording::shortWriteLeavesWholeRows_data()
{
    QTest::addColumn<int>("rowsBefore");
    QTest::addColumn<int>("bytesLeft"); // of the next row that fits in part

    // bytesLeft is the number of bytes of the next row that fit under the limit. With 0, the limit
    // falls exactly at the end of the last whole row.
    QTest::newRow("first row, nothing fits") << 0 << 0;
    QTest::newRow("first row cut after 10 bytes") << 0 << 10;
    QTest::newRow("first row one byte short") << 0 << int(kExampleRow.size()) - 1;
    QTest::newRow("second row cut in half") << 1 << int(kExampleRow.size()) / 2;
}

// A row that no longer fits is not left cut in half: the file is cut back to
// its last whole row, and the recording ends with a message.
void TestRecording::shortWriteLeavesWholeRows()
{
    QFETCH(int, rowsBefore);
    QFETCH(int, bytesLeft);
    WindowRig rig;
    auto p = rig.probe();
    p.ui().pb_Start->click();
    QByteArray expected = kHeader;
    for (int i = 0; i < rowsBefore; ++i) {
        QVERIFY(rig.feed(sampleMeasurement(45.0)));
        expected += kExampleRow;
        rig.clock.advance(1000);
    }
    {
        // The limit is what the file already holds plus bytesLeft, so only the first bytesLeft
        // bytes of the new row could be written.
        FileSizeLimit full(rlim_t(expected.size() + bytesLeft));
        QVERIFY(rig.feed(sampleMeasurement(45.0)));
    }
    QVERIFY(!p.csvFile().isOpen());
    QCOMPARE(p.w.statusBar()->currentMessage(), QString("Error writing file"));
    // The partly written row is removed again: the file ends at its last whole row.
    QCOMPARE(readFile(rig.dir.file("test_1.CSV")), expected);
}

void TestRecording::fullDiskIsShownUntilNextStart()
{
    WindowRig rig;
    TinyFilesystem disk(64);
    // TinyFilesystem mounts its own small filesystem; without the rights for that, the test is
    // skipped rather than failed.
    if (!disk.isMounted())
        QSKIP("mounting a small filesystem needs root");
    setAppDataDir(disk.path());
    auto p = rig.probe();
    p.ui().pb_Start->click();
    QVERIFY(p.csvFile().isOpen());
    disk.fill();

    // Rows go on into the space the file already holds, until that is used up.
    int frames = 0;
    // The bound of 500 frames ends the loop if the disk never fills.
    while (p.csvFile().isOpen() && frames < 500) {
        QVERIFY(rig.feed(sampleMeasurement(45.0)));
        rig.clock.advance(1000);
        ++frames;
    }
    QVERIFY2(!p.csvFile().isOpen(), "the disk never filled up");
    const QByteArray content = readFile(disk.file("test_1.CSV"));
    QVERIFY2(onlyWholeRows(content), content.right(200).constData());
    // A full disk is reported with ": disk full" added, unlike the file-size limit in failedWrite,
    // which gives the bare "Error writing file".
    QCOMPARE(p.w.statusBar()->currentMessage(), QString("Error writing file: disk full"));
    QVERIFY(p.ui().pb_Start->isEnabled());

    // The message stays through later display steps ...
    QVERIFY(rig.feed(sampleMeasurement(46.0)));
    QCOMPARE(p.w.statusBar()->currentMessage(), QString("Error writing file: disk full"));
    // ... until the next Start, which works again once there is space.
    disk.giveBack();
    p.ui().pb_Start->click();
    QVERIFY(p.csvFile().isOpen());
    QVERIFY(p.w.statusBar()->currentMessage().isEmpty());
    p.ui().pb_Stop->click();
    // Test_1.CSV keeps the content it had when the disk filled: the new Start did not write into
    // it.
    QCOMPARE(readFile(disk.file("test_1.CSV")), content);
    setAppDataDir(rig.dir.dir.path());
}

void TestRecording::dumpReachesDiskWithinASecond()
{
    WindowRig rig;
    auto p = rig.probe();
    p.ui().cbDebug->click();
    rig.clock.advance(100);
    const QByteArray frame = encodeFrame(FrameKind::Sync2302, QByteArray::fromHex("1020"));
    QVERIFY(rig.feed(frame, FrameKind::Sync2302));
    // Still ticked: the record reaches the file without a close.
    QTRY_COMPARE_WITH_TIMEOUT(readFile(rig.dir.file("Debug.txt")), QByteArray("Sync4 (100 msec):\r\n10 20 ab \r\n"), 1500);
    QVERIFY(p.ui().cbDebug->isChecked());
}

void TestRecording::dumpWriteFailureIsReported()
{
    WindowRig rig;
    auto p = rig.probe();
    p.ui().cbDebug->click();
    const QByteArray frame = encodeFrame(FrameKind::Sync2302, QByteArray::fromHex("1020"));
    QVERIFY(rig.feed(frame, FrameKind::Sync2302));
    // Flushing puts the first record on disk, so its size can set the limit below.
    p.core().dump.flush();
    const QByteArray first = readFile(rig.dir.file("Debug.txt"));
    QCOMPARE(first, QByteArray("Sync4 (0 msec):\r\n10 20 ab \r\n"));
    {
        // Five bytes beyond the first record is less than one whole record, so neither of the two
        // new records fits. The file must stay at the first record.
        FileSizeLimit full(rlim_t(first.size() + 5));
        QVERIFY(rig.feed(frame + frame, FrameKind::Sync2302, 2));
        p.core().dump.flush();
    }
    // A failed dump write unticks the box and closes the dump.
    QVERIFY(!p.ui().cbDebug->isChecked());
    QVERIFY(!p.core().dump.isOpen());
    QCOMPARE(p.w.statusBar()->currentMessage(), QString("Error writing file"));
    QCOMPARE(p.ui().te_Data->toPlainText(), QString("Error writing file"));
    QCOMPARE(readFile(rig.dir.file("Debug.txt")), first); // whole records only
}

void TestRecording::specialFileAtDumpName_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("link to a file") << "link";
    QTest::newRow("link to nowhere") << "dangling";
}

// Only a regular file is the program's to write: a FIFO would block the bus
// until someone reads it, and a link would have another file emptied.
void TestRecording::specialFileAtDumpName()
{
    // The FIFO is made with mkfifo; the links with QFile::link, one to an existing file and one to
    // a name that does not exist.
    QFETCH(QString, kind);
    WindowRig rig;
    auto p = rig.probe();
    const QString name = rig.dir.file("Debug.txt");
    const QString target = rig.dir.file("precious.txt");
    const QByteArray precious = writtenFile(target, "not to be emptied\n");
    if (kind == "fifo")
        QCOMPARE(mkfifo(QFile::encodeName(name).constData(), 0644), 0);
    else
        QVERIFY(QFile::link(kind == "link" ? target : rig.dir.file("nowhere"), name));

    p.ui().cbDebug->click();
    QCOMPARE(p.w.statusBar()->currentMessage(), QString("Error opening file"));
    QCOMPARE(p.ui().te_Data->toPlainText(), QString("Error opening file"));
    // Refusing to open the dump does not stop frames from being read.
    QVERIFY(rig.feed(sampleMeasurement(45.0))); // the bus runs on
    QVERIFY(p.ui().te_Data->toPlainText().startsWith("TSA: 45"));
    QCOMPARE(readFile(target), precious);
    // Following the dangling link would have created its target; that target must still be absent.
    QVERIFY(!QFile::exists(rig.dir.file("nowhere")));
}

void TestRecording::nameTakenByDanglingLinkIsSkipped()
{
    WindowRig rig;
    auto p = rig.probe();
    // A link to a missing file counts as a taken name, though the file it names does not exist.
    QVERIFY(QFile::link(rig.dir.file("gone.CSV"), rig.dir.file("test_1.CSV")));
    p.ui().pb_Start->click();
    QVERIFY(p.csvFile().isOpen());
    QCOMPARE(p.ui().labelFilename->text(), QString("_2.CSV"));
    p.ui().pb_Stop->click();
    QCOMPARE(readFile(rig.dir.file("test_2.CSV")), kHeader);
    // The recording was not written through the link, and the link itself is left in place.
    QVERIFY(!QFile::exists(rig.dir.file("gone.CSV")));
    QVERIFY(QFileInfo(rig.dir.file("test_1.CSV")).isSymLink());
}

void TestRecording::stemMustStayInside_data()
{
    QTest::addColumn<QString>("stem"); // "@out" stands for a folder outside the program's
    QTest::addColumn<QString>("written"); // relative to the program's folder; empty: nothing

    QTest::newRow("subfolder") << "sub/test" << "sub/test_1.CSV";
    // A path that leaves the subfolder but stays inside the program's folder is accepted.
    QTest::newRow("subfolder and back") << "sub/../test" << "test_1.CSV";
    QTest::newRow("parent") << "../x" << "";
    QTest::newRow("out and back in elsewhere") << "sub/../../x" << "";
    QTest::newRow("absolute") << "@out/x" << "";
    QTest::newRow("link to a folder outside") << "outlink/x" << "";
}

void TestRecording::stemMustStayInside()
{
    QFETCH(QString, stem);
    QFETCH(QString, written);
    // A folder outside the program's folder. The test checks afterwards that nothing was written
    // into it.
    QTemporaryDir outside;
    WindowRig rig;
    auto p = rig.probe();
    QVERIFY(QDir(rig.dir.dir.path()).mkdir("sub"));
    // "outlink" is a link from inside the program's folder to the outside folder. A stem through
    // it must be refused like a direct path out.
    QVERIFY(QFile::link(outside.path(), rig.dir.file("outlink")));
    // "@out" becomes the outside folder's absolute path.
    stem.replace("@out", outside.path());

    p.ui().FilenameLineEdit->setText(stem);
    p.ui().pb_Start->click();
    if (written.isEmpty()) {
        QVERIFY(!p.csvFile().isOpen());
        QCOMPARE(p.w.statusBar()->currentMessage(), QString("Error opening file"));
    } else {
        QVERIFY(p.csvFile().isOpen());
        p.ui().pb_Stop->click();
        QCOMPARE(readFile(rig.dir.file(written)), kHeader);
    }
    // For each row, nothing landed outside: not in the outside folder, and not as x_1.CSV in the
    // parent of the program's folder.
    QVERIFY(QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    QVERIFY(!QFile::exists(QFileInfo(rig.dir.dir.path()).dir().filePath("x_1.CSV")));
}

// SIGTERM (as for Ctrl+C and logout) ends the event loop; the window then
// closes the normal way, with its settings written and the dump complete.
void TestRecording::terminationSignalEndsTheRunNormally()
{
    WindowRig rig;
    auto p = rig.probe();
    TerminationSignals signals_;
    // The received signal closes the rig's window, as the program does on that signal.
    QObject::connect(&signals_, &TerminationSignals::received, [&] { rig.close(); });
    p.ui().cbDebug->click();
    const QByteArray frame = encodeFrame(FrameKind::Sync2302, QByteArray::fromHex("1020"));
    QByteArray expected;
    // Fifty frames 10 ms apart; every record must reach the file by the time the window closes.
    for (int i = 0; i < 50; ++i) {
        rig.clock.advance(10);
        QVERIFY(rig.feed(frame, FrameKind::Sync2302));
        expected += "Sync4 (10 msec):\r\n10 20 ab \r\n";
    }
    // No INI file exists before, so its presence afterwards shows the close wrote the settings.
    QVERIFY(!QFile::exists(rig.iniPath()));
    ::raise(SIGTERM);
    // QTRY lets the event loop run, where the signal is turned into received and the window
    // closes.
    QTRY_VERIFY(QFile::exists(rig.iniPath()));
    QCOMPARE(readFile(rig.dir.file("Debug.txt")), expected);
    QVERIFY(readFile(rig.iniPath()).contains("COMPort="));
}

// Recording times are local times rendered with the system locale's names:
// both are fixed here, before the application reads them.
int main(int argc, char **argv)
{
    // A POSIX time zone: one hour ahead of UTC, with summer time from the last Sunday of March to
    // the last Sunday of October. In summer this gives 09:05:07 UTC as 11:05:07.
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    // The C locale gives the English day and month names that kStartTimeText holds.
    qputenv("LC_ALL", "C.UTF-8");
    // Makes the C library read the TZ set just above, before any local time is computed.
    tzset();
    // The environment is fixed first, so the application reads the fixed values when it starts.
    QApplication app(argc, argv);
    TestRecording test;
QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_recording.moc"
