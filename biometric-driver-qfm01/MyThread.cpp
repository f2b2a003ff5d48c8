#include "MyThread.h"

#include "Apibase64.h"
#include "Md5sum.h"
#include "Tea.h"

#include <QByteArray>
#include <QDebug>

#include <cstring>
#include <vector>

namespace {

const int kDigestSize = 16;
const int kTemplateMax = 1024;
const int kBlockMax = kTemplateMax + kDigestSize;
const size_t kSealedTextMax = 4 * ((kBlockMax + 2) / 3);

// The seal key depends on the user id only, so a sealed value survives a rename of
// its finger but cannot be opened under another id.
void sealKey(const QString &id, unsigned char key[kDigestSize])
{
    const QByteArray local = id.toLocal8Bit();
    MDString(local.constData(), key);
}

} // namespace

void ens(QString v_fpid, const unsigned char *fpdata, int fplen, char *base64)
{
    if (fplen < 0)
        fplen = 0;
    std::vector<unsigned char> block(static_cast<size_t>(fplen) + kDigestSize);
    if (fplen > 0)
        std::memcpy(block.data(), fpdata, static_cast<size_t>(fplen));
    MDPrefix(block.data(), static_cast<size_t>(fplen), block.data() + fplen);

    unsigned char key[kDigestSize];
    sealKey(v_fpid, key);
    FileEncrpt(key, block.data(), static_cast<int>(block.size()));
    base64_encode(block.data(), static_cast<int>(block.size()), base64);
}

int dec(QString v_fpid, const char *base64, int fpno, unsigned char *fpdata)
{
    // Decode only what fits one template slot and its digest; anything longer is
    // no sealed template.
    unsigned char block[3 * (kSealedTextMax / 4)];
    int blockLen = -1;
    if (std::strlen(base64) <= kSealedTextMax)
        blockLen = base64_decode(base64, block);

    bool intact = blockLen >= kDigestSize && blockLen <= kBlockMax;
    int templateLen = blockLen - kDigestSize;
    if (intact) {
        unsigned char key[kDigestSize];
        sealKey(v_fpid, key);
        FileDecrpt(key, block, blockLen);

        unsigned char digest[kDigestSize];
        MDPrefix(block, static_cast<size_t>(templateLen), digest);
        intact = std::memcmp(digest, block + templateLen, kDigestSize) == 0;
    }
    if (!intact) {
        qDebug("未知指纹\r\n");
        return 0;
    }
    if (templateLen > 0)
        std::memcpy(fpdata + fpno * templateLen, block, static_cast<size_t>(templateLen));
    return 1;
}
