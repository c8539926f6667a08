#pragma once

#include "app/clock.h"
#include "bus/display_step.h"
#include "output/plot_history.h"
#include "output/yield.h"

#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QTimer>

#include <deque>
#include <map>
#include <memory>

class QSqlQuery;

// The monitor's history: one row per display step in an SQLite file, kept
// for 35 days, and one row per minute (minimum, mean and maximum of each
// temperature, the last energies, the worst status) and the yield sums of
// each local day kept for ever.
//
// Rows are collected in memory and committed together at least every 5 s
// (on the clock's monotonic time), in WAL mode with every commit synced: a
// crash or a power cut loses at most the rows since the last commit, and the
// file stays whole. Times are UTC milliseconds; days are the local calendar
// days of this machine's time zone.
//
// The history never stops the monitor: a file that cannot be opened or is
// damaged is moved aside and a new one started; a failing write (a full disk)
// pauses the history, keeping up to an hour of rows in memory, and each later
// commit tries again. Each such event is told once through notice().
class HistoryStore : public QObject
{
    Q_OBJECT
public:
    static constexpr int schemaVersion = 1;
    static constexpr qint64 commitIntervalMs = 5000;
    static constexpr qint64 rawKeepMs = 35LL * 24 * 3600 * 1000;
    // Old rows are deleted in batches this small, each its own transaction,
    // so the bus is never held up for long; a run of batches starts at most
    // this often.
    static constexpr int thinBatchRows = 500;
    static constexpr qint64 thinIntervalMs = 10 * 60 * 1000;
    static constexpr int thinStepGapMs = 20;
    static constexpr int maxPendingRows = 3600;

    static QString defaultFileName();

    explicit HistoryStore(const Clock &clock, QObject *parent = nullptr);
    ~HistoryStore() override;

    // Opens the store at `path`, creating or migrating it. Returns false when
    // no store could be had: the history is then off and says why once.
    bool open(const QString &path);
    // Commits what is pending and closes the file.
    void close();
    bool isOpen() const { return db.isOpen(); }
    bool isPaused() const { return paused; }
    QString filePath() const { return path; }
    int pendingRows() const { return int(pending.size()); }
    // Rows lost because a pause lasted longer than the memory kept for it.
    quint64 lostRows() const { return lost; }
    // The connection, for looking into the file (tests, tools).
    QSqlDatabase database() const { return db; }

    // Writes everything pending in one transaction. False when it failed
    // (the rows stay pending) or the store is not open.
    bool commit();
    // Deletes one batch of rows older than 35 days. True while more are left.
    bool thinStep();

    // The plot's last seven days up to `endMs` (UTC ms): one-minute rows
    // before the last day, every row within it.
    PlotTraces loadPlot(qint64 endMs);
    // The newest row's time, or 0 without rows.
    qint64 newestRowMs();
    // The yield of every local day with readings, oldest first, including
    // what is not committed yet.
    QVector<DayYield> dayYields();

public slots:
    // Takes one display step; commits when the last commit is 5 s old.
    void append(const DisplayStep &step);

signals:
    void notice(const QString &message);

private:
    enum class OpenResult { Opened, MoveAside, LeaveAlone };
    struct Row {
        qint64 t;
        int tenths[6]; // tsa tw tsv tam tse flow
        int pwm;
        int energyDay;
        qint64 energyTotal;
        int status;
    };
    struct Minute {
        int n = 0;
        int low[5] = {};
        int high[5] = {};
        double sum[5] = {};
        int energyDay = 0;
        qint64 energyTotal = 0;
        int status = 0;
        bool dirty = false;
    };

    OpenResult tryOpen(QString *reason);
    bool migrate(QString *reason);
    bool prepareStatements(QString *reason);
    bool loadState(QString *reason);
    void closeConnection();
    bool moveAside(QString *asideName);
    // A damaged file found while running: moved aside, a new one started,
    // the rows in memory kept for it.
    void replaceDamagedStore();
    bool isDamage(const QSqlError &error) const;
    void writeFailed(const QSqlError &error);
    bool readFailed(const QSqlError &error);
    Minute &minuteFor(qint64 minuteStartMs);
    QDate localDay(qint64 ms);
    void scheduleThinning();
    void say(const QString &message) { emit notice(message); }

    const Clock &clock;
    QString path;
    QString connectionName;
    QSqlDatabase db;
    std::unique_ptr<QSqlQuery> insertSample;
    std::unique_ptr<QSqlQuery> replaceMinute;
    std::unique_ptr<QSqlQuery> addDay;
    std::unique_ptr<QSqlQuery> selectMinute;
    std::unique_ptr<QSqlQuery> saveState;

    std::deque<Row> pending;
    std::map<qint64, Minute> minutes; // the current minute and those not yet written
    qint64 currentMinute = -1;
    qint64 newestStoredMinute = -1;   // a minute after it cannot be in the file yet
    YieldAccumulator yields;
    qint64 dayStartMs = 1;            // the local day of the last reading: [start, end)
    qint64 dayEndMs = 0;
    QDate day;

    qint64 lastCommitMs = 0;
    qint64 lastThinMs = 0;
    bool thinnedOnce = false;
    bool paused = false;
    quint64 lost = 0;
    QTimer commitTimer;
    QTimer thinTimer;
};
