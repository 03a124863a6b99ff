#pragma once
// The server's WebDAV property namespaces. The client and the development
// server both take them from here, so the two can never drift apart.

namespace FRW {
namespace DavNamespaces {

// Standard WebDAV properties.
inline constexpr char dav[] = "DAV:";
// The server's older property namespace (prefix "fr" in request bodies).
inline constexpr char ferrow[] = "http://ferrow.org/ns";
// The server's newer property namespace.
inline constexpr char brimvale[] = "http://brimvale.org/ns";

}
}
