// The upload record put_file_t: what the upload of one file produced, kept
// in memory by callers that put at once and saved raw in the cache folder
// (upload/<short digest>, backfill/<id>) by the task engine until the change
// item made from it has been accepted.
//
// This is a file format: 2,052 bytes, little-endian, packed to 4, every
// offset fixed below; texts are NUL-terminated and zero-padded, and every
// byte not written is zero. On disk it is written and read field by field
// (upload_record_encode, upload_record_decode), never as a memory image.
// The stat copy keeps the 32-bit layout of a file-information record with
// its pointer slots zero; its inode and device are the low 32 bits only and
// are never compared with the full-width keys of the digest cache and the
// upload-resume records (those come from state_file_identity).
#pragma once

#include <apr_file_info.h>

#include <cstddef>
#include <cstdint>

#define PUT_FILE_SIZE 2052
#define PUT_FILE_TYPE_WHOLE 1
#define PUT_FILE_TYPE_DEDUP 2
#define PUT_FILE_TYPE_THUMBS 4

// Text fields: the longest text each takes, and its width with the NUL.
#define PUT_DATAKEY_MAX 64
#define PUT_CACHEKEY_MAX 128
#define PUT_DIGEST_MAX 40

// Blob types: the name used in requests and change items, and the blob-type
// bits of state.db rows (the signature has none).
#define BT_FILE "btFILE"
#define BT_SIG "btSIG"
#define BT_THUMB1 "btTHUMB1"
#define BT_THUMB2 "btTHUMB2"

#pragma pack(push, 4)

// A file-information record in its 32-bit layout; times in microseconds.
struct put_finfo_t {
  uint32_t pool;  // pointer slot, zero on disk
  int32_t valid;
  int32_t protection;
  int32_t filetype;
  uint32_t user;
  uint32_t group;
  uint32_t inode;  // low 32 bits
  int32_t device;  // low 32 bits
  int32_t nlink;
  int64_t size;
  int64_t csize;
  int64_t atime;
  int64_t mtime;
  int64_t ctime;
  uint32_t fname;  // three pointer slots, zero on disk
  uint32_t name;
  uint32_t filehand;
};

struct put_blob_t {
  char cachekey[PUT_CACHEKEY_MAX + 1];
  char digest[PUT_DIGEST_MAX + 1];
  char pad[2];
  int64_t size;
  int64_t encsize;
};

struct put_whole_t {
  char datakey[PUT_DATAKEY_MAX + 1];
  char pad[3];
  int64_t id;
  put_finfo_t finfo;
  put_blob_t file;
  put_blob_t sig;
  put_blob_t thumb1;
  put_blob_t thumb2;
  char unused[1132];
};

struct put_dedup_t {
  int64_t id;
  char datakey[PUT_DATAKEY_MAX + 1];
  char cachekey[PUT_CACHEKEY_MAX + 1];
  char digest[PUT_DIGEST_MAX + 1];
  char pad[1];
  put_finfo_t finfo;
  int64_t size;
  int64_t blobsize;
  int64_t blobid;
  char unused[1692];
};

struct put_file_t {
  int32_t type;
  union {
    put_whole_t whole;
    put_dedup_t dedup;
  } data;
};

#pragma pack(pop)

#define PUT_CHECK_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

static_assert(sizeof(put_finfo_t) == 88, "put_finfo_t");
PUT_CHECK_AT(put_finfo_t, valid, 4);
PUT_CHECK_AT(put_finfo_t, protection, 8);
PUT_CHECK_AT(put_finfo_t, filetype, 12);
PUT_CHECK_AT(put_finfo_t, user, 16);
PUT_CHECK_AT(put_finfo_t, group, 20);
PUT_CHECK_AT(put_finfo_t, inode, 24);
PUT_CHECK_AT(put_finfo_t, device, 28);
PUT_CHECK_AT(put_finfo_t, nlink, 32);
PUT_CHECK_AT(put_finfo_t, size, 36);
PUT_CHECK_AT(put_finfo_t, csize, 44);
PUT_CHECK_AT(put_finfo_t, atime, 52);
PUT_CHECK_AT(put_finfo_t, mtime, 60);
PUT_CHECK_AT(put_finfo_t, ctime, 68);
PUT_CHECK_AT(put_finfo_t, fname, 76);

static_assert(sizeof(put_blob_t) == 188, "put_blob_t");
PUT_CHECK_AT(put_blob_t, digest, 129);
PUT_CHECK_AT(put_blob_t, size, 172);
PUT_CHECK_AT(put_blob_t, encsize, 180);

// Offsets from the start of the record.
PUT_CHECK_AT(put_file_t, data, 4);
PUT_CHECK_AT(put_file_t, data.whole.datakey, 4);
PUT_CHECK_AT(put_file_t, data.whole.id, 72);
PUT_CHECK_AT(put_file_t, data.whole.finfo, 80);
PUT_CHECK_AT(put_file_t, data.whole.file, 168);
PUT_CHECK_AT(put_file_t, data.whole.sig, 356);
PUT_CHECK_AT(put_file_t, data.whole.thumb1, 544);
PUT_CHECK_AT(put_file_t, data.whole.thumb2, 732);
PUT_CHECK_AT(put_file_t, data.whole.unused, 920);
PUT_CHECK_AT(put_file_t, data.dedup.id, 4);
PUT_CHECK_AT(put_file_t, data.dedup.datakey, 12);
PUT_CHECK_AT(put_file_t, data.dedup.cachekey, 77);
PUT_CHECK_AT(put_file_t, data.dedup.digest, 206);
PUT_CHECK_AT(put_file_t, data.dedup.finfo, 248);
PUT_CHECK_AT(put_file_t, data.dedup.size, 336);
PUT_CHECK_AT(put_file_t, data.dedup.blobsize, 344);
PUT_CHECK_AT(put_file_t, data.dedup.blobid, 352);
PUT_CHECK_AT(put_file_t, data.dedup.unused, 360);
static_assert(sizeof(put_file_t) == PUT_FILE_SIZE, "put_file_t");

// The stat copy of a stat record (pointer slots zero, inode and device cut to
// their low 32 bits).
void upload_record_finfo(put_finfo_t *out, const apr_finfo_t *finfo);
// The record as its 2,052 bytes on disk, written field by field.
void upload_record_encode(unsigned char *out, const put_file_t *p);
// The record from its bytes on disk; texts are cut at their last byte so that
// each stays terminated whatever the file held.
void upload_record_decode(put_file_t *p, const unsigned char *in);
