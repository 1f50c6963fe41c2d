/*
 * Implements signed big-number arithmetic and its conversions to and from bytes, text and 64-bit
 * integers. OpenSSL stores a magnitude and a separate sign, so the two's-complement conversions,
 * the bit length and the right shift treat negative values as a case of their own. An arithmetic
 * method makes a fresh result, lets an OpenSSL call fill it, and turns a failure into an
 * ArithmeticException, leaving its operands untouched. Calls that need scratch space share one
 * BN_CTX per thread.
 */
#include "common/util/BigInteger.h"

#include <openssl/crypto.h>

#include <functional>

#include "common/util/Exceptions.h"

namespace quorlin::common {
namespace {
// A BN_CTX must not be used by two threads at once, so each thread makes its own on first use and
// reuses it for later calls.
BN_CTX* ctx() {
    thread_local BnCtxPtr c(BN_CTX_new());
    return c.get();
}
BIGNUM* newBn() {
    BIGNUM* b = BN_new();
    if (!b) throw std::bad_alloc();
    return b;
}
// OpenSSL's arithmetic calls return 1 on success; anything else becomes an exception naming the
// call.
void check(int rc, const char* what) {
    if (rc != 1) throw ArithmeticException(what);
}
}  // namespace

BigInteger::BigInteger() : bn_(newBn()) {}

BigInteger::BigInteger(std::int64_t v) : bn_(newBn()) {
    // Negating in unsigned arithmetic avoids the signed overflow that -v would cause for the
    // smallest value: -5 gives 5, and the minimum gives 2^63.
    std::uint64_t mag = v < 0 ? (~static_cast<std::uint64_t>(v) + 1) : static_cast<std::uint64_t>(v);
    BN_set_word(bn_.get(), mag);
    if (v < 0) BN_set_negative(bn_.get(), 1);
}

BigInteger::BigInteger(const BigInteger& o) : bn_(BN_dup(o.bn_.get())) {
    if (!bn_) throw std::bad_alloc();
}

BigInteger& BigInteger::operator=(const BigInteger& o) {
    if (this != &o) {
        // Copy before letting go of the old number, so that a failed allocation leaves this value
        // unchanged.
        BIGNUM* b = BN_dup(o.bn_.get());
        if (!b) throw std::bad_alloc();
        bn_.reset(b);
    }
    return *this;
}

BigInteger BigInteger::adopt(BIGNUM* bn) {
    if (!bn) throw NullPointerException("null BIGNUM");
    BigInteger r;
    r.bn_.reset(bn);
    return r;
}

BIGNUM* BigInteger::dup() const {
    BIGNUM* b = BN_dup(bn_.get());
    if (!b) throw std::bad_alloc();
    return b;
}

BigInteger BigInteger::fromUnsigned(std::span<const std::uint8_t> bytes) {
    BigInteger r;
    // Empty input skips the call and leaves r at the zero it was constructed with.
    if (!bytes.empty() && !BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), r.bn_.get())) throw std::bad_alloc();
    return r;
}

BigInteger BigInteger::fromTwosComplement(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || (bytes[0] & 0x80) == 0) return fromUnsigned(bytes);
    // Negative: value = -(~bytes + 1)
    std::vector<std::uint8_t> inv(bytes.begin(), bytes.end());
    // For the single byte 0x80 the inverse is 0x7F, or 127; adding 1 gives 128 and the sign makes
    // it -128. 0xFF inverts to 0 and ends as -1.
    for (auto& b : inv) b = static_cast<std::uint8_t>(~b);
    BigInteger r = fromUnsigned(inv);
    check(BN_add_word(r.bn_.get(), 1), "BN_add_word");
    BN_set_negative(r.bn_.get(), 1);
    return r;
}

BigInteger BigInteger::fromString(const std::string& text, int radix) {
    BIGNUM* b = nullptr;
    // Any radix other than 16 is read as decimal. Both calls return how many characters they used,
    // a leading "-" included, so comparing that with the text's size rejects trailing characters:
    // "12x" uses 2 of 3. A partly parsed number is freed before the throw.
    int n = radix == 16 ? BN_hex2bn(&b, text.c_str()) : BN_dec2bn(&b, text.c_str());
    if (n <= 0 || static_cast<std::size_t>(n) != text.size()) {
        BN_free(b);
        throw NumberFormatException("For input string: \"" + text + "\"");
    }
    return adopt(b);
}

std::vector<std::uint8_t> BigInteger::toUnsigned(std::size_t width) const {
    // The sign is ignored, so -5 gives the same bytes as 5. Zero has no magnitude bytes: with
    // width 0 the result is empty, with width 4 it is four zero bytes.
    std::size_t n = static_cast<std::size_t>(BN_num_bytes(bn_.get()));
    if (width == 0) width = n;
    if (n > width) throw IllegalArgumentException("Value does not fit in " + std::to_string(width) + " bytes");
    std::vector<std::uint8_t> out(width);
    if (width) BN_bn2binpad(bn_.get(), out.data(), static_cast<int>(width));
    return out;
}

std::vector<std::uint8_t> BigInteger::toTwosComplement() const {
    if (BN_is_zero(bn_.get())) return {0};
    if (!isNegative()) {
        // Sized once, so no copy of a private value is left behind by a reallocation.
        const std::size_t n = static_cast<std::size_t>(BN_num_bytes(bn_.get()));
        // A magnitude that fills its top byte would read back as negative, so it gets a 0x00 in
        // front: 127 has 7 bits and stays 7F, while 128 has 8 bits and becomes 00 80.
        const std::size_t sign = BN_num_bits(bn_.get()) % 8 == 0 ? 1 : 0;
        std::vector<std::uint8_t> out(n + sign);
        BN_bn2binpad(bn_.get(), out.data() + sign, static_cast<int>(n));
        return out;
    }
    // Negative: bytes of (2^(8k) - |v|) for the smallest k whose top bit is set.
    BigInteger m = negate();
    // k bytes can hold negatives down to -2^(8k-1). For -128, m is 128, equal to the one-byte
    // limit, so k stays 1 and 256 - 128 gives 80. For -129 the limit is exceeded, k becomes 2, and
    // 65536 - 129 gives FF 7F.
    std::size_t k = static_cast<std::size_t>(BN_num_bytes(m.bn_.get()));
    for (;; ++k) {
        BigInteger limit = BigInteger(1).shiftLeft(static_cast<int>(8 * k - 1));  // 2^(8k-1)
        if (m <= limit) break;
    }
    BigInteger full = BigInteger(1).shiftLeft(static_cast<int>(8 * k)).subtract(m);
    return full.toUnsigned(k);
}

std::string BigInteger::toString(int radix) const {
    // OpenSSL allocates this string, so it has to go back through OPENSSL_free once copied.
    char* s = radix == 16 ? BN_bn2hex(bn_.get()) : BN_bn2dec(bn_.get());
    if (!s) throw std::bad_alloc();
    std::string out(s);
    OPENSSL_free(s);
    // Hexadecimal 10 arrives as "0A" and leaves as "a"; -10 leaves as "-a". The stripping stops at
    // the last digit, so zero stays "0".
    if (radix == 16) {
        for (auto& c : out)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
        // BN_bn2hex pads to whole bytes; drop a leading zero digit.
        std::size_t start = out[0] == '-' ? 1 : 0;
        while (out.size() > start + 1 && out[start] == '0') out.erase(start, 1);
    }
    return out;
}

int BigInteger::signum() const {
    if (BN_is_zero(bn_.get())) return 0;
    return BN_is_negative(bn_.get()) ? -1 : 1;
}
bool BigInteger::isZero() const { return BN_is_zero(bn_.get()); }
bool BigInteger::isNegative() const { return BN_is_negative(bn_.get()) && !BN_is_zero(bn_.get()); }

// For -128 this counts the bits of 127, giving 7; for -129 it counts those of 128, giving 8. The
// magnitude alone would give 8 for both.
int BigInteger::bitLength() const {
    if (!isNegative()) return BN_num_bits(bn_.get());
    // For negative values, the bit length of (-v - 1).
    BigInteger t = negate().subtract(one());
    return BN_num_bits(t.bn_.get());
}

bool BigInteger::testBit(int n) const { return BN_is_bit_set(bn_.get(), n) == 1; }

// The sign takes the 64th bit. -2^63 has bit length 63 and fits, while 2^63 has 64 and does not.
bool BigInteger::fitsInt64() const { return bitLength() <= 63; }

std::int64_t BigInteger::longValue() const {
    // Works on the magnitude's last 8 bytes and applies the sign afterwards by two's-complement
    // negation, which keeps the low 64 bits right for longer values too. Zero yields no bytes and
    // stays 0.
    auto mag = toUnsigned();
    std::uint64_t v = 0;
    std::size_t start = mag.size() > 8 ? mag.size() - 8 : 0;
    for (std::size_t i = start; i < mag.size(); ++i) v = (v << 8) | mag[i];
    if (isNegative()) v = ~v + 1;
    return static_cast<std::int64_t>(v);
}

int BigInteger::compare(const BigInteger& o) const { return BN_cmp(bn_.get(), o.bn_.get()); }

BigInteger BigInteger::add(const BigInteger& o) const {
    BigInteger r;
    check(BN_add(r.bn_.get(), bn_.get(), o.bn_.get()), "BN_add");
    return r;
}
BigInteger BigInteger::subtract(const BigInteger& o) const {
    BigInteger r;
    check(BN_sub(r.bn_.get(), bn_.get(), o.bn_.get()), "BN_sub");
    return r;
}
BigInteger BigInteger::multiply(const BigInteger& o) const {
    BigInteger r;
    check(BN_mul(r.bn_.get(), bn_.get(), o.bn_.get(), ctx()), "BN_mul");
    return r;
}
// The quotient is truncated toward zero, so -7 / 2 is -3; shiftRight corrects for this where it
// needs the floor.
BigInteger BigInteger::divide(const BigInteger& o) const {
    if (o.isZero()) throw ArithmeticException("BigInteger divide by zero");
    BigInteger r;
    check(BN_div(r.bn_.get(), nullptr, bn_.get(), o.bn_.get(), ctx()), "BN_div");
    return r;
}
BigInteger BigInteger::mod(const BigInteger& m) const {
    if (m.signum() <= 0) throw ArithmeticException("BigInteger: modulus not positive");
    BigInteger r;
    // BN_nnmod keeps the result in 0..m-1 even for a negative value: -7 mod 3 is 2.
    check(BN_nnmod(r.bn_.get(), bn_.get(), m.bn_.get(), ctx()), "BN_nnmod");
    return r;
}
BigInteger BigInteger::modPow(const BigInteger& e, const BigInteger& m) const {
    if (m.signum() <= 0) throw ArithmeticException("BigInteger: modulus not positive");
    // A negative exponent means a power of the inverse: 3^-1 mod 7 becomes 5^1, which is 5. The
    // negated exponent is positive, so this recurses only once, and modInverse throws if there is
    // no inverse.
    if (e.isNegative()) return modInverse(m).modPow(e.negate(), m);
    BigInteger base = mod(m);
    BigInteger r;
    check(BN_mod_exp(r.bn_.get(), base.bn_.get(), e.bn_.get(), m.bn_.get(), ctx()), "BN_mod_exp");
    return r;
}
BigInteger BigInteger::modInverse(const BigInteger& m) const {
    if (m.signum() <= 0) throw ArithmeticException("BigInteger: modulus not positive");
    BigInteger base = mod(m);
    BigInteger r;
    // A null return covers a value that shares a factor with the modulus, such as 2 modulo 4.
    if (!BN_mod_inverse(r.bn_.get(), base.bn_.get(), m.bn_.get(), ctx()))
        throw ArithmeticException("BigInteger not invertible.");
    return r;
}
BigInteger BigInteger::negate() const {
    BigInteger r(*this);
    if (!r.isZero()) BN_set_negative(r.bn_.get(), !BN_is_negative(bn_.get()));
    return r;
}
BigInteger BigInteger::shiftLeft(int n) const {
    if (n < 0) return shiftRight(-n);
    BigInteger r;
    check(BN_lshift(r.bn_.get(), bn_.get(), n), "BN_lshift");
    return r;
}
BigInteger BigInteger::shiftRight(int n) const {
    if (n < 0) return shiftLeft(-n);
    if (isNegative()) {
        // Floor division for negative values, as an arithmetic shift would.
        BigInteger d = BigInteger(1).shiftLeft(n);
        // For -5 >> 1 the division truncates to -2; since -2 * 2 is not -5, one is subtracted to
        // give -3. An exact quotient, as for -4 >> 1, is kept.
        BigInteger q = divide(d);
        if (q.multiply(d) != *this) q = q.subtract(one());
        return q;
    }
    BigInteger r;
    check(BN_rshift(r.bn_.get(), bn_.get(), n), "BN_rshift");
    return r;
}

std::size_t BigInteger::hash() const {
    // Equal values have the same minimal byte form and therefore the same hash, which std::hash
    // users rely on together with operator==.
    auto b = toTwosComplement();
    std::size_t h = 1469598103934665603ULL;
    for (auto x : b) h = (h ^ x) * 1099511628211ULL;
    return h;
}

const BigInteger& BigInteger::zero() {
    static const BigInteger& z = *new BigInteger();  // never destroyed: read by threads at exit
    return z;
}
const BigInteger& BigInteger::one() {
    // Kept alive for the same reason as zero(); bitLength and shiftRight depend on it for negative
    // values.
    static const BigInteger& o = *new BigInteger(1);
    return o;
}

}  // namespace quorlin::common
