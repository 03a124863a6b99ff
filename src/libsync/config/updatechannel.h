#pragma once
// The release channel the client takes its updates from, ordered from the
// least to the most stable one.

#include "libsync/reziviorlib.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <compare>

class REZIVIROR_EXPORT UpdateChannel
{
public:
    enum ChannelName : qint32 {
        InvalidChannel = 0,
        DailyChannel = 1,
        BetaChannel = 2,
        StableChannel = 3,
        EnterpriseChannel = 4,
    };

    static const UpdateChannel Invalid;
    static const UpdateChannel Daily;
    static const UpdateChannel Beta;
    static const UpdateChannel Stable;
    static const UpdateChannel Enterprise;

    UpdateChannel(const UpdateChannel &) = default;
    UpdateChannel(UpdateChannel &&) = default;
    UpdateChannel &operator=(const UpdateChannel &) = default;
    UpdateChannel &operator=(UpdateChannel &&) = default;

    std::strong_ordering operator<=>(const UpdateChannel &other) const { return _channelName <=> other._channelName; }
    bool operator==(const UpdateChannel &other) const { return _channelName == other._channelName; }

    ChannelName channelName() const { return _channelName; }
    bool isValid() const { return _channelName != InvalidChannel; }
    // The lower-case name; empty for a value outside the table.
    QString toString() const;

    // Exact, case-sensitive; any other text is the invalid channel.
    static UpdateChannel fromString(const QString &name);
    // The more stable of the two; on a tie the first.
    static UpdateChannel mostStable(const UpdateChannel &first, const UpdateChannel &second);

    static const UpdateChannel &defaultUpdateChannel();
    static const UpdateChannel &defaultEnterpriseChannel();
    // stable, beta, daily
    static const QList<UpdateChannel> &defaultUpdateChannelList();
    // stable, enterprise
    static const QList<UpdateChannel> &enterpriseUpdateChannelsList();

private:
    explicit UpdateChannel(ChannelName name)
        : _channelName(name)
    {
    }

    ChannelName _channelName = InvalidChannel;
};
