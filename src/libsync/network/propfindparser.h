#pragma once
// Reads the answer of a depth-0 PROPFIND into a map from property local name to value.

#include "libsync/reziviorlib.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <optional>

namespace FRW {

// Every child of every <prop> element, keyed by its local name whatever its
// namespace, with its text (all the text below it); a later property of the
// same name wins. "tags" holds every <tag> text of the answer as a string
// list and "system-tags" every <system-tag> as a map of its text ("tag") and
// its attributes by local name (of one name in several namespaces, the one in
// the server's namespace, then in its older one, then without one). Nothing
// on XML that is not well formed, with the reader's message and its place in
// *error.
REZIVIROR_EXPORT std::optional<QVariantMap> parsePropfindProperties(const QByteArray &body, QString *error = nullptr);

}
