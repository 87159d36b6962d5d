#pragma once

#include <QByteArray>

#include <memory>

// Initialisation vector the K210 boot ROM is taken to use when it decrypts a flash image:
// sixteen zero bytes. No document of the chip states it; the ROM's flash-boot path clears a
// 16-byte IV right before decryption, which is the best available fact. Not confirmed on
// hardware: the check is to encrypt a test image with a known OTP key and boot it.
inline constexpr char K210_IMAGE_AES_IV[16] = {};

// The image IV as bytes.
QByteArray k210ImageIv();

// The AES block cipher (FIPS-197) for 16-, 24- and 32-byte keys, one block per call.
class AES {
  public:
    // Expands `key`; a key that is not 16, 24 or 32 bytes long throws "Invalid key size".
    explicit AES(const QByteArray& key);
    ~AES();
    AES(const AES&) = delete;
    AES& operator=(const AES&) = delete;

    // Rounds for a key of `keyBytes` bytes (10, 12, 14), 0 for any other length.
    static int number_of_rounds(int keyBytes);
    int rounds() const { return rounds_; }
    const QByteArray& key() const { return key_; }

    // Encrypts one 16-byte block; another length throws "wrong block length".
    QByteArray encrypt(const QByteArray& plaintext) const;
    // Decrypts one 16-byte block; another length throws "wrong block length".
    QByteArray decrypt(const QByteArray& ciphertext) const;

  private:
    struct Contexts;
    QByteArray key_;
    int rounds_ = 0;
    std::unique_ptr<Contexts> ctx_;
};

// AES in CBC mode (NIST SP 800-38A) over one chain of 16-byte blocks. The chaining value starts
// as the IV and is carried from call to call, so successive calls continue one chain.
class AES_128_CBC {
  public:
    // Throws "Invalid key size" for a bad key and "initialization vector must be 16 bytes" for a
    // bad IV.
    AES_128_CBC(const QByteArray& key, const QByteArray& iv);
    ~AES_128_CBC();
    AES_128_CBC(const AES_128_CBC&) = delete;
    AES_128_CBC& operator=(const AES_128_CBC&) = delete;

    // Encrypts the next block of the chain; a block that is not 16 bytes throws
    // "plaintext block must be 16 bytes".
    QByteArray encrypt(const QByteArray& plaintext);
    // Decrypts the next block of the chain; a block that is not 16 bytes throws
    // "ciphertext block must be 16 bytes".
    QByteArray decrypt(const QByteArray& ciphertext);

    // Encrypts whole blocks in one call, continuing the chain: the same result as calling
    // encrypt() once per block, without the per-call overhead. A length that is not a multiple
    // of 16 throws "plaintext block must be 16 bytes".
    QByteArray encrypt_blocks(const QByteArray& plaintext);

  private:
    AES aes_;
    QByteArray chain_;
    struct Bulk;
    std::unique_ptr<Bulk> bulk_;
};
