// The encrypted packet stream: gcmenc and gcmdec filters. Each packet is
// head (plaintext offset, 8 bytes big-endian, and 4 zero bytes; authenticated,
// not encrypted) ‖ IV (12) ‖ AES-256-GCM data ‖ tag (12), 131072 bytes when full.
// The offset in the head makes a packet taken out of its place fail. A
// context sets its key once; each packet brings only its IV.
#include <apr_strings.h>
#include <openssl/crypto.h>

#include <cstring>

#include "crypto/encrypt.h"
#include "pipeline/filters.h"
#include "base/log.h"
#include "base/util.h"

#define GCM_LAYOUT_0 0
#define GCM_LAYOUT_50 50
#define GCM_KEY_TEXT_MAX 100
#define GCM_MIN_PACKET_LEN 40

static void pack_uint64(unsigned char *out, uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    out[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

static uint64_t unpack_uint64(const unsigned char *in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | in[i];
  return v;
}

static unsigned char *ubytes(char *p) { return reinterpret_cast<unsigned char *>(p); }

// Decodes the base64 data key into the key area; its first 32 bytes are the AES key.
static int packet_set_key(gcm_packet_t *p, const char *keyb64, apr_pool_t *mp) {
  char *raw = nullptr;
  int rawlen = 0;
  // A text of at most 100 characters decodes to at most 75 bytes.
  if (!keyb64 || strlen(keyb64) > GCM_KEY_TEXT_MAX || util_fromb64(&raw, keyb64, 0, 0, &rawlen, mp) != 0 ||
      rawlen < ENC_AES_KEY_LEN) {
    LOG("bad key");
    return 1;
  }
  memcpy(p->key, raw, static_cast<size_t>(rawlen));
  OPENSSL_cleanse(raw, static_cast<size_t>(rawlen));
  return 0;
}

static int packet_init(gcm_packet_t *p, bool encrypting, int64_t offset, int32_t buflen, const char *keyb64,
                       apr_pool_t *mp) {
  int rv = 1;
  CHECK_RC(packet_set_key(p, keyb64, mp));
  CHECK_RC(enc_gcm_ctx_init(&p->cipher, p->key, encrypting, mp));
  if (buflen < GCM_MIN_PACKET_LEN) {
    LOG("bad packetlen %d", buflen);
    goto exit;
  }
  p->offset = offset;
  p->buflen = buflen;
  p->headlen = GCM_HEAD_LEN;
  p->ivlen = GCM_IV_LEN;
  p->taglen = GCM_TAG_LEN;
  CHECK_PTR(p->buf = static_cast<char *>(apr_palloc(mp, static_cast<apr_size_t>(buflen))));
  rv = 0;
exit:
  return rv;
}

// Lays out a full packet and opens the window to be filled first.
static void packet_reset(gcm_packet_t *p, bool encrypting) {
  p->head = p->buf;
  p->iv = p->buf + p->headlen;
  p->data = p->iv + p->ivlen;
  p->datalen = p->buflen - p->headlen - p->ivlen - p->taglen;
  p->tag = p->data + p->datalen;
  if (encrypting) {
    p->plaintxt = {p->data, p->datalen};
    p->ciphertxt = {nullptr, 0};
  } else {
    p->ciphertxt = {p->buf, p->buflen};
    p->plaintxt = {nullptr, 0};
  }
}

static bool window_open(const gcm_window_t *w) { return w->pos && w->count > 0; }

// Copies into a window's room; returns the bytes taken.
static int32_t window_fill(gcm_window_t *w, const char *in, int32_t il) {
  int32_t n = il < w->count ? il : w->count;
  if (n > 0) memcpy(w->pos, in, static_cast<size_t>(n));
  w->pos += n;
  w->count -= n;
  return n;
}

// Copies waiting bytes out of a window; returns the bytes written.
static int32_t window_drain(gcm_window_t *w, char *out, int32_t ol) {
  int32_t n = ol < w->count ? ol : w->count;
  if (n > 0) memcpy(out, w->pos, static_cast<size_t>(n));
  w->pos += n;
  w->count -= n;
  return n;
}

static int packet_encrypt(gcm_packet_t *p) {
  int rv = 1;
  memset(p->head, 0, static_cast<size_t>(p->headlen));
  pack_uint64(ubytes(p->head), static_cast<uint64_t>(p->offset));
  CHECK_RC(enc_gcm_seal(p->cipher, ubytes(p->iv), ubytes(p->tag), ubytes(p->data), ubytes(p->data), p->datalen,
                        ubytes(p->head), p->headlen));
  p->ciphertxt = {p->buf, p->headlen + p->ivlen + p->datalen + p->taglen};
  p->plaintxt = {nullptr, 0};
  p->offset += p->datalen;
  rv = 0;
exit:
  return rv;
}

static int packet_decrypt(gcm_packet_t *p) {
  int rv = 1;
  int64_t got;
  CHECK_RC(enc_gcm_open_w_status(p->cipher, ubytes(p->data), ubytes(p->data), p->datalen, ubytes(p->head),
                                 p->headlen, ubytes(p->iv), ubytes(p->tag), &p->authfailed));
  got = static_cast<int64_t>(unpack_uint64(ubytes(p->head)));
  if (got != p->offset) {
    LOG("offset mismatch: want %.0f got %.0f", static_cast<double>(p->offset), static_cast<double>(got));
    goto exit;
  }
  p->plaintxt = {p->data, p->datalen};
  p->ciphertxt = {nullptr, 0};
  p->offset += p->datalen;
  rv = 0;
exit:
  return rv;
}

// Encrypting fills the plaintext window and drains the ciphertext one;
// decrypting the other way round.
static gcm_window_t *packet_input(gcm_packet_t *p, bool encrypting) {
  return encrypting ? &p->plaintxt : &p->ciphertxt;
}

static gcm_window_t *packet_output(gcm_packet_t *p, bool encrypting) {
  return encrypting ? &p->ciphertxt : &p->plaintxt;
}

static int packet_feed(gcm_packet_t *p, bool encrypting, const char *in, int32_t *il) {
  int rv = 1;
  gcm_window_t *w = packet_input(p, encrypting);
  *il = window_fill(w, in, *il);
  if (w->count == 0) CHECK_RC(encrypting ? packet_encrypt(p) : packet_decrypt(p));
  rv = 0;
exit:
  return rv;
}

static void packet_drain(gcm_packet_t *p, bool encrypting, char *out, int32_t *ol) {
  gcm_window_t *w = packet_output(p, encrypting);
  *ol = window_drain(w, out, *ol);
  if (w->count == 0) packet_reset(p, encrypting);
}

// An end call that writes nothing tells the pipeline the filter is done, so
// bytes still waiting without room to go would be lost: fail instead.
static int packet_end_room(const gcm_window_t *w, int32_t ol) {
  if (w->count > 0 && ol <= 0) {
    LOG("no room to drain %d bytes", w->count);
    return 1;
  }
  return 0;
}

// End of plaintext: a partly filled packet becomes the short last packet.
static int packet_eof_plaintxt(gcm_packet_t *p) {
  int rv = 1;
  int32_t fed = static_cast<int32_t>(p->plaintxt.pos - p->data);
  if (fed == 0) {
    p->plaintxt = {nullptr, 0};
    rv = 0;
    goto exit;
  }
  p->datalen = fed;
  p->tag = p->data + fed;
  CHECK_RC(packet_encrypt(p));
  rv = 0;
exit:
  return rv;
}

// End of ciphertext: what was fed is the short last packet.
static int packet_eof_ciphertxt(gcm_packet_t *p) {
  int rv = 1;
  int32_t fed = static_cast<int32_t>(p->ciphertxt.pos - p->buf);
  int32_t overhead = p->headlen + p->ivlen + p->taglen;
  if (fed == 0) {
    p->ciphertxt = {nullptr, 0};
    rv = 0;
    goto exit;
  }
  if (fed < overhead) {
    LOG("incomplete packet");
    goto exit;
  }
  p->datalen = fed - overhead;
  p->tag = p->data + p->datalen;
  CHECK_RC(packet_decrypt(p));
  rv = 0;
exit:
  return rv;
}

template <typename T>
static int gcm_ctx_init(T **ctx, bool encrypting, int layout, int64_t offset, const char *keyb64, apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(*ctx = static_cast<T *>(apr_pcalloc(mp, sizeof(T))));
  if (layout != GCM_LAYOUT_0 && layout != GCM_LAYOUT_50) {
    LOG("unknown layout style %d", layout);
    goto exit;
  }
  CHECK_RC(packet_init(&(*ctx)->packet, encrypting, offset, GCM_PACKET_SIZE_1, keyb64, mp));
  rv = 0;
exit:
  return rv;
}

int gcmenc_ctx_init(gcmenc_ctx_t **ctx, int layout, int64_t offset, const char *keyb64, apr_pool_t *mp) {
  return gcm_ctx_init(ctx, true, layout, offset, keyb64, mp);
}

int gcmdec_ctx_init(gcmdec_ctx_t **ctx, int layout, int64_t offset, const char *keyb64, apr_pool_t *mp) {
  return gcm_ctx_init(ctx, false, layout, offset, keyb64, mp);
}

static int32_t gcm_filter(gcm_packet_t *p, bool encrypting, const char *in, int32_t *il, char *out, int32_t *ol) {
  int rv = 1;
  if (window_open(packet_input(p, encrypting))) {
    *ol = 0;
    CHECK_RC(packet_feed(p, encrypting, in, il));
  } else if (window_open(packet_output(p, encrypting))) {
    *il = 0;
    packet_drain(p, encrypting, out, ol);
  } else {
    LOG("undefined state");
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

static int32_t gcm_filter_end(gcm_packet_t *p, bool encrypting, char *out, int32_t *ol) {
  int rv = 1;
  gcm_window_t *w = packet_output(p, encrypting);
  if (packet_input(p, encrypting)->pos)
    CHECK_RC(encrypting ? packet_eof_plaintxt(p) : packet_eof_ciphertxt(p));
  if (window_open(w)) {
    CHECK_RC(packet_end_room(w, *ol));
    packet_drain(p, encrypting, out, ol);
  } else
    *ol = 0;
  rv = 0;
exit:
  return rv;
}

int32_t gcmenc_filter_start(void *vctx, apr_pool_t *) {
  packet_reset(&static_cast<gcmenc_ctx_t *>(vctx)->packet, true);
  return 0;
}

int32_t gcmenc_filter(const char *in, int32_t *il, char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  return gcm_filter(&static_cast<gcmenc_ctx_t *>(vctx)->packet, true, in, il, out, ol);
}

int32_t gcmenc_filter_end(char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  return gcm_filter_end(&static_cast<gcmenc_ctx_t *>(vctx)->packet, true, out, ol);
}

int32_t gcmenc_filter_abort(void *, apr_pool_t *) { return 0; }

int32_t gcmdec_filter_start(void *vctx, apr_pool_t *) {
  packet_reset(&static_cast<gcmdec_ctx_t *>(vctx)->packet, false);
  return 0;
}

int32_t gcmdec_filter(const char *in, int32_t *il, char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  return gcm_filter(&static_cast<gcmdec_ctx_t *>(vctx)->packet, false, in, il, out, ol);
}

int32_t gcmdec_filter_end(char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  return gcm_filter_end(&static_cast<gcmdec_ctx_t *>(vctx)->packet, false, out, ol);
}

int32_t gcmdec_filter_abort(void *, apr_pool_t *) { return 0; }

int gcmdec_auth_failed(const gcmdec_ctx_t *ctx) { return ctx && ctx->packet.authfailed ? 1 : 0; }

int64_t gcmenc_len(int64_t plainlen) {
  const int64_t datalen = GCM_PACKET_SIZE_1 - GCM_OVERHEAD;
  int64_t r = plainlen % datalen;
  return (plainlen / datalen) * GCM_PACKET_SIZE_1 + r + (r > 0 ? GCM_OVERHEAD : 0);
}

int64_t gcmdec_len(int64_t cipherlen) {
  int64_t r = cipherlen % GCM_PACKET_SIZE_1;
  if (r > 0 && r < GCM_OVERHEAD) LOG("bad gcm input length %lld", static_cast<long long>(cipherlen));
  return cipherlen - GCM_OVERHEAD * ((cipherlen / GCM_PACKET_SIZE_1) + (r > 0 ? 1 : 0));
}
