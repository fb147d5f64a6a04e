// Keystream cipher: bytes are XORed with AES-128 encryptions of a 16-byte initialisation vector.
//
// Two variants share one instance, one keystream index and one current block:
//  - counter variant (processByte/processBuffer): block n of the stream is
//    AES(key, iv with bytes 0..3 XORed with n as 32-bit little-endian); n starts at 0 and wraps
//    at 2^32;
//  - counter-less variant (dummy*): every block is AES(key, iv).
// A new block is made only at a block boundary, by whichever variant processes the byte at
// index 0. Enciphering and deciphering are the same operation. Callers start each stream
// afresh (new instance or reset()).
//
// Key, vector and keystream are wiped when the object goes. Threading: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

namespace Duraridev
{

// One AES-128 block encryption (encryption direction only) under a 16-byte key.
class CryptImpl
{
  public:
    // Copies 16 bytes of key.
    explicit CryptImpl(const unsigned char* key);
    ~CryptImpl();
    CryptImpl(const CryptImpl&) = delete;
    CryptImpl& operator=(const CryptImpl&) = delete;

    // Encrypts the 16 bytes at `in` into the 16 bytes at `out` (they may overlap).
    void encryptBlock(unsigned char* out, const unsigned char* in);

  private:
    struct Engine;
    unsigned char mKey[16];
    std::unique_ptr<Engine> mAes;
};

class CommAES
{
  public:
    // Copies 16 bytes of vector and 16 bytes of key; counter and index start at 0.
    CommAES(const unsigned char* key, const unsigned char* iv);
    ~CommAES();
    CommAES(const CommAES&) = delete;
    CommAES& operator=(const CommAES&) = delete;

    // The next byte starts a fresh counter-variant stream at block 0.
    void reset();

    unsigned char processByte(unsigned char byte);
    // `out` and `in` may be the same buffer.
    void processBuffer(unsigned char* out, const unsigned char* in, unsigned int length);
    void processBuffer(unsigned char* buffer, unsigned int length);

    unsigned char dummyProcessByte(unsigned char byte);
    void dummyProcessBuffer(unsigned char* out, const unsigned char* in, unsigned int length);
    void dummyProcessBuffer(unsigned char* buffer, unsigned int length);

    void generateBlock();
    void dummyGenerateBlock();

  private:
    std::uint32_t mCounter = 0;
    std::uint32_t mIndex = 0;
    unsigned char mBlock[16];
    unsigned char mIv[16];
    std::unique_ptr<CryptImpl> mCipher;
};

} // namespace Duraridev
