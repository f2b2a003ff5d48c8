#ifndef SESSION_FIXTURE_H
#define SESSION_FIXTURE_H

#include "service_world.h"

#include <gtest/gtest.h>

// One bus, emulated module and service for a whole test suite. Every test starts with
// the worker idle, nothing on the sensor, the module plugged in and no faults armed.
class ServiceSession : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { world = new ServiceWorld(); }
    static void TearDownTestSuite()
    {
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

    static inline ServiceWorld *world = nullptr;
};

#endif
