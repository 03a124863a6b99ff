/*
 * Translates between channel names and UpdateChannel values, and supplies the named constants and
 * the lists of channels on offer. One hand-written table maps names to values; the reverse table
 * is built from it, so a new channel is entered once. Choosing the more stable channel relies on
 * the numeric order of ChannelName.
 */
#include "libsync/config/updatechannel.h"

#include <QtCore/QMap>

namespace {

const QMap<QString, UpdateChannel::ChannelName> &namesToValues()
{
    // Built on the first call, so fromString() also works while static objects are still being
    // initialised, as the constants below need.
    static const QMap<QString, UpdateChannel::ChannelName> table {
        {QStringLiteral("invalid"), UpdateChannel::InvalidChannel},
        {QStringLiteral("daily"), UpdateChannel::DailyChannel},
        {QStringLiteral("beta"), UpdateChannel::BetaChannel},
        {QStringLiteral("stable"), UpdateChannel::StableChannel},
        {QStringLiteral("enterprise"), UpdateChannel::EnterpriseChannel},
    };
    return table;
}

const QMap<UpdateChannel::ChannelName, QString> &valuesToNames()
{
    static const QMap<UpdateChannel::ChannelName, QString> table = [] {
        QMap<UpdateChannel::ChannelName, QString> m;
        const auto &forward = namesToValues();
        // Values must be unique in the forward table: with two names for one value, the later key
        // in sorted order would overwrite the earlier.
        for (auto it = forward.cbegin(); it != forward.cend(); ++it)
            m.insert(it.value(), it.key());
        return m;
    }();
    return table;
}

}

const UpdateChannel UpdateChannel::Beta = UpdateChannel::fromString(QStringLiteral("beta"));
const UpdateChannel UpdateChannel::Daily = UpdateChannel::fromString(QStringLiteral("daily"));
const UpdateChannel UpdateChannel::Enterprise = UpdateChannel::fromString(QStringLiteral("enterprise"));
const UpdateChannel UpdateChannel::Invalid = UpdateChannel::fromString(QStringLiteral("invalid"));
const UpdateChannel UpdateChannel::Stable = UpdateChannel::fromString(QStringLiteral("stable"));

QString UpdateChannel::toString() const
{
    return valuesToNames().value(_channelName);
}

UpdateChannel UpdateChannel::fromString(const QString &name)
{
    return UpdateChannel(namesToValues().value(name, InvalidChannel));
}

UpdateChannel UpdateChannel::mostStable(const UpdateChannel &first, const UpdateChannel &second)
{
    // Beta is 2 and enterprise 4, so that pair gives enterprise in either order.
    return first < second ? second : first;
}

const UpdateChannel &UpdateChannel::defaultUpdateChannel()
{
    static const UpdateChannel channel(StableChannel);
    return channel;
}

const UpdateChannel &UpdateChannel::defaultEnterpriseChannel()
{
    static const UpdateChannel channel(EnterpriseChannel);
    return channel;
}

const QList<UpdateChannel> &UpdateChannel::defaultUpdateChannelList()
{
    // Runs from most to least stable, 3, 2, 1, whereas the enterprise list below runs upwards, 3,
    // 4: the first entry is not always the most stable.
    static const QList<UpdateChannel> list {UpdateChannel(StableChannel), UpdateChannel(BetaChannel), UpdateChannel(DailyChannel)};
    return list;
}

const QList<UpdateChannel> &UpdateChannel::enterpriseUpdateChannelsList()
{
    static const QList<UpdateChannel> list {UpdateChannel(StableChannel), UpdateChannel(EnterpriseChannel)};
    return list;
}
