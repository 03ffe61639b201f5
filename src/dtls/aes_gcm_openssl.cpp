// AES-GCM through OpenSSL EVP: the engine of every platform.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "dtls/aes_gcm.h"

namespace velmo::dtls {

namespace {

// Owns one EVP context that MakeOpenSslAesGcm has already keyed. Seal and Open restart that same
// context with a new nonce, so two calls on one object must not overlap.
class OpenSslAesGcm final : public AesGcm {
 public:
  explicit OpenSslAesGcm(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  ~OpenSslAesGcm() override { EVP_CIPHER_CTX_free(ctx_); }
  OpenSslAesGcm(const OpenSslAesGcm&) = delete;
  OpenSslAesGcm& operator=(const OpenSslAesGcm&) = delete;

  bool Seal(const uint8_t* nonce, std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t* out,
            uint8_t* tag) override {
    int len = 0;
    // The null cipher and key keep those already in the context, and only the nonce changes. An
    // update with a null output feeds the AAD, which has to come before the data. The tag can be
    // read only after the final call, which adds no bytes in GCM.
    return EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_EncryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
           (in.empty() || EVP_EncryptUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) == 1) &&
           EVP_EncryptFinal_ex(ctx_, out + in.size(), &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kAesGcmTag, tag) == 1;
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t* out,
            const uint8_t* tag) override {
    uint8_t expected[kAesGcmTag];  // the control call takes a writable pointer
    std::memcpy(expected, tag, kAesGcmTag);
    int len = 0;
    // GCM runs the block cipher forwards in both directions, so a context keyed for encryption
    // also opens. The tag must be set before the final call, which does the comparison; by then
    // the update has already written to out.
    return EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_DecryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
           (in.empty() || EVP_DecryptUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) == 1) &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kAesGcmTag, expected) == 1 &&
           EVP_DecryptFinal_ex(ctx_, out + in.size(), &len) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

}  // namespace

std::unique_ptr<AesGcm> MakeOpenSslAesGcm(std::span<const uint8_t> key) {
  // Fetched once by name, not per record as the library's built-in objects
  // would be.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, key.size() == 16 ? "AES-128-GCM" : "AES-256-GCM", nullptr);
  if (cipher == nullptr) return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The length check comes before the key is read: a 20-byte key would pick AES-256, whose 32
  // bytes run past its end.
  const bool ok = ctx != nullptr && static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)) == key.size() &&
                  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr) == 1;
  EVP_CIPHER_free(cipher);  // the context keeps its own reference
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return std::make_unique<OpenSslAesGcm>(ctx);
}

}  // namespace velmo::dtls
