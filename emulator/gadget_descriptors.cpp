/*
 * Builds the byte blocks the gadget hands to gadgetfs: one tagged block with the full-speed
 * configuration, the high-speed configuration and the device descriptor, one tagged block per
 * endpoint, and string descriptors on request. Both speeds describe the same single interface with
 * two bulk endpoints and differ only in the maximum packet size.
 */
#include "gadget_descriptors.h"

#include "device_descriptor.h"
#include "packet.h"
#include "transport.h"

#include <linux/usb/ch9.h>

#include <iterator>

namespace qfm::emu {

namespace {

constexpr std::uint16_t kFullSpeedPacket = 64;
constexpr std::uint16_t kHighSpeedPacket = 512;
constexpr std::uint16_t kEnglish = 0x0409;

// Appends one seven-byte endpoint descriptor: length, type, address, bulk attribute, the packet
// size as two little-endian bytes, then the interval.
void putEndpoint(std::vector<std::uint8_t>& out, std::uint8_t address, std::uint16_t packet)
{
    out.insert(out.end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_BULK});
    putLe16(out, packet);
    out.push_back(0);  // interval: unused for bulk
}

void putConfiguration(std::vector<std::uint8_t>& out, std::uint16_t packet)
{
    // With the standard sizes this is 9 + 9 + 2 * 7 = 32 bytes, the whole block that
    // putConfiguration appends.
    const std::uint16_t total = USB_DT_CONFIG_SIZE + USB_DT_INTERFACE_SIZE + 2 * USB_DT_ENDPOINT_SIZE;
    out.insert(out.end(), {USB_DT_CONFIG_SIZE, USB_DT_CONFIG});
    putLe16(out, total);
    // One interface, configuration 1, no string, bus-powered, 100 mA.
    out.insert(out.end(), {1, 1, 0, USB_CONFIG_ATT_ONE, 50});
    // Interface 0: two endpoints, mass storage, SCSI transparent command set, bulk-only.
    out.insert(out.end(), {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 2, USB_CLASS_MASS_STORAGE, 0x06, 0x50, 0});
    putEndpoint(out, kEndpointIn, packet);
    putEndpoint(out, kEndpointOut, packet);
}

}  // namespace

std::vector<std::uint8_t> gadgetDeviceConfiguration()
{
    // The four-byte tag comes first; gadgetfs then reads the full-speed configuration, the
    // high-speed one and the device descriptor in this order.
    std::vector<std::uint8_t> out = {0, 0, 0, 0};
    putConfiguration(out, kFullSpeedPacket);
    putConfiguration(out, kHighSpeedPacket);
    out.insert(out.end(), kDeviceDescriptor.begin(), kDeviceDescriptor.end());
    return out;
}

std::vector<std::uint8_t> gadgetEndpointConfiguration(std::uint8_t address)
{
    // Tag 1 marks an endpoint block; the same address is described at both speeds.
    std::vector<std::uint8_t> out = {1, 0, 0, 0};
    putEndpoint(out, address, kFullSpeedPacket);
    putEndpoint(out, address, kHighSpeedPacket);
    return out;
}

std::optional<std::vector<std::uint8_t>> gadgetString(std::uint8_t index)
{
    // Indices as the device descriptor names them; the texts say what answers.
    static const char* const kTexts[] = {nullptr, "QFM01 emulator", "QFM01 emulated module", "0001"};
    // Indices 4 and up have no text, so the caller falls through to a stall.
    if (index >= std::size(kTexts))
        return std::nullopt;
    // The length byte is a placeholder until the whole descriptor is built.
    std::vector<std::uint8_t> out = {0, USB_DT_STRING};
    if (index == 0) {
        // The language list has a single entry, US English.
        putLe16(out, kEnglish);
    } else {
        // Each ASCII character becomes one UTF-16LE code unit: "0001" gives 2 + 4 * 2 = 10 bytes.
        for (const char* c = kTexts[index]; *c; ++c)
            putLe16(out, static_cast<std::uint8_t>(*c));
    }
    // For "QFM01 emulator" (14 characters) the length is 2 + 28 = 30.
    out[0] = static_cast<std::uint8_t>(out.size());
    return out;
}

}  // namespace qfm::emu
