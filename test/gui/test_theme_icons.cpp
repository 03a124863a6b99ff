// Every icon the program's code and QML name is among the compiled-in
// resources: a name missing there logged a warning and drew nothing (a
// synced file's row showed a bare glyph where its badge belonged).
#include "gui/tray/iconutils.h"
#include "testutils/testmain.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtTest/QTest>

using namespace FRW;

namespace {

// Where a name the code gives is looked for: a path as it is; a bare file
// name as the recolouring image provider looks it up (the theme's root, then
// its black, white and coloured sets), or, for a server file-type name, among
// the file-type pictures.
struct IconReference
{
    QString name;
    QString kind; // "path", "black", "bare"
    QString file;
};

QList<IconReference> referencesInSources()
{
    struct Pattern
    {
        QRegularExpression expression;
        QString kind;
        QString suffix;
    };
    const QList<Pattern> patterns{
        {QRegularExpression(QStringLiteral(R"re(image://svgimage-custom-color/([A-Za-z0-9_.-]+\.svg))re")), QStringLiteral("bare"), QString()},
        {QRegularExpression(QStringLiteral(R"re(svgImage\.arg\("([A-Za-z0-9_-]+)"\))re")), QStringLiteral("bare"), QStringLiteral(".svg")},
        {QRegularExpression(QStringLiteral(R"re(:/client/theme/([A-Za-z0-9_./-]+\.(?:svg|png)))re")), QStringLiteral("path"), QString()},
        {QRegularExpression(QStringLiteral(R"re(popupThemeIcon\(QStringLiteral\("([^"]+)"\))re")), QStringLiteral("path"), QString()},
        {QRegularExpression(QStringLiteral(R"re(popupBlackThemeIcon\(QStringLiteral\("([^"]+)"\))re")), QStringLiteral("black"), QString()},
        // Bare names handed to the image provider by composition.
        {QRegularExpression(QStringLiteral(R"re("([A-Za-z0-9_-]+\.svg)\")re")), QStringLiteral("bare"), QString()},
    };
    QList<IconReference> found;
    QDirIterator it(qEnvironmentVariable("HALVIK_SOURCE_DIR") + QStringLiteral("/src/gui"), {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.qml")},
        QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QString text = QString::fromUtf8(file.readAll());
        for (const Pattern &pattern : patterns) {
            auto matches = pattern.expression.globalMatch(text);
            while (matches.hasNext()) {
                found.append({matches.next().captured(1) + pattern.suffix, pattern.kind, path.section(QLatin1Char('/'), -2)});
            }
        }
    }
    return found;
}

bool resolves(const IconReference &reference)
{
    const QString theme = QStringLiteral(":/client/theme/");
    if (reference.kind == QLatin1String("path")) {
        return QFile::exists(theme + reference.name);
    }
    if (reference.kind == QLatin1String("black")) {
        return QFile::exists(theme + QStringLiteral("black/") + reference.name);
    }
    for (const char *folder : {"", "black/", "white/", "colored/", "filetypes/"}) {
        if (QFile::exists(theme + QLatin1String(folder) + reference.name)) {
            return true;
        }
    }
    return false;
}

}

class TestThemeIcons : public QObject
{
    Q_OBJECT

private slots:
    // Every literal icon name of the program's sources.
    void everyNamedIconIsCompiledIn()
    {
        const QList<IconReference> references = referencesInSources();
        QVERIFY2(references.size() > 50, "the sources were not found");
        // A server's icon the activity texts recognise by its name; it is
        // replaced by the local "add.svg", never loaded.
        const QStringList serverNames{QStringLiteral("add-color.svg")};
        QStringList missing;
        for (const IconReference &reference : references) {
            if (!serverNames.contains(reference.name) && !resolves(reference)) {
                missing << QStringLiteral("%1 (%2)").arg(reference.name, reference.file);
            }
        }
        missing.removeDuplicates();
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QStringLiteral(", "))));
    }

    // The activity list's row icons, recoloured by the image provider in the
    // list's text colour: the badges of synced files (some composed at run
    // time), and those of errors, warnings and ignored files. A picture made
    // of one colour must draw its sign as a hole: a coloured one (a red disc
    // with a white cross) came out as a plain disc.
    void composedActivityBadgesExist_data()
    {
        QTest::addColumn<QString>("name");
        for (const char *action : {"add", "delete", "change"}) {
            for (const char *variant : {"", "-bordered"}) {
                const QString name = QLatin1String(action) + QLatin1String(variant) + QStringLiteral(".svg");
                QTest::newRow(qPrintable(name)) << name;
            }
        }
        for (const char *name : {"parlo-bordered.svg", "error.svg", "warning.svg", "info.svg", "activity.svg"}) {
            QTest::newRow(name) << QString::fromLatin1(name);
        }
    }
    void composedActivityBadgesExist()
    {
        QFETCH(QString, name);
        QSize size(16, 16);
        const QImage image = Ui::IconUtils::createSvgImageWithCustomColor(name, QColor(0x20, 0x40, 0x80), &size, QSize(32, 32));
        QVERIFY2(!image.isNull(), qPrintable(name));
        // Something is drawn, in the colour asked for.
        bool drawn = false;
        for (int y = 0; y < image.height() && !drawn; ++y) {
            for (int x = 0; x < image.width() && !drawn; ++x) {
                drawn = qAlpha(image.pixel(x, y)) > 200 && QColor(image.pixel(x, y)).blue() == 0x80;
            }
        }
        QVERIFY(drawn);
        // The middle of the picture holds both the sign and its background.
        int filled = 0;
        int empty = 0;
        for (int y = 8; y < 24; ++y) {
            for (int x = 8; x < 24; ++x) {
                const int alpha = qAlpha(image.pixel(x, y));
                filled += alpha > 200 ? 1 : 0;
                empty += alpha < 50 ? 1 : 0;
            }
        }
        QVERIFY2(filled > 0 && empty > 0, qPrintable(QStringLiteral("%1: %2 filled, %3 empty").arg(name).arg(filled).arg(empty)));
    }
};

HALVIK_TEST_MAIN(TestThemeIcons)
#include "test_theme_icons.moc"
