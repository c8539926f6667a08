/*
 * Builds display steps from the example values with chosen fields, and opens separate SQLite
 * connections to a store file so tests can read or change it apart from the code under test. Each
 * FileReader registers its connection under a name unique within the process and removes it again
 * in its destructor. Queries that fail return empty results instead of failing the test.
 */
#pragma once
// Shared pieces of the history tests: display steps made to measure, and a
// second connection that looks into a store file the way another program
// (or the next run) would.

#include "bus/display_step.h"
#include "example_values.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

inline DisplayStep stepAt(qint64 wallMs, double tsa = 45.0, int energyDay = 12, int energyTotal = 3456,
                          int status = 0)
{
    DisplayStep step;
    step.values = exampleMeasurement();
    step.values.tsa = tsa;
    // Narrowed to the field's width, so an energyDay or status outside that range does not arrive
    // unchanged.
    step.values.energyDay = std::int16_t(energyDay);
    step.values.energyTotal = energyTotal;
    step.values.status = std::uint8_t(status);
    step.wallMs = wallMs;
    return step;
}

class FileReader
{
public:
    // Names run reader-1, reader-2 and so on, so two readers alive at once never replace each
    // other's connection.
    explicit FileReader(const QString &path) : name(QStringLiteral("reader-%1").arg(++counter()))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        opened = db.open();
    }
    ~FileReader()
    {
        // The handle returned here is a temporary, so no copy is left in use when removeDatabase
        // runs.
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
    bool isOpen() const { return opened; }

    QVariant scalar(const QString &sql) const
    {
        QSqlQuery q(QSqlDatabase::database(name, false));
        // The first column of the first row, or an invalid QVariant on a failed query or no rows.
        if (!q.exec(sql) || !q.next())
            return QVariant();
        return q.value(0);
    }
    QList<QVariantList> rows(const QString &sql) const
    {
        QList<QVariantList> result;
        QSqlQuery q(QSqlDatabase::database(name, false));
        if (!q.exec(sql))
            return result;
        while (q.next()) {
            QVariantList row;
            for (int i = 0; i < q.record().count(); ++i)
                row << q.value(i);
            result << row;
        }
        return result;
    }
    bool exec(const QString &sql) const
    {
        QSqlQuery q(QSqlDatabase::database(name, false));
        return q.exec(sql);
    }

private:
    static int &counter()
    {
        static int n = 0;
        return n;
    }
    QString name;
    bool opened = false;
};
