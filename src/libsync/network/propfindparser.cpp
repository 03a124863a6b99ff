#include "libsync/network/propfindparser.h"

#include "libsync/network/davnamespaces.h"

#include <QtCore/QList>
#include <QtCore/QStringList>
#include <QtCore/QXmlStreamReader>

#include <algorithm>

namespace FRW {

namespace {

    // An element's text is the stretch of the answer's whole text between its
    // start and its end, so nesting never copies text more than once.
    struct TextSpan
    {
        qsizetype start = 0;
        qsizetype end = 0;
    };

    struct Property
    {
        int propOrder = 0; // which <prop>, in document order: later ones win
        QString key;
        TextSpan text;
    };

    struct SystemTag
    {
        TextSpan text;
        QList<std::pair<QString, QString>> attributes;
    };

    // Which of a system tag's attributes of one local name counts, lowest first: the server
    // writes them in its own namespace; one of the same name in its older namespace, without
    // one, or in a namespace of somebody else's never stands in for the server's word.
    int attributeRank(QStringView namespaceUri)
    {
        if (namespaceUri == QLatin1String(DavNamespaces::brimvale))
            return 0;
        if (namespaceUri == QLatin1String(DavNamespaces::ferrow))
            return 1;
        return namespaceUri.isEmpty() ? 2 : 3;
    }

    // The system tag's attributes by local name, each the one of the lowest rank, the first
    // met among equals (the same name in one namespace twice is not well formed).
    QList<std::pair<QString, QString>> systemTagAttributes(const QXmlStreamAttributes &attributes)
    {
        QList<std::pair<QString, QString>> chosen;
        QList<int> ranks;
        for (const auto &attribute : attributes) {
            const auto local = (attribute.name().isEmpty() ? attribute.qualifiedName() : attribute.name()).toString();
            const int rank = attributeRank(attribute.namespaceUri());
            const auto it = std::find_if(chosen.cbegin(), chosen.cend(), [&](const auto &entry) { return entry.first == local; });
            if (it == chosen.cend()) {
                chosen.append({local, attribute.value().toString()});
                ranks.append(rank);
            } else if (const auto at = it - chosen.cbegin(); rank < ranks.at(at)) {
                chosen[at].second = attribute.value().toString();
                ranks[at] = rank;
            }
        }
        return chosen;
    }

    struct OpenElement
    {
        bool isProp = false;
        int propOrder = -1;
        int property = -1;
        int tag = -1;
        int systemTag = -1;
    };

    // Text of spaces only (Unicode's, so a no-break space too) lays out the
    // answer and is no part of a value, unless it comes as CDATA: an indented
    // <resourcetype> reads empty.
    bool isValueText(const QXmlStreamReader &reader)
    {
        return !reader.isWhitespace() && (reader.isCDATA() || !reader.text().trimmed().isEmpty());
    }

    struct Reading
    {
        QString text;
        QList<Property> properties;
        QList<TextSpan> tags;
        QList<SystemTag> systemTags;
        QList<OpenElement> open;
        int props = 0;

        void start(const QXmlStreamReader &reader)
        {
            OpenElement element;
            const auto name = reader.name();
            if (!open.isEmpty() && open.constLast().isProp) {
                element.property = int(properties.size());
                properties.append({open.constLast().propOrder, name.toString(), {text.size(), 0}});
            }
            if (name == QLatin1String("prop")) {
                element.isProp = true;
                element.propOrder = props++;
            } else if (name == QLatin1String("tag")) {
                element.tag = int(tags.size());
                tags.append({text.size(), 0});
            } else if (name == QLatin1String("system-tag")) {
                element.systemTag = int(systemTags.size());
                systemTags.append(SystemTag{{text.size(), 0}, systemTagAttributes(reader.attributes())});
            }
            open.append(element);
        }

        void end()
        {
            const OpenElement element = open.takeLast();
            if (element.property >= 0) {
                properties[element.property].text.end = text.size();
            }
            if (element.tag >= 0) {
                tags[element.tag].end = text.size();
            }
            if (element.systemTag >= 0) {
                systemTags[element.systemTag].text.end = text.size();
            }
        }

        QString textOf(TextSpan span) const { return text.mid(span.start, span.end - span.start); }

        QVariantMap result() const
        {
            QStringList tagTexts;
            for (const auto &span : tags) {
                tagTexts.append(textOf(span));
            }
            QVariantList systemTagMaps;
            for (const auto &systemTag : systemTags) {
                QVariantMap map;
                map.insert(QStringLiteral("tag"), textOf(systemTag.text));
                for (const auto &[name, value] : systemTag.attributes) {
                    map.insert(name, value);
                }
                systemTagMaps.append(map);
            }
            // Properties were met in the order their elements start; an outer
            // <prop>'s later children still come before a nested <prop>'s.
            QList<Property> ordered = properties;
            std::stable_sort(ordered.begin(), ordered.end(), [](const Property &a, const Property &b) { return a.propOrder < b.propOrder; });
            QVariantMap items;
            for (const auto &property : ordered) {
                if (property.key == QLatin1String("tags")) {
                    items.insert(property.key, tagTexts);
                } else if (property.key == QLatin1String("system-tags")) {
                    items.insert(property.key, systemTagMaps);
                } else {
                    items.insert(property.key, textOf(property.text));
                }
            }
            return items;
        }
    };
}

std::optional<QVariantMap> parsePropfindProperties(const QByteArray &body, QString *error)
{
    QXmlStreamReader reader(body);
    reader.setNamespaceProcessing(true);
    Reading reading;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            reading.start(reader);
            break;
        case QXmlStreamReader::EndElement:
            reading.end();
            break;
        case QXmlStreamReader::Characters:
            if (isValueText(reader)) {
                reading.text += reader.text();
            }
            break;
        default:
            break;
        }
    }
    if (reader.hasError()) {
        if (error) {
            *error = QStringLiteral("%1 (line %2, column %3)").arg(reader.errorString()).arg(reader.lineNumber()).arg(reader.columnNumber());
        }
        return std::nullopt;
    }
    return reading.result();
}

}
