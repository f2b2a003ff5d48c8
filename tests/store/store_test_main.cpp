#include <gtest/gtest.h>

#include <QTextCodec>

#include <clocale>

// Seal keys come from the id in the local 8-bit encoding: pin it to UTF-8 so that
// ids outside ASCII give the same keys on every machine.
int main(int argc, char **argv)
{
    std::setlocale(LC_ALL, "C.UTF-8");
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
