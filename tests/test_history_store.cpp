// The history store on real SQLite files: what it keeps, when it commits,
// how it thins, and what it does with files it cannot use. Runs in the
// Europe/Berlin time zone, so local days have 23 and 25 hours in a year.
#include "history_support.h"
#include "test_support.h"

#include "../tools/sim_model.h"
#include "output/history_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <ctime>
#include <map>

namespace {

// Times here are milliseconds since the epoch, the unit of DisplayStep::wallMs, TestClock and the
// t column of the sample and minute tables.
constexpr qint64 kSecond = 1000;
constexpr qint64 kMinute = 60 * kSecond;
// A fixed 24 hours, so it is not always the distance between two local midnights in Berlin; tests
// that need local days use localMidnight instead.
constexpr qint64 kDay = 24 * 3600 * kSecond;
// A whole minute, so that rows fall into minutes as the tests count them.
constexpr qint64 kStartMs = 1751533500000; // 2025-07-03 09:05:00 UTC

// Gives the start of the day in the process's local zone, which main sets to Berlin, as
// milliseconds since the epoch. On a day when the clocks change, the results for that day and the
// next are 23 or 25 hours apart.
qint64 localMidnight(const QDate &day)
{
    return day.startOfDay().toMSecsSinceEpoch();
}

// Returns bare file names, not paths, of regular files in the temporary folder that carry the
// suffix the store gives files it moves aside; a folder with such a name would not be counted.
QStringList asideFiles(const QTemporaryDir &dir)
{
    return QDir(dir.path()).entryList({QStringLiteral("*.corrupt-*")}, QDir::Files);
}

// A file that cannot be opened gives an empty array, so a missing file and an empty one compare
// equal. The tests use it to prove a file kept every byte.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Overwrites from offset at without truncating, so bytes past the written range stay as they were.
// ReadWrite creates a missing file, so writing an empty array leaves an empty file, which
// emptyFileIsMigrated relies on.
void writeBytes(const QString &path, const QByteArray &bytes, qint64 at = 0)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.seek(at));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

// "d:ed:et d:ed:et ..." as readings on day d (days after 2025-07-01).
struct Reading {
    // Counted from kFirstDay, so 0 is the first day and 2 is two days later.
    int day;
    // A value of -1 stands for a day counter that was not sent, as in the row "day counter not
    // sent".
    int energyDay;
    int energyTotal;
};
// Each item must have exactly three colon-separated integer fields. For example, "1:4:111" gives
// day 1, energyDay 4 and energyTotal 111. Empty items from double spaces are skipped.
QVector<Reading> parseReadings(const QString &text)
{
    QVector<Reading> readings;
    for (const QString &item : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList f = item.split(QLatin1Char(':'));
        readings << Reading{f[0].toInt(), f[1].toInt(), f[2].toInt()};
    }
    return readings;
}

// Day 0 of parseReadings. dailyYield maps a day number to a date with addDays and back with
// daysTo, so the expected strings stay short.
const QDate kFirstDay(2025, 7, 1);

} // namespace

// Each private slot is one QtTest case. A slot named X_data adds rows that QFETCH reads in X,
// which runs once per row.
class TestHistoryStore : public QObject
{
    Q_OBJECT
private slots:
    void rowsAreStoredAndReadBack();
    void commitsOnceTheLastIsFiveSecondsOld();
    void minuteRowsSummariseAndContinue();
    void oldRowsAreThinnedInSmallSteps();
    void clockSetBackKeepsEveryRow();
    void unusableFileIsMovedAside_data();
    void unusableFileIsMovedAside();
    void newerSchemaIsLeftAlone();
    void folderAtTheNameIsLeftAlone();
    void emptyFileIsMigrated();
    void fullDiskPausesAndResumes();
    void dailyYield_data();
    void dailyYield();
    void yieldContinuesAcrossRestart();
    void daysAndMonthsForTheCharts();
    void yieldTableAsCsv();
    void thinningToMinutes_data();
    void thinningToMinutes();
    void simulatedMonthYield_data();
    void simulatedMonthYield();
};

void TestHistoryStore::rowsAreStoredAndReadBack()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(HistoryStore::defaultFileName());
    TestClock clock;
    {
        // The store lives only inside this block. It is destroyed before FileReader opens the
        // file, so the checks see only what reached the file.
        HistoryStore store(clock);
        QVERIFY(store.open(path));
        // Traced into tenths: tsa -12.3 becomes -123, tw 99.9 becomes 999 and flow 12.5 becomes
        // 125. pwm 100 and the energies and status are stored unscaled.
        DisplayStep second = stepAt(kStartMs + 1000, -12.3, 0, 70000, 7);
        second.values.tw = 99.9;
        second.values.flow = 12.5;
        second.values.pwm = 100;
        store.append(stepAt(kStartMs, 45.0));
        store.append(second);
        QVERIFY(store.commit());
    }
    FileReader file(path);
    QVERIFY(file.isOpen());
    QCOMPARE(file.scalar("PRAGMA integrity_check").toString(), QString("ok"));
    // The store leaves the file in WAL mode, so a second connection such as FileReader sees
    // exactly the committed transactions.
    QCOMPARE(file.scalar("PRAGMA journal_mode").toString(), QString("wal"));
    QCOMPARE(file.scalar("PRAGMA user_version").toInt(), HistoryStore::schemaVersion);
    const auto rows = file.rows("SELECT t, tsa, tw, tsv, tam, tse, flow, pwm, energy_day, energy_total, status "
                                "FROM sample ORDER BY t");
    QCOMPARE(rows.size(), 2);
    // Temperatures and flow in tenths, exactly as received.
    const QVariantList first{kStartMs, 450, 523, 381, -35, 302, 45, 60, 12, 3456, 0};
    // The columns that neither step sets (tsv 381, tam -35, tse 302) come from stepAt's defaults,
    // so both rows share them.
    const QVariantList second{kStartMs + 1000, -123, 999, 381, -35, 302, 125, 100, 0, 70000, 7};
    // Both sides are compared as long long, so the QVariant types from SQLite and from the lists
    // need not match.
    for (int i = 0; i < first.size(); ++i) {
        QCOMPARE(rows[0][i].toLongLong(), first[i].toLongLong());
        QCOMPARE(rows[1][i].toLongLong(), second[i].toLongLong());
    }
}

void TestHistoryStore::commitsOnceTheLastIsFiveSecondsOld()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(HistoryStore::defaultFileName());
    TestClock clock;
    HistoryStore store(clock);
    QVERIFY(store.open(path));
    FileReader file(path);
    // Counts through FileReader's own connection, so rows that are still pending in the store are
    // not counted.
    const auto stored = [&] { return file.scalar("SELECT count(*) FROM sample").toInt(); };

    // One display step a second: nothing reaches the file for 4 s...
    for (int s = 0; s < 5; ++s) {
        // advance must move the monotonic time: nothing but the 1 s steps happens before the
        // commit at 5 s.
        store.append(stepAt(clock.wall));
        QCOMPARE(stored(), 0);
        clock.advance(1000);
    }
    // Five appends, none written: 0, 1, 2, 3 and 4 s after opening.
    QCOMPARE(store.pendingRows(), 5);
    // ...and the step 5 s after opening brings all six in one commit.
    store.append(stepAt(clock.wall));
    QCOMPARE(stored(), 6);
    QCOMPARE(store.pendingRows(), 0);

    // The interval runs on the monotonic clock: a wall clock that jumps
    // ahead does not commit early.
    clock.wall += kDay;
    // The wall clock is a day ahead, but the monotonic time has not moved since the last commit,
    // so this seventh row stays pending.
    store.append(stepAt(clock.wall));
    QCOMPARE(stored(), 6);
    // Five monotonic seconds after the last commit, the next append commits both pending rows: 6 +
    // 2 = 8.
    clock.mono += 5000;
    store.append(stepAt(clock.wall + 1000));
    QCOMPARE(stored(), 8);
}

void TestHistoryStore::minuteRowsSummariseAndContinue()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(HistoryStore::defaultFileName());
    TestClock clock;
    {
        HistoryStore store(clock);
        QVERIFY(store.open(path));
        // The minute table keeps one row per minute with t at the minute's start, n samples, tsa
        // min/mean/max and tw min/max in tenths, and the minute's energies and status.
        store.append(stepAt(kStartMs + 5 * kSecond, 40.0, 3, 1000, 0));
        store.append(stepAt(kStartMs + 20 * kSecond, 50.4, 4, 1001, 13));
        store.append(stepAt(kStartMs + 59 * kSecond, 42.2, 5, 1002, 2));
        // A step at the next whole minute opens a second row with n = 1, shown at the end.
        store.append(stepAt(kStartMs + kMinute, 30.0, 5, 1002, 0));
        QVERIFY(store.commit());
    }
    {
        FileReader file(path);
        const auto rows = file.rows("SELECT t, n, tsa_min, tsa_mean, tsa_max, tw_min, tw_max, energy_day, "
                                    "energy_total, status FROM minute ORDER BY t");
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0][0].toLongLong(), kStartMs);
        QCOMPARE(rows[0][1].toInt(), 3);
        QCOMPARE(rows[0][2].toInt(), 400);
        // The mean is not rounded: 400, 504 and 422 sum to 1326, and 1326 / 3 = 442.
        QCOMPARE(rows[0][3].toDouble(), (400 + 504 + 422) / 3.0);
        QCOMPARE(rows[0][4].toInt(), 504);
        // Both tw bounds are 523 because every step uses stepAt's default tw of 52.3.
        QCOMPARE(rows[0][5].toInt(), 523);
        QCOMPARE(rows[0][6].toInt(), 523);
        QCOMPARE(rows[0][7].toInt(), 5);    // the last energies of the minute
        QCOMPARE(rows[0][8].toInt(), 1002);
        QCOMPARE(rows[0][9].toInt(), 13);   // the worst status, not the last
        QCOMPARE(rows[1][1].toInt(), 1);
    }

    // A restart within the minute continues its row.
    HistoryStore store(clock);
    QVERIFY(store.open(path));
    // Traced: the minute's row held n 1 and tsa 300. Adding 600 gives n 2, min 300, max 600 and
    // mean (300 + 600) / 2 = 450. The mean can only be carried on because n is kept in the row.
    store.append(stepAt(kStartMs + kMinute + 30 * kSecond, 60.0, 5, 1002, 0));
    QVERIFY(store.commit());
    FileReader file(path);
    const auto rows = file.rows("SELECT n, tsa_min, tsa_mean, tsa_max FROM minute WHERE t = "
                                + QString::number(kStartMs + kMinute));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0][0].toInt(), 2);
    QCOMPARE(rows[0][1].toInt(), 300);
    QCOMPARE(rows[0][2].toDouble(), 450.0);
    QCOMPARE(rows[0][3].toInt(), 600);
}

void TestHistoryStore::oldRowsAreThinnedInSmallSteps()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(HistoryStore::defaultFileName());
    TestClock clock;
    // The first rows are stamped 40 days before kStartMs; then the clock jumps to kStartMs for the
    // last 10.
    clock.wall = kStartMs - 40 * kDay;
    HistoryStore store(clock);
    QVERIFY(store.open(path));
    // 1200 rows 40 days ago, then 10 from today.
    for (int s = 0; s < 1200; ++s)
        store.append(stepAt(clock.wall + s * kSecond));
    clock.wall = kStartMs;
    for (int s = 0; s < 10; ++s)
        store.append(stepAt(clock.wall + s * kSecond));
    QVERIFY(store.commit());

    FileReader file(path);
    const auto count = [&](const char *sql) { return file.scalar(QLatin1String(sql)).toInt(); };
    QCOMPARE(count("SELECT count(*) FROM sample"), 1210);
    // 20 minutes from the 1200 old seconds, because kStartMs minus whole days still falls on a
    // whole minute, plus 1 minute for today's 10 rows.
    QCOMPARE(count("SELECT count(*) FROM minute"), 21);
    // Each step deletes one batch only, and says whether more are left.
    QVERIFY(store.thinStep());
    QCOMPARE(count("SELECT count(*) FROM sample"), 1210 - HistoryStore::thinBatchRows);
    QVERIFY(store.thinStep());
    QCOMPARE(count("SELECT count(*) FROM sample"), 1210 - 2 * HistoryStore::thinBatchRows);
    // This step removes the remaining old rows and returns false because none are left.
    QVERIFY(!store.thinStep());
    QCOMPARE(count("SELECT count(*) FROM sample"), 10);
    QCOMPARE(file.scalar("SELECT min(t) FROM sample").toLongLong(), kStartMs);
    // The minutes stay for ever.
    QCOMPARE(count("SELECT count(*) FROM minute"), 21);
    // With nothing old left, a step removes nothing and still returns false.
    QVERIFY(!store.thinStep());
}

void TestHistoryStore::clockSetBackKeepsEveryRow()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(HistoryStore::defaultFileName());
    TestClock clock;
    HistoryStore store(clock);
    QVERIFY(store.open(path));
    // Thirty rows at 0..29 s with tsa 40.0.
    for (int s = 0; s < 30; ++s)
        store.append(stepAt(kStartMs + s * kSecond, 40.0));
    // Set back by 20 s: the same seconds come again, one of them to the millisecond.
    for (int s = 10; s < 40; ++s)
        store.append(stepAt(kStartMs + s * kSecond, 50.0));
    QVERIFY(store.commit());
    FileReader file(path);
    // The 20 seconds from 10 to 29 s occur twice with identical t, and both copies stay: 30 + 30 =
    // 60.
    QCOMPARE(file.scalar("SELECT count(*) FROM sample").toInt(), 60);
    QCOMPARE(file.scalar("SELECT count(*) FROM sample WHERE tsa = 500").toInt(), 30);
    // All 40 distinct seconds fall in the minute starting at kStartMs, so one row counts all 60
    // samples.
    QCOMPARE(file.scalar("SELECT count(*) FROM minute").toInt(), 1);
    QCOMPARE(file.scalar("SELECT n FROM minute").toInt(), 60);
}

void TestHistoryStore::unusableFileIsMovedAside_data()
{
    // Each row names one kind of file at the store's path that the store cannot use and must move
    // aside.
    QTest::addColumn<QString>("kind");
    QTest::newRow("not a database") << "garbage";
    QTest::newRow("another program's database") << "foreign";
    QTest::newRow("damaged pages") << "damaged";
}

void TestHistoryStore::unusableFileIsMovedAside()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString path = dir.filePath(HistoryStore::defaultFileName());
    TestClock clock;
    clock.wall = kStartMs;
    if (kind == "garbage") {
        // 20000 bytes with no SQLite header at all.
        writeBytes(path, QByteArray(20000, 'x'));
    } else if (kind == "foreign") {
        FileReader other(path);
        // Creates a real SQLite database that holds only an unrelated table.
        QVERIFY(other.exec("CREATE TABLE address (name TEXT)"));
    } else {
        // A real store with a few thousand rows, then everything after the
        // first page overwritten.
        {
            // No commit is called. The size check below relies on the rows being in the file once
            // the store is destroyed at the end of the block.
            HistoryStore store(clock);
            QVERIFY(store.open(path));
            for (int s = 0; s < 3000; ++s)
                store.append(stepAt(kStartMs - 3000 * kSecond + s * kSecond));
        }
        const qint64 size = QFileInfo(path).size();
        // More than eight 4096-byte units, so the damage reaches beyond the first page into data.
        QVERIFY(size > 8 * 4096);
        // Keeps the first 4096 bytes, where SQLite's file header lies, and overwrites the rest
        // with one filler byte, keeping the file's length.
        writeBytes(path, QByteArray(int(size - 4096), char(0xA5)), 4096);
    }
    // Taken before the store touches the file, to prove below that the aside copy is byte for byte
    // the same.
    const QByteArray before = fileBytes(path);

    HistoryStore store(clock);
    QSignalSpy notices(&store, &HistoryStore::notice);
    QVERIFY(store.open(path));
    // Whatever part of the file is read first, the damage shows.
    store.loadPlot(clock.wall);
    store.append(stepAt(clock.wall, 33.3));
    QVERIFY(store.commit());

    const QStringList aside = asideFiles(dir);
    QCOMPARE(aside.size(), 1);
    // The suffix is the wall clock time, kStartMs, in UTC in compact ISO form.
    QCOMPARE(aside.first(), HistoryStore::defaultFileName() + ".corrupt-20250703T090500Z");
    QCOMPARE(fileBytes(dir.filePath(aside.first())), before);
    QCOMPARE(notices.size(), 1);
    // The notice's first argument names the aside file; QVERIFY2 prints the text if the check
    // fails.
    QVERIFY2(notices.first().first().toString().contains(aside.first()), qPrintable(notices.first().first().toString()));

    FileReader file(path);
    QCOMPARE(file.scalar("PRAGMA integrity_check").toString(), QString("ok"));
    QCOMPARE(file.scalar("SELECT count(*) FROM sample").toInt(), 1);
    // The new file holds only the row appended after the move: 33.3 is stored as 333.
    QCOMPARE(file.scalar("SELECT tsa FROM sample").toInt(), 333);
}

void TestHistoryStore::newerSchemaIsLeftAlone()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(HistoryStore::defaultFileName());
    {
        FileReader newer(path);
        QVERIFY(newer.exec("CREATE TABLE sample (t INTEGER PRIMARY KEY, more TEXT)"));
        // This test relies on schemaVersion being below 7, so the file counts as written by a
        // newer schema.
        QVERIFY(newer.exec("PRAGMA user_version = 7"));
    }
    const QByteArray before = fileBytes(path);
    TestClock clock;
    HistoryStore store(clock);
    QSignalSpy notices(&store, &HistoryStore::notice);
    // Open fails and the store stays closed; the append and commit below must leave the file
    // alone, and commit returns false.
    QVERIFY(!store.open(path));
    QVERIFY(!store.isOpen());
    store.append(stepAt(kStartMs));
    QVERIFY(!store.commit());
    store.close();
    // Unlike an unusable file, a newer one is neither rewritten nor moved aside.
    QCOMPARE(fileBytes(path), before);
    QVERIFY(asideFiles(dir).isEmpty());
    QCOMPARE(notices.size(), 1);
    QVERIFY(notices.first().first().toString().contains("newer"));
}

void TestHistoryStore::folderAtTheNameIsLeftAlone()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(HistoryStore::defaultFileName());
    // A folder takes the store's file name, so the path exists but is not a regular file.
    QVERIFY(QDir(dir.path()).mkdir(HistoryStore::defaultFileName()));
    TestClock clock;
    HistoryStore store(clock);
    QSignalSpy notices(&store, &HistoryStore::notice);
    QVERIFY(!store.open(path));
    QVERIFY(QFileInfo(path).isDir());
    QVERIFY(asideFiles(dir).isEmpty());
    QCOMPARE(notices.size(), 1);
    QCOMPARE(notices.first().first().toString(),
             QStringLiteral("History is off: %1 cannot be used (not a regular file)").arg(path));
}

void TestHistoryStore::emptyFileIsMigrated()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(HistoryStore::defaultFileName());
    // A file of zero bytes, not a missing one.
    writeBytes(path, QByteArray());
    TestClock clock;
    HistoryStore store(clock);
    QSignalSpy notices(&store, &HistoryStore::notice);
    QVERIFY(store.open(path));
    store.append(stepAt(kStartMs));
    QVERIFY(store.commit());
    FileReader file(path);
    QCOMPARE(file.scalar("PRAGMA user_version").toInt(), HistoryStore::schemaVersion);
    QCOMPARE(file.scalar("SELECT count(*) FROM sample").toInt(), 1);
    // The empty file is set up as a new store, with no notice and no aside copy, unlike damaged
    // files.
    QCOMPARE(notices.size(), 0);
    QVERIFY(asideFiles(dir).isEmpty());
}

void TestHistoryStore::fullDiskPausesAndResumes()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(HistoryStore::defaultFileName());
    TestClock clock;
    clock.wall = kStartMs;
    HistoryStore store(clock);
    QSignalSpy notices(&store, &HistoryStore::notice);
    QVERIFY(store.open(path));
    store.append(stepAt(clock.wall));
    QVERIFY(store.commit());

    // SQLite's own size limit fails the write just as a full disk does.
    const auto setLimit = [&](qint64 pages) {
        // Changes the store's own connection: max_page_count limits the file's size, so a write
        // that needs a new page fails.
        QSqlQuery q(store.database());
        QVERIFY(q.exec(QStringLiteral("PRAGMA max_page_count = %1").arg(pages)));
    };
    QSqlQuery pageCount(store.database());
    QVERIFY(pageCount.exec("PRAGMA page_count") && pageCount.next());
    // Sets the limit to the current size, so the next growth fails.
    setLimit(pageCount.value(0).toLongLong());
    // Drops the finished query so no statement stays open on the store's connection while it
    // writes.
    pageCount = QSqlQuery();

    // A minute of steps, a commit attempt every 5 s: the first failure is
    // told, the later ones are not.
    for (int s = 1; s <= 600; ++s) {
        // Every fifth step a commit is due; with the limit reached each fails, and the rows stay
        // pending.
        clock.advance(1000);
        // tsa rises 0.1 per step, so no two rows share a value.
        store.append(stepAt(clock.wall, 20.0 + s / 10.0));
    }
    // The rows that no longer fitted wait in memory.
    QVERIFY(store.isPaused());
    QVERIFY(store.pendingRows() > 100);
    // Many commits failed, yet only the first produced a notice.
    QCOMPARE(notices.size(), 1);
    QCOMPARE(notices.first().first().toString(),
             QString("History paused: disk full; it goes on by itself when it can be written again"));

    // Room again: the next due commit writes everything kept.
    setLimit(1000000);
    // Five seconds later a commit is due again, so the next append retries it.
    clock.advance(5000);
    store.append(stepAt(clock.wall, 99.0));
    QVERIFY(!store.isPaused());
    QCOMPARE(notices.size(), 2);
    QCOMPARE(notices.last().first().toString(), QString("History is written again"));
    FileReader file(path);
    // Traced: 1 row from before the limit, 600 pending and the final one: 602, none lost.
    QCOMPARE(file.scalar("SELECT count(*) FROM sample").toInt(), 602);
    QCOMPARE(file.scalar("PRAGMA integrity_check").toString(), QString("ok"));
}

void TestHistoryStore::dailyYield_data()
{
    QTest::addColumn<QString>("readings"); // day:energyDay:energyTotal, in the order received
    QTest::addColumn<QString>("expected"); // day=kWh, "m" when taken from the meter

    QTest::newRow("a day from midnight") << "0:0:1000 0:3:1003 0:7:1007" << "0=7";
    QTest::newRow("started during the day") << "0:5:1005 0:9:1009" << "0=9";
    QTest::newRow("midnight reset") << "0:5:100 0:12:107 1:0:107 1:4:111" << "0=12 1=4";
    QTest::newRow("monitor off for a day") << "0:8:100 2:3:115" << "0=8 2=3";
    // The jump to 250 makes the day counter unusable for the day, so the meter's rise, 103 - 100 =
    // 3, is used and marked "m".
    QTest::newRow("day counter jumps") << "0:2:100 0:250:101 0:5:103" << "0=3m";
    QTest::newRow("day counter stays 0") << "0:0:100 0:0:104 0:0:110" << "0=10m";
    QTest::newRow("day counter not sent") << "0:-1:100 0:-1:106" << "0=6m";
    // The meter rose by 1, but the day counter stayed 0; the expected result is 0 without "m".
    QTest::newRow("rounding of the meter") << "0:0:100 0:0:101" << "0=0";
    // The meter falls from 5000 to 12, so its rise cannot be used, and the day counter's last
    // value, 6, counts.
    QTest::newRow("meter replaced") << "0:2:5000 0:4:12 0:6:14" << "0=6";
    // Received after the clock was set back into the day before: the rise
    // belongs to that day, nothing is counted twice.
    QTest::newRow("clock set back") << "1:2:100 1:4:102 0:5:103" << "0=1 1=4";
}

// In the last row, day 1's readings come first, then one for day 0 with the meter at 103. Day 0
// gets the rise since day 1's last total, 103 - 102 = 1, and day 1 keeps 4. changes() is iterated
// in key order, so days are listed ascending whatever order they arrived in.
void TestHistoryStore::dailyYield()
{
    QFETCH(QString, readings);
    QFETCH(QString, expected);
    YieldAccumulator acc;
    for (const Reading &r : parseReadings(readings))
        acc.add(kFirstDay.addDays(r.day), r.energyDay, r.energyTotal);
    QStringList actual;
    for (auto it = acc.changes().cbegin(); it != acc.changes().cend(); ++it)
        actual << QStringLiteral("%1=%2%3")
                      .arg(kFirstDay.daysTo(it.key()))
                      .arg(it->kwh())
                      .arg(it->fromMeter() ? "m" : "");
    QCOMPARE(actual.join(' '), expected);
}

void TestHistoryStore::yieldContinuesAcrossRestart()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(HistoryStore::defaultFileName());
    TestClock clock;
    // Noon of the local day, so every reading here falls on 3 July in Berlin.
    const qint64 noon = localMidnight(QDate(2025, 7, 3)) + 12 * 3600 * kSecond;
    {
        HistoryStore store(clock);
        QVERIFY(store.open(path));
        store.append(stepAt(noon, 45, 3, 2003));
        // The block ends with no commit; the check after the restart shows these readings were
        // still kept.
        store.append(stepAt(noon + kSecond, 45, 4, 2004));
    }
    // Off for two hours: the next run's first reading continues the last one.
    HistoryStore store(clock);
    QVERIFY(store.open(path));
    store.append(stepAt(noon + 2 * 3600 * kSecond, 45, 6, 2006));
    // The yield already includes the pending reading: the day counter's 6.
    const QVector<DayYield> days = store.dayYields(); // before any commit
    QCOMPARE(days.size(), 1);
    QCOMPARE(days[0].day, QDate(2025, 7, 3));
    QCOMPARE(days[0].kwh, qint64(6));
    QVERIFY(!days[0].fromMeter);
    QVERIFY(store.commit());
    QCOMPARE(store.dayYields().first().kwh, qint64(6));
}

void TestHistoryStore::daysAndMonthsForTheCharts()
{
    // Fields in order: day, kwh, fromMeter, known.
    const QVector<DayYield> stored{
        {QDate(2024, 12, 30), 4, false, true},
        {QDate(2025, 1, 2), 3, false, true},
        {QDate(2025, 1, 3), 5, true, true},
        {QDate(2025, 2, 1), 7, false, true},
    };
    // Thirty-one consecutive days ending on 1 February: 2 January to 1 February. Days with no
    // stored entry come back with known false, and 30 December falls outside the range.
    const QVector<DayYield> days = lastDays(stored, QDate(2025, 2, 1), 31);
    QCOMPARE(days.size(), 31);
    QCOMPARE(days.first().day, QDate(2025, 1, 2));
    QCOMPARE(days.first().kwh, qint64(3));
    QCOMPARE(days[1].kwh, qint64(5));
    QVERIFY(days[1].fromMeter);
    QVERIFY(!days[2].known);
    QCOMPARE(days.last().kwh, qint64(7));

    // Twenty-four months ending with February 2025 start in March 2023. Traced: index 21 is
    // December 2024 with 4; index 22 is January with 3 + 5 = 8; index 23 is February with 7.
    const QVector<MonthYield> months = lastMonths(stored, QDate(2025, 2, 1), 24);
    QCOMPARE(months.size(), 24);
    QCOMPARE(months.first().year, 2023);
    QCOMPARE(months.first().month, 3);
    QVERIFY(!months.first().known);
    QCOMPARE(months[21].month, 12);
    QCOMPARE(months[21].kwh, qint64(4));
    QCOMPARE(months[22].kwh, qint64(8));
    QCOMPARE(months[23].kwh, qint64(7));
    QVERIFY(months[23].known);

    // Days read as weekday, date and kWh, with a note when the meter gave the value; unknown days
    // say that there are no data.
    QCOMPARE(dayYieldText(days[1]), QString::fromUtf8("Fr. 03.01.2025: 5 kWh (aus dem Gesamtzähler)"));
    QCOMPARE(dayYieldText(days[2]), QString::fromUtf8("Sa. 04.01.2025: keine Daten"));
    QCOMPARE(monthYieldText(months[22]), QString::fromUtf8("Januar 2025: 8 kWh"));
}

void TestHistoryStore::yieldTableAsCsv()
{
    const QVector<DayYield> days{
        {QDate(2025, 7, 3), 12, false, true},
        {QDate(2025, 7, 4), 0, false, false},
        {QDate(2025, 7, 5), 9, true, true},
    };
    // The day with known false, 4 July, is left out of the table, and each line ends with a
    // separator after the source.
    QCOMPARE(yieldCsv(days), QByteArray("Tag;Ertrag (kWh);Quelle\n"
                                        "Thu Jul 3 2025;12;Tagesz\xe4hler;\n"
                                        "Sat Jul 5 2025;9;Gesamtz\xe4hler;\n"));
}

// "key:value" points, "n" for NaN.
static QVector<TracePoint> parsePoints(const QString &text)
{
    // key is in seconds, and "n" gives NaN, which marks a gap in a trace.
    QVector<TracePoint> points;
    for (const QString &item : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList f = item.split(QLatin1Char(':'));
        points << TracePoint{f[0].toDouble(), f[1] == "n" ? std::nan("") : f[1].toDouble()};
    }
    return points;
}

void TestHistoryStore::thinningToMinutes_data()
{
    QTest::addColumn<QString>("points");
    QTest::addColumn<QString>("thinned");
    QTest::newRow("minimum and maximum of each minute")
        << "0:5 10:9 20:1 59:4 60:7 70:8" << "15:1 45:9 75:7 105:8";
    // Minute 120 has one point, which keeps its own key, 130. Minute 240's two equal points become
    // 255 and 285.
    QTest::newRow("a lone point stays") << "0:5 10:9 130:3 250:2 260:2" << "15:5 45:9 130:3 255:2 285:2";
    // The gap moves midway between the points around it: between 45 and 135 it sits at 90.
    QTest::newRow("gap between minutes") << "0:5 10:9 40:n 130:3 140:4" << "15:5 45:9 90:n 135:3 165:4";
    // With nothing after it, the gap keeps its own key, 100.
    QTest::newRow("gap at the end") << "0:5 10:9 100:n" << "15:5 45:9 100:n";
    // Traced: the gap lands midway between 45 and the next point, 120, which is 82.5, while the
    // lone point 120:1 stays.
    QTest::newRow("gap right after a minute's last point") << "0:5 50:9 51:n 120:1" << "15:5 45:9 82.5:n 120:1";
}

void TestHistoryStore::thinningToMinutes()
{
    QFETCH(QString, points);
    QFETCH(QString, thinned);
    QStringList actual;
    for (const TracePoint &p : thinToMinutes(parsePoints(points)))
        actual << QStringLiteral("%1:%2").arg(p.key).arg(std::isnan(p.value) ? QString("n") : QString::number(p.value));
    QCOMPARE(actual.join(' '), thinned);
}

void TestHistoryStore::simulatedMonthYield_data()
{
    QTest::addColumn<QDate>("first");
    QTest::addColumn<QDate>("changeDay");
    QTest::addColumn<int>("changeDayHours");
    QTest::newRow("March, summer time begins") << QDate(2025, 3, 1) << QDate(2025, 3, 30) << 23;
    QTest::newRow("October, summer time ends") << QDate(2025, 10, 1) << QDate(2025, 10, 26) << 25;
}

// A month of the simulator's plant fed into the store, one display step
// every 30 s, with the store's clock following the plant. The controller
// keeps its clock through the change of time, as many do, so after it its
// midnight is an hour off the local one: the yield still belongs to the
// local day it was produced on.
void TestHistoryStore::simulatedMonthYield()
{
    QFETCH(QDate, first);
    QFETCH(QDate, changeDay);
    QFETCH(int, changeDayHours);
    constexpr int kStepSeconds = 30;
    // Thirty-second steps give 120 steps an hour.
    constexpr int kStepsPerHour = 3600 / kStepSeconds;

    QTemporaryDir dir;
    const QString path = dir.filePath(HistoryStore::defaultFileName());
    TestClock clock;
    // The run starts at local midnight of the first day, so its rows cover whole local days.
    clock.wall = localMidnight(first);
    HistoryStore store(clock);
    QVERIFY(store.open(path));

    SimModel model(first, 0.0, 42);
    const QDate end = first.addMonths(1);
    // Keyed by the controller's own date. Each step overwrites the entry, so what remains is the
    // last day counter of each day.
    std::map<QDate, int> produced; // the controller's day energy, last reading of each of its days
    while (clock.wall < localMidnight(end)) {
        DisplayStep step;
        step.values = model.reading();
        step.wallMs = clock.wall;
        produced[model.date()] = step.values.energyDay;
        store.append(step);
        model.advance(kStepSeconds);
        clock.wall += kStepSeconds * 1000;
        // The commit interval is 5 s, and 5000 / 25 = 200 steps per commit.
        clock.mono += 25; // a commit every 200 steps
    }
    // Writes the rows appended after the last due commit.
    QVERIFY(store.commit());
    QVERIFY(!store.isPaused());

    QVector<DayYield> days = store.dayYields();
    // One entry per local day, 31 in both March and October.
    QCOMPARE(days.size(), first.daysTo(end));
    qint64 monthSum = 0;
    int sunnyDays = 0;
    for (const DayYield &d : days) {
        QVERIFY2(produced.count(d.day), qPrintable(d.day.toString()));
        // The stored yield must equal the controller's last day counter and must not come from the
        // meter. The message gives the day and both values.
        QVERIFY2(d.kwh == produced[d.day] && !d.fromMeter,
                 qPrintable(QStringLiteral("%1: %2 kWh stored, %3 kWh produced")
                                .arg(d.day.toString(Qt::ISODate)).arg(d.kwh).arg(produced[d.day])));
        monthSum += d.kwh;
        sunnyDays += d.kwh > 0;
    }
    // More than 20 days must have yield, so that the equality above is tested on real values and
    // not only on zeros.
    QVERIFY(sunnyDays > 20);
    // Ending on the month's last day with a count of 1 gives that month alone, whose total must
    // equal the sum of its days.
    const QVector<MonthYield> months = lastMonths(days, end.addDays(-1), 1);
    QCOMPARE(months.first().kwh, monthSum);

    // The day of the change has its own length: every step of it is stored
    // once, the October hour that comes twice with both of its rounds.
    FileReader file(path);
    // Local midnights bound the day in milliseconds, so the range is 23 or 25 hours long.
    const QString dayRange = QStringLiteral("t >= %1 AND t < %2")
                                 .arg(localMidnight(changeDay))
                                 .arg(localMidnight(changeDay.addDays(1)));
    // Traced: 23 × 120 = 2760 samples and 23 × 60 = 1380 minute rows in March; 3000 and 1500 in
    // October.
    QCOMPARE(file.scalar("SELECT count(*) FROM sample WHERE " + dayRange).toInt(), changeDayHours * kStepsPerHour);
    QCOMPARE(file.scalar("SELECT count(*) FROM minute WHERE " + dayRange).toInt(), changeDayHours * 60);
    int stepsInHourTwo = 0;
    for (const QVariantList &row : file.rows("SELECT t FROM sample WHERE " + dayRange))
        stepsInHourTwo += QDateTime::fromMSecsSinceEpoch(row[0].toLongLong()).time().hour() == 2;
    // Local hour 2 does not exist on the March day and happens twice on the October day, giving 0
    // or 2 × 120 = 240 steps.
    QCOMPARE(stepsInHourTwo, changeDayHours == 25 ? 2 * kStepsPerHour : 0);
    // Traced: 31 × 24 × 120 = 89280, minus 120 for March (89160) or plus 120 for October (89400).
    QCOMPARE(file.scalar("SELECT count(*) FROM sample").toInt(),
             int(first.daysTo(end)) * 24 * kStepsPerHour + (changeDayHours - 24) * kStepsPerHour);
}

int main(int argc, char *argv[])
{
    // Local days of a zone with summer time, whatever the machine's zone.
    qputenv("TZ", "Europe/Berlin");
    // Makes the C library read the new TZ now, before any local time is computed.
    tzset();
    QCoreApplication app(argc, argv);
    TestHistoryStore test;
    // Runs the slots in declaration order, each _data row in turn, and returns non-zero if any
    // check failed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_history_store.moc"
