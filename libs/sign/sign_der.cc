// Ed25519 key DER, written and read by hand: the forms are fixed and short, and a back end
// without a DER codec of its own needs them.
#include "libs/sign/sign_der.h"

#include <cstring>

namespace {

// id-Ed25519, 1.3.101.112, as a complete AlgorithmIdentifier (no parameters).
constexpr uint8_t kAlgorithm[] = {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70};

// One DER element: tag and contents, within [p, end).
struct Reader {
  const uint8_t* p;
  const uint8_t* end;

  // Reads the next element; its contents are [*body, *body + *len).
  bool Next(uint8_t* tag, const uint8_t** body, size_t* len) {
    // The shortest element is a tag and a zero length, two bytes; an empty reader fails here too.
    if (end - p < 2) return false;
    *tag = p[0];
    size_t n = p[1];
    const uint8_t* q = p + 2;
    // Long form: the low seven bits count the length bytes that follow, so 0x81 0x80 means 128 and
    // 0x82 0x01 0x00 means 256. A count of zero (indefinite length) is not DER, and more than two
    // is refused.
    if (n & 0x80) {
      size_t bytes = n & 0x7f;
      if (bytes == 0 || bytes > 2 || static_cast<size_t>(end - q) < bytes) return false;
      n = 0;
      for (size_t i = 0; i < bytes; ++i) n = (n << 8) | *q++;
      if (n < 0x80 || (bytes == 2 && n < 0x100)) return false;  // not the shortest form
    }
    // Compares sizes rather than forming q + n first, which could point past the buffer.
    if (static_cast<size_t>(end - q) < n) return false;
    *body = q;
    *len = n;
    // The position moves only on success, past the contents as well as the header.
    p = q + n;
    return true;
  }
  // Steps over the next element and hands its contents to inner as a reader of their own. An
  // element with another tag has already been consumed when this returns false, so the callers
  // give up rather than retry.
  bool Expect(uint8_t want, Reader* inner) {
    uint8_t tag;
    const uint8_t* body;
    size_t len;
    if (!Next(&tag, &body, &len) || tag != want) return false;
    *inner = Reader{body, body + len};
    return true;
  }
  bool Done() const { return p == end; }
};

bool IsAlgorithm(const uint8_t* p, size_t n) {
  // p is the inside of the SEQUENCE, so the two header bytes of kAlgorithm are left out and five
  // are compared.
  return n == sizeof kAlgorithm - 2 && std::memcmp(p, kAlgorithm + 2, n) == 0;
}

}  // namespace

std::vector<uint8_t> sign_Ed25519PrivateDer(const uint8_t seed[SIGN_ED25519_KEY_BYTES]) {
  // 0x2e is 46: 3 bytes of version, 7 of algorithm, 4 of headers and the 32-byte seed. With its
  // own header the result is 48 bytes.
  std::vector<uint8_t> der = {0x30, 0x2e, 0x02, 0x01, 0x00};
  der.insert(der.end(), kAlgorithm, kAlgorithm + sizeof kAlgorithm);
  // The seed is an OCTET STRING inside another: 0x22 (34) covers the inner two-byte header and
  // 0x20 (32) seed bytes.
  der.insert(der.end(), {0x04, 0x22, 0x04, 0x20});
  der.insert(der.end(), seed, seed + SIGN_ED25519_KEY_BYTES);
  return der;
}

std::vector<uint8_t> sign_Ed25519PublicDer(const uint8_t pub[SIGN_ED25519_KEY_BYTES]) {
  // 0x2a is 42: 7 bytes of algorithm, 3 of BIT STRING header and 32 of key, so 44 bytes in all.
  std::vector<uint8_t> der = {0x30, 0x2a};
  der.insert(der.end(), kAlgorithm, kAlgorithm + sizeof kAlgorithm);
  der.insert(der.end(), {0x03, 0x21, 0x00});
  der.insert(der.end(), pub, pub + SIGN_ED25519_KEY_BYTES);
  return der;
}

bool sign_ParseEd25519PrivateDer(const uint8_t* der, size_t n, uint8_t seed[SIGN_ED25519_KEY_BYTES]) {
  Reader top{der, der + n}, info, version, alg, octets, inner;
  if (!der || !top.Expect(0x30, &info) || !top.Done()) return false;
  if (!info.Expect(0x02, &version) || version.end - version.p != 1 || version.p[0] > 1) return false;
  if (!info.Expect(0x30, &alg) || !IsAlgorithm(alg.p, alg.end - alg.p)) return false;
  if (!info.Expect(0x04, &octets) || !octets.Expect(0x04, &inner) || !octets.Done() ||
      inner.end - inner.p != SIGN_ED25519_KEY_BYTES)
    return false;
  // Optional [0] attributes, then (version 2 only) [1] the public key.
  uint8_t tag;
  const uint8_t* body;
  size_t len;
  Reader rest = info;
  // An optional element is recognised by peeking at its tag, because Next would consume it. Its
  // contents are not looked into.
  if (!rest.Done() && rest.p[0] == 0xa0 && !rest.Next(&tag, &body, &len)) return false;
  if (!rest.Done() && (version.p[0] != 1 || rest.p[0] != 0x81 || !rest.Next(&tag, &body, &len)))
    return false;
  if (!rest.Done()) return false;
  // Copied only after every check has passed, so a refused buffer leaves seed untouched.
  std::memcpy(seed, inner.p, SIGN_ED25519_KEY_BYTES);
  return true;
}

bool sign_ParseEd25519PublicDer(const uint8_t* der, size_t n, uint8_t pub[SIGN_ED25519_KEY_BYTES]) {
  Reader top{der, der + n}, info, alg, bits;
  if (!der || !top.Expect(0x30, &info) || !top.Done()) return false;
  if (!info.Expect(0x30, &alg) || !IsAlgorithm(alg.p, alg.end - alg.p)) return false;
  if (!info.Expect(0x03, &bits) || !info.Done()) return false;
  // The first content byte of a BIT STRING counts its unused bits; a key of whole bytes needs zero
  // there, hence 33 bytes.
  if (bits.end - bits.p != 1 + SIGN_ED25519_KEY_BYTES || bits.p[0] != 0) return false;
  std::memcpy(pub, bits.p + 1, SIGN_ED25519_KEY_BYTES);
  return true;
}
