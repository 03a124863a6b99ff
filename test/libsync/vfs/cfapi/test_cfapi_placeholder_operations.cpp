// The Cloud Files layer of the plug-in on real placeholders: the owners of
// system handles, the pin-state mapping, creating (alone and in batches),
// converting, updating and dehydrating placeholders, and the texts of their
// failures.
#include "cfapitestutils.h"
#include "libsync/vfs/cfapi/cfapiwrapper_p.h"

#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <sys/stat.h>

using namespace FRW;
using namespace CfApiTest;

namespace {

// Which release function saw which pointer, in order.
QList<QPair<char, void *>> released;
// Two release functions with different letters let a test see more than that a pointer was
// released: the letter shows whether the release function moved along with its pointer. Neither
// function touches what the pointer points to, so any address will do.
void releaseF(void *p)
{
    released.append({'f', p});
}
void releaseG(void *p)
{
    released.append({'g', p});
}

// Both conditions must hold: the wrapper's own sparse test and a file mode without permission
// bits. The mode alone would not do, because it also reads as 0 for a path that lstat cannot find.
bool isDehydrated(const QString &path)
{
    // Zero-initialised because the result of lstat is not checked; after a failure st_mode is a
    // defined 0 and the answer depends on isSparseFile alone.
    struct stat st {};
    lstat(QFile::encodeName(path).constData(), &st);
    // The mask keeps the permission, set-id and sticky bits and drops the file type. A regular
    // file with mode 0100644 gives 0644 and is not dehydrated, one with 0100000 gives 0.
    return CfApiWrapper::isSparseFile(path) && (st.st_mode & 07777) == 0;
}

}

class TestCfApiPlaceholderOperations : public QObject
{
    Q_OBJECT

private slots:
    // Follows two pointers through move assignment and move construction, for both owner types.
    // The order of the entries in the log shows when each release happened, not only that it did.
    void handlesAreReleasedOnce()
    {
        // The addresses of two locals serve as distinct non-null pointers. Nothing dereferences
        // them.
        int a = 0, b = 0;
        // The log is shared by the whole file, so each part that compares it has to start from an
        // empty one.
        released.clear();
        {
            // An owner without a pointer must test false. Its destruction runs before the next
            // block and must add nothing to the log, since the next comparison expects a single
            // entry.
            CfApiWrapper::FileHandle none;
            QVERIFY(!none);
        }
        {
            CfApiWrapper::FileHandle target(&a, releaseF);
            CfApiWrapper::FileHandle source(&b, releaseG);
            // The target already owns &a. It has to release that with its own function, f, and
            // then take over both &b and g from the source.
            target = std::move(source);
            QCOMPARE(released, (QList<QPair<char, void *>>{{'f', &a}}));
            // If the source still held &b here, the pointer would be released a second time at the
            // end of the block.
            QVERIFY(!source);
            QCOMPARE(target.get(), static_cast<void *>(&b));
            CfApiWrapper::FileHandle moved(std::move(target));
            QVERIFY(!target);
        }
        // Three owners were destroyed at the end of the block, but only the last one still held a
        // pointer, so exactly one entry, g with &b, was added.
        QCOMPARE(released, (QList<QPair<char, void *>>{{'f', &a}, {'g', &b}}));

        released.clear();
        {
            // The same rules for the other owner type, with the pointers crossed: the assignment
            // to the third key releases &b through g at once, while &a, passed on twice, is
            // released through f only when the block ends. Hence g comes before f.
            CfApiWrapper::ConnectionKey key(&a, releaseF);
            CfApiWrapper::ConnectionKey other(std::move(key));
            QCOMPARE(key.get(), nullptr);
            CfApiWrapper::ConnectionKey third(&b, releaseG);
            third = std::move(other);
        }
        QCOMPARE(released, (QList<QPair<char, void *>>{{'g', &b}, {'f', &a}}));
    }

    // A default-constructed information object has to answer without any data behind it: it tests
    // false, its size is 0 and its pin state is an empty result instead of one of the states.
    void placeholderInfoOfNothing()
    {
        const CfApiWrapper::PlaceHolderInfo info;
        QVERIFY(!info);
        QCOMPARE(info.size(), 0);
        QVERIFY(!info.pinState());
    }

    // Each row is checked in both directions, so the five states have to map one to one. Two
    // states sharing a cloud value would fail on the way back.
    void pinStateMapping_data()
    {
        QTest::addColumn<PinState>("state");
        QTest::addColumn<int>("cloud");
        QTest::newRow("inherited") << PinState::Inherited << int(CF_PIN_STATE_INHERIT);
        QTest::newRow("always local") << PinState::AlwaysLocal << int(CF_PIN_STATE_PINNED);
        QTest::newRow("online only") << PinState::OnlineOnly << int(CF_PIN_STATE_UNPINNED);
        QTest::newRow("unspecified is not inherit") << PinState::Unspecified << int(CF_PIN_STATE_UNSPECIFIED);
        QTest::newRow("excluded") << PinState::Excluded << int(CF_PIN_STATE_EXCLUDED);
    }
    void pinStateMapping()
    {
        QFETCH(PinState, state);
        QFETCH(int, cloud);
        QCOMPARE(int(CfApiWrapper::cloudPinStateFromPinState(state)), cloud);
        QCOMPARE(CfApiWrapper::pinStateFromCloudPinState(CF_PIN_STATE(cloud)), state);
    }

    // Values without a row fall back differently in the two directions: 9 becomes the excluded
    // cloud state, while cloud value 7 becomes Inherited. An unknown state therefore does not
    // survive a round trip: 9 goes to CF_PIN_STATE_EXCLUDED and comes back as Excluded.
    void pinStatesOutsideTheTables()
    {
        QCOMPARE(CfApiWrapper::cloudPinStateFromPinState(static_cast<PinState>(9)), CF_PIN_STATE_EXCLUDED);
        QCOMPARE(CfApiWrapper::pinStateFromCloudPinState(CF_PIN_STATE(7)), PinState::Inherited);
    }

    void recurseModeFlags_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<uint>("flags");
        QTest::newRow("item only") << int(CfApiWrapper::ItemOnly) << uint(CF_SET_PIN_FLAG_NONE);
        QTest::newRow("item and subtree") << int(CfApiWrapper::ItemAndSubtree) << uint(CF_SET_PIN_FLAG_RECURSE);
        QTest::newRow("subtree only") << int(CfApiWrapper::SubtreeOnly) << uint(CF_SET_PIN_FLAG_RECURSE_ONLY);
        // 7 matches none of the modes in the rows above and reaches the mapping through a cast, so
        // this row pins down the fallback.
        QTest::newRow("anything else is subtree only") << 7 << uint(CF_SET_PIN_FLAG_RECURSE_ONLY);
    }
    void recurseModeFlags()
    {
        QFETCH(int, mode);
        QFETCH(uint, flags);
        QCOMPARE(uint(CfApiWrapper::cloudPinFlagsFromRecurseMode(CfApiWrapper::SetPinRecurseMode(mode))), flags);
    }

    // Shows how far each recurse mode reaches, using a folder with one placeholder in it, and that
    // a plain file is refused.
    void pinStatesOfATree()
    {
        SyncRoot r;
        QVERIFY(QDir().mkdir(r.path(QStringLiteral("d"))));
        // A folder made by mkdir is an ordinary one. It has to be converted before it can carry a
        // pin state, as the plain file at the end of this test shows.
        QVERIFY(CfApiWrapper::convertToPlaceholder(r.path(QStringLiteral("d")),
                                                   item(QStringLiteral("d"), ItemTypeDirectory, 1600000000, 0, "d-id"), QString()));
        // Created before any pin state is set on the folder, so the states seen on it later come
        // from the recursion and not from its creation.
        QVERIFY(CfApiWrapper::createPlaceholderInfo(r.path(QStringLiteral("d/f")), 1600000000, 3, "f-id"));

        QVERIFY(CfApiWrapper::setPinState(r.path(QStringLiteral("d")), PinState::AlwaysLocal, CfApiWrapper::SubtreeOnly));
        QCOMPARE(cloudPinOf(r.path(QStringLiteral("d/f"))), CF_PIN_STATE_PINNED);
        // The folder itself staying at inherit is what separates SubtreeOnly from ItemAndSubtree;
        // the child looks the same in both cases.
        QCOMPARE(cloudPinOf(r.path(QStringLiteral("d"))), CF_PIN_STATE_INHERIT);
        QVERIFY(CfApiWrapper::setPinState(r.path(QStringLiteral("d")), PinState::OnlineOnly, CfApiWrapper::ItemAndSubtree));
        QCOMPARE(cloudPinOf(r.path(QStringLiteral("d/f"))), CF_PIN_STATE_UNPINNED);
        QCOMPARE(cloudPinOf(r.path(QStringLiteral("d"))), CF_PIN_STATE_UNPINNED);

        // No placeholder, no pin state.
        r.write(QStringLiteral("plain.txt"), "plain");
        // Collecting starts only now, so the message found below belongs to the refused call and
        // not to the successful ones above.
        TestUtils::MessageCollector log;
        QCOMPARE(CfApiWrapper::setPinState(r.path(QStringLiteral("plain.txt")), PinState::AlwaysLocal, CfApiWrapper::ItemOnly).error(),
                 QStringLiteral("Couldn't set pin state"));
        QVERIFY(log.contains(QStringLiteral("Couldn't set pin state")));
    }

    // Only an online-only folder hands its state on explicitly. In an always-local folder a new
    // entry is left at inherit, not set to pinned, just as in an unspecified one.
    void newPlaceholdersTakeTheFolderPinState_data()
    {
        QTest::addColumn<int>("folderPin");
        QTest::addColumn<int>("expected");
        QTest::newRow("online-only folder") << int(PinState::OnlineOnly) << int(CF_PIN_STATE_UNPINNED);
        QTest::newRow("always-local folder") << int(PinState::AlwaysLocal) << int(CF_PIN_STATE_INHERIT);
        QTest::newRow("unspecified folder") << int(PinState::Unspecified) << int(CF_PIN_STATE_INHERIT);
    }
    void newPlaceholdersTakeTheFolderPinState()
    {
        QFETCH(int, folderPin);
        QFETCH(int, expected);
        SyncRoot r;
        QVERIFY(QDir().mkdir(r.path(QStringLiteral("d"))));
        QVERIFY(CfApiWrapper::convertToPlaceholder(r.path(QStringLiteral("d")),
                                                   item(QStringLiteral("d"), ItemTypeDirectory, 1600000000, 0, "d-id"), QString()));
        // Set while the folder is still empty and for the folder alone, so the state of the files
        // below can only come from their creation.
        QVERIFY(CfApiWrapper::setPinState(r.path(QStringLiteral("d")), PinState(folderPin), CfApiWrapper::ItemOnly));

        // Alone.
        QVERIFY(CfApiWrapper::createPlaceholderInfo(r.path(QStringLiteral("d/one.txt")), 1600000000, 5, "one"));
        QCOMPARE(int(cloudPinOf(r.path(QStringLiteral("d/one.txt")))), expected);

        // In a batch whose middle entry has no valid time: that one is left out, with a warning.
        QList<CfApiWrapper::PlaceholdersInfo> batch;
        // The identity handed over for each entry is its name in UTF-8, which the length check
        // further down relies on.
        const auto entry = [&r](const QString &name, qint64 modtime) {
            const QFileInfo info(r.path(QStringLiteral("d/") + name));
            return CfApiWrapper::PlaceholdersInfo {info, name, name.toStdU16String(), name.toUtf8(), modtime, 7};
        };
        // The times mark the boundary: 0 is invalid, 1 is the smallest valid one. The invalid
        // entry stands in the middle so that stopping at it would show as a missing b3.txt.
        batch << entry(QStringLiteral("b1.txt"), 1600000000) << entry(QStringLiteral("b2.txt"), 0) << entry(QStringLiteral("b3.txt"), 1);
        TestUtils::MessageCollector log;
        // The batch as a whole succeeds even though an entry was left out; the only trace of the
        // skipped file is the warning counted next.
        QVERIFY(CfApiWrapper::createPlaceholdersInfo(r.path(QStringLiteral("d")), batch));
        QCOMPARE(log.messages().filter(QStringLiteral("Skip invalid modtime file: ")).size(), 1);
        QVERIFY(isDehydrated(r.path(QStringLiteral("d/b1.txt"))));
        QVERIFY(!QFileInfo::exists(r.path(QStringLiteral("d/b2.txt"))));
        QVERIFY(isDehydrated(r.path(QStringLiteral("d/b3.txt"))));
        QCOMPARE(int(cloudPinOf(r.path(QStringLiteral("d/b3.txt")))), expected);
        // "b1.txt" is 6 bytes in UTF-8, so the identity is stored as handed over, without a
        // terminator. Converted files differ: their identity is UTF-16 text with one.
        QCOMPARE(CfApiWrapper::findPlaceholderInfo(r.path(QStringLiteral("d/b1.txt")))->FileIdentityLength, ULONG(6));

        // Nothing to create is no failure.
        QVERIFY(CfApiWrapper::createPlaceholdersInfo(r.path(QStringLiteral("d")), {}));
    }

    // Zero and a negative time are both refused, with the path and the time in the text. That
    // nothing was done before the refusal is seen from the disk: no file appears, and existing
    // content stays.
    void invalidTimesAreRefusedBeforeAnyCall()
    {
        SyncRoot r;
        const QString path = r.path(QStringLiteral("zero.txt"));
        QCOMPARE(CfApiWrapper::createPlaceholderInfo(path, 0, 1, "id").error(),
                 QStringLiteral("Could not update metadata due to invalid modification time for %1: 0").arg(path));
        QVERIFY(!QFileInfo::exists(path));
        // The file needs real content, so that a dehydration started before the time check would
        // show up as lost data.
        r.write(QStringLiteral("full.txt"), "full");
        QCOMPARE(CfApiWrapper::dehydratePlaceholder(r.path(QStringLiteral("full.txt")), -5, 4, "id").error(),
                 QStringLiteral("Could not update metadata due to invalid modification time for %1: -5").arg(r.path(QStringLiteral("full.txt"))));
        QCOMPARE(r.read(QStringLiteral("full.txt")), QByteArray("full"));

        // Only marking in sync needs no time.
        QVERIFY(CfApiWrapper::convertToPlaceholder(r.path(QStringLiteral("full.txt")),
                                                   item(QStringLiteral("full.txt"), ItemTypeFile, 1600000000, 4, "id"), QString()));
        // One and the same item goes to both functions: marking in sync accepts its time of 0, the
        // full update refuses it because it would have to write that time.
        const auto noTime = item(QStringLiteral("full.txt"), ItemTypeFile, 0, 4, "id");
        QVERIFY(CfApiWrapper::updatePlaceholderMarkInSync(r.path(QStringLiteral("full.txt")), noTime));
        QVERIFY(!CfApiWrapper::updatePlaceholderInfo(r.path(QStringLiteral("full.txt")), noTime));
    }

    // A # counts only as the first character of a path component, be it a folder or the file. In
    // "no#tes.txt" it follows an "o", so the text stays as it was.
    void hashPathTexts_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("explained");
        QTest::newRow("folder with a leading #") << QStringLiteral("/sync/Docs/#notes/a.txt") << true;
        QTest::newRow("file with a leading #") << QStringLiteral("/sync/Docs/#a.txt") << true;
        QTest::newRow("# inside a name") << QStringLiteral("/sync/Docs/no#tes.txt") << false;
        // Backslashes separate components too, so the # after "Docs\" is found here just as after
        // a slash.
        QTest::newRow("long path form") << QStringLiteral("\\\\?\\\\sync\\Docs\\#notes\\a.txt") << true;
        QTest::newRow("no #") << QStringLiteral("/sync/Docs/a.txt") << false;
    }
    void hashPathTexts()
    {
        QFETCH(QString, path);
        QFETCH(bool, explained);
        const QString base = QStringLiteral("Couldn't convert to placeholder");
        // The explanation is appended to the given text after a colon; without a matching # the
        // text comes back unchanged.
        const QString expected = explained ? base + QStringLiteral(": Paths beginning with '#' character are not supported in VFS mode.") : base;
        QCOMPARE(CfApiWrapper::createErrorMessageForPlaceholderUpdateAndCreate(path, base), expected);
    }

    // Both conversions fail for the same reason, and only the texts differ. The explanation is
    // thus chosen by looking at the path, not at the cause of the failure.
    void failedConversionExplainsTheHash()
    {
        // Outside a sync root the system refuses the conversion.
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("Docs/#notes"))));
        for (const auto &name : {"Docs/#notes/a.txt", "Docs/no#tes.txt"}) {
            QFile f(dir.filePath(QString::fromUtf8(name)));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // The item is called a.txt and has no # in its name, so the explanation must come from the
        // folder in the local path.
        const auto hashed = CfApiWrapper::convertToPlaceholder(dir.filePath(QStringLiteral("Docs/#notes/a.txt")),
                                                               item(QStringLiteral("a.txt"), ItemTypeFile, 1600000000, 0, "1"), QString());
        QCOMPARE(hashed.error(), QStringLiteral("Couldn't convert to placeholder: Paths beginning with '#' character are not supported in VFS mode."));
        const auto inside = CfApiWrapper::convertToPlaceholder(dir.filePath(QStringLiteral("Docs/no#tes.txt")),
                                                               item(QStringLiteral("no#tes.txt"), ItemTypeFile, 1600000000, 0, "1"), QString());
        QCOMPARE(inside.error(), QStringLiteral("Couldn't convert to placeholder"));
    }

    void failedUpdateIsReported()
    {
        // The information comes from the replaced placeholder, the update
        // goes to a file that is none: the system refuses it.
        SyncRoot r;
        QVERIFY(CfApiWrapper::createPlaceholderInfo(r.path(QStringLiteral("old.txt")), 1600000000, 3, "old"));
        r.write(QStringLiteral("new.txt"), "new");
        const auto result = CfApiWrapper::updatePlaceholderInfo(r.path(QStringLiteral("new.txt")),
                                                                item(QStringLiteral("new.txt"), ItemTypeFile, 1600000000, 3, "new"),
                                                                r.path(QStringLiteral("old.txt")));
        // The outcome has to be an error even though the information about the old placeholder was
        // found; finding it says nothing about the file being updated.
        QVERIFY(!result);
        QCOMPARE(result.error(), QStringLiteral("Couldn't update placeholder info"));

        // A placeholder that no longer exists.
        QCOMPARE(CfApiWrapper::updatePlaceholderInfo(r.path(QStringLiteral("gone.txt")),
                                                     item(QStringLiteral("gone.txt"), ItemTypeFile, 1600000000, 3, "g"))
                     .error(),
                 QStringLiteral("Can't update non existing placeholder info"));
    }

    // Size and time both change from their values at creation, which proves that they were
    // written. The file must stay without content, keep the pin state set beforehand and end up in
    // sync.
    void updateSetsMetadataAndKeepsThePinState()
    {
        SyncRoot r;
        QVERIFY(CfApiWrapper::createPlaceholderInfo(r.path(QStringLiteral("f.txt")), 1600000000, 3, "f"));
        // Online only differs from the state a new placeholder gets by default, so a pin state
        // lost in the update would be noticed.
        QVERIFY(CfApiWrapper::setPinState(r.path(QStringLiteral("f.txt")), PinState::OnlineOnly, CfApiWrapper::ItemOnly));
        const auto result = CfApiWrapper::updatePlaceholderInfo(r.path(QStringLiteral("f.txt")),
                                                                item(QStringLiteral("f.txt"), ItemTypeVirtualFile, 1700000000, 12345, "f2"));
        QCOMPARE(*result, Vfs::ConvertToPlaceholderResult::Ok);
        const QFileInfo info(r.path(QStringLiteral("f.txt")));
        // The size is the one the item claims; none of the 12345 bytes are present, as the
        // dehydration check below confirms.
        QCOMPARE(info.size(), 12345);
        QCOMPARE(info.lastModified().toSecsSinceEpoch(), 1700000000);
        QVERIFY(isDehydrated(r.path(QStringLiteral("f.txt"))));
        QCOMPARE(cloudPinOf(r.path(QStringLiteral("f.txt"))), CF_PIN_STATE_UNPINNED);
        QVERIFY(CfApiWrapper::isPlaceHolderInSync(r.path(QStringLiteral("f.txt"))));
    }

    // Models a finished download: the new content lies in a temporary file and takes over the pin
    // state of the file it is about to replace. A second conversion without a replaced file serves
    // as the counterpart.
    void conversionTakesThePinStateOfTheReplacedFile()
    {
        SyncRoot r;
        QVERIFY(CfApiWrapper::createPlaceholderInfo(r.path(QStringLiteral("doc.txt")), 1600000000, 3, "doc"));
        // Pinned is used because it cannot be mistaken for the inherit state that a conversion
        // without a replaced file ends in.
        QVERIFY(CfApiWrapper::setPinState(r.path(QStringLiteral("doc.txt")), PinState::AlwaysLocal, CfApiWrapper::ItemOnly));
        r.write(QStringLiteral(".doc.txt.~download"), "new content");
        r.write(QStringLiteral("other.txt"), "other");

        // Size 11 fits "new content" but not the 5 bytes of "other". The second conversion
        // succeeds all the same and leaves that content alone.
        const auto fileItem = item(QStringLiteral("doc.txt"), ItemTypeFile, 1600000000, 11, "doc-id");
        QVERIFY(CfApiWrapper::convertToPlaceholder(r.path(QStringLiteral(".doc.txt.~download")), fileItem, r.path(QStringLiteral("doc.txt"))));
        QCOMPARE(cloudPinOf(r.path(QStringLiteral(".doc.txt.~download"))), CF_PIN_STATE_PINNED);
        QVERIFY(CfApiWrapper::convertToPlaceholder(r.path(QStringLiteral("other.txt")), fileItem, QString()));
        QCOMPARE(cloudPinOf(r.path(QStringLiteral("other.txt"))), CF_PIN_STATE_INHERIT);

        // A converted file's identity is its id as UTF-16 text with terminator.
        const auto info = CfApiWrapper::findPlaceholderInfo(r.path(QStringLiteral("other.txt")));
        // "doc-id" has 6 characters; with the terminator that makes 7 units of 2 bytes, 14 in all.
        QCOMPARE(info->FileIdentityLength, ULONG((6 + 1) * 2));
        // No length is passed, so reading stops at the terminator. Without it in the identity the
        // read would run past the end.
        QCOMPARE(QString::fromUtf16(reinterpret_cast<const char16_t *>(info->FileIdentity)), QStringLiteral("doc-id"));
        QVERIFY(CfApiWrapper::isPlaceHolderInSync(r.path(QStringLiteral("other.txt"))));
        QCOMPARE(r.read(QStringLiteral("other.txt")), QByteArray("other"));
    }

    // Covers three starting points: a file that was never a placeholder, a hydrated placeholder
    // that is pinned, and one whose content does not have the stated size.
    void dehydration()
    {
        SyncRoot r;
        // An ordinary full file becomes a dehydrated placeholder in sync.
        r.write(QStringLiteral("full.txt"), QByteArray(9000, 'f'));
        QCOMPARE(*CfApiWrapper::dehydratePlaceholder(r.path(QStringLiteral("full.txt")), 1600000000, 9000, "full"),
                 Vfs::ConvertToPlaceholderResult::Ok);
        QVERIFY(isDehydrated(r.path(QStringLiteral("full.txt"))));
        // The content is gone, but the visible size has to stay at 9000.
        QCOMPARE(QFileInfo(r.path(QStringLiteral("full.txt"))).size(), 9000);
        QVERIFY(CfApiWrapper::isPlaceHolderInSync(r.path(QStringLiteral("full.txt"))));

        // A hydrated placeholder becomes online only as well.
        r.write(QStringLiteral("kept.txt"), "kept here");
        QVERIFY(CfApiWrapper::convertToPlaceholder(r.path(QStringLiteral("kept.txt")),
                                                   item(QStringLiteral("kept.txt"), ItemTypeFile, 1600000000, 9, "kept"), QString()));
        // Pinned on purpose: dehydrating must replace this state with unpinned, since a file that
        // is to be kept locally cannot be online only as well.
        QVERIFY(CfApiWrapper::setPinState(r.path(QStringLiteral("kept.txt")), PinState::AlwaysLocal, CfApiWrapper::ItemOnly));
        QVERIFY(CfApiWrapper::dehydratePlaceholder(r.path(QStringLiteral("kept.txt")), 1600000000, 9, "kept"));
        QVERIFY(isDehydrated(r.path(QStringLiteral("kept.txt"))));
        QCOMPARE(cloudPinOf(r.path(QStringLiteral("kept.txt"))), CF_PIN_STATE_UNPINNED);
        QVERIFY(CfApiWrapper::isPlaceHolderInSync(r.path(QStringLiteral("kept.txt"))));

        // A file grown here is not thrown away.
        r.write(QStringLiteral("grown.txt"), "grown here");
        // The conversion accepts a size of 5 for a file of 10 bytes, so the mismatch is still
        // there when the dehydration is tried.
        QVERIFY(CfApiWrapper::convertToPlaceholder(r.path(QStringLiteral("grown.txt")),
                                                   item(QStringLiteral("grown.txt"), ItemTypeFile, 1600000000, 5, "g"), QString()));
        // The stated size is 5 but the file holds 10 bytes, so dehydrating would lose data that is
        // stored nowhere else. The call must fail and leave the content readable.
        QCOMPARE(CfApiWrapper::dehydratePlaceholder(r.path(QStringLiteral("grown.txt")), 1600000000, 5, "g").error(),
                 QStringLiteral("Couldn't update placeholder info"));
        QCOMPARE(r.read(QStringLiteral("grown.txt")), QByteArray("grown here"));
    }

    // Pins down the answers for plain, missing and placeholder files. As a plain file counts as in
    // sync, a positive answer does not prove that a file is a placeholder.
    void inSyncAndSparseTests()
    {
        SyncRoot r;
        r.write(QStringLiteral("plain.txt"), "plain");
        // No placeholder counts as in sync; a missing file is not dehydrated.
        QVERIFY(CfApiWrapper::isPlaceHolderInSync(r.path(QStringLiteral("plain.txt"))));
        QVERIFY(!CfApiWrapper::isSparseFile(r.path(QStringLiteral("missing.txt"))));
        QVERIFY(!CfApiWrapper::isSparseFile(r.path(QStringLiteral("plain.txt"))));

        QVERIFY(CfApiWrapper::createPlaceholderInfo(r.path(QStringLiteral("p.txt")), 1600000000, 3, "p"));
        QVERIFY(CfApiWrapper::isSparseFile(r.path(QStringLiteral("p.txt"))));
        const auto handle = CfApiWrapper::handleForPath(r.path(QStringLiteral("p.txt")));
        QVERIFY(handle);
        // Calls the system directly with nothing but the flag that clears the in-sync mark. This
        // gives the one case here in which the in-sync test has to answer no.
        QCOMPARE(CfUpdatePlaceholder(handle.get(), nullptr, nullptr, 0, nullptr, 0, CF_UPDATE_FLAG_CLEAR_IN_SYNC, nullptr, nullptr), S_OK);
        QVERIFY(!CfApiWrapper::isPlaceHolderInSync(r.path(QStringLiteral("p.txt"))));
    }

    // Both failures give an empty handle, so only the log tells an empty path from a missing file.
    // Looking up the information of a missing file must likewise come back empty.
    void handlesOfWhatCannotBeOpened()
    {
        TestUtils::MessageCollector log;
        QVERIFY(!CfApiWrapper::handleForPath(QString()));
        QVERIFY(log.contains(QStringLiteral("empty path")));
        QVERIFY(!CfApiWrapper::handleForPath(QStringLiteral("/no/such/file")));
        QVERIFY(log.contains(QStringLiteral("does not exist")));
        QVERIFY(!CfApiWrapper::findPlaceholderInfo(QStringLiteral("/no/such/file")));
    }
};

// The class with Q_OBJECT is declared in this source file and not in a header, so its generated
// moc code has to be included here, after the class.
HALVIK_TEST_GUILESS_MAIN(TestCfApiPlaceholderOperations)
#include "test_cfapi_placeholder_operations.moc"
