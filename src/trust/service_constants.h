// Values that this program and the service must agree on byte for byte: the prefixes of the
// credentials made on this computer and the fixed labels of the observation sealing. The test
// service and its relay include this header, so both sides always use the same bytes; a build
// for a real deployment sets them to the values that deployment's service uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarn::trust {

// Credentials made here are a prefix followed by 43 characters of base64url.
inline constexpr std::string_view kDeviceTokenPrefix = "qdt_";
inline constexpr std::string_view kWorkerTokenPrefix = "qwt_";

// The relay recipient's algorithm word and the observation sealing built on it.
inline constexpr std::string_view kRelayAlgorithm = "x25519-hkdf-sha256-aes-256-gcm";
inline constexpr std::string_view kUploadEncryptionAlgorithm = "aes-256-gcm";
inline constexpr std::uint8_t kSealedFormatVersion = 0x01;

// salt = SHA-256(key label || 0x00 || keyId)
inline constexpr std::string_view kSealKeyLabel = "quarn-relay/observation-salt/1";
// HKDF-SHA256 info
inline constexpr std::string_view kSealRelayLabel = "quarn-relay/observation-aes256/1";
// associated data = observation label || 0x00 || keyId || 0x00 || observation id
inline constexpr std::string_view kSealObservationLabel = "quarn-relay/observation-ad";

static_assert(kDeviceTokenPrefix.size() == 4 && kDeviceTokenPrefix.back() == '_');
static_assert(kWorkerTokenPrefix.size() == 4 && kWorkerTokenPrefix.back() == '_');
static_assert(kSealKeyLabel.size() == 30);
static_assert(kSealRelayLabel.size() == 32);
static_assert(kSealObservationLabel.size() == 26);

inline constexpr std::size_t kSealedPublicKeyBytes = 32;
inline constexpr std::size_t kSealNonceBytes = 12;
inline constexpr std::size_t kSealTagBytes = 16;
// version byte + ephemeral public key + tag
inline constexpr std::size_t kSealedOverheadBytes = 1 + kSealedPublicKeyBytes + kSealTagBytes;
static_assert(kSealedOverheadBytes == 49);

}  // namespace quarn::trust
