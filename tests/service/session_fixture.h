#ifndef SESSION_FIXTURE_H
#define SESSION_FIXTURE_H

#include "service_world.h"

#include <QSet>

#include <gtest/gtest.h>

// One bus, emulated module and service for a whole test suite. Every test starts with
// the worker idle, nothing on the sensor, the module plugged in and no faults armed.
class ServiceSession : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { world = new ServiceWorld(); }
    static void TearDownTestSuite()
    {
        enrolled.clear();
        delete world;
        world = nullptr;
    }

    void SetUp() override
    {
        if (!world->unavailable().isEmpty())
            GTEST_SKIP() << world->unavailable().toStdString();
        ASSERT_TRUE(world->problem().isEmpty()) << world->problem().toStdString();
        if (world->workerRunning()) {
            world->call(QStringLiteral("StopEnroll"));
            ASSERT_TRUE(world->waitUntilWorkerIdle());
        }
        ASSERT_TRUE(world->emulator().ok(QStringLiteral("lift")));
        ASSERT_TRUE(world->emulator().ok(QStringLiteral("replug")));
        ASSERT_TRUE(world->emulator().ok(QStringLiteral("clear")));
        ASSERT_TRUE(world->emulator().ok(QStringLiteral("release")));
    }

    // Enrols finger `identity` for id under the name finger the first time a test of
    // this world asks; later tests find it stored.
    static ::testing::AssertionResult enrolledOnce(const QString &id, const QString &finger, int identity)
    {
        if (enrolled.contains(id))
            return ::testing::AssertionSuccess();
        const ::testing::AssertionResult result = world->enrol(id, finger, identity);
        if (result)
            enrolled.insert(id);
        return result;
    }

    static inline ServiceWorld *world = nullptr;
    static inline QSet<QString> enrolled;
};

#endif
