// Discovery against the module as a real kernel presented it: the device records in
// tests/recordings were taken with umockdev-record, of the gadget in the VM test
// (vm/run-test.sh) or of a real module (vm/record-module.sh). A record holds the
// usbfs node's descriptors as the kernel serves them (the device descriptor followed
// by the configuration) and the host controller's root hub beside the module.
#include "QFM_Interface.h"
#include "scratch_dir.h"

#include <umockdev.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace qfm::test {
namespace {

std::vector<std::string> recordings()
{
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(QFM_RECORDINGS_DIR))
        if (entry.path().extension() == ".umockdev")
            files.push_back(entry.path().string());
    return files;
}

class RecordedDevice : public InScratchDir, public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        testbed_ = umockdev_testbed_new();
        GError *error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_file(testbed_, GetParam().c_str(), &error))
            << (error ? error->message : "");
    }
    void TearDown() override { g_object_unref(testbed_); }

    UMockdevTestbed *testbed_ = nullptr;
};

TEST_P(RecordedDevice, LibraryFindsExactlyTheModuleAmongTheBusNodes)
{
    int handles[QFM_MAX_MODULES] = {};
    int count = 0;
    ASSERT_EQ(CmdOpenUsb(handles, &count), QFM_OK);
    EXPECT_EQ(count, 1) << "the root hub's node is no module";
    EXPECT_GT(handles[0], 0);
    EXPECT_EQ(handles[1], 0);
    EXPECT_EQ(CmdCloseUsb(handles, 0), 1);
}

TEST(Recordings, AtLeastOneIsKept)
{
    EXPECT_FALSE(recordings().empty()) << "no .umockdev file in " << QFM_RECORDINGS_DIR;
}

INSTANTIATE_TEST_SUITE_P(Kept, RecordedDevice, ::testing::ValuesIn(recordings()),
                         [](const auto &info) {
                             std::string name = std::filesystem::path(info.param).stem().string();
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

}  // namespace
}  // namespace qfm::test
