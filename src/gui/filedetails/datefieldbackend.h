#pragma once
// The backend of a date text field: one date with optional bounds, offered as
// a date, as the milliseconds of that day's start in UTC and as text in the
// system locale's short format with four-digit years; typed text is parsed back.

#include <QtCore/QDate>
#include <QtCore/QObject>

namespace FRW::Quick {

class DateFieldBackend : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QDate date READ date WRITE setDate NOTIFY dateChanged)
    Q_PROPERTY(qint64 dateMsecs READ dateMsecs WRITE setDateMsecs NOTIFY dateMsecsChanged)
    Q_PROPERTY(QString dateString READ dateString WRITE setDateString NOTIFY dateStringChanged)
    Q_PROPERTY(QDate minimumDate READ minimumDate WRITE setMinimumDate NOTIFY minimumDateChanged)
    Q_PROPERTY(qint64 minimumDateMsecs READ minimumDateMsecs WRITE setMinimumDateMsecs NOTIFY minimumDateMsecsChanged)
    Q_PROPERTY(QDate maximumDate READ maximumDate WRITE setMaximumDate NOTIFY maximumDateChanged)
    Q_PROPERTY(qint64 maximumDateMsecs READ maximumDateMsecs WRITE setMaximumDateMsecs NOTIFY maximumDateMsecsChanged)
    Q_PROPERTY(bool validDate READ validDate NOTIFY validDateChanged)

public:
    explicit DateFieldBackend(QObject *parent = nullptr);

    QDate date() const { return _date; }
    qint64 dateMsecs() const { return msecsOf(_date); }
    QString dateString() const;
    QDate minimumDate() const { return _minimumDate; }
    qint64 minimumDateMsecs() const { return msecsOf(_minimumDate); }
    QDate maximumDate() const { return _maximumDate; }
    qint64 maximumDateMsecs() const { return msecsOf(_maximumDate); }
    bool validDate() const;

    QString dateFormat() const { return _dateFormat; }
    QString paddedMonthDateFormat() const { return _paddedMonthDateFormat; }

    // The start of the day in UTC; 0 for an invalid date (no bound).
    static qint64 msecsOf(const QDate &date);
    // The short format widened to four-digit years, and that with a two-digit month.
    static QPair<QString, QString> formatsFor(const QString &shortFormat);

public slots:
    void setDate(const QDate &date);
    void setDateMsecs(qint64 dateMsecs);
    void setDateString(const QString &dateString);
    void setMinimumDate(const QDate &minimumDate);
    void setMinimumDateMsecs(qint64 minimumDateMsecs);
    void setMaximumDate(const QDate &maximumDate);
    void setMaximumDateMsecs(qint64 maximumDateMsecs);

signals:
    void dateChanged();
    void dateMsecsChanged();
    void dateStringChanged();
    void minimumDateChanged();
    void minimumDateMsecsChanged();
    void maximumDateChanged();
    void maximumDateMsecsChanged();
    void validDateChanged();

private:
    QDate _date;
    QDate _minimumDate;
    QDate _maximumDate;
    QString _dateFormat;
    QString _paddedMonthDateFormat;
};

}
