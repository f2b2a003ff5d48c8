// Reading a fuzz input as a fuzz target does: a few parameter bytes from the front, the
// rest as the data under test, copied into buffers of exactly its size so that
// AddressSanitizer reports any read past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace qfm::fuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    // 0 once the input is used up, so that every input is a valid one.
    std::uint8_t byte()
    {
        if (size_ == 0)
            return 0;
        --size_;
        return *data_++;
    }
    std::uint16_t le16()
    {
        const std::uint8_t low = byte();
        return static_cast<std::uint16_t>(low | (byte() << 8));
    }

    const std::uint8_t *rest() const { return data_; }
    std::size_t restSize() const { return size_; }

private:
    const std::uint8_t *data_;
    std::size_t size_;
};

inline std::unique_ptr<unsigned char[]> exactCopy(const std::uint8_t *data, std::size_t size)
{
    std::unique_ptr<unsigned char[]> copy(new unsigned char[size]);
    if (size > 0)
        std::memcpy(copy.get(), data, size);
    return copy;
}

// The bytes as text: size characters and the terminating NUL, nothing more.
inline std::unique_ptr<char[]> exactText(const std::uint8_t *data, std::size_t size)
{
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size > 0)
        std::memcpy(text.get(), data, size);
    text[size] = '\0';
    return text;
}

}  // namespace qfm::fuzz
