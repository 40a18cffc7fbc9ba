#include "common/Digest.h"

#include <memory>

#include <gcrypt.h>
#include <glib.h>

#include "platform/log.h"

namespace mc::digest {

namespace {

// GLib wants a pointer even for no bytes.
const guchar* bytesOf(std::string_view s) {
    static const guchar none = 0;
    return s.empty() ? &none : reinterpret_cast<const guchar*>(s.data());
}

// GLib reads a length of -1 as "up to the NUL": every real length is below that.
gssize lengthOf(std::string_view s) { return static_cast<gssize>(s.size()); }

GChecksumType glibType(Hash hash) {
    switch (hash) {
    case Hash::Md5: return G_CHECKSUM_MD5;
    case Hash::Sha1: return G_CHECKSUM_SHA1;
    case Hash::Sha256: return G_CHECKSUM_SHA256;
    case Hash::Sha384: return G_CHECKSUM_SHA384;
    case Hash::Sha512: return G_CHECKSUM_SHA512;
    case Hash::Sha224: break;
    }
    return G_CHECKSUM_SHA256;  // not reached: SHA-224 goes to libgcrypt
}

// SHA-224 comes from libgcrypt. GLib has no SHA-224, and libgcrypt is in the process from its
// start anyway (WebKit, libsecret and libsystemd link it), where nettle would come only with
// GnuTLS once a TLS connection is made. It is set up once, on first use, from whichever thread
// comes first (a function-local static). The version check has to come before any other call.
// When nothing in the process has finished libgcrypt's initialisation yet, it is finished here as
// its manual asks of an application, with the secure memory pool of the manual's example: a
// library that uses libgcrypt (libsecret keeps its session keys in that memory) skips its own
// set-up once it finds the initialisation finished, so it must not find secure memory switched
// off. When a library has already finished it, its set-up is kept.
bool gcryptReady() {
    static const bool ready = [] {
        if (!gcry_check_version(GCRYPT_VERSION)) {
            log::warning("digest: libgcrypt is older than " GCRYPT_VERSION ", SHA-224 is not available");
            return false;
        }
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            gcry_control(GCRYCTL_SUSPEND_SECMEM_WARN);
            gcry_control(GCRYCTL_INIT_SECMEM, 16384, 0);
            gcry_control(GCRYCTL_RESUME_SECMEM_WARN);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        return true;
    }();
    return ready;
}

std::string raw(const void* bytes, size_t length) { return std::string(static_cast<const char*>(bytes), length); }

std::string sha224(std::string_view data) {
    if (!gcryptReady()) return {};
    unsigned char out[28];
    gcry_md_hash_buffer(GCRY_MD_SHA224, out, bytesOf(data), data.size());
    return raw(out, sizeof out);
}

std::string hmacSha224(std::string_view key, std::string_view data) {
    if (!gcryptReady()) return {};
    gcry_md_hd_t handle = nullptr;
    if (gcry_error_t err = gcry_md_open(&handle, GCRY_MD_SHA224, GCRY_MD_FLAG_HMAC)) {
        log::warning("digest: HMAC-SHA-224 could not be opened: %s", gcry_strerror(err));
        return {};
    }
    std::unique_ptr<gcry_md_handle, void (*)(gcry_md_hd_t)> closer(handle, gcry_md_close);
    if (gcry_error_t err = gcry_md_setkey(handle, bytesOf(key), key.size())) {
        log::warning("digest: the HMAC-SHA-224 key was refused: %s", gcry_strerror(err));
        return {};
    }
    gcry_md_write(handle, bytesOf(data), data.size());
    const unsigned char* out = gcry_md_read(handle, GCRY_MD_SHA224);
    if (!out) {
        log::warning("digest: HMAC-SHA-224 gave no result");
        return {};
    }
    return raw(out, 28);
}

}  // namespace

std::string of(Hash hash, std::string_view data) {
    if (hash == Hash::Sha224) return sha224(data);
    std::unique_ptr<GChecksum, void (*)(GChecksum*)> checksum(g_checksum_new(glibType(hash)), g_checksum_free);
    if (!checksum) {
        log::warning("digest: GLib has no such checksum");
        return {};
    }
    g_checksum_update(checksum.get(), bytesOf(data), lengthOf(data));
    guint8 out[64];
    gsize length = sizeof out;
    g_checksum_get_digest(checksum.get(), out, &length);
    return raw(out, length);
}

std::string hmac(Hash hash, std::string_view key, std::string_view data) {
    if (hash == Hash::Sha224) return hmacSha224(key, data);
    std::unique_ptr<GHmac, void (*)(GHmac*)> mac(g_hmac_new(glibType(hash), bytesOf(key), key.size()), g_hmac_unref);
    if (!mac) {
        log::warning("digest: GLib has no such HMAC");
        return {};
    }
    g_hmac_update(mac.get(), bytesOf(data), lengthOf(data));
    guint8 out[64];
    gsize length = sizeof out;
    g_hmac_get_digest(mac.get(), out, &length);
    return raw(out, length);
}

}  // namespace mc::digest
