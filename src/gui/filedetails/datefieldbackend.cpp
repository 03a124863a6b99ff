/*
 * Holds one QDate from which milliseconds, text and validity are computed on demand. Writes in any
 * form end in a QDate setter, which ignores an equal value, stores a new one and then announces
 * the properties that depend on it. The bounds do not clamp the date: one outside them is kept,
 * and only validDate tells.
 */
#include "gui/filedetails/datefieldbackend.h"

#include <QtCore/QDateTime>
#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimeZone>

namespace FRW::Quick {

namespace {
    QDate utcDateOf(qint64 msecs)
    {
        // UTC matches msecsOf; in local time west of UTC, a day's start would fall on the day
        // before.
        return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).date();
    }
}

DateFieldBackend::DateFieldBackend(QObject *parent)
    : QObject(parent)
    , _date(QDate::currentDate())
{
    // Read once, so a later change of the system's format does not reach this object.
    const auto formats = formatsFor(QLocale::system().dateFormat(QLocale::ShortFormat));
    _dateFormat = formats.first;
    _paddedMonthDateFormat = formats.second;
}

QPair<QString, QString> DateFieldBackend::formatsFor(const QString &shortFormat)
{
    QString dateFormat = shortFormat;
    // The lookarounds match exactly two y's, and below exactly one M, leaving "yyyy" and "MMM"
    // alone. "M/d/yy" gives "M/d/yyyy" and "MM/d/yyyy".
    const auto twoDigitYear = QRegularExpression(QStringLiteral("(?<!y)y{2}(?!y)")).match(dateFormat);
    if (twoDigitYear.hasMatch()) {
        dateFormat.replace(twoDigitYear.capturedStart(), twoDigitYear.capturedLength(), QStringLiteral("yyyy"));
    }
    QString padded = dateFormat;
    const auto loneMonth = QRegularExpression(QStringLiteral("(?<!M)M{1}(?!M)")).match(padded);
    if (loneMonth.hasMatch()) {
        padded.replace(loneMonth.capturedStart(), loneMonth.capturedLength(), QStringLiteral("MM"));
    }
    return {dateFormat, padded};
}

qint64 DateFieldBackend::msecsOf(const QDate &date)
{
    // Qt 6.4: the day start in UTC through the time spec.
    return date.isValid() ? date.startOfDay(Qt::UTC).toMSecsSinceEpoch() : 0;
}

QString DateFieldBackend::dateString() const
{
    return _date.toString(_dateFormat);
}

bool DateFieldBackend::validDate() const
{
    if (!_date.isValid()) {
        return false;
    }
    // A bound on or before the epoch's day counts as none.
    if (_minimumDate.isValid() && minimumDateMsecs() > 0 && _date < _minimumDate) {
        return false;
    }
    if (_maximumDate.isValid() && maximumDateMsecs() > 0 && _date > _maximumDate) {
        return false;
    }
    return true;
}

void DateFieldBackend::setDate(const QDate &date)
{
    if (_date == date) {
        return;
    }
    _date = date;
    emit dateChanged();
    emit dateMsecsChanged();
    emit dateStringChanged();
    emit validDateChanged();
}

void DateFieldBackend::setDateMsecs(qint64 dateMsecs)
{
    // Any moment of a day selects that day: 90000000 stores 2 January 1970 and reads back as
    // 86400000. Writing 0 to an invalid date leaves it invalid.
    if (dateMsecs != this->dateMsecs()) {
        setDate(utcDateOf(dateMsecs));
    }
}

void DateFieldBackend::setDateString(const QString &dateString)
{
    const QLocale locale = QLocale::system();
    // Qt 6.4 reads two-digit years as 19xx, counted from 1900.
    QDate date = locale.toDate(dateString, _dateFormat);
    if (!date.isValid()) {
        date = locale.toDate(dateString, _paddedMonthDateFormat);
    }
    // Text that neither format accepts stores an invalid date, so validDate turns false and the
    // old date is lost.
    setDate(date);
}

void DateFieldBackend::setMinimumDate(const QDate &minimumDate)
{
    if (_minimumDate == minimumDate) {
        return;
    }
    _minimumDate = minimumDate;
    emit minimumDateChanged();
    emit minimumDateMsecsChanged();
    emit validDateChanged();
}

void DateFieldBackend::setMinimumDateMsecs(qint64 minimumDateMsecs)
{
    // Writing 0 over a set bound stores 1 January 1970, which validDate treats as no bound.
    if (minimumDateMsecs != this->minimumDateMsecs()) {
        setMinimumDate(utcDateOf(minimumDateMsecs));
    }
}

void DateFieldBackend::setMaximumDate(const QDate &maximumDate)
{
    if (_maximumDate == maximumDate) {
        return;
    }
    _maximumDate = maximumDate;
    emit maximumDateChanged();
    emit maximumDateMsecsChanged();
    emit validDateChanged();
}

void DateFieldBackend::setMaximumDateMsecs(qint64 maximumDateMsecs)
{
    if (maximumDateMsecs != this->maximumDateMsecs()) {
        setMaximumDate(utcDateOf(maximumDateMsecs));
    }
}

}
