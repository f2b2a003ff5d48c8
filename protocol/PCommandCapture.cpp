// Capture, image upload, enrolment, feature extraction, library search and host-side match.
#include "PCommand.h"

#include "Log.h"
#include "QFM_Interface.h"
#include "UsbScsi.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

using namespace qfm;

namespace {

// The third field ends at the last result byte read below: CmdGetImage reads offsets 12..16, hence
// 17; CmdSearch's name ends at 16 + 16 = 32; CmdMatchFp's 20 scores end at 12 + 40 = 52.
constexpr Command kGetImage{"CmdGetImage", 0x100F, 17, Reply::Regular};
constexpr Command kUpimage{"CmdUpimage", 0x1010, kStatusEnd, Reply::Regular};
constexpr Command kEnroll{"CmdEnroll", 0x1060, kStatusEnd, Reply::Regular};
constexpr Command kSearch{"CmdSearch", 0x1070, 16 + QFM_NAME_SIZE, Reply::Regular};
constexpr Command kMatch{"CmdMatchFp", 0x10B0, 12 + 2 * 20, Reply::Regular};

// An id of all ones asks the enrol command for feature extraction only, and CmdCharExt sends it
// with no name.
constexpr unsigned short kExtractOnly = 0xFFFF;
constexpr int kMatchScoreSlots = 20;  // two per template, for ten templates

// Payload: the id at offset 8 and the 16-byte name at 10, 18 bytes in all; a null name copies
// nothing into bytes 10..25.
int enroll(int fd, unsigned short addr, unsigned short id, const unsigned char *name)
{
    unsigned char *packet = freshPacket();
    writeLe16(packet + 8, id);
    if (name != nullptr)
        std::memcpy(packet + 10, name, QFM_NAME_SIZE);
    return exchange(kEnroll, fd, addr, packet, 2 + QFM_NAME_SIZE).code;
}

}  // namespace

extern "C" int CmdGetImage(int fd, unsigned short addr, unsigned int *imageLen, unsigned char *score)
{
    if (imageLen == nullptr || score == nullptr)
        return refuseArgument(kGetImage.name);
    unsigned char *packet = freshPacket();
    // One byte is both input and output: the quality asked for goes out, and the image's score
    // replaces it only when the response carries results.
    packet[8] = *score;
    const Outcome outcome = exchange(kGetImage, fd, addr, packet, 1);
    if (outcome.carriesResults) {
        *imageLen = readLe32(packet + 12);
        *score = packet[16];
    }
    return outcome.code;
}

// The image travels as two raw halves with no framing; an odd last byte is never fetched.
extern "C" int CmdUpimage(int fd, unsigned short addr, unsigned char *image, unsigned int len)
{
    if (image == nullptr)
        return refuseArgument(kUpimage.name);
    // The request has no payload; both halves then arrive as long reads straight into image, so
    // len 1001 fills bytes 0..499 and 500..999, and a failed second half leaves the first half
    // written.
    int result = sendRequest(kUpimage, fd, addr, freshPacket(), 0);
    if (result != 1)
        return result;
    const unsigned int half = len / 2;
    result = USB_GetPackage(fd, image, half);
    if (result != 1) {
        QFM_LOG(kUpimage.name, "GetPackage function is error!\n");
        return result;
    }
    result = USB_GetPackage(fd, image + half, half);
    if (result != 1) {
        QFM_LOG(kUpimage.name, "GetPackage function is error!\n");
        return result;
    }
    return QFM_OK;
}

extern "C" int CmdEnroll(int fd, unsigned short addr, unsigned short id, unsigned char *name)
{
    if (name == nullptr)
        return refuseArgument(kEnroll.name);
    return enroll(fd, addr, id, name);
}

extern "C" int CmdCharExt(int fd, unsigned short addr)
{
    return enroll(fd, addr, kExtractOnly, nullptr);
}

extern "C" int CmdSearch(int fd, unsigned short addr, unsigned short *id, unsigned short *score, unsigned char *name)
{
    if (id == nullptr || score == nullptr || name == nullptr)
        return refuseArgument(kSearch.name);
    unsigned char *packet = freshPacket();
    const Outcome outcome = exchange(kSearch, fd, addr, packet, 0);
    if (outcome.carriesResults) {
        *id = readLe16(packet + 12);
        *score = readLe16(packet + 14);
        std::memcpy(name, packet + 16, QFM_NAME_SIZE);
    }
    return outcome.code;
}

extern "C" int CmdMatchFp(int fd, unsigned short addr, unsigned short count, unsigned char *templates,
                          unsigned short *id, unsigned short *score)
{
    // 63 is the largest count whose payload fits the 16-bit length: 2 + 63 x 1024 = 64514, where
    // 64 would need 65538.
    if (count > QFM_MAX_MATCH_COUNT || (templates == nullptr && count > 0) || id == nullptr || score == nullptr)
        return refuseArgument(kMatch.name);
    const std::size_t payload = 2 + std::size_t{count} * QFM_TEMPLATE_SIZE;
    // The reply is read back from this same buffer, so it is never smaller than a regular reply,
    // even for count 0.
    const std::size_t size = std::max(kFraming + payload, kRegularReply);
    // Value-initialised to zeros; nothrow turns a failed allocation into a null pointer, reported
    // as QFM_ERR_SEND before anything is sent.
    std::unique_ptr<unsigned char[]> packet(new (std::nothrow) unsigned char[size]());
    if (!packet) {
        QFM_LOG(kMatch.name, "no memory for a %zu-byte request!\n", size);
        return QFM_ERR_SEND;
    }
    writeLe16(packet.get() + 8, count);
    if (count > 0)
        std::memcpy(packet.get() + 10, templates, payload - 2);

    const Outcome outcome = exchange(kMatch, fd, addr, packet.get(), payload);
    if (!outcome.carriesResults)
        return outcome.code;
    // The first of equal maxima wins; slot i scores template i / 2 + 1.
    *id = 0;
    *score = 0;
    // All 20 slots are read whatever count was sent; slots 4 and 5 both score template 3, and only
    // a strictly higher score moves id, so all-zero scores leave id 0.
    for (int i = 0; i < kMatchScoreSlots; ++i) {
        const unsigned short slotScore = readLe16(packet.get() + 12 + 2 * i);
        if (slotScore > *score) {
            *score = slotScore;
            *id = static_cast<unsigned short>(i / 2 + 1);
        }
    }
    return outcome.code;
}
