// The "Enc:" password form: "Enc:" + base64(RSA-OAEP(aes key 32 | iv 16)) +
// "|" + base64(AES-256-CBC(password)). Every failure throws
// std::runtime_error naming the failing step plus OpenSSL's error text.
// Nothing here logs; passwords and keys never reach a message. No state is
// kept between calls; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Environment settings naming PEM files that replace the built-in pair.
inline constexpr const char kPasswordKeyEnv[] = "VEVEREZU_PASSWORD_KEY";
inline constexpr const char kPasswordPubKeyEnv[] = "VEVEREZU_PASSWORD_PUBKEY";

extern const char kBuiltinPrivateKeyPem[];
extern const char kBuiltinPublicKeyPem[];

bool is_encrypted_password(std::string_view password);

// Decrypts with the configured private key (VEVEREZU_PASSWORD_KEY, else the
// built-in one). `text` includes the "Enc:" prefix.
std::string decrypt_password_builtin(const char* text, size_t length);
std::string decrypt_password(const char* pem, size_t pem_length, std::string_view text);
std::string decrypt_password_with_key(const char* pem, size_t pem_length, std::string_view text);

// Encrypts with the configured public key (VEVEREZU_PASSWORD_PUBKEY, else
// the built-in one).
std::string encrypt_password_builtin(const void* password, size_t length);
std::string encrypt_password(const char* pem, size_t pem_length, const void* password,
                             size_t length);
std::string encrypt_password_with_key(const char* pem, size_t pem_length, const void* password,
                                      size_t length);

// The PEM text of the configured private / public key. Throws when the
// setting names a file that cannot be read.
std::string password_private_key_pem();
std::string password_public_key_pem();
