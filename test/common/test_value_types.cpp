// The shared enumerations: numbers, meta-object names, and the virtual-file mode texts.
#include "common/pinstate.h"
#include "common/syncitemenums.h"
#include "common/vfs.h"
#include "lodix/lodix.h"
#include "testutils/testmain.h"

#include <QtCore/QMetaEnum>
#include <QtTest/QTest>

using namespace FRW;

// Fixes values that other code and stored data can depend on: enumerator numbers, the names the
// meta-object system reports, mode texts and the conversions between two encryption enumerations.
// A slot ending in _data fills a table, and Qt Test then runs the slot of the same name without
// that ending once per row. The class has no fields, so the slots can run alone or in a different
// order.
class TestValueTypes : public QObject
{
    Q_OBJECT

private slots:
    // The expected numbers are literals, not taken from other enumerators, so renumbering one of
    // these values fails here even if all code using the names still compiles.
    void instructionAndStatusNumbers()
    {
        QCOMPARE(int(LODIX_INSTRUCTION_EVAL_RENAME), 2048);
        QCOMPARE(int(LODIX_INSTRUCTION_NEW), 8);
        QCOMPARE(int(LODIX_INSTRUCTION_CASE_CLASH_CONFLICT), 4096);
        QCOMPARE(int(LODIX_INSTRUCTION_UPDATE_ENCRYPTION_METADATA), 16384);
        QCOMPARE(int(LODIX_STATUS_ERROR), 1024);
        // Unlike the instructions, status codes are not single bits: 1037 is 1024 + 13 and 1052 is
        // 1024 + 28. They have to be compared for equality, not tested with a mask.
        QCOMPARE(int(LODIX_STATUS_OPENDIR_ERROR), 1037);
        QCOMPARE(int(LODIX_STATUS_INDIVIDUAL_CANNOT_ENCODE), 1052);
        QCOMPARE(int(ItemTypeVirtualDirectory), 7);

        // Every instruction is one distinct bit.
        const auto me = QMetaEnum::fromType<LodixEnums::SyncInstructions>();
        // Collects the bits of the keys visited so far, so that an overlap with an earlier key can
        // be detected.
        int seen = 0;
        for (int i = 0; i < me.keyCount(); ++i) {
            const int v = me.value(i);
            // Zero has no bit, so the one-bit rule does not apply to it. Such a key still counts
            // in the total below.
            if (v == 0)
                continue;
            // v & (v - 1) clears the lowest set bit, so the result is zero just when one bit was
            // set: 2048 & 2047 is 0, but 12 & 11 is 8. The key name becomes the failure message.
            QVERIFY2((v & (v - 1)) == 0, me.key(i));
            QVERIFY2((seen & v) == 0, me.key(i));
            seen |= v;
        }
        // A new instruction has to change this number too, which draws attention to the bit it
        // takes.
        QCOMPARE(me.keyCount(), 16);
    }

    void metaObjectNames_data()
    {
        // Values streamed into a row fill the columns in the order they are added here, and their
        // types must match exactly. That is why the texts are wrapped in QByteArray.
        QTest::addColumn<QMetaEnum>("metaEnum");
        QTest::addColumn<int>("value");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("scope");
        QTest::newRow("item type") << QMetaEnum::fromType<LodixEnums::ItemType>() << 3 << QByteArray("ItemTypeSkip") << QByteArray("LodixEnums");
        QTest::newRow("instruction") << QMetaEnum::fromType<LodixEnums::SyncInstructions>() << 2048
                                     << QByteArray("LODIX_INSTRUCTION_EVAL_RENAME") << QByteArray("LodixEnums");
        QTest::newRow("status") << QMetaEnum::fromType<LodixEnums::lodix_status_codes_e>() << 1052
                                << QByteArray("LODIX_STATUS_INDIVIDUAL_CANNOT_ENCODE") << QByteArray("LodixEnums");
        // The scope is the name of whatever carries the meta-object: the namespace for
        // enumerations declared directly in FRW, the class for Vfs::Mode.
        QTest::newRow("pin state") << QMetaEnum::fromType<PinState>() << 2 << QByteArray("OnlineOnly") << QByteArray("FRW");
        QTest::newRow("availability") << QMetaEnum::fromType<VfsItemAvailability>() << 2 << QByteArray("Mixed") << QByteArray("FRW");
        QTest::newRow("lock owner") << QMetaEnum::fromType<SyncFileItemEnums::LockOwnerType>() << 2 << QByteArray("TokenLock")
                                    << QByteArray("FRW::SyncFileItemEnums");
        QTest::newRow("lock status") << QMetaEnum::fromType<SyncFileItemEnums::LockStatus>() << 1 << QByteArray("LockedItem")
                                     << QByteArray("FRW::SyncFileItemEnums");
        // Number 2 means EncryptedMigratedV1_2Invalid here but EncryptedMigratedV1_2 in the next
        // row. A plain cast between the two enumerations would change the meaning.
        QTest::newRow("journal encryption") << QMetaEnum::fromType<EncryptionStatusEnums::JournalDbEncryptionStatus>() << 2
                                            << QByteArray("EncryptedMigratedV1_2Invalid") << QByteArray("FRW::EncryptionStatusEnums");
        QTest::newRow("item encryption") << QMetaEnum::fromType<EncryptionStatusEnums::ItemEncryptionStatus>() << 2
                                         << QByteArray("EncryptedMigratedV1_2") << QByteArray("FRW::EncryptionStatusEnums");
        QTest::newRow("vfs mode") << QMetaEnum::fromType<Vfs::Mode>() << 2 << QByteArray("WindowsCfApi") << QByteArray("FRW::Vfs");
    }
    void metaObjectNames()
    {
        QFETCH(QMetaEnum, metaEnum);
        QFETCH(int, value);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, scope);
        // valueToKey returns null for an unknown number. Wrapping it in a QByteArray turns that
        // into an empty text, so a missing enumerator shows up as a readable mismatch.
        QCOMPARE(QByteArray(metaEnum.valueToKey(value)), key);
        QCOMPARE(metaEnum.keyToValue(key.constData()), value);
        QCOMPARE(QByteArray(metaEnum.scope()), scope);
    }

    void metaTypesByQualifiedName()
    {
        QCOMPARE(QByteArray(QMetaType::fromType<PinState>().name()), QByteArray("FRW::PinState"));
        QCOMPARE(QByteArray(QMetaType::fromType<Vfs::Mode>().name()), QByteArray("FRW::Vfs::Mode"));
        QCOMPARE(QByteArray(QMetaType::fromType<LodixEnums::ItemType>().name()), QByteArray("LodixEnums::ItemType"));
        // Registered by the library itself: found by name without the caller doing anything.
        QVERIFY(QMetaType::fromName("FRW::PinState").isValid());
        // fromName finds registered names and gives an invalid type for others, so the full
        // qualified spelling matters.
        QVERIFY(QMetaType::fromName("FRW::VfsItemAvailability").isValid());
        // Travels through a variant.
        const QVariant v = QVariant::fromValue(PinState::Excluded);
        QCOMPARE(v.value<PinState>(), PinState::Excluded);
    }

    // readsBack tells whether the text leads back to the same mode. Writing accepts more than
    // reading does, so the two directions are not exact inverses.
    void vfsModeTexts_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("readsBack");
        QTest::newRow("off") << int(Vfs::Off) << "off" << true;
        QTest::newRow("suffix") << int(Vfs::WithSuffix) << "suffix" << true;
        QTest::newRow("cfapi") << int(Vfs::WindowsCfApi) << "wincfapi" << true;
        QTest::newRow("xattr") << int(Vfs::XAttr) << "xattr" << false;
        // 17 is written as "off", which reads back as Vfs::Off and not as 17. The row therefore
        // checks the writing direction alone.
        QTest::newRow("out of range") << 17 << "off" << false;
    }
    void vfsModeTexts()
    {
        QFETCH(int, mode);
        QFETCH(QString, text);
        QFETCH(bool, readsBack);
        QCOMPARE(Vfs::modeToString(static_cast<Vfs::Mode>(mode)), text);
        const auto back = Vfs::modeFromString(text);
        if (readsBack) {
            // QVERIFY leaves the slot on failure, so the dereference below is not reached without
            // a value.
            QVERIFY(back);
            QCOMPARE(int(*back), mode);
        } else if (text == QLatin1String("xattr")) {
            QVERIFY(!back);
        }
    }

    void vfsModeFromStringRejects_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("xattr") << "xattr";
        QTest::newRow("capitalised") << "Off";
        // The plug-in's file name uses cfapi, while the text of the mode is wincfapi. The two
        // spellings are not interchangeable.
        QTest::newRow("plug-in name") << "cfapi";
        QTest::newRow("empty") << "";
        QTest::newRow("padded") << " suffix";
    }
    void vfsModeFromStringRejects()
    {
        QFETCH(QString, text);
        QVERIFY(!Vfs::modeFromString(text));
    }

    // The conversions follow the enumerator's meaning, not its number.
    void encryptionStatusConvertsByEnumerator()
    {
        using namespace EncryptionStatusEnums;
        QCOMPARE(journalStatusFromItemStatus(ItemEncryptionStatus::EncryptedMigratedV1_2), JournalDbEncryptionStatus::EncryptedMigratedV1_2);
        QCOMPARE(journalStatusFromItemStatus(ItemEncryptionStatus::EncryptedMigratedV2_0), JournalDbEncryptionStatus::EncryptedMigratedV2_0);
        QCOMPARE(itemStatusFromJournalStatus(JournalDbEncryptionStatus::EncryptedMigratedV2_0), ItemEncryptionStatus::EncryptedMigratedV2_0);
        // Casting the number 2 would give EncryptedMigratedV1_2. The invalid journal state must
        // not be passed on as that version, so it becomes plain Encrypted.
        QCOMPARE(itemStatusFromJournalStatus(JournalDbEncryptionStatus::EncryptedMigratedV1_2Invalid), ItemEncryptionStatus::Encrypted);
        // A number outside the enumeration falls back to NotEncrypted in both directions instead
        // of being passed through.
        QCOMPARE(itemStatusFromJournalStatus(static_cast<JournalDbEncryptionStatus>(42)), ItemEncryptionStatus::NotEncrypted);
        QCOMPARE(journalStatusFromItemStatus(static_cast<ItemEncryptionStatus>(42)), JournalDbEncryptionStatus::NotEncrypted);
    }

    void itemTypeGroups()
    {
        // Items with a pending change are grouped by their present state: a file waiting for
        // dehydration is still hydrated, one waiting for download still dehydrated.
        QVERIFY(isHydratedItemType(ItemTypeFile) && isHydratedItemType(ItemTypeVirtualFileDehydration));
        QVERIFY(isDehydratedItemType(ItemTypeVirtualFile) && isDehydratedItemType(ItemTypeVirtualFileDownload));
        QVERIFY(!isHydratedItemType(ItemTypeVirtualFile) && !isDehydratedItemType(ItemTypeFile));
        QVERIFY(isDirectoryItemType(ItemTypeDirectory) && isDirectoryItemType(ItemTypeVirtualDirectory));
        QVERIFY(!isDirectoryItemType(ItemTypeSoftLink));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestValueTypes)
#include "test_value_types.moc"
