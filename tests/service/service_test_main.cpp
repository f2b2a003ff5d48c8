#include <QCoreApplication>

#include <gtest/gtest.h>

// The tests are D-Bus clients: they need an application object for the event loop
// that delivers the service's signals.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
