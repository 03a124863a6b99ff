// Result and Optional: which side they hold, and what a wrong-side access does.
#include "common/pinstate.h"
#include "common/result.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtTest/QTest>

#include <memory>

using namespace FRW;

namespace {
// Counts live instances, to prove each side is built and destroyed exactly once.
struct Counted
{
    static inline int alive = 0;
    int value = 0;
    // The default argument makes this the default constructor as well, and leaves it implicit.
    Counted(int v = 0)
        : value(v)
    {
        ++alive;
    }
    Counted(const Counted &o)
        : value(o.value)
    {
        ++alive;
    }
    // A moved-from object still has its destructor run, so the new one is counted without taking
    // the old one off.
    Counted(Counted &&o) noexcept
        : value(o.value)
    {
        ++alive;
    }
    // Assignment neither creates nor ends an object, so the count stays as it is.
    Counted &operator=(const Counted &) = default;
    ~Counted() { --alive; }
};
}

// Checks the result types from the outside: conversion to bool tells the side, and the accessors
// are then tried on the matching and on the wrong side.
class TestResultAccess : public QObject
{
    Q_OBJECT

private slots:
    void voidResult()
    {
        Result<void, QString> ok;
        QVERIFY(ok);
        Result<void, QString> failed = QString();
        // An empty message is still an error.
        QVERIFY(!failed);
        QCOMPARE(failed.error(), QString());
        Result<void, QString> withText = QStringLiteral("disk full");
        QVERIFY(!withText);
        QCOMPARE(withText.error(), QStringLiteral("disk full"));
    }

    void valueAndErrorSides()
    {
        Result<int, QString> value = 42;
        QVERIFY(value);
        QCOMPARE(*value, 42);
        QCOMPARE(value.get(), 42);
        Result<int, QString> error = QStringLiteral("nope");
        QVERIFY(!error);
        QCOMPARE(error.error(), QStringLiteral("nope"));
        // A text literal is an error, not a value.
        Result<bool, QString> literal = "failed";
        QVERIFY(!literal);
        // The bool conversion reports the side held, not the value, so a stored false still tests
        // as true.
        Result<bool, QString> falseValue = false;
        QVERIFY(falseValue);
        QCOMPARE(*falseValue, false);
    }

    void optionalZeroIsAValue()
    {
        Optional<PinState> inherited = PinState::Inherited;
        QVERIFY(inherited);
        QCOMPARE(*inherited, PinState::Inherited);
        // Empty braces have to give an empty Optional, not one holding a value-initialized
        // PinState.
        Optional<PinState> nothing = {};
        QVERIFY(!nothing);
        Optional<PinState> defaulted;
        QVERIFY(!defaulted);
    }

    void copyMoveAndAssignKeepOneSide()
    {
        // The counter is static and outlives a test, so it starts from a known zero.
        Counted::alive = 0;
        {
            Result<Counted, QString> a = Counted(7);
            Result<Counted, QString> b = QStringLiteral("err");
            // The temporary Counted(7) is already gone, and b holds an error, so only the one
            // inside a counts.
            QCOMPARE(Counted::alive, 1);
            Result<Counted, QString> c = a;
            QCOMPARE(Counted::alive, 2);
            b = a; // error side replaced by a value
            QCOMPARE(Counted::alive, 3);
            QCOMPARE(b->value, 7);
            // Of the values in a, b and c, the one in a goes, which takes the count from 3 to 2.
            a = Result<Counted, QString>(QStringLiteral("gone")); // value destroyed
            QCOMPARE(Counted::alive, 2);
            QVERIFY(!a);
            // The moved-from c still owns a live Counted; the zero after the block shows that it
            // is destroyed too.
            Result<Counted, QString> d = std::move(c);
            QCOMPARE(d->value, 7);
        }
        QCOMPARE(Counted::alive, 0);
    }

    void moveOnlyValues()
    {
        Result<std::unique_ptr<int>, QString> r = std::make_unique<int>(5);
        QVERIFY(r);
        // Dereferencing an rvalue result has to yield an rvalue, since a unique_ptr cannot be
        // copied out.
        auto taken = *std::move(r);
        QCOMPARE(*taken, 5);
    }

    void wrongSideAccessIsLoggedNotFatal()
    {
        TestUtils::MessageCollector log;
        Result<int, QString> error = QStringLiteral("x");
        // The int read from the error side has no meaning; what counts is that the call returns
        // and logs.
        const int v = error.get();
        Q_UNUSED(v);
        QVERIFY(log.contains(QStringLiteral("ASSERT: \"!_isError\" in file")));
        // Without clearing, a message from an earlier access could satisfy a later check.
        log.clear();
        Result<int, QString> value = 1;
        const auto e = value.error();
        QVERIFY(e.isEmpty());
        QVERIFY(log.contains(QStringLiteral("ASSERT: \"_isError\" in file")));
        log.clear();
        Optional<QString> none;
        // The wrong-side access through the arrow still has to yield a usable, empty string.
        QVERIFY(none->isEmpty());
        QVERIFY(log.contains(QStringLiteral("ASSERT: \"!_isError\"")));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestResultAccess)
#include "test_result_access.moc"
