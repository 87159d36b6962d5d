/*
 * Wraps OpenSSL's AES in a single-block cipher and a CBC chain built on it. AES keeps one ready
 * context per direction, so the key is expanded once and not for every block. The CBC class holds
 * the chaining value in chain_, which its single-block and bulk methods all read and then replace,
 * so encrypting calls of both kinds can be mixed within one chain. Bulk encryption uses a separate
 * CBC context that is loaded with chain_ before every run.
 */
#include "flasher/image/aes.h"

#include "flasher/job/errors.h"

#include <openssl/evp.h>

namespace {

const EVP_CIPHER* ecbCipher(int keyBytes) {
    switch (keyBytes) {
        case 16:
            return EVP_aes_128_ecb();
        case 24:
            return EVP_aes_192_ecb();
        // Stands for 32-byte keys: the AES constructor has already rejected other lengths.
        default:
            return EVP_aes_256_ecb();
    }
}

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

CtxPtr newContext(const EVP_CIPHER* cipher, const QByteArray& key, const QByteArray& iv,
                  bool encrypt) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    // ECB takes no IV, so the AES constructor passes an empty one and OpenSSL receives null.
    const auto* v = iv.isEmpty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.constData());
    // A failed allocation is caught here as well, before the context is used.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1)
        throw FlasherError(QStringLiteral("AES: cipher set-up failed"));
    // Blocks are whole by contract; the cipher must not add padding of its own.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return ctx;
}

// One update over whole blocks; the context keeps its own state between calls.
QByteArray update(EVP_CIPHER_CTX* ctx, const QByteArray& in) {
    QByteArray out(in.size(), Qt::Uninitialized);
    int outLen = 0;
    // With padding off, whole blocks give as many bytes out as went in; a different count would
    // mean the context held part of a block back.
    if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &outLen,
                         reinterpret_cast<const unsigned char*>(in.constData()),
                         int(in.size())) != 1 ||
        outLen != in.size())
        throw FlasherError(QStringLiteral("AES: cipher operation failed"));
    return out;
}

// Both arguments must hold at least 16 bytes; the callers check the block, and the chain keeps
// that length from the constructor on.
QByteArray xorBlocks(const QByteArray& a, const QByteArray& b) {
    QByteArray r(16, Qt::Uninitialized);
    for (int i = 0; i < 16; ++i) r[i] = char(a[i] ^ b[i]);
    return r;
}

}  // namespace

QByteArray k210ImageIv() {
    return QByteArray(K210_IMAGE_AES_IV, sizeof K210_IMAGE_AES_IV);
}

// The direction is fixed when a context is set up, hence one for each. The const methods still
// change the contexts they use, so one AES object must not be used from two threads at once.
struct AES::Contexts {
    CtxPtr enc;
    CtxPtr dec;
};

int AES::number_of_rounds(int keyBytes) {
    switch (keyBytes) {
        case 16:
            return 10;
        case 24:
            return 12;
        case 32:
            return 14;
        default:
            // Zero marks an unsupported length, which the constructor turns into an exception.
            return 0;
    }
}

AES::AES(const QByteArray& key) : key_(key), rounds_(number_of_rounds(int(key.size()))) {
    // The length must be checked before ecbCipher is asked, because that would answer with the
    // 256-bit cipher for an odd length and OpenSSL would read 32 key bytes.
    if (rounds_ == 0) throw InvalidValueError(QStringLiteral("Invalid key size"));
    ctx_ = std::make_unique<Contexts>();
    ctx_->enc = newContext(ecbCipher(int(key.size())), key, {}, true);
    ctx_->dec = newContext(ecbCipher(int(key.size())), key, {}, false);
}

AES::~AES() = default;

QByteArray AES::encrypt(const QByteArray& plaintext) const {
    if (plaintext.size() != 16) throw InvalidValueError(QStringLiteral("wrong block length"));
    return update(ctx_->enc.get(), plaintext);
}

QByteArray AES::decrypt(const QByteArray& ciphertext) const {
    if (ciphertext.size() != 16) throw InvalidValueError(QStringLiteral("wrong block length"));
    return update(ctx_->dec.get(), ciphertext);
}

struct AES_128_CBC::Bulk {
    CtxPtr enc;
};

// aes_ is constructed before the body runs, so a bad key is reported ahead of a bad IV.
AES_128_CBC::AES_128_CBC(const QByteArray& key, const QByteArray& iv) : aes_(key), chain_(iv) {
    if (iv.size() != 16)
        throw InvalidValueError(QStringLiteral("initialization vector must be 16 bytes"));
}

AES_128_CBC::~AES_128_CBC() = default;

QByteArray AES_128_CBC::encrypt(const QByteArray& plaintext) {
    if (plaintext.size() != 16)
        throw InvalidValueError(QStringLiteral("plaintext block must be 16 bytes"));
    // The block is mixed with the previous ciphertext block, or with the IV for the first one, and
    // the result becomes the next chaining value.
    chain_ = aes_.encrypt(xorBlocks(plaintext, chain_));
    return chain_;
}

QByteArray AES_128_CBC::decrypt(const QByteArray& ciphertext) {
    if (ciphertext.size() != 16)
        throw InvalidValueError(QStringLiteral("ciphertext block must be 16 bytes"));
    // The old chaining value has to be used before the next line replaces it. In decryption the
    // chain carries the incoming ciphertext, not the plain result.
    QByteArray plain = xorBlocks(aes_.decrypt(ciphertext), chain_);
    chain_ = ciphertext;
    return plain;
}

QByteArray AES_128_CBC::encrypt_blocks(const QByteArray& plaintext) {
    if (plaintext.size() % 16 != 0)
        throw InvalidValueError(QStringLiteral("plaintext block must be 16 bytes"));
    // Without this return, empty input would set chain_ to an empty array and break the next call.
    if (plaintext.isEmpty()) return {};
    const EVP_CIPHER* cbc = aes_.key().size() == 16   ? EVP_aes_128_cbc()
                            : aes_.key().size() == 24 ? EVP_aes_192_cbc()
                                                      : EVP_aes_256_cbc();
    // A first bulk call starts from the current chain_, not from the original IV, so blocks
    // already passed through encrypt() count.
    if (!bulk_) {
        bulk_ = std::make_unique<Bulk>();
        bulk_->enc = newContext(cbc, aes_.key(), chain_, true);
    } else if (EVP_CipherInit_ex(bulk_->enc.get(), nullptr, nullptr, nullptr,
                                 reinterpret_cast<const unsigned char*>(chain_.constData()),
                                 1) != 1) {
        // Only the IV is reset: the chain may have moved on through encrypt()/decrypt().
        throw FlasherError(QStringLiteral("AES: cipher set-up failed"));
    }
    QByteArray out = update(bulk_->enc.get(), plaintext);
    // The last ciphertext block carries the chain on: after 48 bytes it is bytes 32 to 47.
    chain_ = out.right(16);
    return out;
}
