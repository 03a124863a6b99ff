#pragma once
// The update server's answer to an update check: the offered version, its
// display text, a web page and the installer's download address.

#include <QtCore/QString>

class QDomElement;

namespace FRW {

class UpdateInfo
{
public:
    QString version() const { return _version; }
    QString versionString() const { return _versionString; }
    QString web() const { return _web; }
    QString downloadUrl() const { return _downloadUrl; }
    void setVersion(const QString &v) { _version = v; }
    void setVersionString(const QString &v) { _versionString = v; }
    void setWeb(const QString &v) { _web = v; }
    void setDownloadUrl(const QString &v) { _downloadUrl = v; }

    // The document <ferrowclient> with the children version, versionstring,
    // web and downloadurl (each optional; the last of a name wins). On a
    // parse error or another root the result is empty and *ok false.
    static UpdateInfo parseString(const QString &xml, bool *ok = nullptr);
    static UpdateInfo parseElement(const QDomElement &element, bool *ok = nullptr);

private:
    QString _version;
    QString _versionString;
    QString _web;
    QString _downloadUrl;
};

}
