/*
 * Produces a keystream by AES-encrypting blocks and XORs it over bytes, so the same call both
 * encrypts and decrypts. CryptImpl keeps its own copy of the key and an AES encryptor, and
 * encrypts single blocks. CommAES builds each block from its IV and a counter and hands out the
 * block's bytes one at a time through mIndex. The dummy calls share that block and index but
 * encrypt the IV unchanged and leave the counter alone.
 */
#include "Common/CommAES.h"

#include <cryptopp/aes.h>
#include <cryptopp/misc.h>

#include <cstring>

namespace Duraridev
{

struct CryptImpl::Engine {
    CryptoPP::AES::Encryption aes;
};

CryptImpl::CryptImpl(const unsigned char* key)
{
    std::memcpy(mKey, key, sizeof mKey);
    mAes = std::make_unique<Engine>();
    mAes->aes.SetKey(mKey, sizeof mKey);
}

CryptImpl::~CryptImpl()
{
    // The key schedule is wiped by Crypto++'s secure blocks; the copy of the key is ours.
    CryptoPP::SecureWipeArray(mKey, sizeof mKey);
}

void CryptImpl::encryptBlock(unsigned char* out, const unsigned char* in)
{
    mAes->aes.ProcessBlock(in, out);
}

CommAES::CommAES(const unsigned char* key, const unsigned char* iv)
    : mCipher(std::make_unique<CryptImpl>(key))
{
    std::memcpy(mIv, iv, sizeof mIv);
    std::memset(mBlock, 0, sizeof mBlock);
}

CommAES::~CommAES()
{
    CryptoPP::SecureWipeArray(mIv, sizeof mIv);
    CryptoPP::SecureWipeArray(mBlock, sizeof mBlock);
}

void CommAES::reset()
{
    // With the index at zero, the next processByte generates the block for counter 0, so the
    // keystream starts over.
    mCounter = 0;
    mIndex = 0;
}

void CommAES::generateBlock()
{
    unsigned char in[16];
    std::memcpy(in, mIv, sizeof in);
    // Only the first four IV bytes take the counter, low byte first: counter 258 (0x0102) XORs
    // 0x02 into in[0] and 0x01 into in[1].
    for (int i = 0; i < 4; ++i)
        in[i] ^= static_cast<unsigned char>(mCounter >> (8 * i));
    mCipher->encryptBlock(mBlock, in);
    CryptoPP::SecureWipeArray(in, sizeof in);
    ++mCounter;
}

void CommAES::dummyGenerateBlock()
{
    mCipher->encryptBlock(mBlock, mIv);
}

unsigned char CommAES::processByte(unsigned char byte)
{
    // An index of 16 means the block is used up, so it wraps and a fresh block is made before the
    // byte is XORed.
    if (mIndex == 16)
        mIndex = 0;
    if (mIndex == 0)
        generateBlock();
    return static_cast<unsigned char>(byte ^ mBlock[mIndex++]);
}

unsigned char CommAES::dummyProcessByte(unsigned char byte)
{
    if (mIndex == 16)
        mIndex = 0;
    if (mIndex == 0)
        dummyGenerateBlock();
    return static_cast<unsigned char>(byte ^ mBlock[mIndex++]);
}

void CommAES::processBuffer(unsigned char* out, const unsigned char* in, unsigned int length)
{
    for (unsigned int i = 0; i < length; ++i)
        out[i] = processByte(in[i]);
}

void CommAES::processBuffer(unsigned char* buffer, unsigned int length)
{
    // Working in place is fine because each byte is read before its slot is written.
    processBuffer(buffer, buffer, length);
}

void CommAES::dummyProcessBuffer(unsigned char* out, const unsigned char* in, unsigned int length)
{
    for (unsigned int i = 0; i < length; ++i)
        out[i] = dummyProcessByte(in[i]);
}

void CommAES::dummyProcessBuffer(unsigned char* buffer, unsigned int length)
{
    dummyProcessBuffer(buffer, buffer, length);
}

} // namespace Duraridev
