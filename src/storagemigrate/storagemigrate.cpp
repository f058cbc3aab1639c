/*
 * Moves the objects under a key prefix from one storage backend to another, one key at a time in
 * the order the source lists them. CopyAssetPrefix brings the destination in line with the source,
 * CopyMissing only fills gaps, VerifyCopied compares the two sides and DeleteAssetPrefix empties
 * one. No state is kept between calls, so a stopped copy is resumed by running it again.
 * Verification belongs before deletion, because nothing in the delete step looks at the other
 * backend.
 */
#include "storagemigrate/storagemigrate.h"

#include <cstring>
#include <vector>

namespace vostrel::storagemigrate {
namespace {

// Reads exactly up to n bytes (fewer only at the end).
Result<size_t> ReadFull(storage::Reader& r, char* buf, size_t n) {
  // A single Read may return less than asked, so the loop goes on until the buffer is full or a
  // read gives 0. SameContent needs this: both sides must deliver equal chunks for a comparison to
  // mean anything.
  size_t got = 0;
  while (got < n) {
    VOSTREL_ASSIGN(size_t k, r.Read(buf + got, n - got));
    if (k == 0) break;
    got += k;
  }
  return got;
}

// True when both objects hold the same bytes. Entity tags decide when both
// stores give one; otherwise both contents are read and compared.
Result<bool> SameContent(const Context& ctx, storage::Backend& src, storage::Backend& dst, std::string_view key,
                         const storage::ObjectInfo& s, const storage::ObjectInfo& d) {
  if (s.size != d.size) return false;
  if (!s.e_tag.empty() && !d.e_tag.empty()) return s.e_tag == d.e_tag;
  VOSTREL_ASSIGN(storage::ReaderPtr a, src.Get(ctx, key));
  auto b = dst.Get(ctx, key);
  // A destination that cannot be opened counts as different, which makes CopyAssetPrefix copy the
  // object again.
  if (!b) {
    (void)a->Close();  // a read body has nothing left to report
    return false;
  }
  std::vector<char> x(256 * 1024), y(256 * 1024);
  bool same = true;
  for (;;) {
    auto n = ReadFull(*a, x.data(), x.size());
    auto m = ReadFull(**b, y.data(), y.size());
    if (!n || !m) {
      same = false;  // unreadable: copy again rather than trust it
      break;
    }
    // Lengths are compared first, so memcmp only covers bytes that both buffers hold. Two equal
    // objects of 600 KiB pass as chunks of 256, 256 and 88 KiB, and the loop ends when both sides
    // then read 0.
    if (*n != *m || std::memcmp(x.data(), y.data(), *n) != 0) {
      same = false;
      break;
    }
    if (*n == 0) break;
  }
  (void)a->Close();     // a read body has nothing left to report
  (void)(*b)->Close();  // a read body has nothing left to report
  return same;
}

}  // namespace

CopyOutcome CopyAssetPrefix(const Context& ctx, storage::Backend& src, storage::Backend& dst, std::string_view prefix,
                            const Progress& progress) {
  CopyOutcome out;
  auto keys = src.List(ctx, prefix);
  if (!keys) {
    out.err = keys.error().wrap("storagemigrate: list source");
    return out;
  }
  int64_t total = static_cast<int64_t>(keys->size());
  // done counts copied and skipped keys alike, so progress reaches total, which is fixed by the
  // listing, when every key succeeds.
  int64_t done = 0;
  for (const auto& key : *keys) {
    auto d = dst.Stat(ctx, key);
    if (d) {
      auto s = src.Stat(ctx, key);
      if (s) {
        auto same = SameContent(ctx, src, dst, key, *s, *d);
        // Only a proven match skips the key. A failed stat or comparison falls through to the copy
        // below, where a source error is reported with the key's name.
        if (same && *same) {
          ++done;
          if (progress) progress(done, total);
          ++out.counts.skipped;
          continue;
        }
      }
    }
    auto s = src.Stat(ctx, key);
    if (!s) {
      out.err = s.error().wrap("storagemigrate: stat " + key);
      return out;
    }
    auto r = src.Get(ctx, key);
    if (!r) {
      out.err = r.error().wrap("storagemigrate: get " + key);
      return out;
    }
    auto put = dst.Put(ctx, key, **r, s->size, "");
    (void)(*r)->Close();  // a read body has nothing left to report
    if (!put) {
      out.err = put.error().wrap("storagemigrate: put " + key);
      return out;
    }
    ++done;
    if (progress) progress(done, total);
    ++out.counts.copied;
    out.counts.bytes += s->size;
  }
  return out;
}

Status VerifyCopied(const Context& ctx, storage::Backend& src, storage::Backend& dst, std::string_view prefix) {
  auto sk = src.List(ctx, prefix);
  if (!sk) return Wrap(sk.error(), "storagemigrate: verify list source");
  auto dk = dst.List(ctx, prefix);
  if (!dk) return Wrap(dk.error(), "storagemigrate: verify list dest");
  // Extra objects on the destination are allowed: 5 on the source and 7 on the destination pass
  // this check, and the loop below then looks up each source key by name.
  if (dk->size() < sk->size()) {
    return Fail("storagemigrate: verify count mismatch: src=" + std::to_string(sk->size()) +
                " dst=" + std::to_string(dk->size()));
  }
  for (const auto& key : *sk) {
    auto s = src.Stat(ctx, key);
    if (!s) return Wrap(s.error(), "storagemigrate: verify stat src " + key);
    auto d = dst.Stat(ctx, key);
    if (!d) return Fail("storagemigrate: verify missing on dst: " + key);
    // Sizes are compared here, not bytes; the content comparison belongs to SameContent during the
    // copy.
    if (s->size != d->size) {
      return Fail("storagemigrate: verify size mismatch " + key + ": src=" + std::to_string(s->size) +
                  " dst=" + std::to_string(d->size));
    }
  }
  return Ok();
}

Result<int64_t> CopyMissing(const Context& ctx, storage::Backend& src, storage::Backend& dst, std::string_view prefix) {
  auto keys = src.List(ctx, prefix);
  if (!keys) return Wrap(keys.error(), "storagemigrate: list source");
  int64_t copied = 0;
  for (const auto& key : *keys) {
    auto d = dst.Stat(ctx, key);
    if (d) continue;
    // Only a definite "not found" permits a write. Any other stat error stops the run, since the
    // object might exist and must not be replaced.
    if (!storage::IsNotFound(d.error())) return Wrap(d.error(), "storagemigrate: stat dest " + key);
    auto s = src.Stat(ctx, key);
    if (!s) return Wrap(s.error(), "storagemigrate: stat " + key);
    auto r = src.Get(ctx, key);
    if (!r) return Wrap(r.error(), "storagemigrate: get " + key);
    auto put = dst.Put(ctx, key, **r, s->size, "");
    (void)(*r)->Close();  // a read body has nothing left to report
    if (!put) return Wrap(put.error(), "storagemigrate: put " + key);
    ++copied;
  }
  return copied;
}

Status DeleteAssetPrefix(const Context& ctx, storage::Backend& b, std::string_view prefix) {
  VOSTREL_ASSIGN(auto keys, b.List(ctx, prefix));
  std::optional<Error> first;
  for (const auto& key : keys) {
    auto st = b.Delete(ctx, key);
    // A failed delete does not stop the loop, so as many objects as possible go; the first error
    // is the one returned.
    if (!st && !first) first = st.error();
  }
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace vostrel::storagemigrate
