/*
 * Checks the AES block cipher and its CBC mode against published vectors, openssl's output for a
 * longer random body, and the exact texts of the errors. A CBC object carries its chain from one
 * call to the next, so blocks must be fed in order, and a test that needs the chain to begin again
 * builds a fresh object from the same key and IV. Single-block and bulk calls are held to the same
 * ciphertext, both apart and mixed on one object.
 */
#include "flasher/image/aes.h"
#include "flasher/job/errors.h"
#include "tools.h"

#include <gtest/gtest.h>

namespace {

// NIST SP 800-38A, F.2.1 CBC-AES128.Encrypt.
const char* kNistKey = "2b7e151628aed2a6abf7158809cf4f3c";
const char* kNistIv = "000102030405060708090a0b0c0d0e0f";
const char* kNistPlain[] = {"6bc1bee22e409f96e93d7e117393172a", "ae2d8a571e03ac9c9eb76fac45af8e51",
                            "30c81c46a35ce411e5fbc1191a0a52ef", "f69f2445df4f9b17ad2b417be66c3710"};
const char* kNistCipher[] = {"7649abac8119b246cee98e9b12e9197d", "5086cb9b507219ee95db113a917678b2",
                             "73bed6b8e3c1743b7116e69e22229516",
                             "3ff1caa1681fac09120eca307586e1a7"};

TEST(AesCbc, NistVectorsBlockByBlockAndInBulk) {
    AES_128_CBC enc(hexBytes(kNistKey), hexBytes(kNistIv));
    AES_128_CBC dec(hexBytes(kNistKey), hexBytes(kNistIv));
    QByteArray allPlain, allCipher;
    for (int i = 0; i < 4; ++i) {
        // Each pass relies on the one before: block i is chained on ciphertext block i - 1, or on
        // the IV when i is 0.
        EXPECT_EQ(enc.encrypt(hexBytes(kNistPlain[i])).toHex(), QByteArray(kNistCipher[i])) << i;
        EXPECT_EQ(dec.decrypt(hexBytes(kNistCipher[i])).toHex(), QByteArray(kNistPlain[i])) << i;
        allPlain += hexBytes(kNistPlain[i]);
        allCipher += hexBytes(kNistCipher[i]);
    }
    AES_128_CBC bulk(hexBytes(kNistKey), hexBytes(kNistIv));
    EXPECT_EQ(bulk.encrypt_blocks(allPlain), allCipher);

    // A chain may be continued in bulk after single blocks, and the other way round.
    AES_128_CBC mixed(hexBytes(kNistKey), hexBytes(kNistIv));
    QByteArray out = mixed.encrypt(allPlain.left(16));
    // Bytes 16 to 47 go in bulk between two single blocks. If the bulk call ignored the chain so
    // far, the output would differ from the second block on; if it failed to leave its last
    // ciphertext behind, only the fourth would differ.
    out += mixed.encrypt_blocks(allPlain.mid(16, 32));
    out += mixed.encrypt(allPlain.mid(48));
    EXPECT_EQ(out, allCipher);
}

// FIPS-197 appendix C: one block under 128-, 192- and 256-bit keys.
TEST(AesBlock, FipsKnownAnswersForEveryKeySize) {
    // The rounds are the key's 32-bit words plus 6: 16 bytes are 4 words and 10 rounds, 24 bytes
    // give 12, 32 bytes give 14.
    struct Row {
        const char* key;
        int rounds;
        const char* cipher;
    } rows[] = {
        {"000102030405060708090a0b0c0d0e0f", 10, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", 12,
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 14,
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const QByteArray plain = hexBytes("00112233445566778899aabbccddeeff");
    for (const Row& r : rows) {
        AES aes(hexBytes(r.key));
        EXPECT_EQ(aes.rounds(), r.rounds) << r.key;
        EXPECT_EQ(aes.encrypt(plain).toHex(), QByteArray(r.cipher)) << r.key;
        EXPECT_EQ(aes.decrypt(hexBytes(r.cipher)), plain) << r.key;
    }
}

TEST(AesCbc, RandomBodyMatchesOpensslEnc) {
    // Random key, IV and 1000 blocks, drawn by the fixture script.
    const QByteArray key = fixture::bytes("aes/key"), iv = fixture::bytes("aes/iv"),
                     body = fixture::bytes("aes/plain");
    ASSERT_EQ(body.size(), 16 * 1000);
    const QByteArray expected = opensslCbc(key, iv, body);
    // Padding would show here, as it adds a whole block to a body of full blocks: 16,016 bytes
    // instead of 16,000.
    ASSERT_EQ(expected.size(), body.size());

    AES_128_CBC bulk(key, iv);
    EXPECT_EQ(bulk.encrypt_blocks(body), expected);
    AES_128_CBC single(key, iv);
    QByteArray blocks;
    for (int i = 0; i < body.size(); i += 16) blocks += single.encrypt(body.mid(i, 16));
    EXPECT_EQ(blocks, expected);
}

TEST(AesCbc, FixedIvMakesRunsRepeatableAndChainingHidesRepeats) {
    const QByteArray key = hexBytes(kNistKey);
    const QByteArray twoEqualBlocks(32, 'A');
    AES_128_CBC first(key, k210ImageIv()), second(key, k210ImageIv());
    const QByteArray a = first.encrypt_blocks(twoEqualBlocks);
    EXPECT_EQ(second.encrypt_blocks(twoEqualBlocks), a);
    // The plaintext halves are equal, but the second is XORed with the first one's ciphertext
    // before encryption.
    EXPECT_NE(a.left(16), a.mid(16));
    EXPECT_EQ(k210ImageIv(), QByteArray(16, '\0'));
}

TEST(AesErrors, WrongSizesNameTheProblem) {
    const QByteArray key = hexBytes(kNistKey);
    const auto message = [](auto&& fn) -> std::string {
        try {
            fn();
        } catch (const InvalidValueError& e) {
            // The text is copied into the returned string before the exception that owns it is
            // destroyed.
            return e.what();
        }
        // Reached when nothing was thrown; it matches none of the expected texts, so a missing
        // error fails the comparison.
        return "no error";
    };
    // Empty, then one byte to either side of the 16- and 32-byte keys.
    for (int size : {0, 15, 17, 31, 33})
        EXPECT_EQ(message([&] { AES a(QByteArray(size, 'k')); }), "Invalid key size") << size;
    EXPECT_EQ(message([&] { AES(key).encrypt(QByteArray(15, 'x')); }), "wrong block length");
    EXPECT_EQ(message([&] { AES(key).decrypt(QByteArray(17, 'x')); }), "wrong block length");
    EXPECT_EQ(message([&] { AES_128_CBC c(key, QByteArray(8, '\0')); }),
              "initialization vector must be 16 bytes");
    AES_128_CBC cbc(key, k210ImageIv());
    // Two whole blocks are still refused, as this call takes exactly one.
    EXPECT_EQ(message([&] { cbc.encrypt(QByteArray(32, 'x')); }),
              "plaintext block must be 16 bytes");
    // The bulk call takes whole blocks only, and 20 bytes leave 4 over.
    EXPECT_EQ(message([&] { cbc.encrypt_blocks(QByteArray(20, 'x')); }),
              "plaintext block must be 16 bytes");
    EXPECT_EQ(message([&] { cbc.decrypt(QByteArray(1, 'x')); }),
              "ciphertext block must be 16 bytes");
}

}  // namespace
