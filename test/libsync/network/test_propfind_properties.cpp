// The depth-0 PROPFIND answer read into properties: names by local name in
// any namespace, text as values, layout whitespace dropped, nested and
// repeated <prop>s, tags and system tags, and XML that is not well formed.
// The expectations are what the DOM reader the job used before gave.

#include "libsync/network/propfindparser.h"
#include "testutils/testmain.h"

#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>
#include <QtTest/QTest>

using namespace FRW;

namespace {

// Wraps a fragment in a single response. The root declares the prefixes d, fr and bv, so rows may
// use those freely, while any other prefix has to be declared inside the fragment itself. The
// fragment is pasted in unescaped.
QByteArray propfindMultistatus(const QByteArray &props)
{
    return "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:fr=\"http://ferrow.org/ns\" xmlns:bv=\"http://brimvale.org/ns\">"
           "<d:response><d:href>/remote.php/dav/files/alice/x</d:href>"
        + props + "</d:response></d:multistatus>";
}

// One propstat around the given properties. The status line comes after the prop, as the 404 row
// needs a second block whose status differs from the default 200.
QByteArray propstat(const QByteArray &inner, const QByteArray &status = "HTTP/1.1 200 OK")
{
    return "<d:propstat><d:prop>" + inner + "</d:prop><d:status>" + status + "</d:status></d:propstat>";
}

// Builds the map expected for one system tag: its attributes by local name, plus its text under
// the key "tag". The insert replaces an existing key, so this helper cannot describe an element
// that has an attribute called tag; that row spells out its map by hand.
QVariantMap systemTag(const QString &text, const QVariantMap &attributes = {})
{
    QVariantMap tag = attributes;
    tag.insert(QStringLiteral("tag"), text);
    return tag;
}

}

// Qt Test runs each test once per row of the _data function that shares its name. Bodies that must
// parse go into values_data(), and bodies that must be refused go into notWellFormed_data().
class TestPropfindProperties : public QObject
{
    Q_OBJECT

private slots:
    void values_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QVariantMap>("expected");
        // Decodes the literals as UTF-8, so that an accented letter in an expected value is
        // compared as one character and not as its separate bytes.
        const auto s = [](const char *text) { return QString::fromUtf8(text); };

        // The quotes belong to the etag value and are kept, and the size stays the string "12"
        // instead of becoming a number.
        QTest::newRow("plain properties") << propfindMultistatus(propstat("<d:getetag>\"5f2\"</d:getetag><fr:size>12</fr:size>"))
                                          << QVariantMap{{s("getetag"), s("\"5f2\"")}, {s("size"), s("12")}};
        // A prefix is only a local alias: the same URI under other prefixes,
        // a default namespace and no namespace at all read alike.
        QTest::newRow("prefixes and default namespace")
            << QByteArray("<q:multistatus xmlns:q=\"DAV:\"><q:response><q:propstat><q:prop><getetag xmlns=\"DAV:\">e</getetag>"
                          "<z:size xmlns:z=\"http://ferrow.org/ns\">3</z:size><plain xmlns=\"\">p</plain></q:prop></q:propstat></q:response></q:multistatus>")
            << QVariantMap{{s("getetag"), s("e")}, {s("size"), s("3")}, {s("plain"), s("p")}};
        // Neither multistatus, response nor propstat is needed around the properties: the local
        // name prop is enough, under any root.
        QTest::newRow("prop in another namespace counts too")
            << QByteArray("<m xmlns:x=\"urn:x\"><x:prop><x:a>1</x:a></x:prop></m>") << QVariantMap{{s("a"), s("1")}};
        // Three ways to write an element without content. Each must leave its key in the map with
        // an empty string, not drop the key.
        QTest::newRow("empty elements") << propfindMultistatus(propstat("<d:getetag/><fr:size></fr:size><d:quota-used-bytes />"))
                                        << QVariantMap{{s("getetag"), s("")}, {s("size"), s("")}, {s("quota-used-bytes"), s("")}};
        // An indented answer: a collection's <resourcetype> holds only layout.
        QTest::newRow("indented answer")
            << QByteArray("<d:multistatus xmlns:d=\"DAV:\">\n <d:response>\n  <d:propstat>\n   <d:prop>\n    <d:resourcetype>\n"
                          "     <d:collection/>\n    </d:resourcetype>\n    <d:getetag>\n  e  \n</d:getetag>\n   </d:prop>\n"
                          "  </d:propstat>\n </d:response>\n</d:multistatus>\n")
            << QVariantMap{{s("resourcetype"), s("")}, {s("getetag"), s("\n  e  \n")}};
        // Literal blanks, character references to blanks and a no-break space all count as layout
        // and give an empty value. A blank in CDATA is deliberate content and stays. The comment
        // in the last element splits its blanks but does not turn them into text.
        QTest::newRow("spaces only, however written")
            << propfindMultistatus(propstat("<d:a>   </d:a><d:b>&#32;&#9;</d:b><d:c>\u00a0</d:c><d:d><![CDATA[ ]]></d:d><d:e> <!-- c --> </d:e>"))
            << QVariantMap{{s("a"), s("")}, {s("b"), s("")}, {s("c"), s("")}, {s("d"), s(" ")}, {s("e"), s("")}};
        // The value joins the text of all descendants in document order: " a ", "b" and " c "
        // become " a b c ". Once an element has some real text, its outer blanks are kept too.
        // Comments and processing instructions add nothing, so x, y and z end up side by side.
        QTest::newRow("text of children, entities and CDATA; no comments")
            << propfindMultistatus(propstat("<d:x> a <d:y>b</d:y> c </d:x><d:z>&amp;&lt;&#65;<![CDATA[<raw>]]>x<!-- no -->y<?pi no?>z</d:z>"))
            << QVariantMap{{s("x"), s(" a b c ")}, {s("z"), s("&<A<raw>xyz")}};
        // Only child elements of a prop become keys; the loose words around them are neither
        // stored nor joined to a neighbouring value.
        QTest::newRow("text beside properties is not one")
            << propfindMultistatus(propstat("stray<d:a>1</d:a>more")) << QVariantMap{{s("a"), s("1")}};
        // A missing property comes back empty in its own 404 propstat.
        QTest::newRow("found and missing propstats")
            << propfindMultistatus(propstat("<d:getetag>e</d:getetag>") + propstat("<fr:size/>", "HTTP/1.1 404 Not Found"))
            << QVariantMap{{s("getetag"), s("e")}, {s("size"), s("")}};
        // Props are merged key by key. The second one replaces a with "2" but leaves b from the
        // first in place.
        QTest::newRow("a later prop wins") << QByteArray("<m><prop><a>1</a><b>b</b></prop><prop><a>2</a></prop></m>")
                                           << QVariantMap{{s("a"), s("2")}, {s("b"), s("b")}};
        // All of an outer <prop>'s children come before a nested one's.
        QTest::newRow("nested prop")
            << QByteArray("<m><prop><a>1</a><prop><a>inner</a><c>c</c></prop><a>outer-later</a></prop></m>")
            << QVariantMap{{s("a"), s("inner")}, {s("prop"), s("innerc")}, {s("c"), s("c")}};
        // The value is a list of strings in document order, not one joined text, and the blanks
        // around "two" survive.
        QTest::newRow("tags") << propfindMultistatus(propstat("<bv:tags><bv:tag>one</bv:tag><bv:tag> two </bv:tag></bv:tags>"))
                              << QVariantMap{{s("tags"), QStringList{s("one"), s(" two ")}}};
        // A tags element without any tag gives an empty list. Callers therefore see the same type
        // as for a filled one, and the newline inside is not taken as text.
        QTest::newRow("no tags") << propfindMultistatus(propstat("<bv:tags>\n</bv:tags>")) << QVariantMap{{s("tags"), QStringList()}};
        // Tags are gathered from the whole answer, not only below <tags>.
        QTest::newRow("tags anywhere")
            << QByteArray("<m><prop><tags><tag>in</tag></tags></prop><other><tag>out</tag></other></m>")
            << QVariantMap{{s("tags"), QStringList{s("in"), s("out")}}};
        // Each element becomes a map of its own. Attributes are stored by local name whether they
        // carry a prefix or not, and their values stay strings: "true" is not turned into a bool.
        QTest::newRow("system tags")
            << propfindMultistatus(propstat("<fr:system-tags><fr:system-tag fr:can-assign=\"true\" fr:id=\"3\">Sys</fr:system-tag>"
                                    "<fr:system-tag checked=\"false\">Two</fr:system-tag></fr:system-tags>"))
            << QVariantMap{{s("system-tags"),
                   QVariantList{systemTag(s("Sys"), {{s("can-assign"), s("true")}, {s("id"), s("3")}}),
                       systemTag(s("Two"), {{s("checked"), s("false")}})}}};
        // The server writes the attributes in its namespace: one of the same name elsewhere
        // (its older namespace, none, a stranger's) never stands in for it, before or after.
        QTest::newRow("system tag attribute of one name in several namespaces")
            << propfindMultistatus(propstat("<bv:system-tags xmlns:x=\"urn:x\">"
                                    "<bv:system-tag can-assign=\"no\" bv:can-assign=\"true\" x:can-assign=\"x\">A</bv:system-tag>"
                                    "<bv:system-tag bv:id=\"7\" fr:id=\"8\" fr:checked=\"1\" checked=\"0\">B</bv:system-tag>"
                                    "<bv:system-tag x:id=\"x\" id=\"9\">C</bv:system-tag></bv:system-tags>"))
            << QVariantMap{{s("system-tags"),
                   QVariantList{systemTag(s("A"), {{s("can-assign"), s("true")}}),
                       systemTag(s("B"), {{s("id"), s("7")}, {s("checked"), s("1")}}), systemTag(s("C"), {{s("id"), s("9")}})}}};
        // The attribute takes the key first and the element text does not overwrite it, so "text"
        // appears nowhere in the result.
        QTest::newRow("system tag attribute named tag wins over its text")
            << propfindMultistatus(propstat("<fr:system-tags><fr:system-tag tag=\"attr\">text</fr:system-tag></fr:system-tags>"))
            << QVariantMap{{s("system-tags"), QVariantList{QVariantMap{{s("tag"), s("attr")}}}}};
        // A well formed answer without a prop is a success with an empty map. This has to stay
        // distinct from the failures in notWellFormed().
        QTest::newRow("no properties at all") << QByteArray("<d:multistatus xmlns:d=\"DAV:\"/>") << QVariantMap();
        // XML allows comments and white space after the root, so the reader must go on to the end
        // without failing here, although it refuses real text in that place.
        QTest::newRow("trailing comment and newline") << QByteArray("<m><prop><a>1</a></prop></m><!-- end -->\n") << QVariantMap{{s("a"), s("1")}};
        // The mark is skipped instead of being read as text before the root, and the bytes c3 a9
        // decode to one character.
        QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf<m><prop><a>b\xc3\xa9</a></prop></m>") << QVariantMap{{s("a"), s("b\u00e9")}};
        // The single byte e9 is not valid UTF-8 on its own. It reads correctly only if the
        // encoding in the declaration is followed.
        QTest::newRow("declared latin-1") << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><m><prop><a>\xe9</a></prop></m>")
                                          << QVariantMap{{s("a"), s("\u00e9")}};
        // An entity declared in the document's own DTD is expanded to its text. Without the
        // declaration the same reference is an error, see "undeclared entity".
        QTest::newRow("internal entity") << QByteArray("<!DOCTYPE m [<!ENTITY e \"ent\">]><m><prop><a>&e;</a></prop></m>")
                                         << QVariantMap{{s("a"), s("ent")}};
    }

    // Runs each body through the parser and compares the whole map, so a surplus key fails a row
    // just as a missing one does.
    void values()
    {
        QFETCH(QByteArray, body);
        QFETCH(QVariantMap, expected);
        QString error;
        const auto values = parsePropfindProperties(body, &error);
        // Leaves the test on failure and prints the parser's message, so the dereference below is
        // reached only with a result present.
        QVERIFY2(values, qPrintable(error));
        QCOMPARE(*values, expected);
    }

    // Every row must be refused as a whole; no partial map is accepted.
    void notWellFormed_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("spaces only") << QByteArray(" \n");
        QTest::newRow("declaration only") << QByteArray("<?xml version=\"1.0\"?>");
        QTest::newRow("cut short") << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:resp");
        // The property is complete before the data ends, yet the answer is refused: a truncated
        // body must not pass for a full list of properties.
        QTest::newRow("root never closed") << QByteArray("<m><prop><a>1</a></prop>");
        QTest::newRow("mismatched end") << QByteArray("<a></b>");
        QTest::newRow("two roots") << QByteArray("<a/><b/>");
        QTest::newRow("text after the root") << QByteArray("<m/>trailing");
        // The local name would match, but a prefix that is bound to no namespace is an error
        // before names are looked at.
        QTest::newRow("undeclared prefix") << QByteArray("<m><x:prop/></m>");
        QTest::newRow("undeclared entity") << QByteArray("<m><prop><a>&unknown;</a></prop></m>");
        QTest::newRow("duplicate attribute") << QByteArray("<m><prop><a b=\"1\" b=\"2\"/></prop></m>");
        // Without a declared encoding the body is read as UTF-8, in which the bytes ff and fe
        // cannot occur.
        QTest::newRow("bad UTF-8") << QByteArray("<m><prop><a>\xff\xfe</a></prop></m>");
        QTest::newRow("control character") << QByteArray("<m><prop><a>\x01</a></prop></m>");
        QTest::newRow("unknown XML version") << QByteArray("<?xml version=\"2.0\"?><m/>");
    }

    // A refusal must come with a message, since that text is what a caller has to report.
    void notWellFormed()
    {
        QFETCH(QByteArray, body);
        QString error;
        QVERIFY(!parsePropfindProperties(body, &error));
        QVERIFY(!error.isEmpty());
    }
};

HALVIK_TEST_GUILESS_MAIN(TestPropfindProperties)
#include "test_propfind_properties.moc"
