/*
 * Keeps the bus history in an SQLite file. Each display step becomes a raw sample row in tenths,
 * updates a per-minute summary (minimum, mean and maximum of each temperature) held in `minutes`,
 * and feeds a YieldAccumulator for daily energy. Rows wait in `pending` and reach the file
 * together in one transaction in commit(), at most once per commitIntervalMs, with a single-shot
 * timer so a silent bus still gets its rows written. open() brings the file to schemaVersion and
 * loads the saved energy state; an unusable file is moved aside and replaced unless it is one to
 * leave alone. After commits, old samples are deleted in batches, and loadPlot and dayYields read
 * the file back.
 */
#include "history_store.h"

#include "output/safe_file.h"

#include <QDateTime>
#include <QFile>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace {

// SQLite's primary result codes that the store tells apart.
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteFull = 13;
constexpr int kSqliteNotADatabase = 26;

// The order here is the column order of the minute table and of loadPlot, and index i of the low,
// sum and high arrays of a Minute follows it.
const char *const kTemperatures[] = {"tsa", "tw", "tsv", "tam", "tse"};

// Each step takes the file from the version before it to its own; a step is
// only ever added, never changed, so every older file can be brought up.
QStringList migrationTo(int version)
{
    // A new, empty file has user_version 0, so migrate applies the steps from version 1 up to
    // schemaVersion.
    switch (version) {
    case 1: {
        QString minuteColumns;
        for (const char *name : kTemperatures)
            minuteColumns += QStringLiteral(", %1_min INTEGER, %1_mean REAL, %1_max INTEGER").arg(QLatin1String(name));
        // Minute rows have 20 columns: t and n, then min, mean and max for each of the five
        // temperatures, then energy_day, energy_total and status. These are the 20 placeholders of
        // replaceMinute and the indexes 17 to 19 read in minuteFor.
        return {
            // Temperatures and flow in tenths, as the controller sends them.
            QStringLiteral("CREATE TABLE sample (t INTEGER PRIMARY KEY, tsa INTEGER, tw INTEGER, tsv INTEGER, "
                           "tam INTEGER, tse INTEGER, flow INTEGER, pwm INTEGER, energy_day INTEGER, "
                           "energy_total INTEGER, status INTEGER)"),
            QStringLiteral("CREATE TABLE minute (t INTEGER PRIMARY KEY, n INTEGER NOT NULL%1, energy_day INTEGER, "
                           "energy_total INTEGER, status INTEGER)")
                .arg(minuteColumns),
            QStringLiteral("CREATE TABLE day (day TEXT PRIMARY KEY, counted INTEGER NOT NULL, "
                           "meter_rise INTEGER NOT NULL, counter_seen INTEGER NOT NULL, "
                           "counter_broken INTEGER NOT NULL)"),
            QStringLiteral("CREATE TABLE state (key TEXT PRIMARY KEY, value)"),
        };
    }
    default:
        // A version without statements still gets its user_version set by migrate.
        return {};
    }
}

int tenths(double value)
{
    // For example, 52.3 becomes 523 and -0.5 becomes -5; the file keeps integers and loadPlot
    // divides by 10 again.
    return qRound(value * 10.0);
}

int nativeCode(const QSqlError &error)
{
    // A code that is not a number gives 0, which matches none of the constants above.
    return error.nativeErrorCode().toInt();
}

QString describe(const QSqlError &error)
{
    // SQLite's own words ("database or disk is full") say the most.
    return error.databaseText().isEmpty() ? error.text() : error.databaseText();
}

// Each store takes the next number, so two stores in one process never share a Qt connection name.
int connectionCounter = 0;

} // namespace

QString HistoryStore::defaultFileName()
{
    return QStringLiteral("taralbus-history.sqlite");
}

HistoryStore::HistoryStore(const Clock &clock, QObject *parent)
    : QObject(parent), clock(clock), connectionName(QStringLiteral("taralbus-history-%1").arg(++connectionCounter))
{
    // Rows of a bus that has fallen silent still reach the file in time.
    commitTimer.setSingleShot(true);
    commitTimer.setInterval(int(commitIntervalMs));
    connect(&commitTimer, &QTimer::timeout, this, [this] { commit(); });
    thinTimer.setSingleShot(true);
    thinTimer.setInterval(thinStepGapMs);
    // Thinning runs as a chain of short steps, thinStepGapMs apart, each deleting at most one
    // batch, so the GUI thread is never held by one long delete. The chain goes on only while a
    // step deletes a full batch.
    connect(&thinTimer, &QTimer::timeout, this, [this] {
        if (thinStep())
            thinTimer.start();
    });
}

HistoryStore::~HistoryStore()
{
    close();
}

bool HistoryStore::open(const QString &file)
{
    // Closing first commits what the previous file still had in memory.
    close();
    path = file;
    paused = false;
    QString reason;
    OpenResult result = tryOpen(&reason);
    // A file that opens but whose state or row tables cannot be read is treated like a damaged
    // one: it is closed and moved aside.
    if (result == OpenResult::Opened) {
        if (loadState(&reason))
            return true;
        closeConnection();
        result = OpenResult::MoveAside;
    }
    // A missing file that could not be created has nothing to move aside, so the history stays off
    // with the first reason.
    if (result == OpenResult::LeaveAlone || !QFile::exists(path)) {
        say(QStringLiteral("History is off: %1 cannot be used (%2)").arg(path, reason));
        return false;
    }
    QString aside;
    if (!moveAside(&aside)) {
        say(QStringLiteral("History is off: %1 cannot be used (%2) and cannot be moved aside").arg(path, reason));
        return false;
    }
    QString again;
    if (tryOpen(&again) != OpenResult::Opened) {
        say(QStringLiteral("History is off: %1 was moved aside to %2, and a new one cannot be made (%3)")
                .arg(path, aside, again));
        return false;
    }
    // loadState also resets the yield accumulator and the minute cache, so nothing from the
    // moved-aside file carries over.
    loadState(&again);
    say(QStringLiteral("History: %1 could not be used (%2); moved aside to %3, a new history was started")
            .arg(path, reason, aside));
    return true;
}

HistoryStore::OpenResult HistoryStore::tryOpen(QString *reason)
{
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        *reason = QStringLiteral("no SQLite driver");
        return OpenResult::LeaveAlone;
    }
    // SQLite would open whatever sits at the name, and a FIFO would block the
    // bus. A folder, FIFO or device there was put there on purpose: it is
    // left as it is.
    if (!isRegularOrAbsent(path)) {
        *reason = QStringLiteral("not a regular file");
        return OpenResult::LeaveAlone;
    }
    // Every failure path below ends in closeConnection, which removes this named connection again,
    // so a later attempt can add it anew.
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    db.setDatabaseName(path);
    // Another program holding the file is waited for only briefly: the bus
    // goes first, and a failed commit is tried again later.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=50"));
    if (!db.open()) {
        *reason = describe(db.lastError());
        closeConnection();
        return OpenResult::MoveAside;
    }
    QSqlQuery q(db);
    // The first statement reads the file: a file that is no database fails here.
    if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next()) {
        *reason = describe(q.lastError());
        // The query is released before closeConnection so that no query still refers to the
        // connection when it is removed.
        q = QSqlQuery();
        closeConnection();
        return OpenResult::MoveAside;
    }
    const int version = q.value(0).toInt();
    // A file from a newer program is left alone rather than moved aside, so its data stays where
    // that program expects it.
    if (version > schemaVersion) {
        *reason = QStringLiteral("made by a newer program, version %1").arg(version);
        q = QSqlQuery();
        closeConnection();
        return OpenResult::LeaveAlone;
    }
    // Version 0 with tables in it is some other database and is moved aside; version 0 without
    // tables is a new or empty file that migration fills.
    if (version == 0) {
        if (!q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) || !q.next()) {
            *reason = describe(q.lastError());
            q = QSqlQuery();
            closeConnection();
            return OpenResult::MoveAside;
        }
        if (q.value(0).toInt() > 0) {
            *reason = QStringLiteral("a database, but not this program's history");
            q = QSqlQuery();
            closeConnection();
            return OpenResult::MoveAside;
        }
    }
    // Synced at every commit: a power cut then loses at most the last batch.
    if (!q.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !q.next()
        || q.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0
        || !q.exec(QStringLiteral("PRAGMA synchronous=FULL"))) {
        *reason = q.lastError().isValid() ? describe(q.lastError()) : QStringLiteral("no write-ahead log");
        q = QSqlQuery();
        closeConnection();
        return OpenResult::MoveAside;
    }
    q = QSqlQuery();
    // Only a failure SQLite reports as corruption or as "not a database" moves the file aside; any
    // other failure during migration or preparation leaves it as it is.
    if (!migrate(reason) || !prepareStatements(reason)) {
        const bool damaged = isDamage(db.lastError());
        closeConnection();
        return damaged ? OpenResult::MoveAside : OpenResult::LeaveAlone;
    }
    // Counting from the open makes the first commit wait a full interval, like every later one.
    lastCommitMs = clock.monotonicMs();
    return OpenResult::Opened;
}

bool HistoryStore::migrate(QString *reason)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next()) {
        *reason = describe(q.lastError());
        return false;
    }
    // Each version is applied in its own transaction. A failed step rolls back and user_version
    // stays at the last finished version, so the next open resumes from there.
    for (int version = q.value(0).toInt() + 1; version <= schemaVersion; ++version) {
        db.transaction();
        bool ok = true;
        for (const QString &statement : migrationTo(version))
            ok = ok && q.exec(statement);
        ok = ok && q.exec(QStringLiteral("PRAGMA user_version=%1").arg(version));
        if (!ok || !db.commit()) {
            *reason = QStringLiteral("cannot bring it to version %1: %2").arg(version).arg(describe(q.lastError()));
            db.rollback();
            return false;
        }
    }
    return true;
}

bool HistoryStore::prepareStatements(QString *reason)
{
    // Two slots plus 18 more gives the 20 columns of a minute row.
    QString minuteSlots = QStringLiteral("?, ?");
    for (int i = 0; i < 5 * 3 + 3; ++i)
        minuteSlots += QStringLiteral(", ?");
    // The prepared statements are held in unique_ptrs so that closeConnection can release all of
    // them before the connection is removed.
    const std::pair<std::unique_ptr<QSqlQuery> *, QString> statements[] = {
        {&insertSample, QStringLiteral("INSERT OR IGNORE INTO sample VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")},
        {&replaceMinute, QStringLiteral("INSERT OR REPLACE INTO minute VALUES (%1)").arg(minuteSlots)},
        {&addDay, QStringLiteral("INSERT INTO day VALUES (?, ?, ?, ?, ?) ON CONFLICT(day) DO UPDATE SET "
                                 "counted = counted + excluded.counted, "
                                 "meter_rise = meter_rise + excluded.meter_rise, "
                                 "counter_seen = max(counter_seen, excluded.counter_seen), "
                                 "counter_broken = max(counter_broken, excluded.counter_broken)")},
        {&selectMinute, QStringLiteral("SELECT * FROM minute WHERE t = ?")},
        {&saveState, QStringLiteral("INSERT OR REPLACE INTO state VALUES (?, ?)")},
    };
    for (const auto &[query, text] : statements) {
        *query = std::make_unique<QSqlQuery>(db);
        if (!(*query)->prepare(text)) {
            *reason = describe((*query)->lastError());
            return false;
        }
    }
    return true;
}

bool HistoryStore::loadState(QString *reason)
{
    QSqlQuery q(db);
    // Without saved state, -1 and 0 are handed on as the previous reading.
    int energyDay = -1;
    qint64 energyTotal = 0;
    bool ok = q.exec(QStringLiteral("SELECT key, value FROM state"));
    while (ok && q.next()) {
        if (q.value(0).toString() == QLatin1String("energy_day"))
            energyDay = q.value(1).toInt();
        else if (q.value(0).toString() == QLatin1String("energy_total"))
            energyTotal = q.value(1).toLongLong();
    }
    yields = YieldAccumulator();
    // The next reading continues the last one stored, so the energy produced
    // while the monitor was off is not counted twice.
    yields.setPrevious(energyDay, energyTotal);
    // -1 means no minute is stored, so minuteFor never looks in the file for a minute.
    newestStoredMinute = -1;
    // The newest ends of both row tables are read here, where a damaged file
    // is still simply moved aside.
    ok = ok && !q.lastError().isValid() && q.exec(QStringLiteral("SELECT max(t) FROM minute")) && q.next();
    if (ok && !q.value(0).isNull())
        newestStoredMinute = q.value(0).toLongLong();
    ok = ok && q.exec(QStringLiteral("SELECT max(t) FROM sample")) && q.next();
    // Minutes cached from a previous file must not be written into this one.
    minutes.clear();
    currentMinute = -1;
    if (!ok)
        *reason = describe(q.lastError());
    return ok;
}

void HistoryStore::closeConnection()
{
    // The queries go before the connection, which Qt removes only once nothing refers to it.
    insertSample.reset();
    replaceMinute.reset();
    addDay.reset();
    selectMinute.reset();
    saveState.reset();
    if (db.isValid())
        db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName);
}

void HistoryStore::close()
{
    commitTimer.stop();
    thinTimer.stop();
    if (db.isOpen())
        commit();
    closeConnection();
    // Rows that even the final commit could not write are dropped here.
    pending.clear();
    minutes.clear();
    currentMinute = -1;
}

bool HistoryStore::moveAside(QString *asideName)
{
    // The name looks like "<path>.corrupt-yyyyMMddTHHmmssZ" in UTC, and gains "-2", "-3" and so on
    // when that name is taken within the same second.
    const QString stamp = QDateTime::fromMSecsSinceEpoch(clock.wallMs(), Qt::UTC)
                              .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString aside = path + QStringLiteral(".corrupt-") + stamp;
    for (int n = 2; nameTaken(aside); ++n)
        aside = path + QStringLiteral(".corrupt-%1-%2").arg(stamp).arg(n);
    if (!QFile::rename(path, aside))
        return false;
    // The log and index files belong to the old file: left at the name, they
    // would be read into the new one.
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        const QString companion = path + QLatin1String(suffix);
        // A companion file that cannot be renamed is removed, so that the new file does not start
        // with the old log.
        if (nameTaken(companion) && !QFile::rename(companion, aside + QLatin1String(suffix)))
            QFile::remove(companion);
    }
    *asideName = aside;
    return true;
}

bool HistoryStore::isDamage(const QSqlError &error) const
{
    const int code = nativeCode(error);
    return code == kSqliteCorrupt || code == kSqliteNotADatabase;
}

void HistoryStore::replaceDamagedStore()
{
    // The connection is closed first so that the file is not held open while it is renamed.
    closeConnection();
    QString aside;
    QString reason;
    if (!moveAside(&aside)) {
        say(QStringLiteral("History is off: %1 is damaged and cannot be moved aside").arg(path));
        return;
    }
    if (tryOpen(&reason) != OpenResult::Opened) {
        say(QStringLiteral("History is off: %1 was damaged and moved aside to %2; a new one cannot be made (%3)")
                .arg(path, aside, reason));
        return;
    }
    // The rows, minutes and day sums in memory go into the new file.
    newestStoredMinute = -1;
    for (auto &entry : minutes)
        entry.second.dirty = true;
    say(QStringLiteral("History: %1 was damaged; moved aside to %2, a new history was started").arg(path, aside));
}

QDate HistoryStore::localDay(qint64 ms)
{
    // The bounds of the current local day are cached, so only a row outside them costs a time-zone
    // lookup. startOfDay gives the right bounds on days of 23 or 25 hours.
    if (ms < dayStartMs || ms >= dayEndMs) {
        day = QDateTime::fromMSecsSinceEpoch(ms).date();
        dayStartMs = day.startOfDay().toMSecsSinceEpoch();
        dayEndMs = day.addDays(1).startOfDay().toMSecsSinceEpoch();
    }
    return day;
}

// Returns the summary of the minute starting at minuteStartMs, creating it empty if it is new, or
// continuing the row already stored in the file.
HistoryStore::Minute &HistoryStore::minuteFor(qint64 minuteStartMs)
{
    auto found = minutes.find(minuteStartMs);
    if (found != minutes.end())
        return found->second;
    Minute &m = minutes[minuteStartMs];
    // Only a clock set back or a restart within a minute finds its row in the
    // file already; it is continued, not replaced.
    if (minuteStartMs <= newestStoredMinute && selectMinute) {
        selectMinute->addBindValue(minuteStartMs);
        if (selectMinute->exec() && selectMinute->next()) {
            m.n = selectMinute->value(1).toInt();
            for (int i = 0; i < 5; ++i) {
                m.low[i] = selectMinute->value(2 + 3 * i).toInt();
                // The file keeps the mean, so the sum is rebuilt from it: a mean of 45.25 over 4
                // rows gives a sum of 181.
                m.sum[i] = selectMinute->value(3 + 3 * i).toDouble() * m.n;
                m.high[i] = selectMinute->value(4 + 3 * i).toInt();
            }
            m.energyDay = selectMinute->value(17).toInt();
            m.energyTotal = selectMinute->value(18).toLongLong();
            m.status = selectMinute->value(19).toInt();
        }
        // finish() releases the result, so the prepared statement can be bound and run again next
        // time.
        selectMinute->finish();
    }
    return m;
}

void HistoryStore::append(const DisplayStep &step)
{
    if (!db.isOpen())
        return;
    const Measurement &v = step.values;
    const Row row{step.wallMs,
                  {tenths(v.tsa), tenths(v.tw), tenths(v.tsv), tenths(v.tam), tenths(v.tse), tenths(v.flow)},
                  int(v.pwm),
                  int(v.energyDay),
                  qint64(v.energyTotal),
                  int(v.status)};
    pending.push_back(row);
    // While commits fail, the oldest rows are dropped beyond maxPendingRows; `lost` counts them
    // for the message shown once writing resumes.
    if (pending.size() > size_t(maxPendingRows)) {
        pending.pop_front();
        ++lost;
    }

    // The start of the minute, rounded down even for times before the epoch. t = 125000 gives
    // 125000 - 5000 = 120000, and t = -1 gives (-1 + 60000) % 60000 = 59999, so the start is
    // -60000.
    const qint64 minuteStartMs = row.t - ((row.t % 60000) + 60000) % 60000;
    Minute &m = minuteFor(minuteStartMs);
    for (int i = 0; i < 5; ++i) {
        // The first row of a minute sets low and high. Only the five temperatures are summarised,
        // so flow and pwm are kept only in the raw samples.
        m.low[i] = m.n == 0 ? row.tenths[i] : std::min(m.low[i], row.tenths[i]);
        m.high[i] = m.n == 0 ? row.tenths[i] : std::max(m.high[i], row.tenths[i]);
        m.sum[i] += row.tenths[i];
    }
    ++m.n;
    m.energyDay = row.energyDay;
    m.energyTotal = row.energyTotal;
    // The codes have no order of severity: any fault outranks "Ok", and the
    // highest code stands for the minute.
    m.status = std::max(m.status, row.status);
    m.dirty = true;
    // Marks the minute that commit keeps in memory after writing, because more rows may still come
    // for it.
    currentMinute = minuteStartMs;

    yields.add(localDay(row.t), row.energyDay, row.energyTotal);

    // Once the interval has passed, the rows are written at once; otherwise the timer makes sure
    // they are written within one interval even if no further step arrives.
    if (clock.monotonicMs() - lastCommitMs >= commitIntervalMs)
        commit();
    else if (!commitTimer.isActive())
        commitTimer.start();
}

bool HistoryStore::commit()
{
    commitTimer.stop();
    if (!db.isOpen())
        return false;
    lastCommitMs = clock.monotonicMs();
    bool anyMinute = false;
    for (const auto &entry : minutes)
        anyMinute = anyMinute || entry.second.dirty;
    // With nothing to write, no transaction is opened.
    if (pending.empty() && !anyMinute && yields.changes().isEmpty())
        return true;

    QSqlError failure;
    // Keeps the error of the first failing statement; each loop below stops at the first failure.
    const auto run = [&failure](QSqlQuery &q) {
        if (q.exec())
            return true;
        failure = q.lastError();
        return false;
    };
    bool ok = db.transaction();
    if (!ok)
        failure = db.lastError();
    for (Row &row : pending) {
        if (!ok)
            break;
        // Two rows in the same millisecond (a clock set back) both stay: the
        // later one moves on by a millisecond.
        for (int attempt = 0; ok; ++attempt) {
            QSqlQuery &q = *insertSample;
            q.addBindValue(row.t);
            for (int value : row.tenths)
                q.addBindValue(value);
            q.addBindValue(row.pwm);
            q.addBindValue(row.energyDay);
            q.addBindValue(row.energyTotal);
            q.addBindValue(row.status);
            ok = run(q);
            if (!ok || q.numRowsAffected() > 0 || attempt > 1000)
                break;
            ++row.t;
        }
    }
    for (const auto &[start, m] : minutes) {
        if (!ok)
            break;
        if (!m.dirty)
            continue;
        QSqlQuery &q = *replaceMinute;
        q.addBindValue(start);
        q.addBindValue(m.n);
        for (int i = 0; i < 5; ++i) {
            q.addBindValue(m.low[i]);
            // n is at least 1 for every entry, because each is created by append, which counts its
            // row.
            q.addBindValue(m.sum[i] / m.n);
            q.addBindValue(m.high[i]);
        }
        q.addBindValue(m.energyDay);
        q.addBindValue(m.energyTotal);
        q.addBindValue(m.status);
        ok = run(q);
    }
    // The day upsert adds its counts to the stored ones, so a change may be written only once; the
    // changes are cleared only after a successful commit.
    for (auto it = yields.changes().cbegin(); ok && it != yields.changes().cend(); ++it) {
        QSqlQuery &q = *addDay;
        q.addBindValue(it.key().toString(Qt::ISODate));
        q.addBindValue(it->counted);
        q.addBindValue(it->meterRise);
        q.addBindValue(int(it->counterSeen));
        q.addBindValue(int(it->counterBroken));
        ok = run(q);
    }
    // The previous reading is saved in the same transaction as the day sums, so after a restart
    // the accumulator continues exactly where the stored sums end.
    const std::pair<const char *, qint64> state[] = {
        {"energy_day", yields.previousEnergyDay()},
        {"energy_total", yields.previousEnergyTotal()},
    };
    for (const auto &[key, value] : state) {
        if (!ok)
            break;
        saveState->addBindValue(QString::fromLatin1(key));
        saveState->addBindValue(value);
        ok = run(*saveState);
    }
    if (ok && !db.commit()) {
        ok = false;
        failure = db.lastError();
    }
    if (!ok) {
        // After the rollback, `pending`, the dirty minutes and the yield changes are all still in
        // memory, and the next commit tries them again.
        db.rollback();
        writeFailed(failure);
        return false;
    }

    pending.clear();
    for (auto it = minutes.begin(); it != minutes.end();) {
        // Recording the newest minute written lets minuteFor find a minute in the file when it is
        // seen again, for example after the clock is set back.
        newestStoredMinute = std::max(newestStoredMinute, it->first);
        // Only the current minute is still growing.
        if (it->first == currentMinute) {
            it->second.dirty = false;
            ++it;
        } else {
            it = minutes.erase(it);
        }
    }
    yields.clearChanges();
    // Resuming after a pause is reported once, with the number of rows dropped meanwhile.
    if (paused) {
        paused = false;
        say(lost > 0 ? QStringLiteral("History is written again (%1 rows were lost)").arg(lost)
                     : QStringLiteral("History is written again"));
    }
    // Thinning is started only after a successful commit.
    scheduleThinning();
    return true;
}

void HistoryStore::writeFailed(const QSqlError &error)
{
    // Damage replaces the file instead of pausing; the data still in memory reaches the new file
    // at the next commit.
    if (isDamage(error)) {
        replaceDamagedStore();
        // The rows in memory go to the new file at the next commit.
        return;
    }
    // A pause is reported only once; commit clears it and reports the resumption.
    if (paused)
        return;
    paused = true;
    const QString why = nativeCode(error) == kSqliteFull ? QStringLiteral("disk full") : describe(error);
    say(QStringLiteral("History paused: %1; it goes on by itself when it can be written again").arg(why));
}

bool HistoryStore::readFailed(const QSqlError &error)
{
    if (isDamage(error))
        replaceDamagedStore();
    return false;
}

void HistoryStore::scheduleThinning()
{
    const qint64 now = clock.monotonicMs();
    // Thinning runs at most once per thinIntervalMs, the first time right after the first
    // successful commit, and never while a chain of steps is still running.
    if (thinTimer.isActive() || (thinnedOnce && now - lastThinMs < thinIntervalMs))
        return;
    thinnedOnce = true;
    lastThinMs = now;
    thinTimer.start();
}

bool HistoryStore::thinStep()
{
    // Nothing is deleted while writes fail.
    if (!db.isOpen() || paused)
        return false;
    QSqlQuery q(db);
    // Deletes at most thinBatchRows of the oldest samples that are older than rawKeepMs by the
    // wall clock.
    q.prepare(QStringLiteral("DELETE FROM sample WHERE t IN (SELECT t FROM sample WHERE t < ? ORDER BY t LIMIT ?)"));
    q.addBindValue(clock.wallMs() - rawKeepMs);
    q.addBindValue(thinBatchRows);
    if (!q.exec()) {
        const QSqlError error = q.lastError();
        q = QSqlQuery();
        writeFailed(error);
        return false;
    }
    // A full batch may mean more old rows remain, so the timer's handler starts the next step.
    return q.numRowsAffected() >= thinBatchRows;
}

qint64 HistoryStore::newestRowMs()
{
    // With no file open, or no samples stored, the result is 0.
    if (!db.isOpen())
        return 0;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT max(t) FROM sample"))) {
        const QSqlError error = q.lastError();
        q = QSqlQuery();
        readFailed(error);
        return 0;
    }
    return q.next() ? q.value(0).toLongLong() : 0;
}

PlotTraces HistoryStore::loadPlot(qint64 endMs)
{
    PlotTraceBuilder builder;
    if (!db.isOpen())
        return builder.take();
    // The older part of the span is drawn from minute rows up to fullFromMs, and the recent part
    // from every raw sample. Rounding fullFromMs to a minute start makes the two parts meet
    // without overlap.
    const qint64 fromMs = endMs - qint64(kPlotHistorySpanSeconds * 1000);
    const qint64 fullFromMs = qint64(minuteStart((endMs - kPlotFullResolutionSeconds * 1000) / 1000.0) * 1000);

    QString minuteColumns;
    for (const char *suffix : {"_min", "_max"})
        for (const char *name : kTemperatures)
            minuteColumns += QStringLiteral(", %1%2").arg(QLatin1String(name), QLatin1String(suffix));
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // The columns are t, the five minimums and the five maximums, hence value(1 + i) and value(6 +
    // i) below.
    q.prepare(QStringLiteral("SELECT t%1 FROM minute WHERE t >= ? AND t < ? ORDER BY t").arg(minuteColumns));
    q.addBindValue(fromMs);
    q.addBindValue(fullFromMs);
    bool ok = q.exec();
    TraceValues low{}, high{};
    while (ok && q.next()) {
        for (int i = 0; i < 5; ++i) {
            // The values are stored in tenths and shown in degrees.
            low[i] = q.value(1 + i).toDouble() / 10.0;
            high[i] = q.value(6 + i).toDouble() / 10.0;
        }
        builder.addMinute(q.value(0).toDouble() / 1000.0, low, high);
    }
    if (ok) {
        q.prepare(QStringLiteral("SELECT t, tsa, tw, tsv, tam, tse FROM sample WHERE t >= ? AND t <= ? ORDER BY t"));
        q.addBindValue(fullFromMs);
        q.addBindValue(endMs);
        ok = q.exec();
        TraceValues values{};
        while (ok && q.next()) {
            for (int i = 0; i < 5; ++i)
                values[i] = q.value(1 + i).toDouble() / 10.0;
            builder.add(q.value(0).toDouble() / 1000.0, values);
        }
    }
    // A damaged page can also surface while stepping through the rows.
    if (!ok || q.lastError().isValid()) {
        const QSqlError error = q.lastError();
        q = QSqlQuery();
        readFailed(error);
        // On any read failure the result is an empty trace set rather than part of one.
        return PlotTraces();
    }
    return builder.take();
}

QVector<DayYield> HistoryStore::dayYields()
{
    // Day sums from the file come first, then the changes not yet committed are merged in, so days
    // since the last commit still show their energy.
    QMap<QDate, DayCounts> counts;
    if (db.isOpen()) {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        bool ok = q.exec(QStringLiteral("SELECT day, counted, meter_rise, counter_seen, counter_broken FROM day"));
        while (ok && q.next()) {
            DayCounts c;
            c.counted = q.value(1).toLongLong();
            c.meterRise = q.value(2).toLongLong();
            c.counterSeen = q.value(3).toBool();
            c.counterBroken = q.value(4).toBool();
            // Days are stored as ISO date text, as written in commit.
            counts.insert(QDate::fromString(q.value(0).toString(), Qt::ISODate), c);
        }
        if (!ok || q.lastError().isValid()) {
            const QSqlError error = q.lastError();
            q = QSqlQuery();
            readFailed(error);
        }
    }
    for (auto it = yields.changes().cbegin(); it != yields.changes().cend(); ++it)
        counts[it.key()].merge(*it);
    QVector<DayYield> days;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        days << DayYield{it.key(), it->kwh(), it->fromMeter(), true};
    return days;
}
