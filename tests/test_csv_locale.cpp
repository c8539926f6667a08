// The recording's time column on systems in other languages. Qt takes the
// system locale from the environment when a program starts, so each system
// is a run of a small program that prints a row (csv_row_probe).
#include <QProcess>
#include <QtTest>

namespace {

// The row csv_row_probe prints on a system in `locale`.
QByteArray rowUnder(const QString &locale)
{
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), locale);
    env.remove(QStringLiteral("LC_TIME"));
    env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(CSV_ROW_PROBE), QStringList());
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
        return QByteArray();
    return probe.readAllStandardOutput();
}

} // namespace

class TestCsvLocale : public QObject
{
    Q_OBJECT
private slots:
    void timeColumnIsLatin1AndReadable_data();
    void timeColumnIsLatin1AndReadable();
};

void TestCsvLocale::timeColumnIsLatin1AndReadable_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("systemDay"); // the system's short name for Thursday
    QTest::addColumn<QByteArray>("time");
    const QByteArray english = "Thu Jul 3 09:05:07 2025";
    // Names Latin-1 cannot hold: the English ones instead.
    QTest::newRow("Russian") << "ru_RU.UTF-8" << QString::fromUtf8("\xd1\x87\xd1\x82") << english;
    QTest::newRow("Ukrainian") << "uk_UA.UTF-8" << QString::fromUtf8("\xd1\x87\xd1\x82") << english;
    QTest::newRow("Greek") << "el_GR.UTF-8" << QString::fromUtf8("\xce\xa0\xce\xad\xce\xbc") << english;
    QTest::newRow("Japanese") << "ja_JP.UTF-8" << QString::fromUtf8("\xe6\x9c\xa8") << english;
    QTest::newRow("Czech (one letter beyond Latin-1)") << "cs_CZ.UTF-8" << QString::fromUtf8("\xc4\x8dt") << english;
    // Names that Latin-1 holds stay as the system writes them.
    QTest::newRow("German") << "de_DE.UTF-8" << "Do." << QByteArray("Do. Juli 3 09:05:07 2025");
    QTest::newRow("English") << "en_US.UTF-8" << "Thu" << english;
    QTest::newRow("French") << "fr_FR.UTF-8" << "jeu." << QByteArray("jeu. juil. 3 09:05:07 2025");
    QTest::newRow("no language") << "C" << "Thu" << english;
}

void TestCsvLocale::timeColumnIsLatin1AndReadable()
{
    QFETCH(QString, locale);
    QFETCH(QString, systemDay);
    QFETCH(QByteArray, time);
    // The system's own names are what Qt's text date would use there.
    QCOMPARE(QLocale(locale).dayName(4, QLocale::ShortFormat), systemDay);

    const QByteArray row = rowUnder(locale);
    QVERIFY2(row.endsWith(";45;52.3;38.1;-3.5;30.2;4.5;60;12;3456;Ok;\n"), row.constData());
    QVERIFY2(!row.contains('?'), row.constData());
    const QByteArray column = row.left(row.indexOf(';'));
    QCOMPARE(column, time);
    // Readable again from the file's Latin-1 bytes.
    const QString text = QString::fromLatin1(column);
    QCOMPARE(text.toLatin1(), column);
    if (time.startsWith("Thu"))
        QCOMPARE(QLocale::c().toDateTime(text, QStringLiteral("ddd MMM d HH:mm:ss yyyy")),
                 QDateTime(QDate(2025, 7, 3), QTime(9, 5, 7)));
}

QTEST_GUILESS_MAIN(TestCsvLocale)
#include "test_csv_locale.moc"
